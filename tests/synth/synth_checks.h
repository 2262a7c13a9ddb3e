// Helpers of the generator's tests: the outside readers, and the measurements that tell
// whether a frame will steer the program's analysis the intended way.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/process.h"
#include "synth.h"

namespace lumaweld::synth::test {

// Runs a program, returns its standard output ("" when it cannot be started).
inline std::string run_capture(const std::vector<std::string>& argv, ExitInfo* info = nullptr) {
  std::string out;
  ExitInfo e = run_process(argv, &out, /*quiet_stderr=*/true);
  if (info) *info = e;
  return out;
}

// The line of `text` that starts with `prefix`, or "".
inline std::string line_with(const std::string& text, const std::string& prefix) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    if (line.rfind(prefix, 0) == 0) return line;
    pos = end + 1;
  }
  return "";
}

// Mean absolute log2 difference between samples two rows apart (same colour), leaving out
// pairs near black and pairs at or above the default white level: the interlace test a
// reader applies to the freshly loaded 14-bit frame (black 2048, white 15000).
inline double two_row_log_difference(const Frame& f) {
  const int black = 2048, white = 15000;
  std::vector<double> lg(16384);
  for (int v = 0; v < 16384; ++v) lg[static_cast<std::size_t>(v)] = std::log2(std::max(v - black, 1));
  double sum = 0.0;
  long long n = 0;
  for (int y = 2; y <= f.height - 3; ++y) {
    for (int x = 2; x <= f.width - 3; ++x) {
      const int a = f.at(x, y), b = f.at(x, y + 2);
      if (a <= black + 32 && b <= black + 32) continue;
      if (a >= white || b >= white) continue;
      sum += std::fabs(lg[static_cast<std::size_t>(b)] - lg[static_cast<std::size_t>(a)]);
      ++n;
    }
  }
  return n ? sum / static_cast<double>(n) : 0.0;
}

// Whether the frame's colour pattern starts with a red/green row, by comparing each class of
// sites with its diagonal neighbours: green sites match their diagonal greens, red and blue
// sites do not match the other colour. True: RGGB at row 0.
inline bool reads_as_rggb(const Frame& f) {
  double a = 0.0, b = 0.0;
  const int H = f.height, W = f.width;
  if (H <= 4) return false;
  for (int r = 1; r <= 1 + 2 * ((H - 5) / 2); r += 2) {
    for (int x = 0; x <= ((W - 5) & ~1); x += 2) {
      const int g = f.at(x + 3, r + 1), rb = f.at(x + 2, r + 1);
      b += std::min(std::abs(g - f.at(x + 2, r)), std::abs(g - f.at(x + 2, r + 2)));
      a += std::min(std::abs(rb - f.at(x + 3, r)), std::abs(rb - f.at(x + 3, r + 2)));
    }
  }
  return a > b;
}

// Mean and sample deviation of samples (x0..x1-1) x (rows y0, y0+step, .. < y1).
struct Stats {
  double mean = 0, stdev = 0;
  long long n = 0;
};
inline Stats region_stats(const Frame& f, int x0, int x1, int y0, int y1, int step) {
  Stats s;
  double sum = 0;
  for (int y = y0; y < y1; y += step)
    for (int x = x0; x < x1; ++x) {
      sum += f.at(x, y);
      ++s.n;
    }
  if (s.n == 0) return s;
  s.mean = sum / static_cast<double>(s.n);
  double ss = 0;
  for (int y = y0; y < y1; y += step)
    for (int x = x0; x < x1; ++x) ss += (f.at(x, y) - s.mean) * (f.at(x, y) - s.mean);
  s.stdev = s.n > 1 ? std::sqrt(ss / static_cast<double>(s.n - 1)) : 0.0;
  return s;
}

inline Params small_params(std::uint64_t seed = 1) {
  Params p = preset_small();
  p.seed = seed;
  return p;
}

}  // namespace lumaweld::synth::test
