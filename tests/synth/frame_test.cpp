// The sensor model: exposures, row pattern, late start, levels, noise, black frame, defects.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <stdexcept>

#include "synth.h"
#include "synth_checks.h"

namespace lumaweld::synth::test {
namespace {

std::uint64_t fnv1a(const std::vector<std::uint8_t>& b) {
  std::uint64_t h = 1469598103934665603ULL;
  for (std::uint8_t c : b) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

TEST(SynthFrame, SameSeedSameBytesOtherSeedOtherNoise) {
  Params p = small_params(42);
  p.hot_pixels = 4;
  p.cold_pixels = 2;
  p.stripes = 3;
  p.column_pattern = 2;
  p.row_drift = 5;
  const std::vector<std::uint8_t> a = encode_dng(generate(p));
  const std::vector<std::uint8_t> b = encode_dng(generate(p));
  EXPECT_EQ(a, b);
  p.seed = 43;
  EXPECT_NE(encode_dng(generate(p)), a);
}

// Pins the bytes of one frame: the scene and the noise use no library function whose last
// bit may differ between machines, so this value holds everywhere.
TEST(SynthFrame, BytesArePinnedAcrossMachines) {
  Params p = small_params(7);
  p.hot_pixels = 2;
  p.row_drift = 4;
  p.column_pattern = 3;
  p.stripes = 2;
  EXPECT_EQ(fnv1a(encode_dng(generate(p))), 15020186721186654477ULL);
}

// Sums of (sample - black) over unclipped image sites of one row phase, against the truth.
struct PhaseGain {
  double gain[4];
};
PhaseGain measure_phase_gain(const Frame& f) {
  double num[4] = {0, 0, 0, 0}, den[4] = {0, 0, 0, 0};
  const double range = f.params.white_level - f.params.black_level;
  for (int y = f.top_border; y < f.height; ++y) {
    const int phase = ((y - f.row_shift) % 4 + 4) % 4;
    for (int x = f.left_border; x < f.width; ++x) {
      const double t = f.truth_at(x, y);
      if (t < 50.0 || t * f.params.iso_ratio > 0.7 * range) continue;
      num[phase] += f.at(x, y) - f.params.black_level;
      den[phase] += t;
    }
  }
  PhaseGain g{};
  for (int i = 0; i < 4; ++i) g.gain[i] = den[i] > 0 ? num[i] / den[i] : 0.0;
  return g;
}

TEST(SynthFrame, RowPatternAndRatioArePresent) {
  struct Case {
    RowPattern pattern;
    bool late;
    double ratio;
    const char* report;
  };
  const Case cases[] = {
      {RowPattern::ddBB, false, 8.0, "ddBB RGGB"}, {RowPattern::dBBd, false, 8.0, "dBBd RGGB"},
      {RowPattern::BddB, true, 4.0, "BddB GBRG"},  {RowPattern::BBdd, true, 2.0, "BBdd GBRG"},
      {RowPattern::BdBd, false, 8.0, "BdBd RGGB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    Params p = small_params(5);
    p.pattern = c.pattern;
    p.late_start = c.late;
    p.iso_ratio = c.ratio;
    const Frame f = generate(p);
    EXPECT_EQ(f.expected_pattern_report(), c.report);
    const PhaseGain g = measure_phase_gain(f);
    for (int phase = 0; phase < 4; ++phase) {
      const double expected = pattern_is_bright(c.pattern, phase) ? c.ratio : 1.0;
      EXPECT_NEAR(g.gain[phase], expected, 0.02 * expected) << "phase " << phase;
    }
    for (int y = 0; y < f.height; ++y) {
      const int phase = ((y - f.row_shift) % 4 + 4) % 4;
      ASSERT_EQ(f.bright_row(y), pattern_is_bright(c.pattern, phase)) << "row " << y;
    }
  }
}

TEST(SynthFrame, SingleIsoHasOneExposure) {
  Params p = small_params(5);
  p.interlaced = false;
  const Frame f = generate(p);
  const PhaseGain g = measure_phase_gain(f);
  for (double v : g.gain) EXPECT_NEAR(v, 1.0, 0.02);
  EXPECT_EQ(f.expected_pattern_report(), "dddd RGGB");
}

// The scenes steer the interlace test as intended: interlaced frames pass it by a wide
// margin, ordinary frames with moderate detail fail it, and only a scene that itself changes
// every two rows gets an alternating-row frame past it.
TEST(SynthFrame, InterlaceTestSeparatesTheScenes) {
  struct Case {
    const char* name;
    bool interlaced;
    RowPattern pattern;
    SceneKind scene;
    double detail;
    bool passes;
  };
  const Case cases[] = {
      {"interlaced chart", true, RowPattern::ddBB, SceneKind::chart, 1.0, true},
      {"interlaced ratio 2", true, RowPattern::BBdd, SceneKind::chart, 0.3, true},
      {"single, moderate detail", false, RowPattern::ddBB, SceneKind::chart, 0.3, false},
      {"single, flat", false, RowPattern::ddBB, SceneKind::flat, 1.0, false},
      {"alternating rows, moderate detail", true, RowPattern::BdBd, SceneKind::chart, 0.3, false},
      {"alternating rows, two-row scene", true, RowPattern::BdBd, SceneKind::two_row, 0.3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Params p = small_params(9);
    p.interlaced = c.interlaced;
    p.pattern = c.pattern;
    p.scene = c.scene;
    p.detail = c.detail;
    if (c.pattern == RowPattern::BBdd) p.iso_ratio = 2.0;
    const double d = two_row_log_difference(generate(p));
    if (c.passes) {
      EXPECT_GT(d, 0.7);
    } else {
      EXPECT_LT(d, 0.4);
    }
  }
}

TEST(SynthFrame, LateStartAddsOneGreenBlueRowAbove) {
  Params p = small_params(21);
  p.noise = false;
  const Frame normal = generate(p);
  p.late_start = true;
  p.top_border += 1;  // same image area, one more stored row on top
  const Frame late = generate(p);
  ASSERT_EQ(late.height, normal.height + 1);
  EXPECT_EQ(late.channel(0, 0), GREEN);
  EXPECT_EQ(late.channel(1, 0), BLUE);
  EXPECT_EQ(late.channel(0, 1), RED);
  // The image is the same scene one row lower, with the same exposure per scene row.
  for (int y = 0; y < normal.height; ++y) {
    ASSERT_EQ(late.bright_row(y + 1), normal.bright_row(y));
    for (int x = 0; x < normal.width; ++x)
      ASSERT_EQ(late.truth_at(x, y + 1), normal.truth_at(x, y)) << x << "," << y;
  }
  EXPECT_TRUE(reads_as_rggb(normal));
  EXPECT_FALSE(reads_as_rggb(late));
}

TEST(SynthFrame, ClippingAndNoClip) {
  // Default: the top wedge steps clip in both exposures, so every channel (row phase and
  // column parity) meets the clip level many times.
  const Frame f = generate(small_params(2));
  long at_clip[8] = {0};
  int max_value = 0;
  for (int y = f.top_border; y < f.height; ++y)
    for (int x = f.left_border; x < f.width; ++x) {
      const int v = f.at(x, y);
      max_value = std::max(max_value, v);
      if (v == f.params.white_level) ++at_clip[(y % 4) + 4 * (x % 2)];
    }
  EXPECT_EQ(max_value, 15000);
  for (long n : at_clip) EXPECT_GT(n, 50);

  Params p = small_params(2);
  p.no_clip = true;
  const Frame nc = generate(p);
  int nc_max = 0;
  for (std::uint16_t v : nc.raw) nc_max = std::max<int>(nc_max, v);
  EXPECT_LT(nc_max, 15000);
  EXPECT_GT(nc_max, 2048 + 0.6 * (15000 - 2048));  // still uses most of the range
}

TEST(SynthFrame, BorderNoiseMatchesTheReadNoiseAndCanBeZero) {
  const Frame f = generate(small_params(4));
  for (int phase = 0; phase < 4; ++phase) {
    const Stats s = region_stats(f, 8, f.left_border - 8, 20 + phase, f.height - 20, 4);
    const double expected = pattern_is_bright(RowPattern::ddBB, phase) ? 8.0 : 7.0;
    EXPECT_NEAR(s.stdev, expected, 0.5) << "phase " << phase;
    EXPECT_NEAR(s.mean, 2048.0, 1.0);
  }
  Params p = small_params(4);
  p.noise = false;
  const Frame quiet = generate(p);
  const Stats s = region_stats(quiet, 0, quiet.left_border, 0, quiet.height, 1);
  EXPECT_EQ(s.stdev, 0.0);
  EXPECT_EQ(s.mean, 2048.0);
  // Noise free, the image area is the rounded truth times the exposure gain.
  for (int y = quiet.top_border; y < quiet.height; ++y)
    for (int x = quiet.left_border; x < quiet.width; ++x) {
      const double gain = quiet.bright_row(y) ? 8.0 : 1.0;
      const double v = std::min(std::floor(2048.0 + quiet.truth_at(x, y) * gain + 0.5), 15000.0);
      ASSERT_EQ(quiet.at(x, y), v) << x << "," << y;
    }
}

// A 12- or 10-bit frame: levels, noise and clip at its own depth, the scene exposed the same
// way against its range (the two brightest wedge steps clip).
TEST(SynthFrame, LowerBitDepthsKeepLevelsNoiseAndClipAtTheirDepth) {
  for (int bits : {12, 10}) {
    SCOPED_TRACE(bits);
    Params p = small_params(4);
    ASSERT_TRUE(set_bit_depth(&p, bits));
    const double scale = std::ldexp(1.0, bits - 14);
    EXPECT_EQ(p.black_level, 2048 >> (14 - bits));
    EXPECT_EQ(p.white_level, (1 << bits) - 1);
    const Frame f = generate(p);
    EXPECT_DOUBLE_EQ(f.scene_scale, 4.0 * (p.white_level - p.black_level));
    for (int phase = 0; phase < 4; ++phase) {
      const Stats s = region_stats(f, 8, f.left_border - 8, 20 + phase, f.height - 20, 4);
      const double read = (pattern_is_bright(RowPattern::ddBB, phase) ? 8.0 : 7.0) * scale;
      // Rounding to whole units adds a twelfth of a unit squared.
      const double expected = std::sqrt(read * read + 1.0 / 12);
      EXPECT_NEAR(s.stdev, expected, 0.12 * expected) << "phase " << phase;
      EXPECT_NEAR(s.mean, p.black_level, 0.25);
    }
    p.noise = false;
    const Frame quiet = generate(p);
    int clipped = 0;
    for (int y = quiet.top_border; y < quiet.height; ++y)
      for (int x = quiet.left_border; x < quiet.width; ++x) {
        const double gain = quiet.bright_row(y) ? 8.0 : 1.0;
        const double v = std::min(std::floor(p.black_level + quiet.truth_at(x, y) * gain + 0.5),
                                  static_cast<double>(p.white_level));
        ASSERT_EQ(quiet.at(x, y), v) << x << "," << y;
        clipped += quiet.at(x, y) == p.white_level;
      }
    EXPECT_GT(clipped, 1000);
  }
  Params p = small_params();
  EXPECT_FALSE(set_bit_depth(&p, 16));
  EXPECT_EQ(p.bits, 14);
}

TEST(SynthFrame, ShotNoiseGrowsWithSignal) {
  // Flat scene, no read noise: the variance is gain x level in dark rows and
  // ratio^2 x gain x level in bright rows.
  Params p = small_params(6);
  p.scene = SceneKind::flat;
  p.flat_level = 1000;
  p.dark_read_noise = 0;
  p.bright_read_noise = 0;
  p.gain = 0.25;
  p.iso_ratio = 4;
  const Frame f = generate(p);
  for (int phase = 0; phase < 4; ++phase) {
    const Stats s = region_stats(f, f.left_border, f.width, f.top_border + phase, f.height, 4);
    const bool bright = pattern_is_bright(RowPattern::ddBB, phase);
    const double expected = bright ? 4.0 * std::sqrt(0.25 * 1000) : std::sqrt(0.25 * 1000);
    EXPECT_NEAR(s.stdev, expected, 0.06 * expected) << "phase " << phase;
    EXPECT_NEAR(s.mean - 2048, bright ? 4000 : 1000, 3.0);
  }
}

TEST(SynthFrame, DarkOffsetShiftsOnlyDarkImageRows) {
  Params p = small_params(8);
  const Frame base = generate(p);
  p.dark_offset = 10;
  const Frame shifted = generate(p);
  long changed_dark = 0;
  for (int y = 0; y < base.height; ++y)
    for (int x = 0; x < base.width; ++x) {
      const int d = shifted.at(x, y) - base.at(x, y);
      const bool applies = !base.bright_row(y) && x >= base.left_border && y >= base.top_border;
      if (!applies) {
        ASSERT_EQ(d, 0) << x << "," << y;
      } else if (base.at(x, y) + 10 < 15000 && base.at(x, y) > 0) {
        ASSERT_EQ(d, 10) << x << "," << y;
        ++changed_dark;
      }
    }
  EXPECT_GT(changed_dark, 10000);

  p.dark_offset_in_borders = true;
  const Frame everywhere = generate(p);
  EXPECT_EQ(everywhere.at(10, 0) - base.at(10, 0), 10);  // row 0 is dark in ddBB
  EXPECT_EQ(everywhere.at(10, 2) - base.at(10, 2), 0);   // row 2 is bright
}

TEST(SynthFrame, BlackFrameAndStripesAreInTheBorders) {
  Params p = small_params(12);
  p.noise = false;
  p.row_drift = 6;
  p.column_pattern = 4;
  p.stripes = 3;
  const Frame f = generate(p);
  // Noise free, every border sample is the black of its row and column.
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x) {
      if (x >= f.left_border && y >= f.top_border) continue;
      const double black =
          2048.0 + f.row_black[static_cast<std::size_t>(y)] + f.column_black[static_cast<std::size_t>(x)];
      ASSERT_EQ(f.at(x, y), std::floor(black + 0.5)) << x << "," << y;
    }
  // The drift spans its amplitude; stripes sit on dark rows only, the column pattern has a
  // period-8 part.
  double lo = 1e9, hi = -1e9, stripe_ss = 0;
  int dark_rows = 0;
  for (int y = 0; y < f.height; ++y) {
    if (f.bright_row(y)) {
      lo = std::min(lo, f.row_black[static_cast<std::size_t>(y)]);
      hi = std::max(hi, f.row_black[static_cast<std::size_t>(y)]);
    }
  }
  EXPECT_GT(hi - lo, 6.0);
  EXPECT_LT(hi - lo, 12.5);
  for (int y = 0; y + 1 < f.height; ++y) {
    // Dark row y next to a bright row: the difference is the stripe offset plus a tiny drift step.
    if (!f.bright_row(y) && f.bright_row(y + 1)) {
      const double d =
          f.row_black[static_cast<std::size_t>(y)] - f.row_black[static_cast<std::size_t>(y + 1)];
      stripe_ss += d * d;
      ++dark_rows;
    }
  }
  EXPECT_NEAR(std::sqrt(stripe_ss / dark_rows), 3.0, 0.6);
  double phase_mean[8] = {0};
  int phase_n[8] = {0};
  for (int x = 0; x < f.width; ++x) {
    phase_mean[x & 7] += f.column_black[static_cast<std::size_t>(x)];
    ++phase_n[x & 7];
  }
  double spread_lo = 1e9, spread_hi = -1e9;
  for (int k = 0; k < 8; ++k) {
    spread_lo = std::min(spread_lo, phase_mean[k] / phase_n[k]);
    spread_hi = std::max(spread_hi, phase_mean[k] / phase_n[k]);
  }
  EXPECT_GT(spread_hi - spread_lo, 1.0);
}

TEST(SynthFrame, DefectsAreWhereTheTruthSays) {
  for (int group = 1; group <= 3; ++group) {
    SCOPED_TRACE(group);
    Params p = small_params(13);
    p.hot_pixels = 6;
    p.cold_pixels = 3;
    p.defect_group = group;
    const Frame f = generate(p);
    p.hot_pixels = 0;
    p.cold_pixels = 0;
    const Frame clean = generate(p);
    ASSERT_EQ(f.defects.size(), static_cast<std::size_t>(9 * group));

    std::set<std::pair<int, int>> where;
    for (const Defect& d : f.defects) {
      where.insert({d.x, d.y});
      ASSERT_EQ(f.at(d.x, d.y), d.value);
      EXPECT_FALSE(f.bright_row(d.y));
      EXPECT_GE(d.x, f.left_border + 8);
      EXPECT_LT(d.x, f.width - 8);
      EXPECT_GE(d.y, f.top_border + 8);
      EXPECT_LT(d.y, f.height - 8);
      // The group's first pixel sits where the scene lies in the requested level range.
      const Defect& first = f.defects[static_cast<std::size_t>(d.group * group)];
      const double level = clean.truth_at(first.x, first.y);
      EXPECT_GE(level, p.defect_min_level);
      EXPECT_LE(level, p.defect_max_level);
      if (d.kind == DefectKind::hot) {
        EXPECT_EQ(d.value, std::min(15000, clean.at(d.x, d.y) + 4000)) << d.x << "," << d.y;
      } else {
        EXPECT_EQ(d.value, 2048 - 1500);
      }
    }
    // Members of a group: same row, same colour, two columns apart.
    for (const Defect& d : f.defects) {
      int members = 0;
      for (const Defect& e : f.defects)
        if (e.group == d.group) {
          EXPECT_EQ(e.y, d.y);
          EXPECT_EQ(std::abs(e.x - d.x) % 2, 0);
          ++members;
        }
      EXPECT_EQ(members, group);
    }
    // Nothing else differs from the clean frame.
    for (int y = 0; y < f.height; ++y)
      for (int x = 0; x < f.width; ++x)
        if (!where.count({x, y})) {
          ASSERT_EQ(f.at(x, y), clean.at(x, y)) << x << "," << y;
        }
  }
}

TEST(SynthFrame, DefectsWithoutRoomAreRefused) {
  Params p = small_params();
  p.scene = SceneKind::flat;
  p.flat_level = 50;  // below the level range where defects may sit
  p.hot_pixels = 1;
  EXPECT_THROW(generate(p), std::invalid_argument);
  // More groups than the image area holds at their spacing: refused at once.
  p = small_params();
  p.cold_pixels = 100000;
  EXPECT_THROW(generate(p), std::invalid_argument);
}

TEST(SynthFrame, InvalidParametersAreRefused) {
  struct Case {
    const char* name;
    void (*edit)(Params&);
  };
  const Case cases[] = {
      {"white at black", [](Params& p) { p.white_level = p.black_level; }},
      {"white above 14 bits", [](Params& p) { p.white_level = 16384; }},
      {"white above 12 bits",
       [](Params& p) {
         set_bit_depth(&p, 12);
         p.white_level = 4096;
       }},
      {"black above 10 bits",
       [](Params& p) {
         set_bit_depth(&p, 10);
         p.black_level = 1024;
       }},
      {"depth of 11 bits", [](Params& p) { p.bits = 11; }},
      {"borders cover the frame", [](Params& p) { p.left_border = p.width; }},
      {"negative border", [](Params& p) { p.top_border = -1; }},
      {"ratio below 1", [](Params& p) { p.iso_ratio = 0.5; }},
      {"ratio not finite", [](Params& p) { p.iso_ratio = NAN; }},
      {"negative noise", [](Params& p) { p.dark_read_noise = -1; }},
      {"group of 4", [](Params& p) { p.defect_group = 4; }},
      {"detail above 1", [](Params& p) { p.detail = 1.5; }},
      {"bad date", [](Params& p) { p.date_time = "yesterday"; }},
      {"tiny frame", [](Params& p) { p.width = 4; }},
  };
  for (const Case& c : cases) {
    Params p = small_params();
    c.edit(p);
    EXPECT_FALSE(validate(p).empty()) << c.name;
    EXPECT_THROW(generate(p), std::invalid_argument) << c.name;
  }
  EXPECT_EQ(validate(small_params()), "");
}

TEST(SynthFrame, SceneCanvasMatchesTheFrameTruth) {
  Params p = small_params(17);
  const Frame f = generate(p);
  const Scene s = render_scene(p, f.active_width(), f.active_height());
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * s.width + x;
      const std::size_t j = static_cast<std::size_t>(y + f.top_border) * f.width + (x + f.left_border);
      ASSERT_EQ(s.red[i], f.truth_red[j]);
      ASSERT_EQ(s.green[i], f.truth_green[j]);
      ASSERT_EQ(s.blue[i], f.truth_blue[j]);
      const Channel c = f.channel(x + f.left_border, y + f.top_border);
      const float own = c == RED ? s.red[i] : (c == GREEN ? s.green[i] : s.blue[i]);
      ASSERT_EQ(f.truth_cfa[j], own);
    }
  // The scene spans about 16 EV: the wedge's brightest step over its darkest is 2^15.
  float lo = 1e30f, hi = 0;
  for (float v : s.green) {
    if (v > 0) lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_GE(std::log2(hi / lo), 15.0);
}

TEST(SynthFrame, Preset22mpGeneratesAtFullSize) {
  Params p = preset_22mp();
  p.rgb_truth = false;
  const Frame f = generate(p);
  EXPECT_EQ(f.width, 5920);
  EXPECT_EQ(f.height, 3950);
  EXPECT_EQ(f.left_border, 120);
  EXPECT_EQ(f.top_border, 80);
  EXPECT_EQ(f.raw.size(), 5920u * 3950u);
  EXPECT_TRUE(f.truth_red.empty());
  const PhaseGain g = measure_phase_gain(f);
  EXPECT_NEAR(g.gain[0], 1.0, 0.02);
  EXPECT_NEAR(g.gain[2], 8.0, 0.16);
}

// Frames of one clip: the same scene, settings and black terms, fresh noise; only the
// lower band's light changes, by the share of the clip's brightening the frame has.
TEST(SynthFrame, SequenceFramesShareAllButNoiseAndTheLowerBand) {
  Params p = small_params(5);
  p.dark_offset = 10;
  p.column_pattern = 3;
  EXPECT_EQ(encode_dng(generate(sequence_frame(p, 0, 5, 2.0))), encode_dng(generate(p)));

  const Frame first = generate(sequence_frame(p, 0, 5, 2.0));
  const Frame last = generate(sequence_frame(p, 4, 5, 2.0));
  const Frame::Region& r = first.steady_region;
  ASSERT_LT(r.x0, r.x1);
  ASSERT_LT(r.y0, r.y1);
  EXPECT_EQ(first.row_black, last.row_black);
  EXPECT_EQ(first.column_black, last.column_black);

  const int lower_band = first.top_border + static_cast<int>(0.72 * first.active_height()) + 1;
  int steady_same_truth = 0, steady_other_sample = 0, lower_doubled = 0, lower_sites = 0;
  for (int y = first.top_border; y < first.height; ++y)
    for (int x = first.left_border; x < first.width; ++x) {
      const float a = first.truth_at(x, y), b = last.truth_at(x, y);
      if (y >= r.y0 && y < r.y1 && x >= r.x0 && x < r.x1) {
        steady_same_truth += a == b;
        steady_other_sample += first.at(x, y) != last.at(x, y);
      } else if (y >= lower_band && a > 0) {
        ++lower_sites;
        lower_doubled += std::fabs(b / a - 4.0f) < 1e-5f;  // 2 EV
      }
    }
  const int steady_sites = (r.x1 - r.x0) * (r.y1 - r.y0);
  EXPECT_EQ(steady_same_truth, steady_sites);
  EXPECT_GT(steady_other_sample, steady_sites / 2);  // fresh noise
  ASSERT_GT(lower_sites, 1000);
  EXPECT_EQ(lower_doubled, lower_sites);

  // The first frame's noise differs from the second's, but every frame is reproducible.
  EXPECT_NE(encode_dng(generate(sequence_frame(p, 1, 5, 0.0))), encode_dng(generate(p)));
  EXPECT_EQ(encode_dng(generate(sequence_frame(p, 3, 5, 2.0))),
            encode_dng(generate(sequence_frame(p, 3, 5, 2.0))));
}

TEST(SynthFrame, SequenceFrameNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"clip.CR2", "clip_0001.CR2"},
      {"dir.v2/clip", "dir.v2/clip_0001"},
      {"a/b.c.dng", "a/b.c_0001.dng"},
      {".hidden", ".hidden_0001"},
  };
  for (const auto& [name, first] : cases) EXPECT_EQ(sequence_frame_name(name, 0), first) << name;
  EXPECT_EQ(sequence_frame_name("clip.CR2", 41), "clip_0042.CR2");
  EXPECT_EQ(sequence_frame_name("clip.CR2", 12344), "clip_12345.CR2");
}

}  // namespace
}  // namespace lumaweld::synth::test
