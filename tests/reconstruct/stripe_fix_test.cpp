#include "reconstruct/stripe_fix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ev_fixtures.h"
#include "golden.h"
#include "raw/ev_tables.h"
#include "raw/raw_descriptor.h"
#include "reconstruct/mean23.h"
#include "report_sinks.h"

namespace lumaweld {
namespace {

constexpr int BLACK = 2048;
constexpr int WHITE = 60000;
constexpr int CLIP = 50000;  // bright_clip_level

const EvTables& tables() { return test::ev_tables_for(BLACK, WHITE); }

// A bright sample whose EV lies in band k, near the band's lower end.
int bright_in_band(int k) {
  const auto& ev = tables().ev_from_raw;
  int b = BLACK;
  while (ev[static_cast<std::size_t>(b)] / 32768 < k) ++b;
  return b + 3;
}

std::string run_stage(Image16& dark, const Image16& bright, int bright_clip_level = CLIP) {
  testing::internal::CaptureStdout();
  fix_horizontal_stripes(test::console(), dark.view(), bright.view(), WHITE, bright_clip_level,
                         tables().ev_from_raw);
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Per-band offsets from lists of differences.
std::vector<int> offsets_of(const std::vector<std::vector<int>>& bands) {
  std::vector<std::int32_t> samples[STRIPE_BANDS];
  int counts[STRIPE_BANDS] = {};
  for (int k = 0; k < STRIPE_BANDS; ++k) {
    if (k < static_cast<int>(bands.size()))
      samples[k].assign(bands[static_cast<std::size_t>(k)].begin(), bands[static_cast<std::size_t>(k)].end());
    counts[k] = static_cast<int>(samples[k].size());
  }
  int offsets[STRIPE_BANDS];
  stripe_band_offsets(samples, counts, offsets);
  return std::vector<int>(offsets, offsets + STRIPE_BANDS);
}

TEST(StripeFix, BandOffsets) {
  using B = std::vector<std::vector<int>>;
  struct Case {
    const char* name;
    B bands;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"median of an odd count", {{5, -3, 9, 1, 7}}, {5, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"lower middle of an even count", {{40, 10, 30, 20}}, {20, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"limit: 200 and -200 kept, 201 and -201 discarded",
       {{200}, {}, {}, {-200}, {}, {}, {201}, {}, {}, {-201}},
       {200, 200, -200, -200, -200, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"empty band between two measured ones: mean truncated toward zero",
       {{}, {-3}, {}, {0}, {}, {7}, {}, {-8}},
       {-3, -3, -1, 0, 3, 7, 0, -8, -8, 0, 0, 0, 0, 0}},
      {"a filled band never feeds another",
       {{100}, {}, {}, {50}},
       {100, 100, 50, 50, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"a discarded median gives 0 to its empty neighbour",
       {{}, {}, {}, {}, {}, {100}, {}, {300}},
       {0, 0, 0, 0, 100, 100, 50, 0, 0, 0, 0, 0, 0, 0}},
      {"top band",
       {{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {-12, -12, 4}},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -12, -12}},
      {"no samples at all", {}, std::vector<int>(14, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(offsets_of(c.bands), c.expected) << c.name;
}

// The histogram of a band gives the offset the sorted list gives: its lower middle value,
// 0 beyond the limit, for counts odd and even and values crowding either limit.
TEST(StripeFix, HistogramOffsetIsTheListsLowerMiddle) {
  unsigned s = 77;
  auto next = [&s] {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  };
  struct Spread {
    const char* name;
    int centre, half_width;
  };
  const Spread spreads[] = {
      {"around 0", 0, 30},       {"wide", 0, 400},           {"at +200", 200, 3},
      {"at -200", -200, 3},      {"all beyond +200", 5000, 4000}, {"all beyond -200", -5000, 4000},
      {"across +-65535", 0, 65535},
  };
  for (const Spread& sp : spreads)
    for (int n : {1, 2, 3, 4, 17, 100, 1001, 6000}) {
      SCOPED_TRACE(std::string(sp.name) + ", " + std::to_string(n) + " samples");
      std::vector<std::int32_t> hist(STRIPE_HISTOGRAM_BINS, 0);
      std::vector<int> values;
      for (int i = 0; i < n; ++i) {
        const int v = sp.centre + static_cast<int>(next() % (2u * static_cast<unsigned>(sp.half_width) + 1)) -
                      sp.half_width;
        values.push_back(v);
        ++hist[static_cast<std::size_t>(stripe_histogram_bin(v))];
      }
      std::sort(values.begin(), values.end());
      const int m = values[static_cast<std::size_t>(n - 1) / 2];
      EXPECT_EQ(stripe_histogram_offset(hist.data(), n), std::abs(m) <= 200 ? m : 0);
    }
  std::vector<std::int32_t> empty(STRIPE_HISTOGRAM_BINS, 0);
  EXPECT_EQ(stripe_histogram_offset(empty.data(), 0), 0);
}

// A row corrected at once gives what the pixel formula gives, for every EV of the tables'
// range, at the limits of the dark range and for offsets up to the limit; marked pixels are
// left alone.
TEST(StripeFix, RowCorrectionEqualsThePixelFormulaForEveryEv) {
  std::vector<std::array<int, STRIPE_BANDS>> offset_sets;
  offset_sets.push_back({});
  std::array<int, STRIPE_BANDS> alternating{}, opposite{}, ramp{}, random{};
  unsigned s = 5;
  for (int k = 0; k < STRIPE_BANDS; ++k) {
    alternating[static_cast<std::size_t>(k)] = k % 2 ? -200 : 200;
    opposite[static_cast<std::size_t>(k)] = -alternating[static_cast<std::size_t>(k)];
    ramp[static_cast<std::size_t>(k)] = -199 + 29 * k;
    s = s * 1664525u + 1013904223u;
    random[static_cast<std::size_t>(k)] = static_cast<int>((s >> 8) % 401) - 200;
  }
  offset_sets.push_back(alternating);
  offset_sets.push_back(opposite);
  offset_sets.push_back(ramp);
  offset_sets.push_back(random);
  // Uniform offsets where adding the two weighted offsets one after the other rounds
  // otherwise than adding their sum: -199 at the lower limit for dark 2246, -127 at the
  // upper limit for dark 199 and 200.
  for (int uniform : {-199, -127}) {
    std::array<int, STRIPE_BANDS> u{};
    u.fill(uniform);
    offset_sets.push_back(u);
  }

  std::vector<std::int32_t> ev;
  for (int e = EV_MIN_STEPS; e < EV_MAX_STEPS; ++e) ev.push_back(e);
  const int W = static_cast<int>(ev.size());
  for (const auto& offsets : offset_sets)
    for (int dark : {0, 1, 199, 200, 2246, 40000, 65335, 65534, 65535}) {
      std::vector<std::uint16_t> row(static_cast<std::size_t>(W), static_cast<std::uint16_t>(dark));
      stripe_correct_row(row.data(), ev.data(), W, offsets.data());
      long wrong = 0;
      for (int x = 0; x < W; ++x)
        wrong += row[static_cast<std::size_t>(x)] != stripe_corrected_value(dark, ev[static_cast<std::size_t>(x)],
                                                                            offsets.data());
      EXPECT_EQ(wrong, 0) << "dark " << dark << ", first offset " << offsets[0];
    }

  std::vector<std::uint16_t> row = {1000, 1000, 1000};
  const std::vector<std::int32_t> marked = {STRIPE_SKIPPED, 5 * 32768, STRIPE_SKIPPED};
  stripe_correct_row(row.data(), marked.data(), 3, alternating.data());
  EXPECT_EQ(row, (std::vector<std::uint16_t>{1000, stripe_corrected_value(1000, 5 * 32768, alternating.data()), 1000}));
}

// The correction of one pixel from its EV: band centres take one band's offset, positions
// between centres a weighted mix, and positions outside 0.01 .. 12.99 are held at the limits.
TEST(StripeFix, CorrectionBetweenBandCentres) {
  int offsets[STRIPE_BANDS];
  for (int k = 0; k < STRIPE_BANDS; ++k) offsets[k] = 10 * (k + 1) * (k % 2 ? -1 : 1);  // 10, -20, 30, ...
  const auto centre = [](int k) { return 16384 + 32768 * k; };
  struct Case {
    const char* name;
    int dark, ev;
    double expected;  // before truncation
  };
  const Case cases[] = {
      {"centre of band 1", 1000, centre(1), 1000 - 20},
      {"centre of band 7", 1000, centre(7), 1000 - 80},
      {"centre of band 12", 1000, centre(12), 1000 + 130},
      {"a quarter from band 2 to 3", 1000, centre(2) + 8192, 1000 + 0.75 * 30 + 0.25 * -40},
      {"half way between bands 4 and 5", 1000, centre(4) + 16384, 1000 + 0.5 * 50 + 0.5 * -60},
      {"below black: held at 0.01", 1000, -50000, 1000 + 0.99 * 10 + 0.01 * -20},
      {"band 0 centre: held at 0.01", 1000, centre(0), 1000 + 0.99 * 10 + 0.01 * -20},
      {"top: held at 12.99", 1000, 14 * 32768, 1000 + 0.01 * 130 + 0.99 * -140},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stripe_corrected_value(c.dark, c.ev, offsets),
              static_cast<std::uint16_t>(std::trunc(c.expected)))
        << c.name;
  }
}

TEST(StripeFix, CorrectionIsTruncatedTowardZeroAndClamped) {
  // Offsets -1 and +1 around band 3; positions a fifth and four fifths of the way give -0.6 and
  // +0.6, positions 0.3 and 0.7 of the way give -0.4 and +0.4.
  int offsets[STRIPE_BANDS] = {};
  offsets[3] = -1;
  offsets[4] = 1;
  const int c3 = 16384 + 3 * 32768;
  const auto at = [&](double frac) { return c3 + static_cast<int>(frac * 32768); };
  struct Case {
    int dark, ev, expected;
  };
  const Case cases[] = {
      {1000, at(0.3), 999},   // 1000 - 0.4 lowers by 1
      {1000, at(0.2), 999},   // 1000 - 0.6
      {1000, at(0.8), 1000},  // 1000 + 0.6 stays
      {1000, at(0.5), 1000},  // 1000 + 0
  };
  for (const Case& c : cases) EXPECT_EQ(stripe_corrected_value(c.dark, c.ev, offsets), c.expected) << c.ev;

  // The sum runs left to right: dark + offset[lo] * (1 - f), then + offset[hi] * f. At the
  // lower limit with -199 in bands 0 and 1 that gives 2046.9999999999998 for 2246, one below
  // what adding the rounded weighted sum would give.
  int even[STRIPE_BANDS];
  std::fill(even, even + STRIPE_BANDS, -199);
  EXPECT_EQ(stripe_corrected_value(2246, 0, even), 2046);

  // Results beyond the 16-bit range are clamped instead of wrapping.
  int big[STRIPE_BANDS];
  std::fill(big, big + STRIPE_BANDS, 150);
  EXPECT_EQ(stripe_corrected_value(65500, 5 * 32768, big), 65535);
  std::fill(big, big + STRIPE_BANDS, -150);
  EXPECT_EQ(stripe_corrected_value(100, 5 * 32768, big), 0);
  EXPECT_EQ(stripe_corrected_value(200, 5 * 32768, big), 50);
}

// One offset in every band moves every pixel by exactly that offset: the position is a
// multiple of 2^-15 between the limits, so the weighted sum is exact there, and at the
// limits it still rounds to the offset or above.
TEST(StripeFix, UniformOffsetIsAddedExactly) {
  int offsets[STRIPE_BANDS];
  std::fill(offsets, offsets + STRIPE_BANDS, 100);
  long off = 0;
  for (int dark : {0, 1, 2048, 12345, 40000, 65435}) {
    for (int ev = EV_MIN_STEPS; ev < EV_MAX_STEPS; ev += 7)
      off += stripe_corrected_value(dark, ev, offsets) != dark + 100;
    for (int ev : {EV_MIN_STEPS, 16384 + 327, 16384 + 328, 13 * 32768 + 16384 - 328, EV_MAX_STEPS - 1})
      off += stripe_corrected_value(dark, ev, offsets) != dark + 100;
  }
  EXPECT_EQ(off, 0);
}

// Whole rows through the stage.
TEST(StripeFix, RowsAreAlignedToBright) {
  const int W = 64, H = 4;
  Image16 bright(W, H), dark(W, H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) bright.at(x, y) = static_cast<std::uint16_t>(bright_in_band(x % 12) + y);
  // Row 0: dark equals bright. Row 1: dark is 100 lower. Row 2: 37 higher. Row 3: 201 lower
  // (discarded).
  const int shift[H] = {0, -100, 37, -201};
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) dark.at(x, y) = static_cast<std::uint16_t>(bright.at(x, y) + shift[y]);
  const Image16 bright_before = bright.clone();
  const Image16 dark_before = dark.clone();
  EXPECT_EQ(run_stage(dark, bright), "Horizontal stripe fix...\n");
  for (int x = 0; x < W; ++x) {
    EXPECT_EQ(dark.at(x, 0), bright.at(x, 0));
    EXPECT_EQ(dark.at(x, 1), bright.at(x, 1));
    EXPECT_EQ(dark.at(x, 2), bright.at(x, 2));
    EXPECT_EQ(dark.at(x, 3), dark_before.at(x, 3));
  }
  EXPECT_EQ(test::count_differences(bright.view(), bright_before.view()), 0);
}

// Saturated pixels (bright at or above its clip level, dark at or above the white level) are
// neither measured nor corrected, even where they outnumber the usable ones in their band.
TEST(StripeFix, SaturatedPixelsAreNeitherMeasuredNorCorrected) {
  const int W = 21, H = 2;
  const int b = bright_in_band(5);
  const int clip = b;  // bright samples of b are clipped, b - 1 is not
  Image16 bright(W, H), dark(W, H);
  for (int x = 0; x < W; ++x) {
    const bool usable = x % 2 == 1;  // 10 usable, 11 saturated, all in band 5
    // Usable pixels: dark 50 below bright. Row 0 saturated in bright (difference 150),
    // row 1 saturated in dark (a large negative difference).
    bright.at(x, 0) = static_cast<std::uint16_t>(usable ? b - 1 : clip);
    dark.at(x, 0) = static_cast<std::uint16_t>(usable ? b - 51 : clip - 150);
    bright.at(x, 1) = static_cast<std::uint16_t>(b - 1);
    dark.at(x, 1) = static_cast<std::uint16_t>(usable ? b - 51 : WHITE);
  }
  const Image16 before = dark.clone();
  run_stage(dark, bright, clip);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      EXPECT_EQ(dark.at(x, y), before.at(x, y) + (x % 2 == 1 ? 50 : 0)) << x << "," << y;

  // Just below both limits a pixel is usable.
  Image16 b1(1, 1), d1(1, 1);
  b1.at(0, 0) = static_cast<std::uint16_t>(WHITE + 29);
  d1.at(0, 0) = static_cast<std::uint16_t>(WHITE - 1);
  run_stage(d1, b1, WHITE + 30);
  EXPECT_EQ(d1.at(0, 0), WHITE + 29);
}

// An interlaced frame, exposures already matched, through the mean23 interpolation and the
// border fill: a horizontal gradient over many EV with texture and noise, and an offset added
// to every dark row pair. Interpolated dark rows mix the offsets of the rows around them.
struct StripedFrame {
  Image16 frame, dark, bright;
  RawDescriptor raw;
};

StripedFrame interpolated_frame(int W, int H, bool noise, double stripe_amplitude) {
  const int rib[4] = {0, 0, 1, 1};
  StripedFrame f;
  f.frame.allocate(W, H);
  unsigned s = 2024;
  auto uniform = [&s] {
    s = s * 1664525u + 1013904223u;
    return static_cast<double>(s >> 8) / 16777216.0;
  };
  std::vector<double> stripe(static_cast<std::size_t>(H), 0.0);
  for (int y = 0; y < H; y += 2)
    stripe[static_cast<std::size_t>(y)] = stripe[static_cast<std::size_t>(y) + 1] =
        (uniform() * 2 - 1) * stripe_amplitude;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      double v = BLACK + 40 * std::pow(2.0, 10.0 * x / W);
      if (noise) {
        double n = 0;
        for (int i = 0; i < 4; ++i) n += uniform() - 0.5;
        v += n * 16 + 30 * ((x * 7 + y * 3) % 5 == 0);
      }
      if (!rib[y % 4]) v += stripe[static_cast<std::size_t>(y)];
      f.frame.at(x, y) = clamp_u16(std::lround(v));
    }
  f.raw.buffer = f.frame.data();
  f.raw.width = f.raw.pitch = W;
  f.raw.height = H;
  f.raw.black_level = BLACK;
  f.raw.white_level = WHITE;
  f.dark.allocate(W, H);
  f.bright.allocate(W, H);
  testing::internal::CaptureStdout();
  interpolate_mean23(test::console(), f.raw, rib, tables(), CLIP, f.dark.view(), f.bright.view());
  fill_interpolation_borders(f.raw, rib, f.dark.view(), f.bright.view());
  testing::internal::GetCapturedStdout();
  return f;
}

// Mean absolute change from one row to the next of the row's median bright - dark.
double row_to_row_offset(const Image16& dark, const Image16& bright) {
  std::vector<double> med;
  for (int y = 0; y < dark.height(); ++y) {
    std::vector<int> d;
    for (int x = 0; x < dark.width(); ++x) d.push_back(bright.at(x, y) - dark.at(x, y));
    std::nth_element(d.begin(), d.begin() + static_cast<long>(d.size() / 2), d.end());
    med.push_back(d[d.size() / 2]);
  }
  double sum = 0;
  for (std::size_t y = 1; y < med.size(); ++y) sum += std::abs(med[y] - med[y - 1]);
  return sum / static_cast<double>(med.size() - 1);
}

TEST(StripeFix, RemovesStripesOfAGeneratedFrame) {
  StripedFrame f = interpolated_frame(240, 120, true, 80.0);
  const double before = row_to_row_offset(f.dark, f.bright);
  const Image16 bright_before = f.bright.clone();
  run_stage(f.dark, f.bright);
  const double after = row_to_row_offset(f.dark, f.bright);
  std::printf("row-to-row offset of dark against bright: %.2f before, %.2f after\n", before, after);
  EXPECT_GT(before, 10.0);
  EXPECT_LE(after, 0.2 * before);
  EXPECT_EQ(test::count_differences(f.bright.view(), bright_before.view()), 0);
}

// Without stripes and noise every row pair repeats the same columns, so the two images agree,
// every band offset is 0 and dark is left exactly as it was.
TEST(StripeFix, StripeFreeFrameIsUnchanged) {
  StripedFrame f = interpolated_frame(240, 120, false, 0.0);
  const Image16 before = f.dark.clone();
  run_stage(f.dark, f.bright);
  EXPECT_EQ(test::count_differences(f.dark.view(), before.view()), 0);
}

// Reference vectors: from the interpolated images, the stripe fix gives the next stage's dark
// image; bright is left alone.
TEST(StripeFix, GoldenVectors) {
  const auto vectors = test::golden_pipeline_vectors();
  if (vectors.empty()) GTEST_SKIP() << "reference vectors absent";
  int checked = 0;
  for (const std::string& dir : vectors) {
    SCOPED_TRACE(dir);
    test::GoldenFrame g = test::load_golden_frame(dir, "dark_interpolated");
    if (g.has_arg("--no-stripe-fix") || g.has_arg("--fast")) continue;
    Image16& dark = g.pixels;
    const Image16 bright = test::read_stage_image(dir, "bright_interpolated");
    const Image16 bright_before = bright.clone();
    testing::internal::CaptureStdout();
    fix_horizontal_stripes(test::console(), dark.view(), bright.view(), g.raw.white_level,
                           g.num("bright_clip_level"), g.ev.ev_from_raw);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Horizontal stripe fix...\n");
    EXPECT_TRUE(test::same_as_stage(dark.view(), dir, "dark"));
    EXPECT_EQ(test::count_differences(bright.view(), bright_before.view()), 0);
    EXPECT_TRUE(test::same_as_stage(bright.view(), dir, "bright"));
    ++checked;
  }
  EXPECT_EQ(checked, 6);
}

}  // namespace
}  // namespace lumaweld
