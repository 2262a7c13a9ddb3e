#include "blend/chroma_smooth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "kernels/median.h"
#include "report_sinks.h"
#include "small_frames.h"

namespace lumaweld {
namespace {

using test::make_image;
using test::noise_image;
using test::TEST_BLACK;
using test::test_ev_tables;

bool is_green(int x, int y) { return ((x + y) & 1) == 1; }

Image16 smoothed(const Image16& src, int size) {
  Image16 dst = src.clone();
  chroma_smooth(src.view(), dst.view(), size, test_ev_tables());
  return dst;
}

// A raw value whose EV round trip does not give it back (neighbouring raw values share an
// EV step near the top), so "converted to EV and back" differs from "unchanged".
int value_changed_by_round_trip() {
  const EvTables& ev = test_ev_tables();
  for (int v = 65000; v > TEST_BLACK; --v)
    if (ev.raw_from_ev(ev.ev_from_raw[v]) != v) return v;
  return -1;
}

TEST(ChromaSmooth, UniformGreyBecomesItsOwnValueThroughEv) {
  const EvTables& ev = test_ev_tables();
  const int v = value_changed_by_round_trip();
  ASSERT_GT(v, 0);
  const int back = ev.raw_from_ev(ev.ev_from_raw[v]);
  const Image16 src = make_image(24, 24, [&](int, int) { return v; });
  for (int size : {2, 3, 5}) {
    SCOPED_TRACE(size);
    const Image16 dst = smoothed(src, size);
    // Cells y = 4 .. 18 (y < H - 5), x = 4 .. 18 (x < W - 4).
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 24; ++x) {
        const bool cell = y >= 4 && y <= 19 && x >= 4 && x <= 19;
        const int expected = (cell && !is_green(x, y)) ? back : v;
        ASSERT_EQ(dst.at(x, y), expected) << x << "," << y;
      }
  }
}

// Outlier red cells (by cell offset from the centre cell at (12, 12)) and whether the
// centre keeps its outlier value with each neighbourhood size.
TEST(ChromaSmooth, NeighbourhoodSizeDecidesWhetherAnOutlierSurvives) {
  const EvTables& ev = test_ev_tables();
  const int green = TEST_BLACK + 8000, red = TEST_BLACK + 3000, blue = TEST_BLACK + 5000;
  const int outlier = TEST_BLACK + 40000;
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> cells;  // (dy, dx) in samples
    bool kept2, kept3, kept5;
  };
  const Case cases[] = {
      {"single outlier", {{0, 0}}, false, false, false},
      {"centre and two direct neighbours", {{0, 0}, {0, 2}, {2, 0}}, true, false, false},
      {"centre and four diagonals", {{0, 0}, {-2, -2}, {-2, 2}, {2, -2}, {2, 2}}, false, true, false},
      {"3x3 block of cells", {{-2, -2}, {-2, 0}, {-2, 2}, {0, -2}, {0, 0}, {0, 2}, {2, -2}, {2, 0}, {2, 2}},
       true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image16 src = make_image(28, 28, [&](int x, int y) {
      if (is_green(x, y)) return green;
      return (y & 1) ? blue : red;
    });
    for (auto [dy, dx] : c.cells) src.at(12 + dx, 12 + dy) = static_cast<std::uint16_t>(outlier);
    const bool kept[3] = {c.kept2, c.kept3, c.kept5};
    const int sizes[3] = {2, 3, 5};
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(sizes[i]);
      const Image16 dst = smoothed(src, sizes[i]);
      const int expected = kept[i] ? ev.raw_from_ev(ev.ev_from_raw[outlier]) : ev.raw_from_ev(ev.ev_from_raw[red]);
      EXPECT_EQ(dst.at(12, 12), expected);
      EXPECT_EQ(dst.at(13, 13), ev.raw_from_ev(ev.ev_from_raw[blue]));  // blue of the same cell
    }
  }
}

// Cells that must be left exactly as they were, although a neighbourhood median would
// change their red sample.
TEST(ChromaSmooth, CellsNearBlackOrWithResultsNearBlackStayUnchanged) {
  struct Case {
    const char* name;
    int green, red, blue, centre_red;
  };
  const Case cases[] = {
      // Greens at most 2 EV above black (ev <= 65535): skipped before any neighbour is read.
      {"green 11 units above black", TEST_BLACK + 11, TEST_BLACK + 11, TEST_BLACK + 11, TEST_BLACK + 30000},
      {"green below black", TEST_BLACK - 400, TEST_BLACK + 200, TEST_BLACK + 200, TEST_BLACK + 30000},
      // The red median result at most 1 EV above black.
      {"red result 1 EV above black", TEST_BLACK + 4000, TEST_BLACK + 4, TEST_BLACK + 3000, TEST_BLACK + 30000},
      // The blue result near black leaves the red sample alone too.
      {"blue result near black", TEST_BLACK + 4000, TEST_BLACK + 3000, TEST_BLACK + 2, TEST_BLACK + 30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image16 src = make_image(20, 20, [&](int x, int y) {
      if (is_green(x, y)) return c.green;
      return (y & 1) ? c.blue : c.red;
    });
    src.at(8, 8) = static_cast<std::uint16_t>(c.centre_red);
    for (int size : {2, 3, 5}) {
      const Image16 dst = smoothed(src, size);
      EXPECT_EQ(dst.at(8, 8), c.centre_red) << size;
      EXPECT_EQ(dst.at(9, 9), c.blue) << size;
    }
  }
  // Sanity of the fixture: with a bright enough green the same outlier is replaced.
  Image16 src = make_image(20, 20, [&](int x, int y) {
    return is_green(x, y) ? TEST_BLACK + 4000 : TEST_BLACK + 3000;
  });
  src.at(8, 8) = TEST_BLACK + 30000;
  EXPECT_NE(smoothed(src, 2).at(8, 8), TEST_BLACK + 30000);
}

TEST(ChromaSmooth, MarginsAndGreensNeverChange) {
  const int W = 30, H = 26;
  const Image16 src = noise_image(W, H, TEST_BLACK + 500, TEST_BLACK + 40000, 7);
  for (int size : {2, 3, 5}) {
    SCOPED_TRACE(size);
    const Image16 dst = smoothed(src, size);
    long changed = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const bool margin = y < 4 || x < 4 || y >= H - 4 || x >= W - 4;
        if (margin || is_green(x, y)) {
          ASSERT_EQ(dst.at(x, y), src.at(x, y)) << x << "," << y;
        } else if (dst.at(x, y) != src.at(x, y)) {
          ++changed;
        }
      }
    EXPECT_GT(changed, 100);  // the interior is actually smoothed
  }
}

TEST(ChromaSmooth, OddWidthWithFiveByFiveStaysInsideTheFrame) {
  // With W = 25 the last cell of x < W - 4 would be x = 20, whose 5x5 neighbourhood reaches
  // column 25. That cell is left unchanged; the one before it is smoothed.
  const int W = 25, H = 24;
  const Image16 src = noise_image(W, H, TEST_BLACK + 500, TEST_BLACK + 40000, 11);
  const Image16 dst = smoothed(src, 5);
  for (int y = 4; y < H - 5; y += 2) {
    EXPECT_EQ(dst.at(20, y), src.at(20, y)) << y;
    EXPECT_EQ(dst.at(21, y + 1), src.at(21, y + 1)) << y;
  }
  long changed = 0;
  for (int y = 4; y < H - 5; y += 2) changed += dst.at(18, y) != src.at(18, y);
  EXPECT_GT(changed, 0);
  // The smaller neighbourhoods still reach the cell at x = 20.
  const Image16 dst2 = smoothed(src, 2);
  changed = 0;
  for (int y = 4; y < H - 5; y += 2) changed += dst2.at(20, y) != src.at(20, y);
  EXPECT_GT(changed, 0);
}

TEST(ChromaSmooth, OtherSizesLeaveTheCopyAlone) {
  const Image16 src = noise_image(20, 20, TEST_BLACK + 500, TEST_BLACK + 40000, 3);
  for (int size : {0, 1, 4, 7}) {
    const Image16 dst = smoothed(src, size);
    EXPECT_EQ(test::count_differences(dst.view(), src.view()), 0) << size;
  }
}

// The stage worked out the plain way: cell by cell, each neighbourhood gathered and put
// through the single-array network.
Image16 smoothed_plainly(const Image16& src, int size) {
  const EvTables& ev = test_ev_tables();
  Image16 dst = src.clone();
  if (size != 2 && size != 3 && size != 5) return dst;
  std::vector<std::pair<int, int>> offsets;  // (dy, dx)
  if (size == 2) {
    offsets = {{0, 0}, {-2, 0}, {2, 0}, {0, -2}, {0, 2}};
  } else {
    const int reach = size == 3 ? 2 : 4;
    for (int dy = -reach; dy <= reach; dy += 2)
      for (int dx = -reach; dx <= reach; dx += 2) offsets.emplace_back(dy, dx);
  }
  const int W = src.width(), H = src.height();
  auto e = [&](int x, int y) { return ev.ev_from_raw[src.at(x, y)]; };
  auto green = [&](int x, int y) { return (e(x + 1, y) + e(x, y + 1)) / 2; };
  for (int y = 4; y < H - 5; y += 2)
    for (int x = 4; x < (size == 5 ? W - 5 : W - 4); x += 2) {
      const int g0 = green(x, y);
      if (g0 <= 65535) continue;
      int red[25], blue[25];
      int n = 0;
      for (auto [dy, dx] : offsets) {
        const int g = green(x + dx, y + dy);
        red[n] = e(x + dx, y + dy) - g;
        blue[n++] = e(x + dx + 1, y + dy + 1) - g;
      }
      int (*median)(int*) = n == 5 ? median5 : n == 9 ? median9 : median25;
      const int r = median(red) + g0;
      const int b = median(blue) + g0;
      if (r <= 32768 || b <= 32768) continue;
      dst.at(x, y) = static_cast<std::uint16_t>(ev.raw_from_ev(std::min(r, EV_MAX_STEPS - 1)));
      dst.at(x + 1, y + 1) = static_cast<std::uint16_t>(ev.raw_from_ev(std::min(b, EV_MAX_STEPS - 1)));
    }
  return dst;
}

// Random frames from below black to the top of the range, so that every skip and the cap
// are taken, against the plain version: sizes from too small for any cell through odd
// widths and heights to several blocks of rows, on one and several threads.
TEST(ChromaSmooth, SameAsCellByCellOnRandomFrames) {
  struct Size {
    int w, h;
  };
  const Size sizes[] = {{1, 1},   {8, 10},  {9, 9},   {10, 10}, {11, 10},  {13, 11},
                        {25, 24}, {26, 25}, {37, 41}, {67, 90}, {133, 81}, {40, 160}};
  for (int threads : {1, 4}) {
    set_thread_count(threads);
    for (const Size& sz : sizes) {
      for (int window : {2, 3, 5}) {
        SCOPED_TRACE(testing::Message()
                     << sz.w << "x" << sz.h << " window " << window << " threads " << threads);
        const auto seed = static_cast<std::uint32_t>(sz.w * 131 + sz.h * 7 + window);
        const Image16 wide = noise_image(sz.w, sz.h, TEST_BLACK - 300, 65535, seed);
        const Image16 expected = smoothed_plainly(wide, window);
        ASSERT_EQ(test::count_differences(smoothed(wide, window).view(), expected.view()), 0);
        // The stage makes its copies itself, row block by row block: the same samples.
        test::RecordingReport report;
        const SmoothedImages stage = smooth_chroma_images(report, wide, wide, window, true, test_ev_tables());
        ASSERT_EQ(test::count_differences(stage.fullres_copy.view(), expected.view()), 0);
        ASSERT_EQ(test::count_differences(stage.halfres_copy.view(), expected.view()), 0);
        // A narrower, brighter range: most cells are rewritten.
        const Image16 bright = noise_image(sz.w, sz.h, TEST_BLACK + 3000, TEST_BLACK + 30000, seed + 1);
        ASSERT_EQ(
            test::count_differences(smoothed(bright, window).view(), smoothed_plainly(bright, window).view()),
            0);
      }
    }
  }
  set_thread_count(0);
}

struct StageFixture {
  EvTables ev = test_ev_tables();
  Image16 fullres = noise_image(20, 20, TEST_BLACK + 500, TEST_BLACK + 40000, 5);
  Image16 halfres = noise_image(20, 20, TEST_BLACK + 500, TEST_BLACK + 40000, 6);
  test::RecordingReport report;
  SmoothedImages run(int size, bool use_fullres = true) {
    return smooth_chroma_images(report, fullres, halfres, size, use_fullres, ev);
  }
};

TEST(SmoothChromaImages, OffMeansNoLineNoCopiesAndTheImagesThemselves) {
  StageFixture f;
  const SmoothedImages s = f.run(0);
  EXPECT_EQ(f.report.out, "");
  EXPECT_EQ(s.fullres.data, f.fullres.data());
  EXPECT_EQ(s.halfres.data, f.halfres.data());
  EXPECT_TRUE(s.fullres_copy.empty());
  EXPECT_TRUE(s.halfres_copy.empty());
}

TEST(SmoothChromaImages, SmoothsSeparateCopiesOfBothImages) {
  for (int size : {2, 3, 5}) {
    StageFixture f;
    const Image16 fullres_before = f.fullres.clone();
    const SmoothedImages s = f.run(size);
    EXPECT_EQ(f.report.out, "Chroma smoothing...\n");
    EXPECT_EQ(s.fullres.data, s.fullres_copy.data());
    EXPECT_EQ(s.halfres.data, s.halfres_copy.data());
    EXPECT_EQ(test::count_differences(f.fullres.view(), fullres_before.view()), 0);  // source untouched
    EXPECT_EQ(test::count_differences(s.fullres_copy.view(), smoothed(f.fullres, size).view()), 0);
    EXPECT_EQ(test::count_differences(s.halfres_copy.view(), smoothed(f.halfres, size).view()), 0);
  }
}

TEST(SmoothChromaImages, WithoutFullresOnlyHalfresIsCopied) {
  StageFixture f;
  const SmoothedImages s = f.run(2, false);
  EXPECT_EQ(f.report.out, "Chroma smoothing...\n");
  EXPECT_EQ(s.fullres.data, f.fullres.data());
  EXPECT_TRUE(s.fullres_copy.empty());
  EXPECT_EQ(s.halfres.data, s.halfres_copy.data());
  EXPECT_NE(test::count_differences(s.halfres_copy.view(), f.halfres.view()), 0);
}

}  // namespace
}  // namespace lumaweld
