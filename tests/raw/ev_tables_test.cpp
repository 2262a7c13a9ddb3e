#include "raw/ev_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lumaweld {
namespace {

std::unique_ptr<EvTables> built(int B, int W) {
  auto t = std::make_unique<EvTables>();
  build_ev_tables(*t, B, W);
  return t;
}

TEST(EvTables, AnchorsAroundBlackAndEnds) {
  for (int B : {2048 * 4, 4092, 8000}) {
    auto t = built(B, 15000 * 4);
    SCOPED_TRACE(B);
    EXPECT_EQ(t->ev_from_raw[static_cast<std::size_t>(B)], 0);
    EXPECT_EQ(t->ev_from_raw[static_cast<std::size_t>(B + 4)], 32768);
    EXPECT_EQ(t->ev_from_raw[static_cast<std::size_t>(B - 4)], -32768);
    EXPECT_EQ(t->raw_from_ev(0), B);
    EXPECT_EQ(t->raw_from_ev(32768), B + 4);
    EXPECT_EQ(t->raw_from_ev(-32768), B - 4);
    EXPECT_EQ(t->raw_from_ev(EV_MAX_STEPS - 1), 65535);
    // The final step sets the -10 EV entry to 0 (the formula alone gives B - 4092).
    EXPECT_EQ(t->raw_from_ev(EV_MIN_STEPS), 0);
    for (int i = 0; i <= B - 4092; ++i) ASSERT_EQ(t->ev_from_raw[static_cast<std::size_t>(i)], -327680) << i;
    if (B > 4092) {
      EXPECT_GT(t->ev_from_raw[static_cast<std::size_t>(B - 4092 + 1)], -327680);
    }
  }
}

TEST(EvTables, FormulaValuesAndHalfRounding) {
  const int B = 8192;
  auto t = built(B, 60000);
  // Entries off the anchors against the formulas written out independently.
  for (int i : {B + 1, B + 2, B + 7, B + 1000, 65535}) {
    const double x = (i - B) / 4.0;
    EXPECT_EQ(t->ev_from_raw[static_cast<std::size_t>(i)],
              static_cast<int>(std::lround(std::log2(1 + x) * 32768)));
  }
  for (int i : {B - 1, B - 3, B - 4091}) {
    const double x = (i - B) / 4.0;
    EXPECT_EQ(t->ev_from_raw[static_cast<std::size_t>(i)],
              -static_cast<int>(std::lround(std::log2(1 - x) * 32768)));
  }
  // Just below black: 4*2^(1/32768) rounds back to 4, so the raw value stays at B.
  EXPECT_EQ(t->raw_from_ev(-1), B);
  EXPECT_EQ(t->raw_from_ev(1), B);
  // Without the saturation step the value at 10 EV above black is round(4*1024) + B - 4.
  EXPECT_EQ(t->raw_from_ev(10 * 32768), 4096 + B - 4);
}

TEST(EvTables, MonotoneAndRoundTripFromBlack) {
  const int B = 2048 * 4, W = 15000 * 4;
  auto t = built(B, W);
  for (std::size_t i = 1; i < 65536; ++i) ASSERT_LE(t->ev_from_raw[i - 1], t->ev_from_raw[i]) << i;
  for (std::size_t i = 1; i < t->raw_from_ev_table.size(); ++i)
    ASSERT_LE(t->raw_from_ev_table[i - 1], t->raw_from_ev_table[i]) << i;
  // Round trip from black while neighbouring raw values differ by at least one step.
  for (int i = B; i < W; ++i) {
    const int e = t->ev_from_raw[static_cast<std::size_t>(i)];
    if (t->ev_from_raw[static_cast<std::size_t>(i + 1)] == e) break;
    ASSERT_EQ(t->raw_from_ev(e), i) << i;
  }
  // Every raw value below B - 4092 + 1 shares one EV; above 0 nothing below B maps below 0.
  for (int e = EV_MIN_STEPS + 1; e < 0; ++e) ASSERT_GE(t->raw_from_ev(e), 0);
}

TEST(EvTables, SaturationLiftsToWhite) {
  const int B = 2048 * 4, W = 9000 * 4;
  auto t = built(B, W);
  const int ew = t->ev_from_raw[static_cast<std::size_t>(W)];
  auto formula = [&](int e) {
    const double v = std::round(4.0 * std::pow(2.0, e / 32768.0)) + (B - 4);
    return static_cast<int>(std::min(v, 65535.0));
  };
  // Below the white level's EV the entries are untouched; from it up they are at least W.
  for (int e = ew - 3000; e < ew; ++e) ASSERT_EQ(t->raw_from_ev(e), formula(e)) << e;
  for (int e = ew; e < EV_MAX_STEPS; ++e) ASSERT_EQ(t->raw_from_ev(e), std::max(formula(e), W)) << e;
  EXPECT_EQ(t->raw_from_ev(ew), W);
  EXPECT_EQ(t->raw_from_ev(EV_MAX_STEPS - 1), 65535);
}

TEST(EvTables, SmallBlackLevels) {
  // B = 0: raw 0 is black; the top raw values map past the last inverse entry.
  auto t0 = built(0, 65535);
  EXPECT_EQ(t0->ev_from_raw[0], 0);
  EXPECT_EQ(t0->raw_from_ev(0), 0);
  EXPECT_GE(t0->ev_from_raw[65532], EV_MAX_STEPS);
  EXPECT_LT(t0->ev_from_raw[65531], EV_MAX_STEPS);
  // A black level below 4092: the EV of raw 0 lies above -10 EV and maps back to 0.
  auto t = built(400, 60000);
  const int e0 = t->ev_from_raw[0];
  EXPECT_GT(e0, EV_MIN_STEPS);
  EXPECT_EQ(t->raw_from_ev(e0), 0);
  EXPECT_EQ(t->raw_from_ev(EV_MIN_STEPS), 0);
  EXPECT_LT(t->ev_from_raw[65535], EV_MAX_STEPS);
}

// The cache hands out exactly what a fresh build gives, for the levels asked, whatever
// was built before (the same levels, others, back again).
TEST(EvTables, TheCacheGivesWhatAFreshBuildGives) {
  EvTableCache cache;
  for (const auto& [B, W] : std::vector<std::pair<int, int>>{{8192, 60000}, {8192, 60000}, {8188, 60000},
                                                            {8192, 58000}, {8192, 60000}, {0, 65535}}) {
    SCOPED_TRACE(std::to_string(B) + " " + std::to_string(W));
    EvTables t;
    cache.build(t, B, W);
    const auto fresh = built(B, W);
    EXPECT_TRUE(t.ev_from_raw == fresh->ev_from_raw);
    EXPECT_TRUE(t.raw_from_ev_table == fresh->raw_from_ev_table);
  }
}

}  // namespace
}  // namespace lumaweld
