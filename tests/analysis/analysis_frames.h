// Frames for the analysis tests (laid out as the input stage loads them, built by hand or
// from a generated frame) and the calibration chain up to matching.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "analysis/exposure_match.h"
#include "analysis/interlace.h"
#include "base/image.h"
#include "frames.h"
#include "raw/ev_tables.h"
#include "raw/levels.h"
#include "raw/raw_descriptor.h"
#include "report_sinks.h"
#include "synth.h"

namespace lumaweld::test {

using TestFrame = LoadedFrame;

// What the calibration chain printed and handed on.
struct ChainResult {
  std::string out;
  bool pattern_ok = false;
  int shift = 0;
  int row_is_bright[4] = {0, 0, 0, 0};
  NoiseLevels noise;
  ExposureMatch match;
};

// Runs the stages from the white level to exposure matching on `f`, as the pipeline does.
inline ChainResult run_chain(TestFrame& f, bool through_matching = true) {
  ChainResult r;
  testing::internal::CaptureStdout();
  f.raw.white_level = detect_white_level(test::console(), f.raw, false);
  f.raw.black_level =
      detect_black_level(test::console(), f.raw, f.left, f.top, false).value_or(f.raw.black_level);
  const Levels levels = scale_levels_to_16bit({f.raw.black_level, f.raw.white_level});
  f.raw.black_level = levels.black;
  f.raw.white_level = levels.white;
  r.shift = align_bayer_rows(f.raw);
  auto ev = std::make_unique<EvTables>();
  build_ev_tables(*ev, f.raw.black_level, f.raw.white_level);
  r.pattern_ok = detect_bright_rows(test::console(), f.raw, r.shift, r.row_is_bright);
  if (r.pattern_ok && through_matching) {
    r.noise = measure_noise_levels(test::console(), f.raw);
    scale_samples_to_16bit(frame_view(f.raw));
    r.match = match_exposures(test::console(), f.raw, r.row_is_bright, r.noise.log2_min_noise,
                              r.noise.log2_max_noise, false);
  }
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

// The first report line that begins with `label`, or "" when none was printed.
inline std::string line_of(const std::string& out, const std::string& label) {
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    const std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.rfind(label, 0) == 0) return line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

}  // namespace lumaweld::test
