// The demosaic of one tile, stage by stage. This file is compiled once per instruction
// set (amaze_tile_baseline.cpp, amaze_tile_avx2.cpp), each time into its own namespace
// AMAZE_TILE_NAMESPACE; everything but process_tile has internal linkage, and nothing here
// calls a function template of the standard library, so no code built for one instruction
// set can be linked into the other.
//
// Everything is single precision: constants are float literals and every sum is
// evaluated in the written order, so the planes are reproducible to the bit. The stages
// are unit-stride, branch-free row loops, which the compiler vectorises at this level.
// Vector float operations round exactly like the scalar ones (no contraction, no
// reassociation, no approximations), so the planes do not change with the vector width.
// Not assuming trapping float operations only lets both arms of a choice be computed
// before it; no value or rounding depends on it.
#ifndef AMAZE_TILE_NAMESPACE
#error "define AMAZE_TILE_NAMESPACE before including this file"
#endif

#pragma GCC optimize("O3", "no-trapping-math")

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "demosaic/amaze_tile.h"

namespace lumaweld::amaze::AMAZE_TILE_NAMESPACE {

namespace {

constexpr float EPS = 1e-05f;
constexpr float EPS2 = 1e-10f;
constexpr float RATIO_LIMIT = 0.75f;
constexpr float NEAR_CLIP = 0.8f;
constexpr float CLIP = 1.0f;
constexpr float NYQUIST_THRESHOLD = 0.5f;
constexpr float SCALE = 65535.0f;

// Gaussian weights on R/B sites: centre, diagonal, two away in a row/column, two away diagonally.
constexpr float GAUSS_ODD[4] = {0.14659728f, 0.103592716f, 0.073203616f, 0.036554355f};
// Gaussian weights on all pixels: (0,0); (1,0); (1,1); (2,0); (2,1); (2,2) and their mirrors.
constexpr float GAUSS_GRAD[6] = {0.07384412f,  0.06207512f,  0.05218182f,
                                 0.036874194f, 0.030997323f, 0.018413194f};
// Weights on G sites around an R/B site: (1,0) and (2,1) with their mirrors.
constexpr float GAUSS_EVEN[2] = {0.13719495f, 0.056402527f};
// Weights on R/B sites: centre, (1,1), (2,0), (2,2) with their mirrors.
constexpr float QUINCUNX[4] = {0.169917f, 0.108947f, 0.069855f, 0.0287182f};

constexpr float CHROMA_NEAR = 1.325f;
constexpr float CHROMA_FAR = 0.175f;
constexpr float CHROMA_SIDE = 0.075f;

constexpr int PREFETCH_ROWS = 2;  // rows of the frame fetched ahead of the tile's loading

constexpr int V1 = TS;  // one tile row down
constexpr int V2 = 2 * TS;
constexpr int V3 = 3 * TS;

// fabs, min and max defined here, so that they inline into loops built with this
// file's instruction set and no copy is shared with code built for another.
inline float absf(float x) { return __builtin_fabsf(x); }
inline float minf(float a, float b) { return b < a ? b : a; }
inline float maxf(float a, float b) { return a < b ? b : a; }
inline int mini(int a, int b) { return b < a ? b : a; }

// x limited to the closed interval between a and b, whichever is smaller.
inline float ulim(float x, float a, float b) {
  const float lo = minf(a, b);
  const float hi = maxf(a, b);
  return maxf(lo, minf(x, hi));
}

inline float sq(float x) { return x * x; }

// An estimate e of a site whose own sample is ref, held near the neighbours a and b: below
// ref it moves towards the neighbours' range (fully once it is under half of ref), and
// above the clip level it is limited to that range.
inline float bound_estimate(float e, float ref, float a, float b) {
  const float lim = ulim(e, a, b);
  const float wt = 2.0f * (ref - e) / (EPS + e + ref);
  const float blended = wt * e + (1.0f - wt) * lim;
  const float below = 2.0f * e < ref ? lim : blended;
  const float out = e < ref ? below : e;
  return out > CLIP ? ulim(out, a, b) : out;
}

// Clears the samples of a full array outside its inner part [m, rows - m) x [m, cols - m).
void clear_ring(float* a, const Tile& t, int m) {
  for (int r = 0; r < t.rows; ++r) {
    float* row = a + r * TS;
    if (r < m || r >= t.rows - m) {
      std::memset(row, 0, TS * sizeof(float));
    } else {
      std::memset(row, 0, static_cast<std::size_t>(m) * sizeof(float));
      std::memset(row + (t.cols - m), 0, static_cast<std::size_t>(TS - (t.cols - m)) * sizeof(float));
    }
  }
}

// The same for an R/B-site half array: the entries of the sites outside the inner part.
template <class T>
void clear_rb_ring(T* a, const Tile& t, int m) {
  constexpr int ROW = TS / 2;
  for (int r = 0; r < t.rows; ++r) {
    T* row = a + r * ROW;
    if (r < m || r >= t.rows - m) {
      std::memset(row, 0, ROW * sizeof(T));
    } else {
      const int p = r & 1;  // the sites of row r are at columns 2k + p
      const int first = (m - p + 1) >> 1;
      const int end = (t.cols - m - p + 1) >> 1;
      std::memset(row, 0, static_cast<std::size_t>(first) * sizeof(T));
      std::memset(row + end, 0, static_cast<std::size_t>(ROW - end) * sizeof(T));
    }
  }
}

// Every tile starts from zeros wherever a stage reads a sample that no earlier stage of
// this tile wrote: the rings of the stage 5 differences read by the pick and the
// vertical/horizontal weight, the Nyquist flags read by the variance weight, the
// curvatures read by the refinement, and G - B read at the sites the split does not reach.
// Every other sample read is written earlier in the same tile, so nothing an earlier tile
// left in the block reaches a result.
void clear_read_before_written(const Tile& t, const TileWork& w) {
  float* const differences[4] = {w.cdv, w.cdh, w.cdv_ha, w.cdh_ha};
  for (float* a : differences) clear_ring(a, t, 4);
  clear_rb_ring(w.nyq, t, 6);
  clear_rb_ring(w.cvh, t, 8);
  clear_rb_ring(w.cvv, t, 8);
  clear_ring(w.d1, t, 12);
}

// Folds an index into 0 ... n - 1 by mirroring about the ends without repeating them.
// For windows of 33 pixels or more every reflection of the load already lands inside,
// so this changes nothing there; it keeps tiny windows from reading outside the input.
int fold(int i, int n) {
  if (n <= 1) return 0;
  while (i < 0 || i >= n) {
    if (i < 0) i = -i;
    if (i >= n) i = 2 * (n - 1) - i;
  }
  return i;
}

// A mosaic sample in guide mode: the frame sample, green at half its signal above black.
inline float packed_sample(const Planes& p, int y, int x) {
  const int src = p.source_row[y];
  if (src < 0) return 0.0f;
  int v = p.frame[static_cast<std::ptrdiff_t>(src) * p.frame_stride + x];
  if (((x ^ src) & 1) != 0) v = (v - p.black) / 2 + p.black;
  return static_cast<float>(v);
}

// Columns [c0, c1) of tile row r, normalised, from mosaic row y of the guide mode.
void load_packed_row(const Tile& t, const Planes& p, int y, int c0, int c1, float* __restrict cfa_row) {
  const int src = p.source_row[y];
  if (src < 0) {
    for (int c = c0; c < c1; ++c) cfa_row[c] = 0.0f / SCALE;
    return;
  }
  const std::uint16_t* __restrict const in = p.frame + static_cast<std::ptrdiff_t>(src) * p.frame_stride + t.left;
  const int parity = (t.left ^ src) & 1;  // column c is a green site where (c ^ parity) is odd
  const int black = p.black;
  for (int c = c0; c < c1; ++c) {
    const int v = in[c];
    const int halved = (v - black) / 2 + black;
    cfa_row[c] = static_cast<float>(((c ^ parity) & 1) != 0 ? halved : v) / SCALE;
  }
}

// Stage 1: the normalised mosaic of the tile, reflected about the window's edges.
void load_tile(const Tile& t, const TileWork& w, const Planes& p) {
  const bool guide = p.frame != nullptr;
  auto input = [&](int y, int x) {
    const int fy = p.wy + fold(y - p.wy, p.wh);
    const int fx = p.wx + fold(x - p.wx, p.ww);
    return (guide ? packed_sample(p, fy, fx) : p.input[fy][fx]) / SCALE;
  };
  auto store = [&](int r, int c, float v) {
    const int indx = r * TS + c;
    w.cfa[indx] = v;
    const int colour = (r & 1) == (c & 1) ? (r & 1) * 2 : 1;
    w.rgb[colour][indx] = v;
  };
  const int below = mini(TILE_BORDER, t.rows - t.rmax);   // rows of the tile under the window
  const int beyond = mini(TILE_BORDER, t.cols - t.cmax);  // columns right of the window
  const int wy_end = p.wy + p.wh;
  const int wx_end = p.wx + p.ww;

  // Inside the window no index folds: the samples are read straight from the rows.
  for (int r = t.rmin; r < t.rmax; ++r) {
    float* __restrict const cfa_row = w.cfa + r * TS;
    if (guide) {
      // Each row of the tile is a short piece of a long frame row: fetched ahead.
      const int ahead = t.top + r + PREFETCH_ROWS;
      if (r + PREFETCH_ROWS < t.rmax && p.source_row[ahead] >= 0) {
        const char* next = reinterpret_cast<const char*>(
            p.frame + static_cast<std::ptrdiff_t>(p.source_row[ahead]) * p.frame_stride + t.left + t.cmin);
        const int bytes = (t.cmax - t.cmin) * static_cast<int>(sizeof(std::uint16_t));
        for (int b = 0; b < bytes; b += 64) __builtin_prefetch(next + b);
      }
      load_packed_row(t, p, t.top + r, t.cmin, t.cmax, cfa_row);
    } else {
      const float* __restrict const src = p.input[t.top + r] + t.left;
      for (int c = t.cmin; c < t.cmax; ++c) cfa_row[c] = src[c] / SCALE;
    }
    float* __restrict const even = w.rgb[(r & 1) ? 1 : 0] + r * TS;  // colour of the even columns
    float* __restrict const odd = w.rgb[(r & 1) ? 2 : 1] + r * TS;
    for (int c = t.cmin + (t.cmin & 1); c < t.cmax; c += 2) even[c] = cfa_row[c];
    for (int c = t.cmin + 1 - (t.cmin & 1); c < t.cmax; c += 2) odd[c] = cfa_row[c];
  }

  if (t.rmin > 0)  // above: tile row r mirrors tile row 32 - r
    for (int r = 0; r < TILE_BORDER; ++r)
      for (int c = t.cmin; c < t.cmax; ++c) store(r, c, input(t.top + 32 - r, t.left + c));
  for (int r = 0; r < below; ++r)
    for (int c = t.cmin; c < t.cmax; ++c) store(t.rmax + r, c, input(wy_end - r - 2, t.left + c));
  if (t.cmin > 0)  // left: tile column c mirrors tile column 32 - c
    for (int r = t.rmin; r < t.rmax; ++r)
      for (int c = 0; c < TILE_BORDER; ++c) store(r, c, input(t.top + r, t.left + 32 - c));
  for (int r = t.rmin; r < t.rmax; ++r)
    for (int c = 0; c < beyond; ++c) store(r, t.cmax + c, input(t.top + r, wx_end - c - 2));

  // Corners take input pixels directly; the upper and left ones mirror 16 pixels further in.
  if (t.rmin > 0 && t.cmin > 0)
    for (int r = 0; r < TILE_BORDER; ++r)
      for (int c = 0; c < TILE_BORDER; ++c) store(r, c, input(p.wy + 32 - r, p.wx + 32 - c));
  for (int r = 0; r < below; ++r)
    for (int c = 0; c < beyond; ++c) store(t.rmax + r, t.cmax + c, input(wy_end - r - 2, wx_end - c - 2));
  if (t.rmin > 0)
    for (int r = 0; r < TILE_BORDER; ++r)
      for (int c = 0; c < beyond; ++c) store(r, t.cmax + c, input(p.wy + 32 - r, wx_end - c - 2));
  if (t.cmin > 0)
    for (int r = 0; r < below; ++r)
      for (int c = 0; c < TILE_BORDER; ++c) store(t.rmax + r, c, input(wy_end - r - 2, p.wx + 32 - c));
}

// The tile is worked through in bands of rows, every stage trailing the ones it reads by
// their reach (see process_tile); a stage's call covers the rows [lo, hi) of its own range.
struct Rows {
  int lo;
  int hi;
};
inline int row_begin(int m, Rows rows) { return rows.lo > m ? rows.lo : m; }
inline int row_end(const Tile& t, int m, Rows rows) { return rows.hi < t.rows - m ? rows.hi : t.rows - m; }

// Row and column loops of a stage: all pixels, R/B sites or G sites, from margin m.
template <class F>
void for_all(const Tile& t, Rows rows, int m, F&& f) {
  for (int r = row_begin(m, rows); r < row_end(t, m, rows); ++r)
    for (int c = m; c < t.cols - m; ++c) f(r, c, r * TS + c);
}
template <class F>
void for_rb(const Tile& t, Rows rows, int m, F&& f) {
  for (int r = row_begin(m, rows); r < row_end(t, m, rows); ++r)
    for (int c = m + (r & 1); c < t.cols - m; c += 2) f(r, c, r * TS + c);
}
template <class F>
void for_g(const Tile& t, Rows rows, int m, F&& f) {
  for (int r = row_begin(m, rows); r < row_end(t, m, rows); ++r)
    for (int c = m + 1 - (r & 1); c < t.cols - m; c += 2) f(r, c, r * TS + c);
}

// R/B sites row by row from margin m: f(first index, count); the k-th site of the row
// is first + 2k and its half-array index is (first >> 1) + k.
template <class F>
void for_rb_rows(const Tile& t, Rows rows, int m, F&& f) {
  for (int r = row_begin(m, rows); r < row_end(t, m, rows); ++r) {
    const int c0 = m + (r & 1);
    const int end = t.cols - m;
    if (c0 < end) f(r * TS + c0, (end - c0 + 1) / 2);
  }
}

// The same for G sites.
template <class F>
void for_g_rows(const Tile& t, Rows rows, int m, F&& f) {
  for (int r = row_begin(m, rows); r < row_end(t, m, rows); ++r) {
    const int c0 = m + 1 - (r & 1);
    const int end = t.cols - m;
    if (c0 < end) f(r * TS + c0, (end - c0 + 1) / 2);
  }
}

// Weighted sums of a field around a pixel, in the fixed order of their groups:
// cardinal groups go up, down, left, right; diagonal groups (-,-), (-,+), (+,-), (+,+).
template <class Get>
inline float cardinal(Get&& g, int d) {
  return g(-d * TS) + g(d * TS) + g(-d) + g(d);
}
template <class Get>
inline float diagonal(Get&& g, int d) {
  return g(-d * TS - d) + g(-d * TS + d) + g(d * TS - d) + g(d * TS + d);
}
template <class Get>
inline float knight(Get&& g) {  // (+-2, +-1) then (+-1, +-2)
  return g(-V2 - 1) + g(-V2 + 1) + g(V2 - 1) + g(V2 + 1) + g(-V1 - 2) + g(-V1 + 2) + g(V1 - 2) + g(V1 + 2);
}

// Horizontal and vertical absolute gradients and their energy.
void gradients(const Tile& t, const TileWork& w, Rows rows) {
  float* const cfa = w.cfa;
  for_all(t, rows, 1, [&](int, int, int i) {
    const float dh = absf(cfa[i + 1] - cfa[i - 1]);
    const float dv = absf(cfa[i + V1] - cfa[i - V1]);
    w.dh[i] = dh;
    w.dv[i] = dv;
    w.grad2[i] = dh * dh + dv * dv;
  });
}

// Vertical and horizontal directional weights.
void directional_weights(const Tile& t, const TileWork& w, Rows rows) {
  for_all(t, rows, 2, [&](int, int, int i) {
    w.wv[i] = EPS + w.dv[i - V1] + w.dv[i] + w.dv[i + V1];
    w.wh[i] = EPS + w.dh[i - 1] + w.dh[i] + w.dh[i + 1];
  });
}

// Diagonal gradients at R/B sites, squared diagonal differences at G sites.
void diagonal_data(const Tile& t, const TileWork& w, Rows rows) {
  const float* __restrict const cf = w.cfa;
  for_rb_rows(t, rows, 6, [&](int i0, int n) {
    float* __restrict const dp = w.dp + (i0 >> 1);
    float* __restrict const dm = w.dm + (i0 >> 1);
#pragma GCC ivdep
    for (int k = 0; k < n; ++k) {
      const int i = i0 + 2 * k;
      dp[k] = absf(cf[i - V1 + 1] - cf[i + V1 - 1]);
      dm[k] = absf(cf[i + V1 + 1] - cf[i - V1 - 1]);
    }
  });
  for_g_rows(t, rows, 6, [&](int i0, int n) {
    float* __restrict const sqm = w.sqm + (i0 >> 1);
    float* __restrict const sqp = w.sqp + (i0 >> 1);
#pragma GCC ivdep
    for (int k = 0; k < n; ++k) {
      const int i = i0 + 2 * k;
      sqm[k] = sq(cf[i] - cf[i - V1 - 1]) + sq(cf[i] - cf[i + V1 + 1]);
      sqp[k] = sq(cf[i] - cf[i - V1 + 1]) + sq(cf[i] - cf[i + V1 - 1]);
    }
  });
}

// Cardinal G estimates and the colour differences they give.
void cardinal_estimates(const Tile& t, const TileWork& w, Rows rows) {
  float* const cfa = w.cfa;
  for (int r = row_begin(4, rows); r < row_end(t, 4, rows); ++r) {
    const float* __restrict const wv = w.wv;
    const float* __restrict const wh = w.wh;
    const float* __restrict const cf = cfa;
    float* __restrict const cdv_out = w.cdv;
    float* __restrict const cdh_out = w.cdh;
    float* __restrict const cdv_ha_out = w.cdv_ha;
    float* __restrict const cdh_ha_out = w.cdh_ha;
    float* __restrict const fv_out = w.fv;
    float* __restrict const fh_out = w.fh;
    const int end = r * TS + t.cols - 4;
#pragma GCC ivdep
    for (int i = r * TS + 4; i < end; ++i) {
      const float x = cf[i];
      // Ratio of the neighbour to the colour average towards it, weighted by the gradients.
      auto ratio = [&](const float* wt, int d) {
        return cf[i + d] * (wt[i + 2 * d] + wt[i]) /
               (wt[i] * (EPS + cf[i + 2 * d]) + wt[i + 2 * d] * (EPS + x));
      };
      const float ru = ratio(wv, -V1);
      const float rd = ratio(wv, V1);
      const float rl = ratio(wh, -1);
      const float rr = ratio(wh, 1);

      const float gu_ha = cf[i - V1] + (x - cf[i - V2]) / 2.0f;
      const float gd_ha = cf[i + V1] + (x - cf[i + V2]) / 2.0f;
      const float gl_ha = cf[i - 1] + (x - cf[i - 2]) / 2.0f;
      const float gr_ha = cf[i + 1] + (x - cf[i + 2]) / 2.0f;

      const float gu_r = x * ru;
      const float gu_a = absf(1.0f - ru) < RATIO_LIMIT ? gu_r : gu_ha;
      const float gd_r = x * rd;
      const float gd_a = absf(1.0f - rd) < RATIO_LIMIT ? gd_r : gd_ha;
      const float gl_r = x * rl;
      const float gl_a = absf(1.0f - rl) < RATIO_LIMIT ? gl_r : gl_ha;
      const float gr_r = x * rr;
      const float gr_a = absf(1.0f - rr) < RATIO_LIMIT ? gr_r : gr_ha;

      const float hw = wh[i - 1] / (wh[i - 1] + wh[i + 1]);
      const float vw = wv[i - V1] / (wv[i - V1] + wv[i + V1]);

      const float gv = (1.0f - vw) * gu_a + vw * gd_a;
      const float gh = (1.0f - hw) * gl_a + hw * gr_a;
      const float gv_ha = (1.0f - vw) * gu_ha + vw * gd_ha;
      const float gh_ha = (1.0f - hw) * gl_ha + hw * gr_ha;

      // All four differences are G minus R/B (TS is even, so the site parity is that of i - r).
      const bool rb_site = ((i - r) & 1) == 0;
      const float cdv_rb = gv - x;
      const float cdv_g = x - gv;
      const float cdv_a = rb_site ? cdv_rb : cdv_g;
      const float cdh_rb = gh - x;
      const float cdh_g = x - gh;
      const float cdh_a = rb_site ? cdh_rb : cdh_g;
      const float cdv_ha_rb = gv_ha - x;
      const float cdv_ha_g = x - gv_ha;
      const float cdv_ha = rb_site ? cdv_ha_rb : cdv_ha_g;
      const float cdh_ha_rb = gh_ha - x;
      const float cdh_ha_g = x - gh_ha;
      const float cdh_ha = rb_site ? cdh_ha_rb : cdh_ha_g;

      const bool near_clip = (x > NEAR_CLIP) | (gv_ha > NEAR_CLIP) | (gh_ha > NEAR_CLIP);
      const float gu = near_clip ? gu_ha : gu_a;
      const float gd = near_clip ? gd_ha : gd_a;
      const float gl = near_clip ? gl_ha : gl_a;
      const float gr = near_clip ? gr_ha : gr_a;
      cdv_out[i] = near_clip ? cdv_ha : cdv_a;
      cdh_out[i] = near_clip ? cdh_ha : cdh_a;
      cdv_ha_out[i] = cdv_ha;
      cdh_ha_out[i] = cdh_ha;
      fv_out[i] = minf(sq(gu_ha - gd_ha), sq(gu - gd));
      fh_out[i] = minf(sq(gl_ha - gr_ha), sq(gl - gr));
    }
  }
}

// Choice between the adaptive and the Hamilton-Adams differences, from the spread of each
// at the site and its neighbours two away (before any of them is bounded).
void pick_differences(const Tile& t, const TileWork& w, Rows rows) {
  auto spread3 = [](float a, float b, float c) {
    const float s = a + b + c;
    return 3.0f * (a * a + b * b + c * c) - s * s;
  };
  for (int r = row_begin(4, rows); r < row_end(t, 4, rows); ++r) {
    const float* __restrict const cdh = w.cdh;
    const float* __restrict const cdv = w.cdv;
    const float* __restrict const cdh_ha = w.cdh_ha;
    const float* __restrict const cdv_ha = w.cdv_ha;
    float* __restrict const cdh_pick = w.cdh_pick;
    float* __restrict const cdv_pick = w.cdv_pick;
    const int end = r * TS + t.cols - 4;
#pragma GCC ivdep
    for (int i = r * TS + 4; i < end; ++i) {
      cdh_pick[i] = spread3(cdh_ha[i - 2], cdh_ha[i], cdh_ha[i + 2]) < spread3(cdh[i - 2], cdh[i], cdh[i + 2])
                        ? cdh_ha[i]
                        : cdh[i];
      cdv_pick[i] =
          spread3(cdv_ha[i - V2], cdv_ha[i], cdv_ha[i + V2]) < spread3(cdv[i - V2], cdv[i], cdv[i + V2])
              ? cdv_ha[i]
              : cdv[i];
    }
  }
}

// The picked differences bounded by the neighbours' range, and their squared difference.
void bound_differences(const Tile& t, const TileWork& w, Rows rows) {
  float* const cfa = w.cfa;
  // Bounds a difference by its neighbours along the direction (a, b). At G sites the
  // difference is x - G and is bounded when positive; at R/B sites it is G - x and is
  // bounded when negative. Both arms are computed and one is chosen.
  auto bound_cd = [](float cd, float x, float a, float b, int g_site) {
    const float g = g_site ? x - cd : cd + x;
    const float lim = ulim(g, a, b);
    const float bounded = g_site ? x - lim : lim - x;
    const float q = 3.0f * cd;
    const float s = g + x;
    const float d = q / (EPS + g + x);
    const float wt = g_site ? 1.0f - d : 1.0f + d;
    const float blended = wt * cd + (1.0f - wt) * bounded;
    // Negation is exact: cd < 0 is -cd > 0 and q < -s is -q > s.
    const float cd_signed = g_site ? cd : -cd;
    const float q_signed = g_site ? q : -q;
    const float chosen = q_signed > s ? bounded : blended;
    const float out = cd_signed > 0.0f ? chosen : cd;
    return g > CLIP ? bounded : out;
  };
  for (int r = row_begin(4, rows); r < row_end(t, 4, rows); ++r) {
    const float* __restrict const cf = cfa;
    const float* __restrict const cdh_pick = w.cdh_pick;
    const float* __restrict const cdv_pick = w.cdv_pick;
    float* __restrict const cdh_out = w.cdh;
    float* __restrict const cdv_out = w.cdv;
    float* __restrict const cdsq = w.cdsq;
    const int end = r * TS + t.cols - 4;
#pragma GCC ivdep
    for (int i = r * TS + 4; i < end; ++i) {
      const int g_site = (i - r) & 1;
      const float x = cf[i];
      const float cdh = bound_cd(cdh_pick[i], x, cf[i - 1], cf[i + 1], g_site);
      const float cdv = bound_cd(cdv_pick[i], x, cf[i - V1], cf[i + V1], g_site);
      cdh_out[i] = cdh;
      cdv_out[i] = cdv;
      cdsq[i] = sq(cdv - cdh);
    }
  }
}

// Weight of the vertical against the horizontal estimate.
void vertical_horizontal_weight(const Tile& t, const TileWork& w, Rows rows) {
  for_rb_rows(t, rows, 6, [&](int i0, int n) {
    const float* __restrict const cdv = w.cdv;
    const float* __restrict const cdh = w.cdh;
    const float* __restrict const fv = w.fv;
    const float* __restrict const fh = w.fh;
    const float* __restrict const wv = w.wv;
    const float* __restrict const wh = w.wh;
    float* __restrict const hvw = w.hvw + (i0 >> 1);
#pragma GCC ivdep
    for (int k = 0; k < n; ++k) {
      const int i = i0 + 2 * k;
      const float su = cdv[i] + cdv[i - V1] + cdv[i - V2] + cdv[i - V3];
      const float sd = cdv[i] + cdv[i + V1] + cdv[i + V2] + cdv[i + V3];
      const float sl = cdh[i] + cdh[i - 1] + cdh[i - 2] + cdh[i - 3];
      const float sr = cdh[i] + cdh[i + 1] + cdh[i + 2] + cdh[i + 3];
      float vu = 0.0f, vd = 0.0f, hl = 0.0f, hr = 0.0f;
      for (int j = 0; j < 4; ++j) {
        vu += sq(cdv[i - j * V1] - su);
        vd += sq(cdv[i + j * V1] - sd);
        hl += sq(cdh[i - j] - sl);
        hr += sq(cdh[i + j] - sr);
      }
      const float hw = wh[i - 1] / (wh[i - 1] + wh[i + 1]);
      const float vw = wv[i - V1] / (wv[i - V1] + wv[i + V1]);
      const float vvar = EPS2 + vw * vd + (1.0f - vw) * vu;
      const float hvar = EPS2 + hw * hr + (1.0f - hw) * hl;
      const float vvar1 =
          EPS2 + vw * (fv[i] + fv[i + V1] + fv[i + V2]) + (1.0f - vw) * (fv[i] + fv[i - V1] + fv[i - V2]);
      const float hvar1 =
          EPS2 + hw * (fh[i] + fh[i + 1] + fh[i + 2]) + (1.0f - hw) * (fh[i] + fh[i - 1] + fh[i - 2]);
      const float varw = hvar / (vvar + hvar);
      const float diffw = hvar1 / (vvar1 + hvar1);
      const bool take_var =
          ((0.5f - varw) * (0.5f - diffw) > 0.0f) & (absf(0.5f - diffw) < absf(0.5f - varw));
      hvw[k] = take_var ? varw : diffw;
    }
  });
}

// Nyquist test: colour-difference energy against gradient energy.
void nyquist_test(const Tile& t, const TileWork& w, Rows rows) {
  for_rb_rows(t, rows, 6, [&](int i0, int n) {
    const float* __restrict const cdsq = w.cdsq;
    const float* __restrict const grad2 = w.grad2;
    std::uint8_t* __restrict const nyq = w.nyq + (i0 >> 1);
#pragma GCC ivdep
    for (int k = 0; k < n; ++k) {
      const int i = i0 + 2 * k;
      auto cd = [&](int d) { return cdsq[i + d]; };
      auto gr = [&](int d) { return grad2[i + d]; };
      const float odd = GAUSS_ODD[0] * cd(0) + GAUSS_ODD[1] * diagonal(cd, 1) +
                        GAUSS_ODD[2] * cardinal(cd, 2) + GAUSS_ODD[3] * diagonal(cd, 2);
      const float grad = GAUSS_GRAD[0] * gr(0) + GAUSS_GRAD[1] * cardinal(gr, 1) +
                         GAUSS_GRAD[2] * diagonal(gr, 1) + GAUSS_GRAD[3] * cardinal(gr, 2) +
                         GAUSS_GRAD[4] * knight(gr) + GAUSS_GRAD[5] * diagonal(gr, 2);
      const float test = odd - NYQUIST_THRESHOLD * grad;
      nyq[k] = test > 0.0f ? std::uint8_t{1} : std::uint8_t{0};
    }
  });
}

// Area vote on the Nyquist flags, in place, site after site: each vote sees the votes
// already cast to its left and in the rows above. Everything but the left neighbour is
// summed for the whole row first; the left neighbour, just voted on, is added in order.
void nyquist_vote(const Tile& t, const TileWork& w, Rows rows) {
  for_rb_rows(t, rows, 8, [&](int i0, int n) {
    std::uint8_t* const nyq = w.nyq;
    int others[TS / 2];
    {  // nothing is written while these are read
      auto at = [&](int d) { return nyq + ((i0 + d) >> 1); };
      const std::uint8_t* __restrict const own = at(0);
      const std::uint8_t* __restrict const up = at(-V2);
      const std::uint8_t* __restrict const up_left = at(-V1 - 1);
      const std::uint8_t* __restrict const up_right = at(-V1 + 1);
      const std::uint8_t* __restrict const right = at(2);
      const std::uint8_t* __restrict const down_left = at(V1 - 1);
      const std::uint8_t* __restrict const down_right = at(V1 + 1);
      const std::uint8_t* __restrict const down = at(V2);
      for (int k = 0; k < n; ++k)
        others[k] = own[k] + up[k] + up_left[k] + up_right[k] + right[k] + down_left[k] + down_right[k] + down[k];
    }
    std::uint8_t* const site = nyq + (i0 >> 1);
    for (int k = 0; k < n; ++k) {
      const int votes = others[k] + site[k - 1];
      if (votes > 4) site[k] = 1;
      if (votes < 4) site[k] = 0;
    }
  });
}

// The terms the variance weight sums over the flagged sites, once per site (after the vote
// has settled its flag), zero at the sites not flagged.
void nyquist_terms(const Tile& t, const TileWork& w, Rows rows) {
  for_rb_rows(t, rows, 2, [&](int i0, int n) {
    const float* __restrict const cf = w.cfa;
    const std::uint8_t* __restrict const nyq = w.nyq + (i0 >> 1);
    float* __restrict const sh = w.nyq_terms[0] + (i0 >> 1);
    float* __restrict const sv = w.nyq_terms[1] + (i0 >> 1);
    float* __restrict const qh = w.nyq_terms[2] + (i0 >> 1);
    float* __restrict const qv = w.nyq_terms[3] + (i0 >> 1);
#pragma GCC ivdep
    for (int k = 0; k < n; ++k) {
      const int s = i0 + 2 * k;
      const bool flagged = nyq[k] == 1;
      const float h = cf[s] - (cf[s - 1] + cf[s + 1]) / 2.0f;
      const float v = cf[s] - (cf[s - V1] + cf[s + V1]) / 2.0f;
      const float h2 = (sq(cf[s] - cf[s - 1]) + sq(cf[s] - cf[s + 1])) / 2.0f;
      const float v2 = (sq(cf[s] - cf[s - V1]) + sq(cf[s] - cf[s + V1])) / 2.0f;
      sh[k] = flagged ? h : 0.0f;
      sv[k] = flagged ? v : 0.0f;
      qh[k] = flagged ? h2 : 0.0f;
      qv[k] = flagged ? v2 : 0.0f;
    }
  });
}

// Vertical/horizontal weight from the variances of the same-colour sites nearby: sums over
// the flagged sites of the 7 x 7 same-colour window, row by row, in the order of the
// window. A site not flagged adds zero: a sum starting at +0 never becomes -0, and adding
// +0 to anything else leaves it as it is, so every sum is that of the flagged sites alone.
// Rows with many flagged sites sum every site at once and keep the flagged ones' results.
void nyquist_weight(const Tile& t, const TileWork& w, Rows rows) {
  for_rb_rows(t, rows, 8, [&](int i0, int n) {
    const std::uint8_t* __restrict const nyq = w.nyq;
    const float* __restrict const th = w.nyq_terms[0];
    const float* __restrict const tv = w.nyq_terms[1];
    const float* __restrict const tqh = w.nyq_terms[2];
    const float* __restrict const tqv = w.nyq_terms[3];
    float* __restrict const hvw = w.hvw + (i0 >> 1);
    const std::uint8_t* __restrict const own = nyq + (i0 >> 1);
    int flagged = 0;
    for (int k = 0; k < n; ++k) flagged += own[k] == 1;
    if (flagged == 0) return;
    auto weight = [](float sh, float sv, float qh, float qv, float count) {
      const float hvar = EPS2 + absf(count * qh - sh * sh);
      const float vvar = EPS2 + absf(count * qv - sv * sv);
      return hvar / (vvar + hvar);
    };
    if (flagged * 8 < n) {
      for (int k = 0; k < n; ++k) {
        if (own[k] != 1) continue;
        float sh = 0.0f, sv = 0.0f, qh = 0.0f, qv = 0.0f, count = 0.0f;
        for (int di = -6; di <= 6; di += 2) {
          for (int dj = -6; dj <= 6; dj += 2) {
            const int s = ((i0 + di * TS + dj) >> 1) + k;
            sh += th[s];
            sv += tv[s];
            qh += tqh[s];
            qv += tqv[s];
            count += nyq[s] == 1 ? 1.0f : 0.0f;
          }
        }
        hvw[k] = weight(sh, sv, qh, qv, count);
      }
      return;
    }
    float sh[TS / 2], sv[TS / 2], qh[TS / 2], qv[TS / 2], count[TS / 2];
    for (int k = 0; k < n; ++k) sh[k] = sv[k] = qh[k] = qv[k] = count[k] = 0.0f;
    for (int di = -6; di <= 6; di += 2) {
      for (int dj = -6; dj <= 6; dj += 2) {
        const int s0 = (i0 + di * TS + dj) >> 1;
#pragma GCC ivdep
        for (int k = 0; k < n; ++k) {
          sh[k] += th[s0 + k];
          sv[k] += tv[s0 + k];
          qh[k] += tqh[s0 + k];
          qv[k] += tqv[s0 + k];
          count[k] += nyq[s0 + k] == 1 ? 1.0f : 0.0f;
        }
      }
    }
#pragma GCC ivdep
    for (int k = 0; k < n; ++k) {
      const float wt = weight(sh[k], sv[k], qh[k], qv[k], count[k]);
      hvw[k] = own[k] == 1 ? wt : hvw[k];
    }
  });
}

// G at R/B sites, in place on hvw (the neighbours read are in the rows above and below).
void green_at_rb_sites(const Tile& t, const TileWork& w, Rows rows) {
  float* const cfa = w.cfa;
  float* const g_plane = w.rgb[1];
  for_rb_rows(t, rows, 8, [&](int i0, int n) {
    const float* __restrict const cf = cfa;
    const float* __restrict const cdv = w.cdv;
    const float* __restrict const cdh = w.cdh;
    float* __restrict const g_out = g_plane;
    float* __restrict const d0_out = w.d0;
    float* __restrict const hvw = w.hvw + (i0 >> 1);
    const float* __restrict const hvw_nw = w.hvw + ((i0 - V1 - 1) >> 1);
    const float* __restrict const hvw_ne = w.hvw + ((i0 - V1 + 1) >> 1);
    const float* __restrict const hvw_sw = w.hvw + ((i0 + V1 - 1) >> 1);
    const float* __restrict const hvw_se = w.hvw + ((i0 + V1 + 1) >> 1);
    const std::uint8_t* __restrict const nyq = w.nyq + (i0 >> 1);
    float* __restrict const cvh = w.cvh + (i0 >> 1);
    float* __restrict const cvv = w.cvv + (i0 >> 1);
#pragma GCC ivdep
    for (int k = 0; k < n; ++k) {
      const int i = i0 + 2 * k;
      const float alt = (hvw_nw[k] + hvw_ne[k] + hvw_sw[k] + hvw_se[k]) / 4.0f;
      const float own = hvw[k];
      const float h = absf(0.5f - own) < absf(0.5f - alt) ? alt : own;
      hvw[k] = h;
      const float d0 = h * cdv[i] + (1.0f - h) * cdh[i];
      const float g = cf[i] + d0;
      d0_out[i] = d0;
      g_out[i] = g;
      const bool near_nyquist = nyq[k] == 1;
      const float ch = sq(g - (g_out[i - 1] + g_out[i + 1]) / 2.0f);
      const float cv = sq(g - (g_out[i - V1] + g_out[i + V1]) / 2.0f);
      cvh[k] = near_nyquist ? ch : 0.0f;
      cvv[k] = near_nyquist ? cv : 0.0f;
    }
  });
}

// Refinement of G where the texture is near Nyquist.
void nyquist_refinement(const Tile& t, const TileWork& w, Rows rows) {
  float* const cfa = w.cfa;
  float* const g_plane = w.rgb[1];
  for_rb(t, rows, 8, [&](int, int, int i) {
    if (w.nyq[i >> 1] != 1) return;
    auto ch = [&](int d) { return w.cvh[(i + d) >> 1]; };
    auto cv = [&](int d) { return w.cvv[(i + d) >> 1]; };
    const float kh = EPS2 + QUINCUNX[0] * ch(0) + QUINCUNX[1] * diagonal(ch, 1) +
                     QUINCUNX[2] * cardinal(ch, 2) + QUINCUNX[3] * diagonal(ch, 2);
    const float kv = EPS2 + QUINCUNX[0] * cv(0) + QUINCUNX[1] * diagonal(cv, 1) +
                     QUINCUNX[2] * cardinal(cv, 2) + QUINCUNX[3] * diagonal(cv, 2);
    const float d0 = (w.cdh[i] * kv + w.cdv[i] * kh) / (kv + kh);
    w.d0[i] = d0;
    g_plane[i] = cfa[i] + d0;
  });
}

// Diagonal estimates of the opposite colour.
void diagonal_estimates(const Tile& t, const TileWork& w, Rows rows) {
  float* const cfa = w.cfa;
  for_rb_rows(t, rows, 8, [&](int i0, int n) {
    const float* __restrict const cf = cfa;
    auto half = [&](const float* a, int d) { return a + ((i0 + d) >> 1); };
    const float* __restrict const dm_c = half(w.dm, 0);
    const float* __restrict const dm_se = half(w.dm, V1 + 1);
    const float* __restrict const dm_se2 = half(w.dm, V2 + 2);
    const float* __restrict const dm_nw = half(w.dm, -V1 - 1);
    const float* __restrict const dm_nw2 = half(w.dm, -V2 - 2);
    const float* __restrict const dp_c = half(w.dp, 0);
    const float* __restrict const dp_ne = half(w.dp, -V1 + 1);
    const float* __restrict const dp_ne2 = half(w.dp, -V2 + 2);
    const float* __restrict const dp_sw = half(w.dp, V1 - 1);
    const float* __restrict const dp_sw2 = half(w.dp, V2 - 2);
    const float* __restrict const sqm = w.sqm;
    const float* __restrict const sqp = w.sqp;
    float* __restrict const pmw = w.pmw + (i0 >> 1);
    float* __restrict const ep_out = w.ep + (i0 >> 1);
    float* __restrict const em_out = w.em + (i0 >> 1);
#pragma GCC ivdep
    for (int k = 0; k < n; ++k) {
      const int i = i0 + 2 * k;
      const float x = cf[i];
      auto estimate = [&](int d) {
        const float ratio = 2.0f * cf[i + d] / (EPS + x + cf[i + 2 * d]);
        const float by_ratio = x * ratio;
        const float by_slope = cf[i + d] + (x - cf[i + 2 * d]) / 2.0f;
        return absf(1.0f - ratio) < RATIO_LIMIT ? by_ratio : by_slope;
      };
      const float ese = estimate(V1 + 1);
      const float enw = estimate(-V1 - 1);
      const float ene = estimate(-V1 + 1);
      const float esw = estimate(V1 - 1);
      const float wse = EPS + dm_c[k] + dm_se[k] + dm_se2[k];
      const float wnw = EPS + dm_c[k] + dm_nw[k] + dm_nw2[k];
      const float wne = EPS + dp_c[k] + dp_ne[k] + dp_ne2[k];
      const float wsw = EPS + dp_c[k] + dp_sw[k] + dp_sw2[k];
      const float em = (wnw * ese + wse * enw) / (wnw + wse);
      const float ep = (wsw * ene + wne * esw) / (wne + wsw);

      // (i + d) >> 1 is (i >> 1) + ((i0 + d) >> 1) - (i0 >> 1) for every k.
      auto qm = [&](int d) { return sqm[((i0 + d) >> 1) + k]; };
      auto qp = [&](int d) { return sqp[((i0 + d) >> 1) + k]; };
      const float vm = EPS2 + GAUSS_EVEN[0] * cardinal(qm, 1) + GAUSS_EVEN[1] * knight(qm);
      const float vp = EPS2 + GAUSS_EVEN[0] * cardinal(qp, 1) + GAUSS_EVEN[1] * knight(qp);
      pmw[k] = vm / (vp + vm);

      ep_out[k] = bound_estimate(ep, x, cf[i - V1 + 1], cf[i + V1 - 1]);
      em_out[k] = bound_estimate(em, x, cf[i - V1 - 1], cf[i + V1 + 1]);
    }
  });
}

// Diagonal weight (in place; the neighbours read are in the rows above and below)
// and the R+B sum.
void diagonal_weight_and_rb_sum(const Tile& t, const TileWork& w, Rows rows) {
  float* const cfa = w.cfa;
  for_rb_rows(t, rows, 10, [&](int i0, int n) {
    const float* __restrict const cf = cfa;
    float* __restrict const pmw = w.pmw + (i0 >> 1);
    const float* __restrict const pmw_nw = w.pmw + ((i0 - V1 - 1) >> 1);
    const float* __restrict const pmw_ne = w.pmw + ((i0 - V1 + 1) >> 1);
    const float* __restrict const pmw_sw = w.pmw + ((i0 + V1 - 1) >> 1);
    const float* __restrict const pmw_se = w.pmw + ((i0 + V1 + 1) >> 1);
    const float* __restrict const em = w.em + (i0 >> 1);
    const float* __restrict const ep = w.ep + (i0 >> 1);
    float* __restrict const rbs = w.rbs + (i0 >> 1);
#pragma GCC ivdep
    for (int k = 0; k < n; ++k) {
      const float alt = (pmw_nw[k] + pmw_ne[k] + pmw_sw[k] + pmw_se[k]) / 4.0f;
      const float own = pmw[k];
      const float pw = absf(0.5f - own) < absf(0.5f - alt) ? alt : own;
      pmw[k] = pw;
      rbs[k] = (cf[i0 + 2 * k] + (1.0f - pw) * em[k] + pw * ep[k]) / 2.0f;
    }
  });
}

// G corrected from R+B where the diagonal weight is the more decisive one.
void green_from_rb(const Tile& t, const TileWork& w, Rows rows) {
  float* const cfa = w.cfa;
  float* const g_plane = w.rgb[1];
  for_rb_rows(t, rows, 12, [&](int i0, int n) {
    const float* __restrict const cf = cfa;
    const float* __restrict const hvw = w.hvw + (i0 >> 1);
    const float* __restrict const pmw = w.pmw + (i0 >> 1);
    const float* __restrict const rbs = w.rbs + (i0 >> 1);
    const float* __restrict const rbs_u = w.rbs + ((i0 - V2) >> 1);
    const float* __restrict const rbs_d = w.rbs + ((i0 + V2) >> 1);
    const float* __restrict const rbs_l = w.rbs + ((i0 - 2) >> 1);
    const float* __restrict const rbs_r = w.rbs + ((i0 + 2) >> 1);
    const float* __restrict const wv = w.wv;
    const float* __restrict const wh = w.wh;
    float* __restrict const g_out = g_plane;
    float* __restrict const d0_out = w.d0;
    float g_row[TS / 2];
    int correct_row[TS / 2];
#pragma GCC ivdep
    for (int k = 0; k < n; ++k) {
      const int i = i0 + 2 * k;
      const float h = hvw[k];
      const bool correct = absf(0.5f - h) <= absf(0.5f - pmw[k]);
      const float rb = rbs[k];
      auto estimate = [&](int d, float rb2) {
        const float ratio = 2.0f * cf[i + d] / (EPS + rb + rb2);
        const float by_ratio = rb * ratio;
        const float by_slope = cf[i + d] + (rb - rb2) / 2.0f;
        return absf(1.0f - ratio) < RATIO_LIMIT ? by_ratio : by_slope;
      };
      const float gu = estimate(-V1, rbs_u[k]);
      const float gd = estimate(V1, rbs_d[k]);
      const float gl = estimate(-1, rbs_l[k]);
      const float gr = estimate(1, rbs_r[k]);
      const float gv0 = (wv[i - V1] * gd + wv[i + V1] * gu) / (wv[i - V1] + wv[i + V1]);
      const float gh0 = (wh[i - 1] * gr + wh[i + 1] * gl) / (wh[i - 1] + wh[i + 1]);
      const float gv = bound_estimate(gv0, rb, cf[i - V1], cf[i + V1]);
      const float gh = bound_estimate(gh0, rb, cf[i - 1], cf[i + 1]);
      g_row[k] = (1.0f - h) * gh + h * gv;
      correct_row[k] = correct ? 1 : 0;
    }
    // Sites not corrected keep their values; these stores are every other sample.
    for (int k = 0; k < n; ++k) {
      if (correct_row[k] == 0) continue;
      const int i = i0 + 2 * k;
      g_out[i] = g_row[k];
      d0_out[i] = g_row[k] - cf[i];
    }
  });
}

// Split: from here d0 holds G - R and d1 holds G - B.
void split_differences(const Tile& t, const TileWork& w, Rows rows) {
  for (int r = row_begin(13, rows) | 1; r < row_end(t, 12, rows); r += 2)
    for (int c = 13; c <= t.cols - 13; c += 2) {
      const int i = r * TS + c;
      w.d1[i] = w.d0[i];
      w.d0[i] = 0.0f;
    }
}

// The difference each R/B site lacks, from the diagonal neighbours of the other colour.
void missing_differences_at_rb_sites(const Tile& t, const TileWork& w, Rows rows) {
  for_rb(t, rows, 12, [&](int r, int, int i) {
    float* x = (r & 1) ? w.d0 : w.d1;
    const float nw = x[i - V1 - 1];
    const float ne = x[i - V1 + 1];
    const float sw = x[i + V1 - 1];
    const float se = x[i + V1 + 1];
    const float wnw = 1.0f / (EPS + absf(nw - se) + absf(nw - x[i - V3 - 3]) + absf(se - x[i - V3 - 3]));
    const float wne = 1.0f / (EPS + absf(ne - sw) + absf(ne - x[i - V3 + 3]) + absf(sw - x[i - V3 + 3]));
    const float wsw = 1.0f / (EPS + absf(sw - ne) + absf(sw - x[i + V3 + 3]) + absf(ne - x[i + V3 - 3]));
    const float wse = 1.0f / (EPS + absf(se - nw) + absf(se - x[i + V3 - 3]) + absf(nw - x[i + V3 + 3]));
    const float num =
        wnw * (CHROMA_NEAR * nw - CHROMA_FAR * x[i - V3 - 3] - CHROMA_SIDE * x[i - V1 - 3] -
               CHROMA_SIDE * x[i - V3 - 1]) +
        wne *
            (CHROMA_NEAR * ne - CHROMA_FAR * x[i - V3 + 3] - CHROMA_SIDE * x[i - V1 + 3] - CHROMA_SIDE * se) +
        wsw *
            (CHROMA_NEAR * sw - CHROMA_FAR * x[i + V3 - 3] - CHROMA_SIDE * x[i + V1 - 3] - CHROMA_SIDE * nw) +
        wse * (CHROMA_NEAR * se - CHROMA_FAR * x[i + V3 + 3] - CHROMA_SIDE * x[i + V1 + 3] -
               CHROMA_SIDE * x[i + V3 + 1]);
    x[i] = num / (wnw + wne + wsw + wse);
  });
}

// Both differences at G sites, from the four R/B neighbours (which are not written here).
// Computed for a whole row, then stored at every other sample.
void differences_at_g_sites(const Tile& t, const TileWork& w, Rows rows) {
  for_g_rows(t, rows, 12, [&](int i0, int n) {
    const float* __restrict const hvw_up = w.hvw + ((i0 - V1) >> 1);
    const float* __restrict const hvw_right = w.hvw + ((i0 + 1) >> 1);
    const float* __restrict const hvw_left = w.hvw + ((i0 - 1) >> 1);
    const float* __restrict const hvw_down = w.hvw + ((i0 + V1) >> 1);
    float* const planes[2] = {w.d0, w.d1};
    float out[2][TS / 2];
    for (int p = 0; p < 2; ++p) {
      const float* __restrict const dd = planes[p];
      float* __restrict const o = out[p];
#pragma GCC ivdep
      for (int k = 0; k < n; ++k) {
        const int i = i0 + 2 * k;
        const float a = hvw_up[k];
        const float b = 1.0f - hvw_right[k];
        const float c = 1.0f - hvw_left[k];
        const float d = hvw_down[k];
        const float sum = a + b + c + d;
        o[k] = (a * dd[i - V1] + b * dd[i + 1] + c * dd[i - 1] + d * dd[i + V1]) / sum;
      }
    }
    for (int p = 0; p < 2; ++p)
      for (int k = 0; k < n; ++k) planes[p][i0 + 2 * k] = out[p][k];
  });
}

// Red and blue from G and the two differences.
void colours(const Tile& t, const TileWork& w, Rows rows) {
  float* const g_plane = w.rgb[1];
  for_all(t, rows, 12, [&](int, int, int i) {
    w.rgb[0][i] = g_plane[i] - w.d0[i];
    w.rgb[2][i] = g_plane[i] - w.d1[i];
  });
}

// A float or double sample truncated to 16 bits: 0 below 0 and for a NaN, 65535 from 65535 on.
inline std::uint16_t to_u16(float v) {
  const float lo = v > 0.0f ? v : 0.0f;
  return static_cast<std::uint16_t>(static_cast<int>(lo < 65535.0f ? lo : 65535.0f));
}
inline std::uint16_t to_u16(double v) {
  const double lo = v > 0.0 ? v : 0.0;
  return static_cast<std::uint16_t>(static_cast<int>(lo < 65535.0 ? lo : 65535.0));
}

// Guide-mode output of tile row r: the 16-bit planes, green restored, and the luminance.
void store_guide_row(const Tile& t, const TileWork& w, const Planes& p, int r) {
  const int y = t.top + r;
  std::uint16_t* __restrict const red = p.red16[y] + t.left;
  std::uint16_t* __restrict const green = p.green16[y] + t.left;
  std::uint16_t* __restrict const blue = p.blue16[y] + t.left;
  std::uint16_t* __restrict const luma = p.luma16[y] + t.left;
  const float* __restrict const r0 = w.rgb[0] + r * TS;
  const float* __restrict const g0 = w.rgb[1] + r * TS;
  const float* __restrict const b0 = w.rgb[2] + r * TS;
  const float fblack = static_cast<float>(p.black);
  for (int c = TILE_BORDER; c < t.cols - TILE_BORDER; ++c) {
    const float rv = SCALE * r0[c];
    const float bv = SCALE * b0[c];
    const float g = (SCALE * g0[c] - fblack) * 2.0f + fblack;
    const float g_top = g >= 65535.0f ? 65535.0f : g;  // a NaN stays a NaN
    const float gv = g_top <= 0.0f ? 0.0f : g_top;
    red[c] = to_u16(rv);
    green[c] = to_u16(gv);
    blue[c] = to_u16(bv);
    luma[c] = to_u16(0.5 * static_cast<double>(gv) + 0.25 * static_cast<double>(rv) +
                     0.25 * static_cast<double>(bv));
  }
}

// Output of the tile's inner part.
void store_tile(const Tile& t, const TileWork& w, const Planes& p, Rows rows) {
  if (p.frame != nullptr) {
    for (int r = row_begin(TILE_BORDER, rows); r < row_end(t, TILE_BORDER, rows); ++r) store_guide_row(t, w, p, r);
    return;
  }
  for (int r = row_begin(TILE_BORDER, rows); r < row_end(t, TILE_BORDER, rows); ++r) {
    float* red = p.red[t.top + r] + t.left;
    float* green = p.green[t.top + r] + t.left;
    float* blue = p.blue[t.top + r] + t.left;
    for (int c = TILE_BORDER; c < t.cols - TILE_BORDER; ++c) {
      const int i = r * TS + c;
      red[c] = SCALE * w.rgb[0][i];
      green[c] = SCALE * w.rgb[1][i];
      blue[c] = SCALE * w.rgb[2][i];
    }
  }
}

}  // namespace

void process_tile(const Tile& t, const TileWork& w, const Planes& p, int band) {
  clear_read_before_written(t, w);
  load_tile(t, w, p);

  // The stages in their order, each with the number of rows it trails the band's front:
  // at least the lag of every stage whose output it reads plus the rows it reads below
  // its own, and of every stage that still reads, further down, an array it overwrites.
  // A band of rows so stays in the cache from the stage that writes it to the last one
  // that reads it, and every stage sees exactly the values it sees on a whole tile.
  using StageFunction = void (*)(const Tile&, const TileWork&, Rows);
  struct Stage {
    StageFunction run;
    int lag;
  };
  static constexpr Stage STAGES[] = {
      {gradients, 0},                         // cfa +-1
      {directional_weights, 1},               // dv +-1
      {diagonal_data, 0},                     // cfa +-1
      {cardinal_estimates, 3},                // wv +-2
      {pick_differences, 5},                  // the estimates' differences +-2
      {bound_differences, 7},                 // overwrites cdv, cdh: the pick reads them +-2
      {vertical_horizontal_weight, 10},       // cdv +-3
      {nyquist_test, 9},                      // cdsq +-2
      {nyquist_vote, 11},                     // nyq +-2
      {nyquist_terms, 11},                    // nyq as the vote leaves it
      {nyquist_weight, 17},                   // nyq and the terms +-6
      {green_at_rb_sites, 18},                // hvw +-1
      {nyquist_refinement, 20},               // cvh, cvv +-2
      {diagonal_estimates, 2},                // dp, dm, sqp, sqm +-2
      {diagonal_weight_and_rb_sum, 3},        // pmw +-1
      {green_from_rb, 20},                    // rewrites G after the refinement; hvw, rbs +-2
      {split_differences, 20},                // d0 as the G stages leave it
      {missing_differences_at_rb_sites, 23},  // d0, d1 +-3
      {differences_at_g_sites, 24},           // d0, d1 +-1
      {colours, 24},                          // d0, d1
  };
  constexpr int STORE_LAG = 24;
  if (band <= 0) band = t.rows;
  for (int front = band; front - band < t.rows + STORE_LAG; front += band) {
    for (const Stage& s : STAGES) s.run(t, w, Rows{front - band - s.lag, front - s.lag});
    store_tile(t, w, p, Rows{front - band - STORE_LAG, front - STORE_LAG});
  }
}

}  // namespace lumaweld::amaze::AMAZE_TILE_NAMESPACE
