// lumaweld-synth: writes a synthetic interlaced-ISO frame as a DNG, and optionally its truth.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "synth.h"

using namespace lumaweld::synth;

namespace {

// The defaults and ranges in this text are typed by hand and not taken from Params or the option
// tables, so a change there has to be repeated here.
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
  // A null s is how callers pass on an option that stands last with no argument. An empty text has
  // to be caught here, because strtoll would return 0 for it with end at the terminator, which the
  // test below takes for a good number.
  if (!s || !*s) return false;
  // strtoll sets errno on overflow but never clears it, so an old error would otherwise refuse a
  // good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s, &end, base);
  // The errno test is needed beside the range: on overflow strtoll returns LLONG_MAX, which would
  // pass when hi is LLONG_MAX, as for --seed. A nonzero *end means trailing characters, so "12x"
  // is refused.
  if (errno || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Same method as parse_long, with null and empty text refused, but with no range: the text must be
// one whole number that strtod can represent, so "1e999" fails through errno.
bool parse_double(const char* s, double* out) {
  if (!s || !*s) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s, &end);
  if (errno || *end) return false;
  *out = v;
  return true;
}

// Everything the command line sets. An empty truth_dir means that no truth is written, and an
// empty out is refused by check_options.
struct Cli {
  Params p;
  std::string out, truth_dir;
  int frames = 0;  // 0: one frame under the name given
  // The total change over the whole clip, in EV, not a step per frame. A nonzero value is accepted
  // only together with --frames.
  double brighten = 0.0;
};

// The options that set one parameter from the argument after them, and the switches.
struct IntOption {
  const char* name;
  int Params::*field;
  // Both inclusive. The value is cast to int after the check, so the bounds of a row must fit an
  // int.
  long long lo, hi;
  const char* what;  // for "needs ..."
};
struct NumberOption {
  const char* name;
  double Params::*field;
};
struct TextOption {
  const char* name;
  std::string Params::*field;
  const char* what;
};
// The value is what the switch stores, not whether it was given: --no-noise stores false in noise,
// while --late-start stores true in late_start.
struct Switch {
  const char* name;
  bool Params::*field;
  bool value;
};

// A plain integer option needs only a row here and its line in the usage text. The tables are
// searched before the named branches of apply_option and the first match wins, so a name must not
// be used twice.
const IntOption INT_OPTIONS[] = {
    {"--width", &Params::width, 1, 100000, "an integer"},
    {"--height", &Params::height, 1, 100000, "an integer"},
    {"--left", &Params::left_border, 0, 100000, "an integer"},
    {"--top", &Params::top_border, 0, 100000, "an integer"},
    {"--black", &Params::black_level, 0, 16383, "an integer 0..16383"},
    {"--white", &Params::white_level, 0, 16383, "an integer 0..16383"},
    {"--hot", &Params::hot_pixels, 0, 1000000, "a count"},
    {"--cold", &Params::cold_pixels, 0, 1000000, "a count"},
    {"--defect-group", &Params::defect_group, 1, 3, "1, 2 or 3"},
    {"--iso", &Params::iso, 1, 65535, "an integer 1..65535"},
};
// These rows carry no range and no text of their own: apply_table_option says "a number" for all
// of them.
const NumberOption NUMBER_OPTIONS[] = {
    {"--ratio", &Params::iso_ratio},
    {"--highlight", &Params::highlight},
    {"--dark-offset", &Params::dark_offset},
    {"--dark-noise", &Params::dark_read_noise},
    {"--bright-noise", &Params::bright_read_noise},
    {"--gain", &Params::gain},
    {"--row-drift", &Params::row_drift},
    {"--column-pattern", &Params::column_pattern},
    {"--stripes", &Params::stripes},
    {"--hot-level", &Params::hot_level},
    {"--cold-level", &Params::cold_level},
    {"--defect-min", &Params::defect_min_level},
    {"--defect-max", &Params::defect_max_level},
    {"--detail", &Params::detail},
    {"--flat-level", &Params::flat_level},
    {"--two-row-ev", &Params::two_row_ev},
    {"--red-gain", &Params::red_gain},
    {"--blue-gain", &Params::blue_gain},
};
const TextOption TEXT_OPTIONS[] = {
    {"--make", &Params::make, "a text"},
    {"--model", &Params::model, "a text"},
    {"--artist", &Params::artist, "a text"},
    {"--date", &Params::date_time, "YYYY:MM:DD HH:MM:SS"},
};
const Switch SWITCHES[] = {
    {"--late-start", &Params::late_start, true},
    {"--no-clip", &Params::no_clip, true},
    {"--single-iso", &Params::interlaced, false},
    {"--dark-offset-borders", &Params::dark_offset_in_borders, true},
    {"--no-noise", &Params::noise, false},
    {"--no-neutral", &Params::write_neutral, false},
    {"--no-rgb-truth", &Params::rgb_truth, false},
    {"--no-model-id", &Params::write_model_id, false},
};

// The match is exact and case-sensitive. Null, from an option without an argument, becomes a text
// that matches none of the names and so is refused like a wrong word.
bool parse_defect_rows(const char* text, DefectRows* out) {
  const std::string v = text ? text : "";
  if (v == "dark")
    *out = DefectRows::dark;
  else if (v == "bright")
    *out = DefectRows::bright;
  else if (v == "any")
    *out = DefectRows::any;
  else
    return false;
  return true;
}

// Nine integers of -32768 .. 32767 separated by commas.
bool parse_color_matrix(const char* text, int out[9]) {
  const std::string s = text;
  int k = 0;
  std::size_t pos = 0;
  long long n = 0;
  // The <= matters when the text stops at a comma: for "1,2," pos becomes 4, equal to the size,
  // and the empty third part is still read and refused by parse_long.
  while (k < 9 && pos <= s.size()) {
    const std::size_t comma = s.find(',', pos);
    const std::string part = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (!parse_long(part.c_str(), -32768, 32767, &n)) return false;
    out[k++] = static_cast<int>(n);
    // No further comma means that this was the last part. With fewer than nine numbers the loop
    // leaves here with k below 9, and the result is false.
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return k == 9 && s.find(',', pos) == std::string::npos;
}

// The preset sets the geometry and the bit depth its defaults first, whatever their
// positions among the options. Returns the exit status when one is refused.
std::optional<int> apply_preset_and_bits(int argc, char** argv, Params& p) {
  for (int i = 1; i < argc; ++i) {
    // An option that stands last without an argument is passed over here; apply_option reports it
    // afterwards.
    if (std::strcmp(argv[i], "--preset") == 0 && i + 1 < argc) {
      if (!apply_preset(argv[i + 1], &p)) {
        std::fprintf(stderr, "lumaweld-synth: unknown preset '%s'\n", argv[i + 1]);
        return 2;
      }
    }
  }
  // A second pass rather than a branch in the first, so that the preset is in place before the
  // depth is set even when --bits comes earlier on the command line.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--bits") == 0 && i + 1 < argc) {
      long long bits = 0;
      // The range alone lets 11 and 13 through; the return value of set_bit_depth has the last
      // word.
      if (!parse_long(argv[i + 1], 10, 14, &bits) || !set_bit_depth(&p, static_cast<int>(bits))) {
        std::fprintf(stderr, "lumaweld-synth: --bits needs 10, 12 or 14\n");
        return 2;
      }
    }
  }
  return std::nullopt;
}

// How an option of the tables was applied: not one of theirs, a switch, with the argument
// after it, or that argument refused (`what` says what the option needs).
enum class Taken { not_listed, switch_only, next_argument, refused };

// Looks the name up in the four tables in turn and stores the value through the row's member
// pointer. It does not move the argument index, but tells the caller through Taken whether next
// was used up. A null next is refused for every option but a switch.
Taken apply_table_option(const std::string& a, const char* next, Params& p, const char*& what) {
  long long n = 0;
  double d = 0;
  for (const IntOption& o : INT_OPTIONS) {
    if (a != o.name) continue;
    // Set before parsing, so that the caller has a text to print whenever the result is
    // Taken::refused.
    what = o.what;
    if (!parse_long(next, o.lo, o.hi, &n)) return Taken::refused;
    p.*o.field = static_cast<int>(n);
    return Taken::next_argument;
  }
  for (const NumberOption& o : NUMBER_OPTIONS) {
    if (a != o.name) continue;
    what = "a number";
    if (!parse_double(next, &d)) return Taken::refused;
    p.*o.field = d;
    return Taken::next_argument;
  }
  for (const TextOption& o : TEXT_OPTIONS) {
    if (a != o.name) continue;
    what = o.what;
    if (!next) return Taken::refused;
    p.*o.field = next;
    return Taken::next_argument;
  }
  for (const Switch& o : SWITCHES) {
    if (a != o.name) continue;
    p.*o.field = o.value;
    return Taken::switch_only;
  }
  return Taken::not_listed;
}

// One option at argv[i] (i moves past its argument). Returns the exit status when the
// run ends here (--help, an unknown or refused option).
std::optional<int> apply_option(Cli& c, int argc, char** argv, int& i) {
  const std::string a = argv[i];
  const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
  // Prints the message and yields status 2, so a branch can refuse its argument in a single
  // return.
  auto bad = [&](const char* what) {
    std::fprintf(stderr, "lumaweld-synth: %s needs %s\n", a.c_str(), what);
    return 2;
  };
  long long n = 0;
  double d = 0;
  const char* what = nullptr;
  switch (apply_table_option(a, next, c.p, what)) {
    case Taken::refused:
      return bad(what);
    case Taken::next_argument:
      // Leaves i on the argument, and the loop in run then steps to the next option: with --width
      // at index 1, i becomes 2 here and 3 in the loop.
      ++i;
      return std::nullopt;
    case Taken::switch_only:
      return std::nullopt;
    case Taken::not_listed:
      break;
  }
  if (a == "--help" || a == "-h") {
    std::fputs(kUsage, stdout);
    // A status of 0 still ends the run, since run tests whether the optional holds a value and not
    // what the value is.
    return 0;
  } else if (a == "--preset") {
    // The argument still has to be skipped, or it would be read as an option of its own and
    // refused as unknown.
    ++i;  // applied before
    if (!next) return bad("a name");
  } else if (a == "--bits") {
    ++i;  // applied before
    if (!next) return bad("10, 12 or 14");
  } else if (a == "--out" || a == "--truth-dir") {
    if (!next) return bad(a == "--out" ? "a file name" : "a directory");
    (a == "--out" ? c.out : c.truth_dir) = next;
    ++i;
  } else if (a == "--seed") {
    if (!parse_long(next, 0, LLONG_MAX, &n)) return bad("a non-negative integer");
    c.p.seed = static_cast<std::uint64_t>(n);
    ++i;
  } else if (a == "--frames") {
    // The lower bound of 1 keeps 0 free to mean that --frames was not given.
    if (!parse_long(next, 1, 100000, &n)) return bad("a count 1..100000");
    c.frames = static_cast<int>(n);
    ++i;
  } else if (a == "--brighten") {
    if (!parse_double(next, &d)) return bad("a number");
    c.brighten = d;
    ++i;
  } else if (a == "--pattern") {
    if (!next || !parse_row_pattern(next, &c.p.pattern)) return bad("ddBB, dBBd, BddB, BBdd or BdBd");
    ++i;
  } else if (a == "--defect-rows") {
    if (!parse_defect_rows(next, &c.p.defect_rows)) return bad("dark, bright or any");
    ++i;
  } else if (a == "--scene") {
    if (!next || !parse_scene_kind(next, &c.p.scene)) return bad("chart, two-row or flat");
    ++i;
  } else if (a == "--model-id") {
    // Base 0 admits hex such as 0x80000285, which is 2147484293. That is more than an int holds,
    // so this option cannot be a row of INT_OPTIONS.
    if (!parse_long(next, 0, 0xffffffffLL, &n, 0)) return bad("an unsigned 32-bit number");
    c.p.model_id = static_cast<std::uint32_t>(n);
    ++i;
  } else if (a == "--color-matrix") {
    if (!next) return bad("nine integers");
    if (!parse_color_matrix(next, c.p.color_matrix)) return bad("nine integers separated by commas");
    ++i;
  } else {
    // Arguments that are not options land here too, since the program takes no positional ones.
    std::fprintf(stderr, "lumaweld-synth: unknown option '%s' (see --help)\n", a.c_str());
    return 2;
  }
  return std::nullopt;
}

// The rules between the options once all are read; returns the exit status when broken.
std::optional<int> check_options(const Cli& c) {
  if (c.out.empty()) {
    std::fputs("lumaweld-synth: --out FILE is required (see --help)\n", stderr);
    return 2;
  }
  if (c.frames == 0 && c.brighten != 0.0) {
    std::fputs("lumaweld-synth: --brighten needs --frames\n", stderr);
    return 2;
  }
  // A single frame is checked as a clip of one, with index 0. Indices count from 0, so --frames 5
  // checks frame 4, the last one write_frames produces.
  const int count = c.frames == 0 ? 1 : c.frames;
  // The last frame is the brightest: it decides whether the clip's parameters are usable.
  const std::string err = validate(sequence_frame(c.p, count - 1, count, c.brighten));
  if (!err.empty()) {
    std::fprintf(stderr, "lumaweld-synth: %s\n", err.c_str());
    return 2;
  }
  return std::nullopt;
}

// The DNG and the truth come from the same generated Frame, so they describe the same noise and
// defects. The report line is printed only once both are written; an exception from any step goes
// up to main.
void write_frame(const Params& p, const std::string& out, const std::string& truth_dir) {
  const Frame f = generate(p);
  write_dng(f, out);
  if (!truth_dir.empty()) write_truth(f, truth_dir);
  std::printf("%s: %d x %d, active %d x %d, pattern %s\n", out.c_str(), f.width, f.height, f.active_width(),
              f.active_height(), f.expected_pattern_report().c_str());
}

// One frame under the name given, or the clip's frames with their truth folders.
void write_frames(const Cli& c) {
  // Only a missing --frames keeps the plain name: --frames 1 also gets a numbered file and truth
  // folder.
  if (c.frames == 0) {
    write_frame(c.p, c.out, c.truth_dir);
    return;
  }
  for (int k = 0; k < c.frames; ++k) {
    // Stays empty without --truth-dir, which makes write_frame skip the truth.
    std::string truth;
    if (!c.truth_dir.empty()) {
      truth = sequence_frame_name(c.truth_dir + "/frame", k);
      // A folder left by an earlier run is accepted. mkdir creates only the last part of the path,
      // so the --truth-dir folder itself must already exist for a clip.
      if (::mkdir(truth.c_str(), 0777) != 0 && errno != EEXIST)
        throw std::runtime_error(truth + ": " + std::strerror(errno));
    }
    // Each frame is derived from the unchanged c.p and its index, so the brightening does not pile
    // up from frame to frame.
    write_frame(sequence_frame(c.p, k, c.frames, c.brighten), sequence_frame_name(c.out, k), truth);
  }
}

// The order is fixed: preset and depth lay down defaults, single options override them, the checks
// see the final values, and only then is anything written.
int run(int argc, char** argv) {
  Cli c;
  if (const auto status = apply_preset_and_bits(argc, argv, c.p)) return *status;
  for (int i = 1; i < argc; ++i)
    if (const auto status = apply_option(c, argc, argv, i)) return *status;
  if (const auto status = check_options(c)) return *status;
  // Without a truth folder this overrides the parameter whatever the options said; it has to come
  // before write_frames, which generates the frames.
  if (c.truth_dir.empty()) c.p.rgb_truth = false;  // not written, so not kept
  write_frames(c);
  return 0;
}

}  // namespace

// Exit status 0 is success or --help, 2 a refused command line, and 1 an exception while working,
// such as a truth folder that cannot be made.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumaweld-synth: %s\n", e.what());
    return 1;
  }
}
