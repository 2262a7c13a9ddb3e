// Whole-program runs for the bad pixel repair and the stripe fix: which options run them,
// the lines they print, and what they do to a generated frame with defects and stripes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "program_run.h"
#include "run_program.h"
#include "synth.h"

namespace lumaweld {
namespace {

using test::ProgramRun;
using test::read_with_dcraw;
using test::Samples;

int line_index(const std::vector<std::string>& lines, const std::string& prefix) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  return -1;
}

synth::Params defect_frame() {
  synth::Params p = synth::preset_small();
  p.seed = 11;
  p.hot_pixels = 12;
  p.cold_pixels = 6;
  p.defect_rows = synth::DefectRows::dark;  // bright rows are searched for cold pixels only
  p.stripes = 6.0;
  return p;
}

TEST(DefectsE2E, OptionsRunTheStagesAtTheirPlaces) {
  const synth::Frame frame = synth::generate(defect_frame());
  struct Case {
    std::vector<std::string> options;
    bool bad_pixels, stripe_fix;
  };
  const Case cases[] = {
      {{}, true, true},
      {{"--mean23"}, true, true},
      {{"--really-bad-pix"}, true, true},
      {{"--no-bad-pix"}, false, true},
      {{"--no-stripe-fix"}, true, false},
      {{"--fast"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? std::string("defaults") : c.options[0]);
    ProgramRun run(frame, c.options);
    ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
    const std::vector<std::string> lines = test::split_lines(run.result.out);
    const int looking = line_index(lines, "Looking for hot/cold pixels...");
    const int hot = line_index(lines, "Hot pixels      : ");
    const int cold = line_index(lines, "Cold pixels     : ");
    const int stripes = line_index(lines, "Horizontal stripe fix...");
    const int matched = line_index(lines, "Dynamic range   : ");
    const int interpolated =
        std::max(line_index(lines, "Interpolation   : mean23"), line_index(lines, "Deep shadows    : "));
    const int fullres =
        std::max(line_index(lines, "Full-res reconstruction..."), line_index(lines, "ISO overlap     : "));
    ASSERT_GE(matched, 0) << run.result.out;
    ASSERT_GE(interpolated, 0) << run.result.out;
    EXPECT_EQ(looking >= 0, c.bad_pixels) << run.result.out;
    EXPECT_EQ(stripes >= 0, c.stripe_fix) << run.result.out;
    if (c.bad_pixels) {
      // After exposure matching, before interpolation; then the counts.
      EXPECT_LT(matched, looking);
      EXPECT_EQ(hot, looking + 1);
      EXPECT_EQ(cold, looking + 2);
      EXPECT_LT(cold, interpolated);
      int n_hot = 0, n_cold = 0;
      ASSERT_EQ(std::sscanf(lines[static_cast<std::size_t>(hot)].c_str(), "Hot pixels      : %d", &n_hot), 1);
      ASSERT_EQ(std::sscanf(lines[static_cast<std::size_t>(cold)].c_str(), "Cold pixels     : %d", &n_cold),
                1);
      EXPECT_GE(n_hot, 12);
      EXPECT_GE(n_cold, 6);
    } else {
      EXPECT_LT(hot, 0);
      EXPECT_LT(cold, 0);
    }
    if (c.stripe_fix) {
      EXPECT_LT(interpolated, stripes);
      EXPECT_LT(stripes, fullres);
    }
  }
}

int report_count(const std::vector<std::string>& lines, const char* format) {
  int n = 0;
  for (const std::string& l : lines)
    if (std::sscanf(l.c_str(), format, &n) == 1) return n;
  return 0;
}

// The frame after the repair ("normal.dng" of --debug-blend): each injected defect holds the
// value of one of its neighbours of the same exposure and colour, and nothing else differs
// from the frame of a run without the repair but the pixels the report counts.
TEST(DefectsE2E, InjectedDefectsAreRepairedInTheFrame) {
  synth::Params p = defect_frame();
  p.stripes = 0;
  const synth::Frame frame = synth::generate(p);
  ASSERT_GE(frame.defects.size(), 18u);
  ProgramRun fixed(frame, {"--mean23", "--debug-blend"});
  ProgramRun kept(frame, {"--mean23", "--debug-blend", "--no-bad-pix"});
  ASSERT_EQ(fixed.result.exit_status, 0) << fixed.result.err;
  ASSERT_EQ(kept.result.exit_status, 0) << kept.result.err;
  Samples a, b;
  ASSERT_TRUE(read_with_dcraw(fixed.dir.file("normal.dng"), a));
  ASSERT_TRUE(read_with_dcraw(kept.dir.file("normal.dng"), b));
  ASSERT_EQ(a.width, frame.width);
  ASSERT_EQ(a.height, frame.height);

  for (const synth::Defect& d : frame.defects) {
    SCOPED_TRACE((d.kind == synth::DefectKind::hot ? "hot at " : "cold at ") + std::to_string(d.x) + "," +
                 std::to_string(d.y));
    std::vector<int> neighbours;
    const bool green = ((d.x + d.y) & 1) != 0;
    for (int dy = -4; dy <= 4; ++dy) {
      if (frame.bright_row(d.y + dy) != frame.bright_row(d.y)) continue;
      for (int dx = -4; dx <= 4; ++dx) {
        const bool same = green ? ((dx + dy) & 1) == 0 : (dx % 2 == 0 && dy % 2 == 0);
        if ((dx || dy) && same) neighbours.push_back(a.value(d.x + dx, d.y + dy));
      }
    }
    ASSERT_GE(neighbours.size(), 14u);
    std::sort(neighbours.begin(), neighbours.end());
    const int before = b.value(d.x, d.y), after = a.value(d.x, d.y);
    // Without the repair the defect stands out of its neighbourhood.
    if (d.kind == synth::DefectKind::hot) {
      EXPECT_GT(before, neighbours.back());
    } else {
      EXPECT_LT(before, neighbours.front());
    }
    EXPECT_TRUE(std::binary_search(neighbours.begin(), neighbours.end(), after)) << after;
    EXPECT_NE(after, neighbours.front());
    EXPECT_NE(after, neighbours.back());
  }

  long differ = 0;
  for (std::size_t i = 0; i < a.v.size(); ++i) differ += a.v[i] != b.v[i];
  const std::vector<std::string> fixed_lines = test::split_lines(fixed.result.out);
  const int counted =
      report_count(fixed_lines, "Hot pixels      : %d") + report_count(fixed_lines, "Cold pixels     : %d");
  EXPECT_GE(differ, static_cast<long>(frame.defects.size()));
  EXPECT_LE(differ, counted);
}

// Median absolute change from one row to the next of the row's median bright - dark, over
// the image area where bright is well below its clip level (its 99th percentile: much of the
// chart clips in bright). Medians, because rows along the chart's horizontal edges differ by
// far more than any stripe (interpolation across the edge) and the fix rightly leaves them;
// the first and last rows of the image area are left out: there one exposure is
// interpolated from the masked border.
double row_to_row_offset(const Samples& dark, const Samples& bright, int left, int top) {
  std::vector<int> all;
  for (int y = top; y < bright.height; ++y)
    for (int x = left; x < bright.width; ++x) all.push_back(bright.value(x, y));
  std::nth_element(all.begin(), all.begin() + static_cast<long>(all.size() * 99 / 100), all.end());
  const double limit = 0.8 * all[all.size() * 99 / 100];
  std::vector<double> med;
  for (int y = top + 4; y < dark.height - 4; ++y) {
    std::vector<int> d;
    for (int x = left + 4; x < dark.width - 4; ++x)
      if (bright.value(x, y) < limit) d.push_back(bright.value(x, y) - dark.value(x, y));
    if (d.empty()) continue;
    std::nth_element(d.begin(), d.begin() + static_cast<long>(d.size() / 2), d.end());
    med.push_back(d[d.size() / 2]);
  }
  std::vector<double> change;
  for (std::size_t y = 1; y < med.size(); ++y) change.push_back(std::abs(med[y] - med[y - 1]));
  std::sort(change.begin(), change.end());
  return change[change.size() / 2];
}

// Stripes in the dark rows of a generated frame, through the whole program: the images the
// blend starts from ("dark.dng", "bright.dng") carry far smaller row-to-row offsets.
TEST(DefectsE2E, StripesOfAGeneratedFrameAreRemoved) {
  synth::Params p = synth::preset_small();
  p.seed = 5;
  p.stripes = 12.0;
  const synth::Frame frame = synth::generate(p);
  double offset[2] = {0, 0};
  const std::vector<std::string> options[2] = {{"--debug-blend", "--no-stripe-fix"}, {"--debug-blend"}};
  for (int i = 0; i < 2; ++i) {
    ProgramRun run(frame, options[i]);
    ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
    Samples dark, bright;
    ASSERT_TRUE(read_with_dcraw(run.dir.file("dark.dng"), dark));
    ASSERT_TRUE(read_with_dcraw(run.dir.file("bright.dng"), bright));
    ASSERT_EQ(dark.height, bright.height);
    offset[i] = row_to_row_offset(dark, bright, frame.left_border, frame.top_border);
  }
  std::printf("row-to-row offset of dark against bright: %.2f without the fix, %.2f with it\n", offset[0],
              offset[1]);
  EXPECT_GT(offset[0], 10.0);
  EXPECT_LE(offset[1], 0.2 * offset[0]);
}

}  // namespace
}  // namespace lumaweld
