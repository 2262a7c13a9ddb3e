// Writes the seed corpus of the fuzz targets: small frames of the synthetic generator
// (geometry, borders, row patterns, options), the identify lines and the PGM headers
// dcraw would give for them, and the files the output-identity reader meets at an output
// name, the encoder's frames and the values a user gives. Usage: make_fuzz_seeds CORPUS_DIR
// (subdirectories pgm_header, identify, pipeline, output_identity, lossless_jpeg and
// given_values must exist).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "dng/dng_writer.h"
#include "fuzz_frame.h"
#include "synth.h"

namespace {

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

std::vector<std::uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

// A one-directory TIFF: each entry's value inline when it fits in four bytes, else after
// the directory. Types 2 (ASCII) and 7 (UNDEFINED) take the bytes as they are.
struct TiffEntry {
  std::uint16_t tag, type;
  std::string value;
};

std::vector<std::uint8_t> tiff_file(bool little, const std::vector<TiffEntry>& entries) {
  std::vector<std::uint8_t> out;
  auto put16 = [&](std::size_t at, unsigned v) {
    out[at + (little ? 0 : 1)] = static_cast<std::uint8_t>(v & 0xff);
    out[at + (little ? 1 : 0)] = static_cast<std::uint8_t>(v >> 8);
  };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k)
      out[at + static_cast<std::size_t>(little ? k : 3 - k)] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  const std::size_t values_at = 8 + 2 + 12 * entries.size() + 4;
  out.assign(values_at, 0);
  out[0] = out[1] = little ? 'I' : 'M';
  put16(2, 42);
  put32(4, 8);
  put16(8, static_cast<unsigned>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t e = 10 + 12 * i;
    const TiffEntry& entry = entries[i];
    put16(e, entry.tag);
    put16(e + 2, entry.type);
    put32(e + 4, static_cast<std::uint32_t>(entry.value.size()));
    if (entry.value.size() <= 4) {
      std::copy(entry.value.begin(), entry.value.end(), out.begin() + static_cast<std::ptrdiff_t>(e + 8));
    } else {
      put32(e + 8, static_cast<std::uint32_t>(out.size()));
      out.insert(out.end(), entry.value.begin(), entry.value.end());
      if (out.size() % 2) out.push_back(0);
    }
  }
  return out;
}

std::string xmp_with_subject(const std::string& subject) {
  return "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
         "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
         "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'>"
         "<dc:subject><rdf:Bag><rdf:li>" +
         subject + "</rdf:li></rdf:Bag></dc:subject></rdf:Description></rdf:RDF></x:xmpmeta>\n"
                   "<?xpacket end='w'?>";
}

// What the reader meets at an output name: our own header (before and after the metadata
// copy), other programs' DNGs and TIFFs, files that are not TIFFs at all.
bool write_identity_seeds(const std::string& dir) {
  constexpr std::uint16_t SOFTWARE = 0x0131, XMP = 0x02BC, ASCII = 2, UNDEFINED = 7;
  bool ok = true;
  auto seed = [&](const char* name, const std::vector<std::uint8_t>& bytes) {
    ok = write_file(dir + "/output_identity/" + name, bytes) && ok;
  };
  // The writer's own header for a small frame: every directory and out-of-line value.
  std::vector<std::uint16_t> samples(static_cast<std::size_t>(24) * 17, 4096);
  lumaweld::RawDescriptor raw;
  raw.buffer = samples.data();
  raw.width = 24;
  raw.height = 16;
  raw.pitch = 2 * raw.width;
  raw.frame_size = raw.pitch * raw.height;
  if (auto built = lumaweld::build_dng_header(raw))
    seed("own-header", {built->header.buffer.get(), built->header.buffer.get() + built->header.size});
  else
    ok = false;
  const std::string software = std::string(lumaweld::DEFAULT_SOFTWARE_NAME) + '\0';
  seed("own-software-le", tiff_file(true, {{SOFTWARE, ASCII, software}}));
  seed("own-software-be", tiff_file(false, {{SOFTWARE, ASCII, software}}));
  seed("copied-xmp-le", tiff_file(true, {{SOFTWARE, ASCII, std::string("Firmware 1.2.3") + '\0'},
                                         {XMP, UNDEFINED, xmp_with_subject("Bisensa")}}));
  seed("copied-xmp-be", tiff_file(false, {{XMP, 1, xmp_with_subject("Bisensa")}}));
  seed("other-subject", tiff_file(true, {{XMP, UNDEFINED, xmp_with_subject("Holiday")}}));
  seed("other-software-inline", tiff_file(true, {{SOFTWARE, ASCII, std::string("Abc") + '\0'}}));
  seed("empty-directory", tiff_file(true, {}));
  seed("not-a-tiff", text("Vespera Bisensa"));
  // A camera-like DNG of the synthetic generator (another program's file), its first 4 KiB.
  lumaweld::synth::Params p = lumaweld::synth::preset_small();
  p.width = 32;
  p.height = 24;
  p.left_border = 2;
  p.top_border = 2;
  std::vector<std::uint8_t> camera = lumaweld::synth::encode_dng(lumaweld::synth::generate(p));
  camera.resize(std::min<std::size_t>(camera.size(), 4096));
  seed("camera-dng", camera);
  return ok;
}

struct Seed {
  const char* name;
  int width, height, left, top;
  lumaweld::synth::RowPattern pattern;
  bool late_start;
  unsigned option_bits;
};

// Frames for the lossless JPEG encoder (layout in lossless_jpeg_fuzz.cpp): one block in
// each sample form, a view narrower than its rows, and frames in tiles around the tile
// size (two tiles across and down, a frame narrower than one tile).
bool write_jpeg_seeds(const std::string& dir) {
  struct JpegSeed {
    const char* name;
    int mode, width_bytes, height_bytes;
  };
  const JpegSeed seeds[] = {
      {"block-pairs-32x8", 0, 15, 7},     {"block-walk-64x16", 2, 31, 15},  {"block-ends-20x5", 4, 9, 4},
      {"block-levels-48x3", 6, 23, 2},    {"block-stride-16x9", 8 | 2, 7, 8}, {"tiles-walk-600x320", 1 | 2, 599, 319},
      {"tiles-pairs-257x33", 1, 256, 32}, {"tiles-ends-15x7", 1 | 4, 14, 6},  {"tiles-stride-512x40", 1 | 8, 511, 39},
  };
  std::uint32_t state = 1;
  bool ok = true;
  for (const JpegSeed& s : seeds) {
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(s.mode), static_cast<std::uint8_t>(s.width_bytes & 0xff),
                                       static_cast<std::uint8_t>(s.width_bytes >> 8),
                                       static_cast<std::uint8_t>(s.height_bytes & 0xff),
                                       static_cast<std::uint8_t>(s.height_bytes >> 8)};
    for (int i = 0; i < 256; ++i) {
      state = state * 1103515245u + 12345u;
      bytes.push_back(static_cast<std::uint8_t>(state >> 16));
    }
    ok = write_file(dir + "/lossless_jpeg/" + s.name, bytes) && ok;
  }
  return ok;
}

// Argument lines, a zero byte, then a frame (layout in given_values_fuzz.cpp): each value
// at the ends of its range, in the forms the parser takes, and refused ones.
bool write_given_values_seeds(const std::string& dir, const std::vector<std::uint8_t>& frame) {
  struct GivenSeed {
    const char* name;
    const char* arguments;
  };
  const GivenSeed seeds[] = {
      {"diff-and-delta", "--iso-diff=3\n--black-delta=-2.5"},
      {"pattern-with-phase", "--iso-pattern=dBBd GBRG\n--same-settings=7"},
      {"range-ends", "--iso-pattern=BBdd\n--iso-diff=0.5\n--black-delta=250"},
      {"every-file", "--same-settings=all\n--iso-diff=6\n--black-delta=-250"},
      {"number-forms", "--black-delta=1e2\n--iso-diff=+2.75\n--iso-pattern=ddBB RGGB"},
      {"other-options", "--mean23\n--same-settings\n--iso-pattern=BddB\n--unknown"},
      {"refused-diff", "--iso-diff=7"},
      // Just outside each end of the ranges, and the forms a number must not take.
      {"diff-above", "--iso-diff=6.0000001"},
      {"diff-below", "--iso-diff=0.4999999"},
      {"delta-above", "--black-delta=250.0000001"},
      {"delta-below", "--black-delta=-250.0000001"},
      {"not-a-number", "--iso-diff=nan\n--black-delta=-inf"},
      {"hexadecimal", "--black-delta=0x10"},
      {"count-one", "--same-settings=1"},
      {"refused-pattern", "--iso-pattern=dBdB"},
      {"refused-count", "--same-settings=0"},
  };
  bool ok = true;
  for (const GivenSeed& s : seeds) {
    std::vector<std::uint8_t> bytes = text(s.arguments);
    bytes.push_back(0);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    ok = write_file(dir + "/given_values/" + s.name, bytes) && ok;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds CORPUS_DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  using lumaweld::synth::RowPattern;
  // Option bits as fuzz_frame.h decodes them: 0 the defaults, 1 mean23, 0x1fe all
  // post-processing off, 0x8e00 the debug dumps, 0x9000 the demosaic dump.
  const Seed seeds[] = {
      {"defaults-64x64-b11", 64, 64, 11, 10, RowPattern::ddBB, false, 0},
      {"mean23-48x40-b9", 48, 40, 9, 9, RowPattern::dBBd, false, 1},
      {"fast-32x24-b1", 32, 24, 1, 1, RowPattern::BddB, false, 0x1fe | 1},
      {"debug-40x36-b10", 40, 36, 10, 10, RowPattern::BBdd, false, 0x8e00},
      {"late-56x44-b0", 56, 44, 0, 0, RowPattern::ddBB, true, 0x0006},
      {"cs5-aggressive-60x50", 60, 50, 12, 8, RowPattern::dBBd, false, 0x0016},
      {"amaze-dump-36x36", 36, 36, 4, 4, RowPattern::ddBB, false, 0x9000},
      // Near the smallest frames the pre-check lets through.
      {"tiny-8x5-b0", 8, 5, 0, 0, RowPattern::ddBB, false, 0},
      {"small-12x9-b1", 12, 9, 1, 1, RowPattern::BddB, false, 0x8e00},
      {"odd-17x13-b10", 17, 13, 10, 10, RowPattern::dBBd, false, 1},
  };
  int written = 0;
  std::vector<std::uint8_t> given_values_frame;
  for (const Seed& s : seeds) {
    lumaweld::synth::Params p = lumaweld::synth::preset_small();
    p.width = s.width;
    p.height = s.late_start ? s.height - 1 : s.height;
    p.left_border = s.left;
    p.top_border = s.late_start ? s.top : s.top;
    p.late_start = s.late_start;
    p.pattern = s.pattern;
    p.seed = static_cast<std::uint64_t>(written + 1);
    p.hot_pixels = 0;
    p.cold_pixels = 0;
    const std::string why = lumaweld::synth::validate(p);
    if (!why.empty()) {
      std::fprintf(stderr, "%s: %s\n", s.name, why.c_str());
      return 1;
    }
    const lumaweld::synth::Frame f = lumaweld::synth::generate(p);
    const std::vector<std::uint8_t> seed =
        lumaweld::fuzz::encode_fuzz_frame(f.width, f.height, f.left_border, f.top_border, s.option_bits, f.raw);
    if (!write_file(dir + "/pipeline/" + s.name, seed)) return 1;
    if (std::string(s.name) == "mean23-48x40-b9") given_values_frame = seed;

    char header[64];
    std::snprintf(header, sizeof header, "P5\n%d %d\n65535\n", f.width, f.height);
    std::vector<std::uint8_t> pgm = text(header);
    for (int i = 0; i < 8 && i < static_cast<int>(f.raw.size()); ++i) {
      pgm.push_back(static_cast<std::uint8_t>(f.raw[static_cast<std::size_t>(i)] >> 8));
      pgm.push_back(static_cast<std::uint8_t>(f.raw[static_cast<std::size_t>(i)] & 0xff));
    }
    if (!write_file(dir + "/pgm_header/" + s.name, pgm)) return 1;

    char lines[256];
    std::snprintf(lines, sizeof lines,
                  "Filename: %s.CR2\nCamera: Canon EOS 5D Mark III\nFull size: %d x %d\nImage size: %d x %d\n"
                  "Output size: %d x %d\nRaw colors: 3\n",
                  s.name, f.width, f.height, f.active_width(), f.active_height(), f.active_width(),
                  f.active_height());
    if (!write_file(dir + "/identify/" + s.name, text(lines))) return 1;
    ++written;
  }
  // Header forms the parser must take apart: a comment, a comment inside a number, tabs.
  if (!write_file(dir + "/pgm_header/comment", text("P5\n# made by hand 12 x\n64 48\n65535\n\x01\x02")) ||
      !write_file(dir + "/pgm_header/comment-in-number", text("P5 1#c\n6 12\t65535\r")) ||
      !write_file(dir + "/identify/long-line",
                  text(std::string(120, 'a') + "Full size: 5920 x 3950\nOutput size: 5800 x 3870\n")))
    return 1;
  if (!write_identity_seeds(dir) || !write_jpeg_seeds(dir) || !write_given_values_seeds(dir, given_values_frame))
    return 1;
  std::printf("%d frames written\n", written);
  return 0;
}
