// The "--debug-blend" and "--debug-alias" files: which are written, what each holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "blend/alias_map.h"
#include "blend/chroma_smooth.h"
#include "blend/debug_image.h"
#include "blend/fullres_curve.h"
#include "driver/file_data.h"
#include "golden.h"
#include "program_run.h"
#include "report_sinks.h"
#include "small_frames.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

using test::make_image;
using test::TEST_BLACK;
using test::TEST_WHITE;

// Debug files go to the current directory: run in a temporary one.
class InTempDir {
 public:
  // The old path is saved in the initialiser list, before the body changes directory. dir_ is
  // default-constructed ahead of that, so its path is ready by then.
  InTempDir() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
  // The body runs before the members are destroyed, so the process has already left the directory
  // when dir_ goes away.
  ~InTempDir() { std::filesystem::current_path(old_); }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  test::TempDir dir_;
  std::filesystem::path old_;
};

// The stored samples of a saved file as dcraw reads them (empty when it cannot, or when they
// are not w x h).
Image16 dcraw_read(const std::string& file, int w, int h) {
  // The size check comes before the copy because std::copy writes into a buffer allocated for w x
  // h samples. Callers assert that the result is not empty, so a failed read shows up there and
  // not as a sample mismatch.
  test::Samples s;
  Image16 img;
  if (!test::read_with_dcraw(file, s) || s.width != w || s.height != h) return img;
  img.allocate(w, h);
  std::copy(s.v.begin(), s.v.end(), img.data());
  return img;
}

// A frame larger than the preview, so that dcraw reads back the raw image.
constexpr int W = 400, H = 300;

// One frame with its descriptor and a set of blend results. raw.buffer points into frame_samples
// and the smooth views point into ctx's own copies, so the scene must outlive whatever uses them.
struct DumpScene {
  Image16 frame_samples;
  RawDescriptor raw;
  FileData ctx;
  // Frame samples run from 1000 to 1996, well below the 11000 to 16000 used for the images, so a
  // frame sample can never pass for an image sample. The value changes with both x and y, which
  // exposes a shifted frame.
  DumpScene() : frame_samples(make_image(W, H, [](int x, int y) { return 1000 + (x + 3 * y) % 997; })) {
    raw.buffer = frame_samples.data();
    raw.width = W;
    raw.height = H;
    // Pitch and frame size are in bytes, two per sample: 800 and 240000 here.
    raw.pitch = 2 * W;
    raw.frame_size = 2 * W * H;
    raw.black_level = TEST_BLACK;
    raw.white_level = TEST_WHITE;
    // crop takes width before height, while active_area takes height before width.
    raw.crop = {0, 0, W, H};
    raw.active_area = {0, 0, H, W};
    // Indices 0, 4 and 8 form the diagonal, so this is the identity matrix written as fractions
    // over 10000.
    for (int i = 0; i < 9; ++i) raw.color_matrix[i] = {i % 4 == 0 ? 10000 : 0, 10000};
    ctx.ev = test::test_ev_tables();
    // Each image is filled with a value of its own, so a saved file's interior tells which image
    // went into it.
    auto fill = [](int v) { return make_image(W, H, [v](int, int) { return v; }); };
    ctx.bright = fill(11000);
    ctx.dark = fill(12000);
    ctx.fullres = fill(13000);
    ctx.halfres = fill(14000);
    ctx.fullres_smooth_copy = fill(15000);
    ctx.halfres_smooth_copy = fill(16000);
    ctx.fullres_smooth = ctx.fullres_smooth_copy.view();
    ctx.halfres_smooth = ctx.halfres_smooth_copy.view();
  }
  // The initialiser is positional, and dark comes before bright.
  BlendImages images(bool use_fullres, bool smoothed) const {
    return {ctx.dark.view(), ctx.bright.view(), ctx.fullres.view(), ctx.halfres.view(),
            ctx.fullres_smooth,  ctx.halfres_smooth, use_fullres,        smoothed};
  }
};

TEST(SaveBlendImages, EachFileShowsItsImageInsideTheUntouchedFrame) {
  // The reference is cloned because the scene that owns the samples ends with the lambda.
  const Image16 original = [] { DumpScene s; return s.frame_samples.clone(); }();
  struct Case {
    const char* name;
    // Both are used only as zero or non-zero, so sizes 2 and 3 act alike here.
    int use_fullres, chroma_smooth_size;
    std::vector<std::pair<std::string, int>> files;  // file, interior value (0: the frame itself)
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"defaults",
       1,
       2,
       {{"normal.dng", 0},
        {"bright.dng", 11000},
        {"dark.dng", 12000},
        {"fullres.dng", 13000},
        {"halfres.dng", 14000},
        {"fullres_smooth.dng", 15000},
        {"halfres_smooth.dng", 16000}},
       {}},
      {"no full resolution",
       0,
       3,
       {{"normal.dng", 0},
        {"bright.dng", 11000},
        {"dark.dng", 12000},
        {"halfres.dng", 14000},
        {"halfres_smooth.dng", 16000}},
       {"fullres.dng", "fullres_smooth.dng"}},
      {"no chroma smoothing",
       1,
       0,
       {{"normal.dng", 0},
        {"bright.dng", 11000},
        {"dark.dng", 12000},
        {"fullres.dng", 13000},
        {"halfres.dng", 14000}},
       {"fullres_smooth.dng", "halfres_smooth.dng"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps files of an earlier case from upsetting the check for
    // absent ones.
    InTempDir dir;
    DumpScene s;
    save_blend_images(test::console(), s.raw, s.images(c.use_fullres != 0, c.chroma_smooth_size != 0));
    for (const auto& [name, value] : c.files) {
      SCOPED_TRACE(name);
      const Image16 saved = dcraw_read(dir.file(name), W, H);
      ASSERT_FALSE(saved.empty());
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          // Images cover rows 3 to 297 and columns 2 to 397; outside that border the frame must
          // show through. A value of 0 makes this false everywhere, so normal.dng is compared with
          // the frame throughout.
          const bool inside = value != 0 && y >= 3 && y < H - 2 && x >= 2 && x < W - 2;
          ASSERT_EQ(saved.at(x, y), inside ? value : original.at(x, y)) << x << "," << y;
        }
    }
    for (const std::string& name : c.absent) EXPECT_FALSE(std::filesystem::exists(dir.file(name))) << name;
    // The images went into a copy: the frame is as it was.
    EXPECT_EQ(test::count_differences(s.frame_samples.view(), original.view()), 0);
  }
}

// Runs the stage without and with debug output, then rebuilds each intermediate map by calling the
// steps directly and compares the saved files with those maps.
TEST(AliasMapStage, DebugFilesMapEachStepThroughTheEvTable) {
  InTempDir dir;
  DumpScene s;
  s.ctx.fullres_curve = build_fullres_curve(test::console(), TEST_BLACK, false);
  s.ctx.noise_floor = 20;
  // Deep shadows everywhere; fullres and halfres disagree in a block of 40 x 30 samples
  // (by a moderate amount at its left half, strongly at its right half).
  s.ctx.bright = make_image(W, H, [](int, int) { return TEST_BLACK + 100; });
  Image16 half = make_image(W, H, [](int, int) { return TEST_BLACK + 100; });
  // Against half's constant 100 above black, columns 200 to 219 differ by 60 raw units and columns
  // 220 to 239 by 800.
  Image16 full = make_image(W, H, [](int x, int y) {
    if (y < 100 || y >= 130 || x < 200 || x >= 240) return TEST_BLACK + 100;
    return x < 220 ? TEST_BLACK + 160 : TEST_BLACK + 900;
  });
  // These views now point at the locals full and half, which must stay alive through both stage
  // runs.
  s.ctx.fullres_smooth = full.view();
  s.ctx.halfres_smooth = half.view();
  s.ctx.alias_map = Image16(W, H);

  test::RecordingReport log;
  const AliasMapInputs in{s.ctx.bright.view(), s.ctx.fullres_smooth, s.ctx.halfres_smooth, &s.ctx.fullres_curve,
                          &s.ctx.ev, s.ctx.noise_floor};
  // The stage's own report, recorded; its debug images go to files through the driver's sink.
  run_alias_map_stage(log, s.raw, in, s.ctx.alias_map.view(), false);
  EXPECT_EQ(log.out, "Building alias map...\nFiltering alias map...\nSmoothing alias map...\n");
  EXPECT_TRUE(log.images.empty());
  // The second run writes into the same alias_map, so the first result has to be cloned to be
  // compared.
  Image16 quiet_map = s.ctx.alias_map.clone();
  const Image16 frame_before = s.frame_samples.clone();
  const std::string out = test::capture_stdout(
      [&] { run_alias_map_stage(test::console(), s.raw, in, s.ctx.alias_map.view(), true); });
  // Debug changes nothing: neither the map nor the frame its images are drawn over.
  EXPECT_EQ(test::count_differences(quiet_map.view(), s.ctx.alias_map.view()), 0);
  EXPECT_EQ(test::count_differences(frame_before.view(), s.frame_samples.view()), 0);
  EXPECT_EQ(out, "Building alias map...\nFiltering alias map...\nSmoothing alias map...\n");

  // The same steps by hand, to know each intermediate map.
  const DeepShadowTest shadow{s.ctx.bright.view(), &s.ctx.fullres_curve};
  Image16 built(W, H), dilated(W, H);
  build_alias_map(shadow, full.view(), half.view(), s.ctx.ev, 20, built.view());
  rank_filter_alias_map(shadow, built.view(), dilated.view());
  // The smoothing step reads dilated and writes into a copy of built, so any sample it does not
  // write keeps its built value.
  Image16 smoothed = built.clone();
  smooth_alias_map(shadow, dilated.view(), smoothed.view());
  // Spreading works in place, so it gets a clone: smoothed itself is still needed for
  // alias-smooth.dng.
  EXPECT_EQ(test::count_differences(s.ctx.alias_map.view(), [&] {
              Image16 spread = smoothed.clone();
              spread_alias_map(spread.view());
              return spread;
            }().view()),
            0);

  const EvTables& ev = s.ctx.ev;
  struct Case {
    const char* file;
    const Image16* map;
    std::function<int(int)> sample;
  };
  // Each map value is scaled to an EV and then turned into a raw value. With factor 1024 the cap
  // takes effect from a = 448 (458752 becomes 458751), with 128 from a = 3584. The last formula
  // gives 425984 at a = 15000; its product needs 64 bits, since it passes the 32-bit int range
  // from a = 5042.
  const Case cases[] = {
      {"alias.dng", &built, [&](int a) { return ev.raw_from_ev(std::min(1024 * a, 458751)); }},
      {"alias-dilated.dng", &dilated, [&](int a) { return ev.raw_from_ev(std::min(1024 * a, 458751)); }},
      {"alias-smooth.dng", &smoothed, [&](int a) { return ev.raw_from_ev(std::min(128 * a, 458751)); }},
      {"alias-filtered.dng", &s.ctx.alias_map,
       [&](int a) { return ev.raw_from_ev(static_cast<int>(425984LL * a / 15000)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Image16 saved = dcraw_read(dir.file(c.file), W, H);
    ASSERT_FALSE(saved.empty());
    long marked = 0;
    // Only the interior is compared, because the border holds frame samples.
    for (int y = 3; y < H - 2; ++y)
      for (int x = 2; x < W - 2; ++x) {
        const int a = c.map->at(x, y);
        marked += a > 0;
        ASSERT_EQ(saved.at(x, y), c.sample(a)) << x << "," << y << " a=" << a;
      }
    // Without this, maps that are zero everywhere could match their files and prove nothing.
    EXPECT_GT(marked, 100);
  }
  // This point is in the block's right half, 15 rows below its top edge.
  EXPECT_EQ(s.ctx.alias_map.at(230, 115), ALIAS_FULL_WEIGHT);  // strong disagreement: full weight
}

}  // namespace
}  // namespace lumaweld
