// The white level search runs in blocks of rows whose summaries are replayed in order.
// Against one plain scan of the whole area, on frames built so that the running maxima
// change often, repeat near the 50-repeat threshold and straddle block boundaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "base/parallel.h"
#include "frames.h"
#include "raw/levels.h"
#include "report_sinks.h"

namespace lumaweld {
namespace {

// The scan as one loop over the active area: per colour class the running maximum, its
// count, and the last maximum seen more than 50 times.
int white_level_by_one_scan(const RawDescriptor& raw) {
  int maximum[8], candidate[8], count[8];
  for (int c = 0; c < 8; ++c) {
    maximum[c] = (5 * raw.white_level) / 6;
    candidate[c] = maximum[c] + 500;
    count[c] = 0;
  }
  const ActiveArea& a = raw.active_area;
  for (int y = a.y1; y < a.y2; ++y)
    for (int x = a.x1; x < a.x2; ++x) {
      const int c = (y % 4) + 4 * (x % 2);
      const int p = raw.buffer[static_cast<std::size_t>(y) * static_cast<std::size_t>(raw.width) +
                               static_cast<std::size_t>(x)];
      if (p > maximum[c]) {
        maximum[c] = p;
        count[c] = 1;
      } else if (p == maximum[c] && ++count[c] > 50) {
        candidate[c] = p;
      }
    }
  return *std::min_element(candidate, candidate + 8) - 500;
}

TEST(WhiteLevelBlocks, SameLevelAsOneScanForAnyThreadCount) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    // Few distinct levels above the starting maximum (5/6 of 15000 = 12500), so that
    // levels repeat tens of times and rise now and then; some frames take one level
    // exactly 50 or 51 times.
    const int w = 40 + static_cast<int>(rng() % 60), h = 70 + static_cast<int>(rng() % 120);
    test::LoadedFrame f(w, h, 4, 3, 12000);
    f.raw.white_level = 15000;
    const int levels = 2 + static_cast<int>(rng() % 5);
    const int spread = 1 + static_cast<int>(rng() % 400);
    const unsigned density =
        2 + static_cast<unsigned>(rng() % 30);  // one sample in `density` is a candidate level
    for (int y = 3; y < h; ++y)
      for (int x = 4; x < w; ++x)
        if (rng() % density == 0)
          f.at(x, y) = static_cast<std::uint16_t>(12500 + (static_cast<int>(rng()) % levels) * spread +
                                                  (y * 7 / h) * spread / 3);
    if (trial % 4 == 0) {
      // Every class meets a fresh top level exactly 50 or 51 times, spread over all rows
      // so that the repeats fall into many blocks.
      const int times = 50 + trial % 8 / 4;
      for (int c = 0; c < 8; ++c) {
        const int rows_of_class = (h - 3) / 4;
        for (int k = 0; k < times; ++k) {
          const int y = 3 + ((c % 4) - 3 % 4 + 4) % 4 + 4 * (k * rows_of_class / times);
          const int x = 4 + (c / 4) + 2 * (k % ((w - 5) / 2));
          if (y < h && x < w && (y % 4) + 4 * (x % 2) == c) f.at(x, y) = 16000;
        }
      }
    }
    const int expected = white_level_by_one_scan(f.raw);
    for (int threads : {1, 3, 8}) {
      set_thread_count(threads);
      RawDescriptor raw = f.raw;
      testing::internal::CaptureStdout();
      const int got = detect_white_level(test::console(), raw, false);
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(got, expected) << "threads " << threads;
    }
  }
  set_thread_count(0);
}

}  // namespace
}  // namespace lumaweld
