#include "reconstruct/edge_directed.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/parallel.h"
#include "demosaic/amaze.h"

namespace lumaweld {

namespace {

// Guide values are floats that may overshoot the sample range a little.
inline int guide_sample(float v) { return clamp_u16(v); }

std::vector<float*> row_pointers(Image<float>& img) {
  std::vector<float*> rows(static_cast<std::size_t>(img.height()));
  for (int y = 0; y < img.height(); ++y) rows[static_cast<std::size_t>(y)] = img.view().row(y);
  return rows;
}

// Four 32-bit integers at a time (GCC vector extension: SSE2 on x86-64, plain code
// elsewhere). Integer lanes: exactly the scalar results.
typedef std::int32_t I4 __attribute__((vector_size(16)));
typedef std::uint32_t U4 __attribute__((vector_size(16)));
inline I4 load4(const std::int32_t* p) {
  I4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline U4 load4u(const std::uint32_t* p) {
  U4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(std::int32_t* p, I4 v) { std::memcpy(p, &v, sizeof v); }
inline I4 as_i4(U4 v) {
  I4 r;
  std::memcpy(&r, &v, sizeof r);
  return r;
}
inline I4 abs4(I4 v) {
  const I4 sign = v >> 31;
  return (v ^ sign) - sign;
}

}  // namespace

AmazeGuide build_amaze_guide(Report& report, RawDescriptor& raw, const int row_is_bright[4],
                             bool debug_amaze) {
  const int W = raw.width;
  const int H = raw.height;
  const int black = raw.black_level;
  ConstView16 frame = frame_view(raw);

  AmazeGuide guide;
  guide.guide_row.assign(static_cast<std::size_t>(H), 0);
  Image<float> packed(W, H);
  guide.red.allocate(W, H);
  guide.green.allocate(W, H);
  guide.blue.allocate(W, H);

  // Frame row y goes to packed row source_of[p] == y; rows nothing is packed into keep 0.
  std::vector<int> source_of(static_cast<std::size_t>(H), -1);
  auto pack_row = [&](int y, int p) {
    source_of[static_cast<std::size_t>(p)] = y;
    guide.guide_row[static_cast<std::size_t>(y)] = p;
  };

  // Dark rows from the first dark row's own index on, bright rows from 2 * floor(H / 4)
  // further down; both halves keep each row's parity, so each is a red/green-first mosaic.
  int p = -1;
  for (int y = 0; y < H; ++y) {
    if (row_is_bright[y & 3]) continue;
    p = p < 0 ? y : p + 1;
    if (p >= H) break;
    pack_row(y, p);
  }
  p = -1;
  for (int y = 0; y < H; ++y) {
    if (!row_is_bright[y & 3]) continue;
    const int next = p < 0 ? y + 2 * (H / 4) : p + 1;
    if (next >= H) break;
    p = next;
    pack_row(y, p);
  }
  parallel_rows(0, H, [&](int lo, int hi) {
    for (int p = lo; p < hi; ++p) {
      const int y = source_of[static_cast<std::size_t>(p)];
      if (y < 0) continue;
      float* dst = packed.view().row(p);
      const std::uint16_t* src = frame.row(y);
      for (int x = 0; x < W; ++x) {
        int v = src[x];
        // Green is packed at half its signal above black (integer division toward zero).
        if (cfa_colour(x, y) == CFA_GREEN) v = (v - black) / 2 + black;
        dst[x] = static_cast<float>(v);
      }
    }
  });

  View16 out = frame_view(raw);
  if (debug_amaze) {
    for (int j = 0; j < H; ++j)
      for (int x = 0; x < W; ++x) out.at(x, j) = static_cast<std::uint16_t>(guide_sample(packed.at(x, j)));
    report.debug_image("amaze-input.dng", raw);
  }

  {
    std::vector<float*> in = row_pointers(packed);
    std::vector<float*> r = row_pointers(guide.red);
    std::vector<float*> g = row_pointers(guide.green);
    std::vector<float*> b = row_pointers(guide.blue);
    amaze_demosaic(report, in.data(), r.data(), g.data(), b.data(), 0, 0, W, H);
  }
  packed.release();

  // Undo the halving of green, in single precision, limited to the sample range.
  const float fblack = static_cast<float>(black);
  parallel_rows(0, H, [&](int lo, int hi) {
    for (int y = lo; y < hi; ++y) {
      float* g = guide.green.view().row(y);
      for (int x = 0; x < W; ++x) {
        float v = (g[x] - fblack) * 2.0f + fblack;
        if (v >= 65535.0f) v = 65535.0f;
        if (v <= 0.0f) v = 0.0f;
        g[x] = v;
      }
    }
  });

  if (debug_amaze) {
    const Image<float>* planes[3] = {&guide.red, &guide.green, &guide.blue};
    const char* names[3] = {"amaze-red.dng", "amaze-green.dng", "amaze-blue.dng"};
    for (int k = 0; k < 3; ++k) {
      for (int j = 0; j < H; ++j)
        for (int x = 2; x < W - 2; ++x)
          out.at(x, j) = static_cast<std::uint16_t>(guide_sample(planes[k]->at(x, j)));
      report.debug_image(names[k], raw);
    }
    debug_exit();
  }
  return guide;
}

namespace {

// guide_luma: 0.5 green + 0.25 red + 0.25 blue of the guide, in frame row order.
Image16 guide_luminance(const AmazeGuide& guide, int W, int H) {
  Image16 luma(W, H);
  parallel_rows(0, H, [&](int lo, int hi) {
    for (int y = lo; y < hi; ++y) {
      const int pr = guide.guide_row[static_cast<std::size_t>(y)];
      const float* r = guide.red.view().row(pr);
      const float* g = guide.green.view().row(pr);
      const float* b = guide.blue.view().row(pr);
      std::uint16_t* dst = luma.view().row(y);
      for (int x = 0; x < W; ++x) {
        const double v = 0.5 * static_cast<double>(g[x]) + 0.25 * static_cast<double>(r[x]) +
                         0.25 * static_cast<double>(b[x]);
        dst[x] = clamp_u16(v);  // truncated toward zero, limited to the sample range
      }
    }
  });
  return luma;
}

// For every pixel of rows and columns 5 .. size - 6 that needs it (dark rows out of deep
// shadow skipped, bright rows only where clipped; every pixel with debug_edge), the
// direction of least EV change; edge_map holds EDGE_VERTICAL elsewhere.
EdgeStatistics search_edge_directions(ConstView16 frame, const Image16& luma, const int row_is_bright[4],
                                      const EvTables& ev, int bright_clip_level,
                                      const std::vector<double>& fullres_curve, bool debug_edge,
                                      Image<std::uint8_t>& edge_map) {
  const int W = frame.width;
  const int H = frame.height;
  edge_map.allocate(W, H);
  std::memset(edge_map.data(), EDGE_VERTICAL, edge_map.size());

  // The luminance is addressed as one linear array: near the left and right margins the
  // window reaches into the neighbouring rows, which stay inside the image for W, H >= 11.
  //
  // The cost of direction d at x is a sum over the 11 columns x - 5 ... x + 5 of a
  // per-column term; each row computes the terms once per direction and slides the window
  // along the row (integer sums: the same costs in any order). Directions are tried in
  // ascending order and only a strictly lower cost replaces the best, so ties keep the
  // lowest index as before.
  const std::uint16_t* L = luma.data();
  const std::int32_t* evr = ev.ev_from_raw.data();
  const std::ptrdiff_t Wp = W;
  constexpr int PAD = 8;  // reach of the column offsets, both sides
  const int workers = thread_count();
  std::vector<EdgeStatistics> worker_stats(static_cast<std::size_t>(workers));
  parallel_blocks(5, H - 5, 0, [&](int lo, int hi, int worker) {
    EdgeStatistics& st = worker_stats[static_cast<std::size_t>(worker)];
    const std::size_t span = static_cast<std::size_t>(W) + 2 * PAD;
    std::vector<std::int32_t> ev_rows(4 * span), term(static_cast<std::size_t>(W)),
        best(static_cast<std::size_t>(W)), best_d(static_cast<std::size_t>(W));
    std::vector<std::uint32_t> total(static_cast<std::size_t>(W) + 1);
    std::vector<std::uint8_t> searched(static_cast<std::size_t>(W));
    std::vector<std::pair<int, int>> spans;  // term columns [first, end) to compute
    for (int y = lo; y < hi; ++y) {
      const int s = edge_row_direction(row_is_bright, y);
      const bool bright_row = row_is_bright[y & 3] != 0;
      const std::uint16_t* prow = frame.row(y);
      int any = 0;
      for (int x = 5; x < W - 5; ++x) {
        const int p = prow[x];
        bool search;
        if (!bright_row) {
          search = !(fullres_curve[static_cast<std::size_t>(p)] > 0.8 && !debug_edge);
          ++(search ? st.searched_dark : st.skipped_dark);
        } else {
          search = p >= bright_clip_level || debug_edge;
          ++(search ? st.searched_bright : st.skipped_bright);
        }
        searched[static_cast<std::size_t>(x)] = search;
        any |= search;
      }
      if (!any) continue;

      // Only the columns near a searched pixel are costed: the runs of searched pixels,
      // widened by the cost window's reach, joined where they meet or nearly meet.
      spans.clear();
      for (int x = 5; x < W - 5;) {
        if (!searched[static_cast<std::size_t>(x)]) {
          ++x;
          continue;
        }
        const int first = x;
        while (x < W - 5 && searched[static_cast<std::size_t>(x)]) ++x;
        const int t0 = first - 5;
        const int t1 = x + 5;  // term columns [t0, t1) give the costs of [first, x)
        if (!spans.empty() && t0 <= spans.back().second + 2 * PAD)
          spans.back().second = t1;
        else
          spans.emplace_back(t0, t1);
      }

      for (const auto& [t0, t1] : spans) {
        // EV of the four rows the window uses, over columns t0 - PAD ... t1 + PAD - 1 of
        // each (linear addressing: at the image's ends they reach into the neighbouring rows).
        const std::ptrdiff_t rows[4] = {(y + 2 * s) * Wp, (y + s) * Wp, (y - 2 * s) * Wp, (y - 3 * s) * Wp};
        for (int k = 0; k < 4; ++k) {
          std::int32_t* e = ev_rows.data() + static_cast<std::size_t>(k) * span;
          const std::uint16_t* src = L + rows[k] - PAD;
          for (int j = t0; j < t1 + 2 * PAD; ++j) e[j] = evr[src[j]];
        }
        const int x0 = t0 + 5;
        const int x1 = t1 - 5;
        for (int x = x0; x < x1; ++x) {
          best[static_cast<std::size_t>(x)] = std::numeric_limits<std::int32_t>::max();
          best_d[static_cast<std::size_t>(x)] = EDGE_VERTICAL;
        }
        for (int d = 0; d < 11; ++d) {
          const EdgeDirection& e = EDGE_DIRECTIONS[static_cast<std::size_t>(d)];
          const std::int32_t* e0 = ev_rows.data() + PAD + e.a0;
          const std::int32_t* e1 = ev_rows.data() + span + PAD + e.a1;
          const std::int32_t* e2 = ev_rows.data() + 2 * span + PAD + e.a2;
          const std::int32_t* e3 = ev_rows.data() + 3 * span + PAD + e.a3;
          // Column terms, four at a time; then running totals from t0 (modulo 2^32: a
          // window's difference of two totals is exact, the window itself being far
          // below 2^31).
          std::int32_t* t = term.data();
          int c = t0;
          for (; c + 4 <= t1; c += 4) {
            const I4 L0 = load4(e0 + c), L1 = load4(e1 + c), L2 = load4(e2 + c), L3 = load4(e3 + c);
            store4(t + c, abs4(L0 - L1) + abs4(L1 - L2) + abs4(L2 - L3));
          }
          for (; c < t1; ++c) {
            const std::int32_t L0 = e0[c], L1 = e1[c], L2 = e2[c], L3 = e3[c];
            t[c] = std::abs(L0 - L1) + std::abs(L1 - L2) + std::abs(L2 - L3);
          }
          std::uint32_t* P = total.data();
          P[t0] = 0;
          for (int k = t0; k < t1; ++k) P[k + 1] = P[k] + static_cast<std::uint32_t>(t[k]);
          // Cost at x: the terms of columns x - 5 ... x + 5 plus the step penalty.
          const std::int32_t penalty = EDGE_STEP_PENALTY * std::abs(d - EDGE_VERTICAL);
          const I4 pen4 = {penalty, penalty, penalty, penalty};
          const I4 d4 = {d, d, d, d};
          int x = x0;
          for (; x + 4 <= x1; x += 4) {
            const I4 cost = as_i4(load4u(P + x + 6) - load4u(P + x - 5)) + pen4;
            const I4 b = load4(best.data() + x);
            const I4 lower = cost < b;  // all ones where the new cost is lower
            store4(best.data() + x, (cost & lower) | (b & ~lower));
            store4(best_d.data() + x, (d4 & lower) | (load4(best_d.data() + x) & ~lower));
          }
          for (; x < x1; ++x) {
            const std::int32_t cost = static_cast<std::int32_t>(P[x + 6] - P[x - 5]) + penalty;
            if (cost < best[static_cast<std::size_t>(x)]) {
              best[static_cast<std::size_t>(x)] = cost;
              best_d[static_cast<std::size_t>(x)] = d;
            }
          }
        }
      }
      std::uint8_t* out = edge_map.data() + y * Wp;
      for (int x = 5; x < W - 5; ++x)
        if (searched[static_cast<std::size_t>(x)])
          out[x] = static_cast<std::uint8_t>(best_d[static_cast<std::size_t>(x)]);
    }
  });
  EdgeStatistics st;
  for (const EdgeStatistics& w : worker_stats) {
    st.searched_bright += w.searched_bright;
    st.skipped_bright += w.skipped_bright;
    st.searched_dark += w.searched_dark;
    st.skipped_dark += w.skipped_dark;
  }
  return st;
}

// "Semi-overexposed" and "Deep shadows": the share of each exposure's pixels searched.
void report_edge_statistics(Report& report, const EdgeStatistics& st) {
  const long nb = st.searched_bright + st.skipped_bright;
  const long nd = st.searched_dark + st.skipped_dark;
  // A frame too small for the search has nothing to count: report 0, not a NaN.
  report.printf("Semi-overexposed: %.02f%%\n",
                nb ? 100.0 * static_cast<double>(st.searched_bright) / static_cast<double>(nb) : 0.0);
  report.printf("Deep shadows    : %.02f%%\n",
                nd ? 100.0 * static_cast<double>(st.searched_dark) / static_cast<double>(nd) : 0.0);
}

// The "--debug-edge" images, through the frame: the luminance with markers of the chosen
// directions ("edges.dng"), then the direction map ("edge-map.dng"), both developed.
void save_edge_debug_images(Report& report, RawDescriptor& raw, Image16& luma,
                            const Image<std::uint8_t>& edge_map, const int row_is_bright[4],
                            const EvTables& ev) {
  const int W = raw.width;
  const int H = raw.height;
  const std::ptrdiff_t Wp = W;
  // Markers: the centre and the four points of the chosen direction, every 10 pixels on
  // bright rows; points that fall outside the image are not drawn.
  const std::uint16_t black = clamp_u16(raw.black_level);
  std::uint16_t* Lw = luma.data();
  const std::ptrdiff_t total = Wp * H;
  auto mark = [&](std::ptrdiff_t row, std::ptrdiff_t col) {
    if (row < 0 || row >= H) return;
    const std::ptrdiff_t idx = row * Wp + col;
    if (idx >= 0 && idx < total) Lw[idx] = black;
  };
  for (int y = 4; y < H - 4;) {
    while (y < H && !row_is_bright[y & 3]) ++y;
    if (y >= H) break;
    const int s = edge_row_direction(row_is_bright, y);
    for (int x = 4; x < W - 4; x += 10) {
      const EdgeDirection& e = EDGE_DIRECTIONS[edge_map.at(x, y)];
      mark(y, x);
      mark(y + 2 * s, x + e.a0);
      mark(y + s, x + e.a1);
      mark(y - 2 * s, x + e.a2);
      mark(y - 3 * s, x + e.a3);
    }
    y += 10;
  }

  View16 out = frame_view(raw);
  for (int y = 0; y < H; ++y)
    for (int x = 2; x < W - 2; ++x) out.at(x, y) = luma.at(x, y);
  report.developed_debug_image("edges.dng", raw);

  for (int y = 0; y < H; ++y)
    for (int x = 2; x < W - 2; ++x) {
      const int d = edge_map.at(x, y);
      const int v = (y & 1) == 0 ? d : 10 - d;
      out.at(x, y) = static_cast<std::uint16_t>(ev.raw_from_ev(v * EV_STEPS));
    }
  report.developed_debug_image("edge-map.dng", raw);
}

}  // namespace

Image16 estimate_edge_directions(Report& report, RawDescriptor& raw, const int row_is_bright[4],
                                 const AmazeGuide& guide, const EvTables& ev, int bright_clip_level,
                                 const std::vector<double>& fullres_curve, bool debug_edge,
                                 Image<std::uint8_t>& edge_map, EdgeStatistics* stats) {
  report.printf("Edge-directed interpolation...\n");
  Image16 luma = guide_luminance(guide, raw.width, raw.height);
  const EdgeStatistics st = search_edge_directions(frame_view(raw), luma, row_is_bright, ev,
                                                   bright_clip_level, fullres_curve, debug_edge, edge_map);
  if (stats) *stats = st;
  if (!debug_edge) {
    report_edge_statistics(report, st);
    return luma;
  }
  save_edge_debug_images(report, raw, luma, edge_map, row_is_bright, ev);
  debug_exit();
}

void interpolate_along_edges(const RawDescriptor& raw, const int row_is_bright[4], const AmazeGuide& guide,
                             const Image<std::uint8_t>& edge_map, const EvTables& ev, View16 dark,
                             View16 bright) {
  const int W = raw.width;
  const int H = raw.height;
  ConstView16 frame(raw.buffer, W, H, W);
  const Image<float>* planes[3] = {&guide.red, &guide.green, &guide.blue};
  const std::int32_t* evr = ev.ev_from_raw.data();

  parallel_for(2, H - 2, [&](int y) {
    const int s = edge_row_direction(row_is_bright, y);
    const bool bright_row = row_is_bright[y & 3] != 0;
    const View16& own = bright_row ? bright : dark;
    const View16& other = bright_row ? dark : bright;
    const int near_row = guide.guide_row[static_cast<std::size_t>(y + s)];
    const int far_row = guide.guide_row[static_cast<std::size_t>(y - 2 * s)];
    for (int x = 2; x < W - 2; x += 2) {
      for (int xx = x; xx < x + 2; ++xx) {
        own.at(xx, y) = frame.at(xx, y);
        const int plane = cfa_colour(xx, y);
        const EdgeDirection& e = EDGE_DIRECTIONS[edge_map.at(xx, y)];
        const ImageView<const float> pv = planes[plane]->view();
        const int A = guide_sample(pv.at(xx + e.a1, near_row));
        const int B = guide_sample(pv.at(xx + e.a2, far_row));
        other.at(xx, y) = static_cast<std::uint16_t>(ev.raw_from_ev((2 * evr[A] + evr[B]) / 3));
      }
    }
  });
}

void interpolate_amaze_edge(Report& report, RawDescriptor& raw, const int row_is_bright[4],
                            const EvTables& ev, int bright_clip_level,
                            const std::vector<double>& fullres_curve, View16 dark, View16 bright,
                            const EdgeDebug& debug) {
  AmazeGuide guide = build_amaze_guide(report, raw, row_is_bright, debug.amaze);
  Image<std::uint8_t> edge_map;
  {
    Image16 luma = estimate_edge_directions(report, raw, row_is_bright, guide, ev, bright_clip_level,
                                            fullres_curve, debug.edge, edge_map);
  }
  interpolate_along_edges(raw, row_is_bright, guide, edge_map, ev, dark, bright);
}

}  // namespace lumaweld
