#include "reconstruct/edge_directed.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/parallel.h"
#include "demosaic/amaze.h"
#include "raw/frame_copy.h"
#include "reconstruct/edge_search_kernel.h"

namespace lumaweld {

namespace {

// Guide values are floats that may overshoot the sample range a little.
inline int guide_sample(float v) { return clamp_u16(v); }

}  // namespace

EdgeSearchTable edge_search_table() {
  EdgeSearchTable t{};
  for (std::size_t d = 0; d < EDGE_DIRECTIONS.size(); ++d) {
    const EdgeDirection& e = EDGE_DIRECTIONS[d];
    t.offsets[d][0] = e.a0;
    t.offsets[d][1] = e.a1;
    t.offsets[d][2] = e.a2;
    t.offsets[d][3] = e.a3;
    t.penalties[d] = EDGE_STEP_PENALTY * std::abs(static_cast<int>(d) - EDGE_VERTICAL);
  }
  return t;
}

AmazeGuide build_amaze_guide(Report& report, const RawDescriptor& raw, const int row_is_bright[4],
                             bool debug_amaze, View16 luma_space) {
  const int W = raw.width;
  const int H = raw.height;
  const int black = raw.black_level;

  AmazeGuide guide;
  guide.guide_row.assign(static_cast<std::size_t>(H), 0);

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

  // The demosaic packs its tiles straight from the frame; the debug images are drawn into
  // a copy of it.
  const ConstView16 frame = frame_view(raw);
  std::optional<FrameCopy> debug_frame;
  if (debug_amaze) {
    debug_frame.emplace(raw);
    const View16 out = debug_frame->view();
    for (int j = 0; j < H; ++j) {
      const int y = source_of[static_cast<std::size_t>(j)];
      for (int x = 0; x < W; ++x) {
        int v = 0;
        if (y >= 0) {
          v = frame.at(x, y);
          if (cfa_colour(x, y) == CFA_GREEN) v = (v - black) / 2 + black;
        }
        out.at(x, j) = static_cast<std::uint16_t>(guide_sample(static_cast<float>(v)));
      }
    }
    report.debug_image("amaze-input.dng", debug_frame->raw());
  }

  if (luma_space.data == nullptr) {
    guide.luma_storage.allocate(W, H);
    luma_space = guide.luma_storage.view();
  }
  guide.luma = luma_space;
  Image16* const planes[3] = {&guide.red, &guide.green, &guide.blue};
  std::vector<std::uint16_t*> rows[4];
  for (int k = 0; k < 4; ++k) {
    if (k < 3) planes[k]->allocate(W, H);
    const View16 v = k < 3 ? planes[k]->view() : guide.luma;
    rows[k].resize(static_cast<std::size_t>(H));
    for (int y = 0; y < H; ++y) rows[k][static_cast<std::size_t>(y)] = v.row(y);
  }
  amaze_demosaic_guide(report, GuideMosaic{frame.data, W, H, frame.stride, source_of.data(), black},
                       GuideOutput{rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()});

  if (debug_amaze) {
    // Each plane over the input's columns 2 .. W-3; its outer columns stay the input's.
    const View16 out = debug_frame->view();
    const char* names[3] = {"amaze-red.dng", "amaze-green.dng", "amaze-blue.dng"};
    for (int k = 0; k < 3; ++k) {
      for (int j = 0; j < H; ++j)
        for (int x = 2; x < W - 2; ++x) out.at(x, j) = planes[k]->at(x, j);
      report.debug_image(names[k], debug_frame->raw());
    }
    debug_exit();
  }
  return guide;
}

namespace {

// What the search of every row shares: the EV table, each direction's column offsets and
// step penalty, the cost comparison for this processor, and which dark values are searched.
struct EdgeSearch {
  const AmazeGuide& guide;
  const int* row_is_bright;
  const std::int32_t* evr;
  EdgeSearchTable table;
  edge_search::BestFunction search_span;
  std::vector<std::uint8_t> dark_searched;  // per sample value: out of deep shadow it is not
  int bright_clip;                          // bright samples from this level on are searched

  // The luminance of frame row y (the guide keeps it in packed row order).
  const std::uint16_t* luma_row(int y) const {
    return guide.luma.row(guide.guide_row[static_cast<std::size_t>(y)]);
  }
};

// Reach of the column offsets, both sides.
constexpr int EDGE_PAD = 8;

// A worker's rows of work space, reused from row to row.
struct EdgeRowSpace {
  std::size_t span;                   // W + 2 * EDGE_PAD: one row of EV values
  std::vector<std::int32_t> ev_rows;  // the four rows the cost window reads
  std::vector<std::int32_t> term, best, best_d;
  std::vector<std::uint8_t> searched;
  std::vector<std::pair<int, int>> spans;  // term columns [first, end) to compute

  explicit EdgeRowSpace(int W)
      : span(static_cast<std::size_t>(W) + 2 * EDGE_PAD),
        ev_rows(4 * span),
        term(static_cast<std::size_t>(W)),
        best(static_cast<std::size_t>(W)),
        best_d(static_cast<std::size_t>(W)),
        searched(static_cast<std::size_t>(W)) {}
};

// Marks which pixels of columns 5 .. W-6 of frame row `prow` are searched; returns how many.
long mark_searched_pixels(const EdgeSearch& search, const std::uint16_t* prow, bool bright_row, int W,
                          std::uint8_t* __restrict const searched) {
  const int x_end = W - 5;  // a local: the byte stores below may not alias it
  long count = 0;
  if (!bright_row) {
    const std::uint8_t* table = search.dark_searched.data();
    for (int x = 5; x < x_end; ++x) {
      const std::uint8_t s = table[prow[x]];
      searched[x] = s;
      count += s;
    }
  } else {
    const int clip = search.bright_clip;
    for (int x = 5; x < x_end; ++x) {
      const std::uint8_t s = prow[x] >= clip;
      searched[x] = s;
      count += s;
    }
  }
  return count;
}

// Only the columns near a searched pixel are costed: the runs of searched pixels, widened
// by the cost window's reach, joined where they meet or nearly meet.
void join_searched_spans(const std::vector<std::uint8_t>& searched, int x_end,
                         std::vector<std::pair<int, int>>& spans) {
  spans.clear();
  for (int x = 5; x < x_end;) {
    if (!searched[static_cast<std::size_t>(x)]) {
      ++x;
      continue;
    }
    const int first = x;
    while (x < x_end && searched[static_cast<std::size_t>(x)]) ++x;
    const int t0 = first - 5;
    const int t1 = x + 5;  // term columns [t0, t1) give the costs of [first, x)
    if (!spans.empty() && t0 <= spans.back().second + 2 * EDGE_PAD)
      spans.back().second = t1;
    else
      spans.emplace_back(t0, t1);
  }
}

// EV of luminance row `y` over columns t0 - EDGE_PAD ... t1 + EDGE_PAD - 1, into e (e[j] is
// column j - EDGE_PAD): linear addressing, so below 0 the row above's end, from W on the row
// below's start.
void load_ev_row(const EdgeSearch& search, int y, int t0, int t1, int W, std::int32_t* e) {
  const std::int32_t* evr = search.evr;
  const int end = t1 + 2 * EDGE_PAD;
  int j = t0;
  if (j < EDGE_PAD) {
    const std::uint16_t* above = search.luma_row(y - 1) + W - EDGE_PAD;
    for (; j < EDGE_PAD && j < end; ++j) e[j] = evr[above[j]];
  }
  const std::uint16_t* src = search.luma_row(y) - EDGE_PAD;
  const int mid = end < W + EDGE_PAD ? end : W + EDGE_PAD;
  for (; j < mid; ++j) e[j] = evr[src[j]];
  if (j < end) {
    const std::uint16_t* below = search.luma_row(y + 1) - W - EDGE_PAD;
    for (; j < end; ++j) e[j] = evr[below[j]];
  }
}

// The best direction of every searched pixel of row y, into its row of edge_map; the
// row's counts into st.
void search_row(const EdgeSearch& search, ConstView16 frame, int y, EdgeRowSpace& space,
                ImageView<std::uint8_t> edge_map, EdgeStatistics& st) {
  const int W = frame.width;
  const int x_end = W - 5;
  const int s = edge_row_direction(search.row_is_bright, y);
  const bool bright_row = search.row_is_bright[y & 3] != 0;
  const long count = mark_searched_pixels(search, frame.row(y), bright_row, W, space.searched.data());
  const long row_pixels = W - 5 > 5 ? W - 10 : 0;
  (bright_row ? st.searched_bright : st.searched_dark) += count;
  (bright_row ? st.skipped_bright : st.skipped_dark) += row_pixels - count;
  if (count == 0) return;

  join_searched_spans(space.searched, x_end, space.spans);
  const std::size_t span = space.span;
  std::int32_t* const ev_rows = space.ev_rows.data();
  for (const auto& [t0, t1] : space.spans) {
    // The four rows the window uses: +2, +1, -2 and -3 rows in the row direction.
    const int rows[4] = {y + 2 * s, y + s, y - 2 * s, y - 3 * s};
    for (int k = 0; k < 4; ++k)
      load_ev_row(search, rows[k], t0, t1, W, ev_rows + static_cast<std::size_t>(k) * span);
    search.search_span(edge_search::Span{{ev_rows + EDGE_PAD, ev_rows + span + EDGE_PAD,
                                          ev_rows + 2 * span + EDGE_PAD, ev_rows + 3 * span + EDGE_PAD},
                                         t0,
                                         t1,
                                         search.table.offsets,
                                         search.table.penalties,
                                         EDGE_VERTICAL},
                       space.term.data(), space.best.data(), space.best_d.data());
  }
  std::uint8_t* __restrict const out = edge_map.row(y);
  const std::uint8_t* __restrict const chosen = space.searched.data();
  const std::int32_t* __restrict const dirs = space.best_d.data();
  for (int x = 5; x < x_end; ++x) out[x] = chosen[x] ? static_cast<std::uint8_t>(dirs[x]) : out[x];
}

// For every pixel of rows and columns 5 .. size - 6 that needs it (dark rows out of deep
// shadow skipped, bright rows only where clipped; every pixel with debug_edge), the
// direction of least EV change; edge_map holds EDGE_VERTICAL elsewhere.
//
// The luminance is addressed as one linear array in frame row order: near the left and
// right margins the window reaches into the neighbouring rows, which stay inside the image
// for W, H >= 11. The cost of direction d at x is a sum over the 11 columns x - 5 ... x + 5
// of a per-column term; each row computes the terms once per direction and slides the
// window along the row (integer sums: the same costs in any order). Directions are tried
// in ascending order and only a strictly lower cost replaces the best, so ties keep the
// lowest index as before.
EdgeStatistics search_edge_directions(ConstView16 frame, const AmazeGuide& guide, const int row_is_bright[4],
                                      const EvTables& ev, int bright_clip_level,
                                      const std::vector<double>& fullres_curve, bool debug_edge,
                                      ImageView<std::uint8_t> edge_map) {
  const int W = frame.width;
  const int H = frame.height;
  for (int y = 0; y < H; ++y) std::memset(edge_map.row(y), EDGE_VERTICAL, static_cast<std::size_t>(W));

  static_assert(EDGE_DIRECTIONS.size() == edge_search::DIRECTIONS);
  EdgeSearch search{guide,
                    row_is_bright,
                    ev.ev_from_raw.data(),
                    edge_search_table(),
                    edge_search::best_function(edge_search::Code::automatic),
                    std::vector<std::uint8_t>(65536),
                    debug_edge ? 0 : bright_clip_level};
  for (std::size_t v = 0; v < search.dark_searched.size(); ++v)
    search.dark_searched[v] = !(v < fullres_curve.size() && fullres_curve[v] > 0.8 && !debug_edge);

  std::vector<EdgeStatistics> worker_stats(static_cast<std::size_t>(thread_count()));
  parallel_blocks(5, H - 5, 0, [&](int lo, int hi, int worker) {
    EdgeRowSpace space(W);
    EdgeStatistics& st = worker_stats[static_cast<std::size_t>(worker)];
    for (int y = lo; y < hi; ++y) search_row(search, frame, y, space, edge_map, st);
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

// The "--debug-edge" images, drawn into a copy of the frame (columns 2 .. W-3 of every
// row): the luminance with markers of the chosen directions ("edges.dng"), then the
// direction map ("edge-map.dng"), both developed.
void save_edge_debug_images(Report& report, const RawDescriptor& raw, Image16& luma,
                            ImageView<const std::uint8_t> edge_map, const int row_is_bright[4],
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

  FrameCopy debug_frame(raw);
  const View16 out = debug_frame.view();
  for (int y = 0; y < H; ++y)
    for (int x = 2; x < W - 2; ++x) out.at(x, y) = luma.at(x, y);
  report.developed_debug_image("edges.dng", debug_frame.raw());

  for (int y = 0; y < H; ++y)
    for (int x = 2; x < W - 2; ++x) {
      const int d = edge_map.at(x, y);
      const int v = (y & 1) == 0 ? d : 10 - d;
      out.at(x, y) = static_cast<std::uint16_t>(ev.raw_from_ev(v * EV_STEPS));
    }
  report.developed_debug_image("edge-map.dng", debug_frame.raw());
}

}  // namespace

void estimate_edge_directions(Report& report, const RawDescriptor& raw, const int row_is_bright[4],
                              const AmazeGuide& guide, const EvTables& ev, int bright_clip_level,
                              const std::vector<double>& fullres_curve, bool debug_edge,
                              ImageView<std::uint8_t> edge_map, EdgeStatistics* stats) {
  report.printf("Edge-directed interpolation...\n");
  const EdgeStatistics st = search_edge_directions(frame_view(raw), guide, row_is_bright, ev, bright_clip_level,
                                                   fullres_curve, debug_edge, edge_map);
  if (stats) *stats = st;
  if (!debug_edge) {
    report_edge_statistics(report, st);
    return;
  }
  // The luminance in frame row order, for the markers.
  const int W = raw.width;
  const int H = raw.height;
  Image16 luma(W, H);
  for (int y = 0; y < H; ++y)
    std::memcpy(luma.view().row(y), guide.luma.row(guide.guide_row[static_cast<std::size_t>(y)]),
                static_cast<std::size_t>(W) * sizeof(std::uint16_t));
  save_edge_debug_images(report, raw, luma, edge_map, row_is_bright, ev);
  debug_exit();
}

void interpolate_along_edges(const RawDescriptor& raw, const int row_is_bright[4], const AmazeGuide& guide,
                             ImageView<const std::uint8_t> edge_map, const EvTables& ev, View16 dark,
                             View16 bright) {
  const int W = raw.width;
  const int H = raw.height;
  const ConstView16 frame = frame_view(raw);
  const std::int32_t* evr = ev.ev_from_raw.data();
  // Column offsets of each direction in the near and the far row.
  int near_offset[EDGE_DIRECTIONS.size()], far_offset[EDGE_DIRECTIONS.size()];
  for (std::size_t d = 0; d < EDGE_DIRECTIONS.size(); ++d) {
    near_offset[d] = EDGE_DIRECTIONS[d].a1;
    far_offset[d] = EDGE_DIRECTIONS[d].a2;
  }
  // Columns 2 ... end - 1 in pairs: the last pair ends at W - 3 or W - 2.
  const int end = W - 2 > 2 ? 2 + (W - 3) / 2 * 2 : 2;
  // The inverse table over the EV range a 2:1 mean of two samples can take, as the 16-bit
  // samples it is stored as: half the size of the full table, so that far more of it stays
  // in the cache for the lookups of every pixel.
  int ev_lo = evr[0], ev_hi = evr[0];
  for (int v = 1; v < 65536; ++v) {
    ev_lo = evr[v] < ev_lo ? evr[v] : ev_lo;
    ev_hi = evr[v] > ev_hi ? evr[v] : ev_hi;
  }
  std::vector<std::uint16_t> raw_of_ev_storage(static_cast<std::size_t>(ev_hi - ev_lo) + 1);
  for (int e = ev_lo; e <= ev_hi; ++e)
    raw_of_ev_storage[static_cast<std::size_t>(e - ev_lo)] = static_cast<std::uint16_t>(ev.raw_from_ev(e));
  const std::uint16_t* raw_of_ev = raw_of_ev_storage.data() - ev_lo;

  parallel_rows(2, H - 2, [&](int lo, int hi) {
    std::vector<std::uint8_t> dir_row(static_cast<std::size_t>(W));
    for (int y = lo; y < hi; ++y) {
      // The directions first: the map's row may share its memory with the rows written here.
      std::memcpy(dir_row.data(), edge_map.row(y), static_cast<std::size_t>(W));
      const std::uint8_t* dir = dir_row.data();
      const int s = edge_row_direction(row_is_bright, y);
      const bool bright_row = row_is_bright[y & 3] != 0;
      std::uint16_t* own = (bright_row ? bright : dark).row(y);
      std::uint16_t* other = (bright_row ? dark : bright).row(y);
      const std::uint16_t* src = frame.row(y);
      std::memcpy(own + 2, src + 2, static_cast<std::size_t>(end - 2) * sizeof(std::uint16_t));
      // The plane of each site's own colour: red/green on even rows, green/blue on odd rows.
      const Image16& even_plane = (y & 1) ? guide.green : guide.red;
      const Image16& odd_plane = (y & 1) ? guide.blue : guide.green;
      const int near_row = guide.guide_row[static_cast<std::size_t>(y + s)];
      const int far_row = guide.guide_row[static_cast<std::size_t>(y - 2 * s)];
      const std::uint16_t* near_even = even_plane.view().row(near_row);
      const std::uint16_t* far_even = even_plane.view().row(far_row);
      const std::uint16_t* near_odd = odd_plane.view().row(near_row);
      const std::uint16_t* far_odd = odd_plane.view().row(far_row);
      auto value = [&](const std::uint16_t* near, const std::uint16_t* far, int x) {
        const int d = dir[x];
        const int A = near[x + near_offset[d]];
        const int B = far[x + far_offset[d]];
        return raw_of_ev[(2 * evr[A] + evr[B]) / 3];
      };
      for (int x = 2; x < end; x += 2) {
        other[x] = value(near_even, far_even, x);
        other[x + 1] = value(near_odd, far_odd, x + 1);
      }
    }
  });
}

void interpolate_amaze_edge(Report& report, const RawDescriptor& raw, const int row_is_bright[4],
                            const EvTables& ev, int bright_clip_level,
                            const std::vector<double>& fullres_curve, View16 dark, View16 bright,
                            const EdgeDebug& debug, EdgeStatistics* stats) {
  // The luminance lives in dark and the direction map in the first half of each row of
  // bright, until the interpolation overwrites them.
  AmazeGuide guide = build_amaze_guide(report, raw, row_is_bright, debug.amaze, dark);
  const ImageView<std::uint8_t> edge_map(reinterpret_cast<std::uint8_t*>(bright.data), raw.width, raw.height,
                                         bright.stride * 2);
  estimate_edge_directions(report, raw, row_is_bright, guide, ev, bright_clip_level, fullres_curve, debug.edge,
                           edge_map, stats);
  interpolate_along_edges(raw, row_is_bright, guide, edge_map, ev, dark, bright);
}

}  // namespace lumaweld
