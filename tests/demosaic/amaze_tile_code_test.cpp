// The demosaic's tile code: the AVX2 build against the baseline build on the same tiles,
// and each tile's independence from whatever an earlier tile left in its work block.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "amaze_support.h"
#include "base/parallel.h"
#include "demosaic/amaze_tile.h"
#include "demosaic/amaze.h"
#include "scenes.h"

namespace lumaweld::test {
namespace {

using amaze::TileCode;

struct Planes3 {
  Image<float> r, g, b;
};

Planes3 demosaic(TileCode code, int poison, int band, Image<float>& mosaic, int wx, int wy, int ww, int wh) {
  Planes3 out;
  for (Image<float>* p : {&out.r, &out.g, &out.b}) p->allocate(mosaic.width(), mosaic.height());
  std::vector<float*> in = rows_of(mosaic);
  std::vector<float*> r = rows_of(out.r);
  std::vector<float*> g = rows_of(out.g);
  std::vector<float*> b = rows_of(out.b);
  amaze::demosaic_with(code, poison, band, in.data(), r.data(), g.data(), b.data(), wx, wy, ww, wh);
  return out;
}

long differing_bits(const Planes3& a, const Planes3& b) {
  long n = 0;
  const Image<float>* pa[3] = {&a.r, &a.g, &a.b};
  const Image<float>* pb[3] = {&b.r, &b.g, &b.b};
  for (int k = 0; k < 3; ++k)
    for (std::size_t i = 0; i < pa[k]->size(); ++i)
      if (std::memcmp(pa[k]->data() + i, pb[k]->data() + i, sizeof(float)) != 0) ++n;
  return n;
}

// A scene with values past the near-clip and clip levels and single-pixel noise, so the
// stages' fallbacks and bounds are taken as well as their ordinary paths.
Image<float> hard_mosaic(int w, int h) {
  const RgbImage scene = make_scene(w, h, 1.05f);
  Image<float> m = mosaic_of(scene);
  unsigned state = 12345u;
  for (std::size_t i = 0; i < m.size(); ++i) {
    state = state * 1103515245u + 12345u;
    if ((state >> 24) < 8) m.data()[i] = static_cast<float>((state >> 8) & 0xFFFF);
  }
  return m;
}

// Windows with full tiles, short tiles at the bottom and right, an extra row of 32-row
// tiles (a height that is a multiple of 480), a window inside a larger frame, and a
// window smaller than the reflections.
struct Window {
  int frame_w, frame_h, wx, wy, ww, wh;
};
const Window WINDOWS[] = {
    {1000, 960, 0, 0, 1000, 960},
    {530, 517, 0, 0, 530, 517},
    {300, 260, 20, 14, 250, 231},
    {40, 30, 6, 4, 20, 14},
};

// Every tile starts from work arrays full of garbage except what the tile clears itself,
// and its stages run in bands of rows of any height: the planes must not change, with
// either build, on one thread and on several (where the tiles are shared out among the
// blocks differently). The reference runs every stage over the whole tile at once.
TEST(AmazeTileCode, PlanesDependOnTheTilesInputAloneWithEveryBuildAndBand) {
  struct Run {
    TileCode code;
    int poison;  // byte filling the work block before every tile; -1: none
    int band;    // rows per band; 0: the whole tile
    int threads;
  };
  const Run runs[] = {
      {TileCode::baseline, 0xFF, 0, 1},  // NaN in every float, 255 in every flag
      {TileCode::baseline, 0x3F, 1, 4},  // 0.75 in every float, 63 in every flag
      {TileCode::baseline, -1, 7, 1},
      {TileCode::avx2, -1, 0, 1},
      {TileCode::avx2, -1, amaze::BAND_ROWS, 4},
      {TileCode::avx2, 0xFF, 1, 4},
      {TileCode::avx2, 0x3F, 5, 1},
      {TileCode::automatic, 0x01, amaze::BAND_ROWS, 3},
  };
  const int threads_before = thread_count();
  for (const Window& win : WINDOWS) {
    SCOPED_TRACE(testing::Message() << win.ww << "x" << win.wh << " at " << win.wx << "," << win.wy);
    Image<float> mosaic = hard_mosaic(win.frame_w, win.frame_h);
    set_thread_count(1);
    const Planes3 reference = demosaic(TileCode::baseline, -1, 0, mosaic, win.wx, win.wy, win.ww, win.wh);
    for (const Run& run : runs) {
      SCOPED_TRACE(testing::Message() << "code " << static_cast<int>(run.code) << ", poison " << run.poison
                                      << ", band " << run.band << ", threads " << run.threads);
      if (!build_runs_here(run.code)) {
        std::printf("note: this processor has no AVX2; only the baseline tile code is compared\n");
        continue;
      }
      set_thread_count(run.threads);
      const Planes3 out = demosaic(run.code, run.poison, run.band, mosaic, win.wx, win.wy, win.ww, win.wh);
      EXPECT_EQ(differing_bits(reference, out), 0);
    }
  }
  set_thread_count(threads_before);
}

// The program's own entry chooses a build and band height that give the same planes as
// the baseline build over whole tiles.
TEST(AmazeTileCode, AutomaticChoiceMatchesTheBaselineBuild) {
  Image<float> mosaic = hard_mosaic(700, 500);
  const Planes3 baseline = demosaic(TileCode::baseline, -1, 0, mosaic, 0, 0, 700, 500);
  const Demosaiced chosen = run_amaze(mosaic, 0, 0, 700, 500);
  const Planes3 as_chosen{chosen.red.clone(), chosen.green.clone(), chosen.blue.clone()};
  EXPECT_EQ(differing_bits(baseline, as_chosen), 0);
}

// Guide mode: the mosaic packed from 16-bit frame rows as the tiles load it, and the
// 16-bit planes and luminance written as they store it, against the float demosaic of
// the packed mosaic and the plain restore, truncation and luminance after it.
struct Guide16 {
  Image16 r, g, b, luma;
};

Guide16 guide_demosaic(TileCode code, int poison, int band, const Image16& frame, const std::vector<int>& source,
                       int black) {
  const int W = frame.width(), H = frame.height();
  Guide16 out;
  std::vector<std::uint16_t*> rows[4];
  Image16* planes[4] = {&out.r, &out.g, &out.b, &out.luma};
  for (int k = 0; k < 4; ++k) {
    planes[k]->allocate(W, H);
    for (int y = 0; y < H; ++y) rows[k].push_back(planes[k]->view().row(y));
  }
  amaze::demosaic_planes_with(
      code, poison, band,
      amaze::guide_planes(GuideMosaic{frame.data(), W, H, W, source.data(), black},
                          GuideOutput{rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()}));
  return out;
}

Guide16 plain_guide(const Image16& frame, const std::vector<int>& source, int black) {
  const int W = frame.width(), H = frame.height();
  Image<float> mosaic(W, H);
  for (int y = 0; y < H; ++y) {
    const int src = source[static_cast<std::size_t>(y)];
    if (src < 0) continue;
    for (int x = 0; x < W; ++x) {
      int v = frame.at(x, src);
      if ((x ^ src) & 1) v = (v - black) / 2 + black;
      mosaic.at(x, y) = static_cast<float>(v);
    }
  }
  const Planes3 f = demosaic(TileCode::baseline, -1, 0, mosaic, 0, 0, W, H);
  Guide16 out{Image16(W, H), Image16(W, H), Image16(W, H), Image16(W, H)};
  const float fblack = static_cast<float>(black);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      float g = (f.g.at(x, y) - fblack) * 2.0f + fblack;
      if (g >= 65535.0f) g = 65535.0f;
      if (g <= 0.0f) g = 0.0f;
      const float r = f.r.at(x, y), b = f.b.at(x, y);
      out.r.at(x, y) = clamp_u16(r);
      out.g.at(x, y) = clamp_u16(g);
      out.b.at(x, y) = clamp_u16(b);
      out.luma.at(x, y) =
          clamp_u16(0.5 * static_cast<double>(g) + 0.25 * static_cast<double>(r) + 0.25 * static_cast<double>(b));
    }
  return out;
}

long differing_samples(const Guide16& a, const Guide16& b) {
  long n = 0;
  const Image16* pa[4] = {&a.r, &a.g, &a.b, &a.luma};
  const Image16* pb[4] = {&b.r, &b.g, &b.b, &b.luma};
  for (int k = 0; k < 4; ++k)
    for (std::size_t i = 0; i < pa[k]->size(); ++i) n += pa[k]->data()[i] != pb[k]->data()[i];
  return n;
}

// Frames from the smallest the program takes to several tiles, odd and even sizes; rows
// packed out of order, some twice and some not at all; samples below black, and contrast
// that drives the planes past both ends of the range.
TEST(AmazeTileCode, GuideModeMatchesTheFloatDemosaicOfThePackedFrame) {
  struct Size {
    int w, h;
  };
  const Size sizes[] = {{5, 5}, {6, 7}, {11, 12}, {41, 30}, {530, 517}};
  struct Run {
    TileCode code;
    int poison;
    int band;
    int threads;
  };
  const Run runs[] = {
      {TileCode::baseline, -1, 0, 1},
      {TileCode::baseline, 0xFF, 3, 4},
      {TileCode::avx2, -1, amaze::BAND_ROWS, 1},
      {TileCode::avx2, 0x3F, 1, 4},
      {TileCode::automatic, -1, amaze::BAND_ROWS, 3},
  };
  const int black = 2047;
  const int threads_before = thread_count();
  for (const Size& size : sizes) {
    SCOPED_TRACE(testing::Message() << size.w << "x" << size.h);
    const Image<float> scene = hard_mosaic(size.w, size.h);
    Image16 frame(size.w, size.h);
    unsigned state = 99u;
    for (std::size_t i = 0; i < frame.size(); ++i) {
      state = state * 1103515245u + 12345u;
      const int noise = static_cast<int>((state >> 16) % 64) - 32;
      // Scene values spread over 0 ... 65535, a few samples below black.
      frame.data()[i] = clamp_u16(scene.data()[i] * 0.9f + static_cast<float>(noise * (i % 7 == 0 ? 80 : 1)));
    }
    std::vector<int> source(static_cast<std::size_t>(size.h));
    for (int y = 0; y < size.h; ++y) {
      const int pick = (y * 7 + 3) % (size.h + 2);  // of the other parity too: green follows the frame row
      source[static_cast<std::size_t>(y)] = pick < size.h ? pick : -1;
    }
    set_thread_count(1);
    const Guide16 expected = plain_guide(frame, source, black);
    for (const Run& run : runs) {
      SCOPED_TRACE(testing::Message() << "code " << static_cast<int>(run.code) << ", poison " << run.poison
                                      << ", band " << run.band << ", threads " << run.threads);
      if (!build_runs_here(run.code)) continue;
      set_thread_count(run.threads);
      EXPECT_EQ(differing_samples(expected, guide_demosaic(run.code, run.poison, run.band, frame, source, black)), 0);
    }
  }
  set_thread_count(threads_before);
}

}  // namespace
}  // namespace lumaweld::test
