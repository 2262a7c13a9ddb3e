// The reference vectors, stage by stage, from chroma smoothing to the output samples:
// each stage runs on the vector's own images before it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "analysis/interlace.h"
#include "blend/alias_map.h"
#include "blend/chroma_smooth.h"
#include "blend/debug_image.h"
#include "blend/final_blend.h"
#include "blend/fullres_curve.h"
#include "blend/output_conversion.h"
#include "driver/pipeline.h"
#include "driver/options.h"
#include "golden.h"
#include "report_sinks.h"
#include "small_frames.h"

namespace lumaweld {
namespace {

// One reference directory: its named values, the options its arguments parse to, and the frame
// geometry taken from its report. Stage images are read when asked for, so a test loads just those
// it needs.
struct Vector {
  std::string dir;
  std::string name;
  test::JsonValues values;
  Options options;
  int full_width = 0, full_height = 0, left_border = 0, top_border = 0;

  explicit Vector(const std::string& d) : dir(d), name(d.substr(d.find_last_of('/') + 1)) {
    values = test::read_json_values(dir + "/values.json");
    const std::vector<std::string> args = test::read_args(dir);
    test::capture_stdout([&] { parse_options(options, args); });
    // The alias map is computed from the smoothed full-resolution image, so it is off whenever
    // full resolution is.
    if (!options.use_fullres) options.use_alias_map = 0;
    // The borders are differences: a full width of 5200 and an active width of 5100 leave a left
    // border of 100. The size line must therefore come before the active area line in the report,
    // or the borders would be taken from a full size of 0.
    for (const std::string& line : test::read_lines(dir + "/report.txt")) {
      int a = 0, b = 0;
      if (std::sscanf(line.c_str(), "Full size       : %d x %d", &a, &b) == 2) {
        full_width = a;
        full_height = b;
      } else if (std::sscanf(line.c_str(), "Active area     : %d x %d", &a, &b) == 2) {
        left_border = full_width - a;
        top_border = full_height - b;
      }
    }
  }
  Image16 stage(const std::string& s) const { return test::read_stage_image(dir, s); }
  // Drops any fraction, which suits levels and shifts; the noise and range figures are read
  // through values.num and keep theirs.
  int num(const std::string& key) const { return static_cast<int>(values.num(key)); }
};

std::vector<Vector> vectors() {
  std::vector<Vector> out;
  for (const std::string& d : test::golden_pipeline_vectors()) out.emplace_back(d);
  return out;
}

// The per-file context with the vector's levels, tables and named values.
void prepare(const Vector& v, FileData& ctx) {
  build_ev_tables(ctx.ev, v.num("black_level"), v.num("white_level"));
  ctx.fullres_curve = build_fullres_curve(test::console(), v.num("black_level"), false);
  // Read as a floating-point number, since the blend divides by it.
  ctx.noise_floor = v.values.num("noise_floor");
  ctx.match.bright_clip_level = v.num("bright_clip_level");
  ctx.match.raw_range = v.values.num("raw_range");
  ctx.left_border = v.left_border;
  ctx.top_border = v.top_border;
  ctx.borders_usable = v.values.num("borders_usable") != 0;
  ctx.bayer_row_shift = v.num("bayer_row_shift");
}

// The vector's chroma-smoothed images, held in the context's own copies as the smoothing
// stage leaves them.
void load_smoothed(const Vector& v, FileData& ctx) {
  ctx.fullres_smooth_copy = v.stage("fullres_smooth");
  ctx.halfres_smooth_copy = v.stage("halfres_smooth");
  // The views look into the copies, so they are taken after both copies are in place and hold only
  // as long as those are not replaced.
  ctx.fullres_smooth = ctx.fullres_smooth_copy.view();
  ctx.halfres_smooth = ctx.halfres_smooth_copy.view();
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would end
// the helper and the test would run on.
#define REQUIRE_VECTORS(list) \
  if ((list).empty()) GTEST_SKIP() << "no reference vectors beside the repository"

TEST(FinalStagesGolden, ChromaSmoothing) {
  const auto list = vectors();
  REQUIRE_VECTORS(list);
  for (const Vector& v : list) {
    SCOPED_TRACE(v.name);
    FileData ctx;
    prepare(v, ctx);
    ctx.fullres = v.stage("fullres");
    ctx.halfres = v.stage("halfres");
    test::RecordingReport log;
    const SmoothedImages s = smooth_chroma_images(log, ctx.fullres, ctx.halfres, v.options.chroma_window(),
                                                  v.options.use_fullres, ctx.ev);
    EXPECT_TRUE(test::same_as_stage(s.fullres, v.dir, "fullres_smooth"));
    EXPECT_TRUE(test::same_as_stage(s.halfres, v.dir, "halfres_smooth"));
  }
}

TEST(FinalStagesGolden, AliasMap) {
  const auto list = vectors();
  REQUIRE_VECTORS(list);
  for (const Vector& v : list) {
    SCOPED_TRACE(v.name);
    FileData ctx;
    prepare(v, ctx);
    ctx.bright = v.stage("bright");
    load_smoothed(v, ctx);
    // Allocated even if the stage is switched off: the untouched map is then what gets compared
    // with the reference.
    ctx.alias_map = Image16(ctx.bright.width(), ctx.bright.height());
    RawDescriptor raw;  // read only by the debug saves, which are off here
    test::RecordingReport log;
    if (v.options.use_alias_map)
      run_alias_map_stage(log, raw,
                          AliasMapInputs{ctx.bright.view(), ctx.fullres_smooth, ctx.halfres_smooth,
                                         &ctx.fullres_curve, &ctx.ev, ctx.noise_floor},
                          ctx.alias_map.view(), false);
    EXPECT_EQ(log.out, v.options.use_alias_map
                           ? "Building alias map...\nFiltering alias map...\nSmoothing alias map...\n"
                           : "");
    EXPECT_TRUE(test::same_as_stage(ctx.alias_map.view(), v.dir, "alias_map"));
  }
}

TEST(FinalStagesGolden, OverexposureMapAndFinalBlend) {
  const auto list = vectors();
  REQUIRE_VECTORS(list);
  for (const Vector& v : list) {
    SCOPED_TRACE(v.name);
    FileData ctx;
    prepare(v, ctx);
    ctx.dark = v.stage("dark");
    ctx.bright = v.stage("bright");
    build_overexposure_map(ctx.dark.view(), ctx.bright.view(), ctx.match.bright_clip_level,
                           v.num("white_level"), ctx.overexposure_map);
    EXPECT_TRUE(test::same_as_stage(ctx.overexposure_map.view(), v.dir, "overexposure_map"));

    // From here on the reference map replaces the one just built, so a fault in the map shows up
    // in the check above and does not fail the blend as well.
    ctx.overexposure_map = v.stage("overexposure_map");
    ctx.fullres = v.stage("fullres");
    ctx.alias_map = v.stage("alias_map");
    load_smoothed(v, ctx);
    Image16 frame(ctx.dark.width(), ctx.dark.height());
    RawDescriptor raw;
    raw.buffer = frame.data();
    raw.width = frame.width();
    raw.height = frame.height();
    raw.black_level = v.num("black_level");
    raw.white_level = v.num("white_level");
    final_blend(final_blend_inputs(ctx, v.options, raw.black_level), frame_view(raw));
    EXPECT_TRUE(test::same_as_stage(frame.view(), v.dir, "blended"));
  }
}

TEST(FinalStagesGolden, OutputConversion) {
  const auto list = vectors();
  REQUIRE_VECTORS(list);
  for (const Vector& v : list) {
    SCOPED_TRACE(v.name);
    FileData ctx;
    prepare(v, ctx);
    const int shift = ctx.bayer_row_shift;
    const Image16 normal = v.stage("normal");
    const Image16 blended = v.stage("blended");
    const Image16 subtracted = v.stage("subtracted");
    ASSERT_EQ(normal.width(), v.full_width);
    // When the frame was read one row late, the stage images are one row shorter than the full
    // frame.
    ASSERT_EQ(normal.height(), v.full_height - shift);

    // The frame allocation as loaded, with its spare row; when the frame was read one row
    // late the hidden first row keeps its black-subtracted 14-bit samples.
    ctx.frame.allocate(v.full_width, v.full_height, 1);
    RawDescriptor raw;
    raw.buffer = ctx.frame.data();
    // The buffer stays at the start of the allocation and the shift is expressed by view_row
    // alone.
    raw.view_row = shift;
    raw.width = v.full_width;
    raw.height = v.full_height - shift;
    raw.pitch = v.full_width * 2;
    raw.frame_size = v.full_width * v.full_height * 2;
    raw.black_level = v.num("black_level");
    raw.white_level = v.num("white_level");
    // Geometry of the shifted view. For a shift of 1 the area starts one row lower and ends one
    // row earlier, and the crop starts at row 1 and is three rows shorter; restore_bayer_view has
    // to undo exactly this.
    raw.active_area = {v.top_border + shift, v.left_border, v.full_height - shift, v.full_width};
    raw.crop = {0, shift, v.full_width - v.left_border, v.full_height - v.top_border - 3 * shift};
    // The copies through the working view start below this row and cannot fill it, yet it is
    // visible again after restore_bayer_view and takes part in the final comparison.
    if (shift)
      for (int x = 0; x < v.full_width; ++x) ctx.frame.at(x, 0) = subtracted.at(x, 0);
    View16 working = frame_view(raw);
    for (int y = 0; y < raw.height; ++y)
      for (int x = 0; x < raw.width; ++x) working.at(x, y) = normal.at(x, y);

    const Image16 bright = v.stage("bright");
    // Must be measured while the frame still holds the normal image, because the next loop
    // overwrites it with the blended one. The comparison is exact, with no tolerance.
    ctx.ideal_noise = measure_ideal_noise(raw, bright.view());
    EXPECT_EQ(ctx.ideal_noise, v.values.num("ideal_noise"));

    for (int y = 0; y < raw.height; ++y)
      for (int x = 0; x < raw.width; ++x) working.at(x, y) = blended.at(x, y);
    const std::string report = test::capture_stdout([&] {
      ctx.output_noise = report_output_quality(test::console(), raw, ctx.match.raw_range, ctx.ideal_noise);
    });
    EXPECT_EQ(ctx.output_noise, v.values.num("output_noise"));
    std::vector<std::string> expected_lines;
    // Keeps the noise line and, of the dynamic range lines, those that mention cooked. Exactly two
    // must remain, in the order in which the stage prints them.
    for (const std::string& line : test::read_lines(v.dir + "/report.txt"))
      if (line.rfind("Noise level ", 0) == 0 || line.rfind("Dynamic range   : ", 0) == 0) {
        if (line.find("cooked") != std::string::npos || line.rfind("Noise level ", 0) == 0)
          expected_lines.push_back(line + "\n");
      }
    ASSERT_EQ(expected_lines.size(), 2u);
    EXPECT_EQ(report, expected_lines[0] + expected_lines[1]);

    // Comes before the black adjustment and the last comparison, since the output image has the
    // full height. With a shift of 1, the area's first row goes back by one, its end moves on by
    // one and the crop regains three rows.
    restore_bayer_view(raw, shift);
    EXPECT_EQ(raw.buffer, ctx.frame.data());
    EXPECT_EQ(raw.view_row, 0);
    EXPECT_EQ(raw.height, v.full_height);
    EXPECT_EQ(raw.active_area.y1, v.top_border);
    EXPECT_EQ(raw.active_area.y2, v.full_height);
    EXPECT_EQ(raw.crop.y, 0);
    EXPECT_EQ(raw.crop.height, v.full_height - v.top_border);

    // The adjustment works from the left border, and this test has no branch for a vector whose
    // borders cannot be used.
    ASSERT_TRUE(ctx.borders_usable);
    test::capture_stdout(
        [&] { ctx.black_adjust = adjust_black_level(test::console(), raw, ctx.left_border); });
    EXPECT_EQ(ctx.black_adjust, v.num("black_adjust"));

    EXPECT_TRUE(test::same_as_stage(frame_view(raw), v.dir, "output"));
  }
}

}  // namespace
}  // namespace lumaweld
