// lumaweld-synth: writes a synthetic interlaced-ISO frame as a DNG, and optionally its truth.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "synth.h"

using namespace lumaweld::synth;

namespace {

// Turns the command line into a Params, then renders and writes one frame or a numbered clip.
// run() fills a Cli in three passes over the arguments (presets, then bit depth, then the rest),
// so an explicit option overrides the defaults those two set. The result is validated once before
// anything is written, and write_frame() takes each frame from generate() to disk. The help text
// below repeats defaults that live in Params and ranges that run() enforces, so a change to either
// has to be made here too.
const char* kUsage =
    "usage: lumaweld-synth [options] --out FILE [--truth-dir DIR]\n"
    "\n"
    "Output\n"
    "  --out FILE              DNG to write (any name, typically *.CR2)\n"
    "  --truth-dir DIR         also write truth_*.f32, truth.pgm and params.json into DIR\n"
    "  --preset NAME           small (320x220, borders 48/20; default) or 22mp (5920x3950, 120/80)\n"
    "  --seed N                random seed (default 1)\n"
    "Sequences\n"
    "  --frames N              N frames of one clip: FILE_0001.CR2 ... (fresh noise each;\n"
    "                          truth of frame k in DIR/frame_000k)\n"
    "  --brighten EV           the lower band brightens by EV in all over the clip (0)\n"
    "Geometry\n"
    "  --width N --height N    mosaic size, borders included\n"
    "  --left N --top N        masked border widths (left columns, top rows of the stored frame)\n"
    "  --late-start            one more green/blue row on top: the frame reads as GBRG\n"
    "Levels (in units of the bit depth)\n"
    "  --bits N                bit depth 10, 12 or 14 (14); scales the level, noise and defect\n"
    "                          defaults to it, before the other options wherever it stands\n"
    "  --black N               black level (2048 at 14 bits)\n"
    "  --white N               clip level, also the WhiteLevel tag (15000; 2^N - 1 below 14 bits)\n"
    "  --no-clip               scale the scene so that no sample clips\n"
    "Exposures\n"
    "  --pattern P             ddBB dBBd BddB BBdd BdBd (ddBB): phases of the red/green-aligned rows\n"
    "  --single-iso            an ordinary frame, one exposure\n"
    "  --ratio R               bright/dark gain (8)\n"
    "  --highlight V           dark level of the brightest wedge step (default 4 x (white - black))\n"
    "  --dark-offset V         added to the dark rows of the image area (0)\n"
    "  --dark-offset-borders   also add it to the dark rows of the borders\n"
    "Noise\n"
    "  --no-noise              no read or shot noise anywhere (borders have deviation 0)\n"
    "  --dark-noise S          read noise of dark rows (7)\n"
    "  --bright-noise S        read noise of bright rows (8)\n"
    "  --gain G                dark units per photo-electron for shot noise (0.2; 0 = none)\n"
    "Black frame and stripes\n"
    "  --row-drift A           slow vertical black drift amplitude (0)\n"
    "  --column-pattern A      fixed column pattern amplitude (0)\n"
    "  --stripes S             deviation of per-row offsets of the dark rows (0)\n"
    "Defective pixels\n"
    "  --hot N --cold N        number of hot / cold groups (0)\n"
    "  --defect-group N        pixels per group along a row, same colour: 1, 2 or 3 (1)\n"
    "  --defect-rows R         dark, bright or any (dark)\n"
    "  --hot-level V           added to a hot pixel (4000)\n"
    "  --cold-level V          a cold pixel reads black - V (1500)\n"
    "  --defect-min V --defect-max V   dark level range where groups may sit (100, 3000)\n"
    "Scene\n"
    "  --scene K               chart, two-row (every second row pair darker) or flat (chart)\n"
    "  --detail D              0..1, finest detail of chirp and texture (1)\n"
    "  --flat-level V          level of the flat scene (500)\n"
    "  --two-row-ev E          darkening of the two-row scene (2)\n"
    "  --red-gain G --blue-gain G   channel response to neutral light (0.5, 0.65)\n"
    "  --no-neutral            write no AsShotNeutral (the input then tells no white balance)\n"
    "  --no-rgb-truth          keep only the mosaic truth (saves memory)\n"
    "Metadata\n"
    "  --make S --model S      Make (Canon), Model and UniqueCameraModel (Canon EOS 5D Mark III)\n"
    "  --model-id N            Canon model id in the maker note (0x80000285)\n"
    "  --no-model-id           write no maker note\n"
    "  --color-matrix c1,...,c9   ColorMatrix1 in 1/10000\n"
    "  --iso N                 ISO tag (100)\n"
    "  --artist S              Artist tag\n"
    "  --date S                DateTime and DateTimeOriginal, YYYY:MM:DD HH:MM:SS\n"
    "  --help                  this text\n";

// Decimal; with base 0 also 0x hex (and leading-zero octal), for the model id.
bool parse_long(const char* s, long long lo, long long hi, long long* out, int base = 10) {
  // Null means the option was the last argument. The empty string has to be refused here: strtoll
  // would stop at once on the terminator, and the *end test below would let it through as 0.
  if (!s || !*s) return false;
  // strtoll sets errno on failure but does not clear it on success, so a value left by an earlier
  // call would make a good number look bad.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s, &end, base);
  // *end refuses trailing text such as "12px". errno catches overflow, which the range alone would
  // miss when hi is LLONG_MAX: 9223372036854775808 comes back clamped to LLONG_MAX, inside the
  // range. *out is untouched on failure.
  if (errno || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Works like parse_long() but takes no range, so limits on the value are not this function's
// concern. A number too large for a double, such as 1e999, is refused through errno.
bool parse_double(const char* s, double* out) {
  if (!s || !*s) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s, &end);
  if (errno || *end) return false;
  *out = v;
  return true;
}

// Everything the options can set. Empty strings stand for options not given: no out is an error,
// no truth_dir means that only the DNG is written.
struct Cli {
  Params p;
  std::string out, truth_dir;
  int frames = 0;  // 0: one frame under the name given
  // Change in EV over the whole clip. It stays out of p because sequence_frame() works out
  // brighten_ev for each frame from this total.
  double brighten = 0.0;
};

// Writes one frame. The DNG goes first, so it stays on disk if the truth then fails, and the
// summary is printed only once both writers have returned. The default geometry reports 320 x 220,
// active 272 x 200: the borders of 48 and 20 are taken off.
void write_frame(const Params& p, const std::string& out, const std::string& truth_dir) {
  const Frame f = generate(p);
  write_dng(f, out);
  // write_truth() expects the directory to exist. For a clip, run() creates it per frame; for a
  // single frame it has to be there already.
  if (!truth_dir.empty()) write_truth(f, truth_dir);
  std::printf("%s: %d x %d, active %d x %d, pattern %s\n", out.c_str(), f.width, f.height, f.active_width(),
              f.active_height(), f.expected_pattern_report().c_str());
}

// Returns the exit status: 0 on success or after the help text, 2 for a command line or parameters
// that cannot be used. Failures while rendering or writing leave as exceptions and become status 1
// in main().
int run(int argc, char** argv) {
  Cli c;
  // The preset sets the geometry and the bit depth its defaults first, whatever their
  // positions among the options.
  for (int i = 1; i < argc; ++i) {
    // A missing name is passed over here and reported by the main pass, which also steps over the
    // value.
    if (std::strcmp(argv[i], "--preset") == 0 && i + 1 < argc) {
      if (!apply_preset(argv[i + 1], &c.p)) {
        std::fprintf(stderr, "lumaweld-synth: unknown preset '%s'\n", argv[i + 1]);
        return 2;
      }
    }
  }
  // Runs after the presets and before the single options. With --black 600 --bits 12, the depth
  // first brings black to 2048 / 4 = 512, then the main pass sets 600, although --black stands
  // first.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--bits") == 0 && i + 1 < argc) {
      long long bits = 0;
      // The range lets 11 and 13 through; set_bit_depth() refuses those.
      if (!parse_long(argv[i + 1], 10, 14, &bits) || !set_bit_depth(&c.p, static_cast<int>(bits))) {
        std::fprintf(stderr, "lumaweld-synth: --bits needs 10, 12 or 14\n");
        return 2;
      }
    }
  }
  // The main pass handles one option per turn. An option with a value advances i once more, so
  // that the loop's own ++i lands on the next option and not on the value.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    // Returns the exit status, so that a branch can report and leave run() in one statement.
    auto bad = [&](const char* what) {
      std::fprintf(stderr, "lumaweld-synth: %s needs %s\n", a.c_str(), what);
      return 2;
    };
    long long n = 0;
    double d = 0;
    // Stores the value and steps over it only on success. The narrowing cast cannot lose anything
    // as long as callers pass bounds that fit an int; the widest here is 1000000.
    auto take_int = [&](int* dst, long long lo, long long hi) {
      if (!parse_long(next, lo, hi, &n)) return false;
      *dst = static_cast<int>(n);
      ++i;
      return true;
    };
    auto take_double = [&](double* dst) {
      if (!parse_double(next, &d)) return false;
      *dst = d;
      ++i;
      return true;
    };
    // Takes any text, the empty one included. An empty --out is therefore caught only by the check
    // after the loop.
    auto take_string = [&](std::string* dst) {
      if (!next) return false;
      *dst = next;
      ++i;
      return true;
    };
    // Takes effect at its own position: an unknown preset, a bad depth or a faulty option before
    // it is reported instead, with status 2.
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--preset") {
      ++i;  // applied above
      if (!next) return bad("a name");
    } else if (a == "--bits") {
      ++i;  // applied above
      if (!next) return bad("10, 12 or 14");
    } else if (a == "--out") {
      if (!take_string(&c.out)) return bad("a file name");
    } else if (a == "--truth-dir") {
      if (!take_string(&c.truth_dir)) return bad("a directory");
    } else if (a == "--seed") {
      // Parsed directly because the seed is wider than the int that take_int() stores. The upper
      // bound is that of a signed 64-bit number, so seeds with the top bit set cannot be given.
      if (!parse_long(next, 0, LLONG_MAX, &n)) return bad("a non-negative integer");
      c.p.seed = static_cast<std::uint64_t>(n);
      ++i;
    } else if (a == "--frames") {
      // Zero is refused, which keeps it free to mean "not given". --frames 1 is thus still a clip,
      // with a numbered file name.
      if (!take_int(&c.frames, 1, 100000)) return bad("a count 1..100000");
    } else if (a == "--brighten") {
      if (!take_double(&c.brighten)) return bad("a number");
    } else if (a == "--width") {
      if (!take_int(&c.p.width, 1, 100000)) return bad("an integer");
    } else if (a == "--height") {
      if (!take_int(&c.p.height, 1, 100000)) return bad("an integer");
    } else if (a == "--left") {
      if (!take_int(&c.p.left_border, 0, 100000)) return bad("an integer");
    } else if (a == "--top") {
      if (!take_int(&c.p.top_border, 0, 100000)) return bad("an integer");
    } else if (a == "--late-start") {
      c.p.late_start = true;
    } else if (a == "--black") {
      // 16383 is 2^14 - 1, the top of the deepest samples. The bound does not follow --bits; the
      // parameters are checked as a whole after the loop.
      if (!take_int(&c.p.black_level, 0, 16383)) return bad("an integer 0..16383");
    } else if (a == "--white") {
      if (!take_int(&c.p.white_level, 0, 16383)) return bad("an integer 0..16383");
    } else if (a == "--no-clip") {
      c.p.no_clip = true;
    } else if (a == "--pattern") {
      // next is tested first because the parser takes a std::string, which must not be built from
      // a null pointer.
      if (!next || !parse_row_pattern(next, &c.p.pattern)) return bad("ddBB, dBBd, BddB, BBdd or BdBd");
      ++i;
    } else if (a == "--single-iso") {
      c.p.interlaced = false;
    } else if (a == "--ratio") {
      if (!take_double(&c.p.iso_ratio)) return bad("a number");
    } else if (a == "--highlight") {
      if (!take_double(&c.p.highlight)) return bad("a number");
    } else if (a == "--dark-offset") {
      if (!take_double(&c.p.dark_offset)) return bad("a number");
    } else if (a == "--dark-offset-borders") {
      c.p.dark_offset_in_borders = true;
    } else if (a == "--no-noise") {
      c.p.noise = false;
    } else if (a == "--dark-noise") {
      if (!take_double(&c.p.dark_read_noise)) return bad("a number");
    } else if (a == "--bright-noise") {
      if (!take_double(&c.p.bright_read_noise)) return bad("a number");
    } else if (a == "--gain") {
      if (!take_double(&c.p.gain)) return bad("a number");
    } else if (a == "--row-drift") {
      if (!take_double(&c.p.row_drift)) return bad("a number");
    } else if (a == "--column-pattern") {
      if (!take_double(&c.p.column_pattern)) return bad("a number");
    } else if (a == "--stripes") {
      if (!take_double(&c.p.stripes)) return bad("a number");
    } else if (a == "--hot") {
      if (!take_int(&c.p.hot_pixels, 0, 1000000)) return bad("a count");
    } else if (a == "--cold") {
      if (!take_int(&c.p.cold_pixels, 0, 1000000)) return bad("a count");
    } else if (a == "--defect-group") {
      if (!take_int(&c.p.defect_group, 1, 3)) return bad("1, 2 or 3");
    } else if (a == "--defect-rows") {
      // A missing value becomes the empty string, matches none of the names and ends in the same
      // message as a wrong one.
      const std::string v = next ? next : "";
      if (v == "dark")
        c.p.defect_rows = DefectRows::dark;
      else if (v == "bright")
        c.p.defect_rows = DefectRows::bright;
      else if (v == "any")
        c.p.defect_rows = DefectRows::any;
      else
        return bad("dark, bright or any");
      ++i;
    } else if (a == "--hot-level") {
      if (!take_double(&c.p.hot_level)) return bad("a number");
    } else if (a == "--cold-level") {
      if (!take_double(&c.p.cold_level)) return bad("a number");
    } else if (a == "--defect-min") {
      if (!take_double(&c.p.defect_min_level)) return bad("a number");
    } else if (a == "--defect-max") {
      if (!take_double(&c.p.defect_max_level)) return bad("a number");
    } else if (a == "--scene") {
      if (!next || !parse_scene_kind(next, &c.p.scene)) return bad("chart, two-row or flat");
      ++i;
    } else if (a == "--detail") {
      if (!take_double(&c.p.detail)) return bad("a number");
    } else if (a == "--flat-level") {
      if (!take_double(&c.p.flat_level)) return bad("a number");
    } else if (a == "--two-row-ev") {
      if (!take_double(&c.p.two_row_ev)) return bad("a number");
    } else if (a == "--red-gain") {
      if (!take_double(&c.p.red_gain)) return bad("a number");
    } else if (a == "--blue-gain") {
      if (!take_double(&c.p.blue_gain)) return bad("a number");
    } else if (a == "--no-neutral") {
      c.p.write_neutral = false;
    } else if (a == "--no-rgb-truth") {
      c.p.rgb_truth = false;
    } else if (a == "--make") {
      if (!take_string(&c.p.make)) return bad("a text");
    } else if (a == "--model") {
      if (!take_string(&c.p.model)) return bad("a text");
    } else if (a == "--model-id") {
      // Base 0 accepts the id in hex as the help shows it. The default 0x80000285 is 2147484293,
      // above the largest int, so take_int() would not do.
      if (!parse_long(next, 0, 0xffffffffLL, &n, 0)) return bad("an unsigned 32-bit number");
      c.p.model_id = static_cast<std::uint32_t>(n);
      ++i;
    } else if (a == "--no-model-id") {
      c.p.write_model_id = false;
    } else if (a == "--color-matrix") {
      if (!next) return bad("nine integers");
      std::string s = next;
      int k = 0;
      std::size_t pos = 0;
      // Cuts one part per turn at the next comma; the part without a comma is the last. For
      // "6722,-635" pos goes from 0 to 5, the second part ends the loop with k = 2, and the list
      // is refused as too short. Allowing pos == s.size() makes "6722," yield an empty part, which
      // parse_long() rejects. Entries go straight into the parameters, which is harmless since a
      // refusal ends the run.
      while (k < 9 && pos <= s.size()) {
        const std::size_t comma = s.find(',', pos);
        const std::string part = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (!parse_long(part.c_str(), -32768, 32767, &n)) return bad("nine integers separated by commas");
        c.p.color_matrix[k++] = static_cast<int>(n);
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
      if (k != 9 || s.find(',', pos) != std::string::npos) return bad("nine integers separated by commas");
      ++i;
    } else if (a == "--iso") {
      if (!take_int(&c.p.iso, 1, 65535)) return bad("an integer 1..65535");
    } else if (a == "--artist") {
      if (!take_string(&c.p.artist)) return bad("a text");
    } else if (a == "--date") {
      if (!take_string(&c.p.date_time)) return bad("YYYY:MM:DD HH:MM:SS");
    } else {
      std::fprintf(stderr, "lumaweld-synth: unknown option '%s' (see --help)\n", a.c_str());
      return 2;
    }
  }
  // Tested after the loop, so that --out may stand anywhere and --help works without it.
  if (c.out.empty()) {
    std::fputs("lumaweld-synth: --out FILE is required (see --help)\n", stderr);
    return 2;
  }
  if (c.frames == 0 && c.brighten != 0.0) {
    std::fputs("lumaweld-synth: --brighten needs --frames\n", stderr);
    return 2;
  }
  // A single frame is checked as frame 0 of a clip of one.
  const int count = c.frames == 0 ? 1 : c.frames;
  // The last frame is the brightest: it decides whether the clip's parameters are usable.
  const std::string err = validate(sequence_frame(c.p, count - 1, count, c.brighten));
  // Stops before any file or directory is made. generate() validates each frame again, but a clip
  // failing there would leave its earlier frames on disk. Defects that find no room show up only
  // in generate(), and so end with status 1.
  if (!err.empty()) {
    std::fprintf(stderr, "lumaweld-synth: %s\n", err.c_str());
    return 2;
  }
  // Saves three float planes, about 281 MB for a 5920 x 3950 frame. It has to come before both
  // branches below, since every frame is made from c.p. The mosaic truth is kept regardless,
  // because the readout and the defect placement read it.
  if (c.truth_dir.empty()) c.p.rgb_truth = false;  // not written, so not kept
  if (c.frames == 0) {
    write_frame(c.p, c.out, c.truth_dir);
    return 0;
  }
  // Each frame derives from the unchanged c.p, not from the one before, and is released when
  // write_frame() returns, so memory does not grow with the count.
  for (int k = 0; k < count; ++k) {
    std::string truth;
    if (!c.truth_dir.empty()) {
      // Frame 0 gets DIR/frame_0001, numbered like its DNG.
      truth = sequence_frame_name(c.truth_dir + "/frame", k);
      // Creates the last level only, so DIR itself must exist. An existing frame directory is
      // accepted, which lets a clip be written again over an earlier run.
      if (::mkdir(truth.c_str(), 0777) != 0 && errno != EEXIST)
        throw std::runtime_error(truth + ": " + std::strerror(errno));
    }
    // Comes after mkdir, as the truth files need their directory. An exception here ends the clip
    // and leaves the frames already written.
    write_frame(sequence_frame(c.p, k, count, c.brighten), sequence_frame_name(c.out, k), truth);
  }
  return 0;
}

}  // namespace

// Turns exceptions from generate(), the writers and mkdir into one line on stderr and status 1,
// distinct from the 2 that run() returns for bad usage.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumaweld-synth: %s\n", e.what());
    return 1;
  }
}
