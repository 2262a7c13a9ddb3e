#include "blend/output_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/parallel.h"
#include "raw/levels.h"

namespace lumaweld {

double measure_output_border_noise(const RawDescriptor& raw) {
  const ActiveArea& a = raw.active_area;
  return measure_border_noise(frame_view(raw), raw.black_level, a.x1 - 8, a.y1 + 20, a.y2 - 20, 1).stdev;
}

double measure_ideal_noise(const RawDescriptor& raw, ConstView16 image) {
  // The strip lies in the frame's first columns: a copy of those, the image drawn in.
  const ConstView16 frame = frame_view(raw);
  const int W = frame.width, H = frame.height;
  const ActiveArea& a = raw.active_area;
  const int columns = std::clamp(a.x1 - 8, 0, W);
  Image16 strip(columns, H);
  const View16 s = strip.view();
  parallel_for(0, H, [&](int y) {
    const bool image_row = y >= 3 && y < H - 2;
    for (int x = 0; x < columns; ++x)
      s.at(x, y) = image_row && x >= 2 && x < W - 2 ? image.at(x, y) : frame.at(x, y);
  });
  return measure_border_noise(strip.view(), raw.black_level, a.x1 - 8, a.y1 + 20, a.y2 - 20, 1).stdev;
}

double report_output_quality(Report& report, const RawDescriptor& raw, double raw_range, double ideal_noise) {
  const double output_noise = measure_output_border_noise(raw);
  report.printf("Noise level     : %.02f (16-bit), ideally %.02f\n", output_noise, ideal_noise);
  // A noise-free border gives log2(0) = -inf here, printed as "inf": nothing converts it.
  report.printf("Dynamic range   : %.02f EV (cooked)\n", std::log2(raw_range) - std::log2(output_noise));
  return output_noise;
}

int adjust_black_level(Report& report, RawDescriptor& raw, int left_border) {
  const int W = raw.width;
  const int H = raw.height;
  View16 frame = frame_view(raw);

  std::int64_t sum = 0;
  std::int64_t count = 0;
  for (int y = 0; y < H; ++y) {
    for (int x = 2; x < left_border - 8 && x < W; ++x) {
      const std::uint16_t s = frame.at(x, y);
      if (s != 0) {
        sum += s;
        ++count;
      }
    }
  }
  // No nonzero sample to measure: the mean is undefined, so nothing is adjusted.
  const int adjust = count > 0 ? raw.black_level - static_cast<int>(sum / count) : 0;
  report.printf("Black adjust    : %d\n", adjust);
  if (adjust == 0) return 0;  // the rescale below is then the identity

  const double white = raw.white_level;
  const double denominator = white + adjust;
  // Each new sample is a function of the old one alone: one division per sample value,
  // then a lookup per pixel. Zero stays zero.
  std::vector<std::uint16_t> rescaled(65536);
  parallel_rows(1, 65536, [&](int lo, int hi) {
    for (int s = lo; s < hi; ++s) {
      const double r = (static_cast<double>(s) + adjust) * white / denominator;
      // 65535 from r >= 65535, 0 from r <= 0 (or NaN, were white + adjust 0), else truncated.
      rescaled[static_cast<std::size_t>(s)] = clamp_u16(r);
    }
  });
  const std::uint16_t* table = rescaled.data();
  parallel_for(0, H, [&](int y) {
    std::uint16_t* row = frame.row(y);
    for (int x = 0; x < W; ++x) row[x] = table[row[x]];
  });
  return adjust;
}

}  // namespace lumaweld
