// The demosaic against the reference planes of an independent implementation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "amaze_support.h"
#include "golden.h"

namespace lumaweld::test {
namespace {

// The coordinates stay at -1 while no sample differs.
struct PlaneDiff {
  long count = 0;
  int first_x = -1;
  int first_y = -1;
  float got = 0.0f;
  float want = 0.0f;
  float max_abs = 0.0f;
};

// Bit-for-bit comparison: a differing sign of zero counts as a difference too.
PlaneDiff compare_bits(const Image<float>& got, const Image<float>& want) {
  // The size comes from want, so got must be at least as large.
  PlaneDiff d;
  for (int y = 0; y < want.height(); ++y)
    for (int x = 0; x < want.width(); ++x) {
      const float a = got.at(x, y);
      const float b = want.at(x, y);
      if (std::memcmp(&a, &b, sizeof a) == 0) continue;
      // The count goes up for every difference, but the position and values are stored only for
      // the first one in row order.
      if (d.count++ == 0) {
        d.first_x = x;
        d.first_y = y;
        d.got = a;
        d.want = b;
      }
      // If either value is NaN, e is NaN and the next comparison is false, so max_abs can stay 0
      // although count is positive. A differing sign of zero does the same.
      const float e = a > b ? a - b : b - a;
      if (e > d.max_abs) d.max_abs = e;
    }
  return d;
}

TEST(AmazeGolden, ReferencePlanesMatchBitForBit) {
  const std::string dir = golden_dir();
  if (dir.empty()) GTEST_SKIP() << "reference vectors absent (no ../shared/golden beside the source tree)";
  const std::string vec = dir + "/demosaic-600x520";
  constexpr int W = 600;
  constexpr int H = 520;

  Image<float> input = read_f32_image(vec + "/input.f32", W, H);
  Demosaiced out = run_amaze(input, 0, 0, W, H);

  const char* names[3] = {"red", "green", "blue"};
  const Image<float>* planes[3] = {&out.red, &out.green, &out.blue};
  // The index ties each file name to its plane, so both arrays must keep the same order. EXPECT
  // lets the remaining planes be checked after one fails.
  for (int k = 0; k < 3; ++k) {
    Image<float> want = read_f32_image(vec + "/" + names[k] + ".f32", W, H);
    const PlaneDiff d = compare_bits(*planes[k], want);
    EXPECT_EQ(d.count, 0) << names[k] << ": " << d.count << " samples differ; first at x=" << d.first_x
                          << " y=" << d.first_y << " got " << d.got << " want " << d.want
                          << "; largest difference " << d.max_abs;
  }
}

}  // namespace
}  // namespace lumaweld::test
