// Writes the seed corpus of the fuzz targets: small frames of the synthetic generator
// (geometry, borders, row patterns, options), the identify lines and the PGM headers
// dcraw would give for them. Usage: make_fuzz_seeds CORPUS_DIR (subdirectories
// pgm_header, identify and pipeline must exist).
#include <cstdio>
#include <string>
#include <vector>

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

struct Seed {
  const char* name;
  int width, height, left, top;
  lumaweld::synth::RowPattern pattern;
  bool late_start;
  unsigned option_bits;
};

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
  std::printf("%d frames written\n", written);
  return 0;
}
