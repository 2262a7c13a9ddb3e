#include "blend/chroma_smooth.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/parallel.h"
#include "kernels/median.h"

namespace lumaweld {

namespace {

struct CellOffset {
  int dy, dx;
};

constexpr CellOffset OFFSETS_2[5] = {{0, 0}, {-2, 0}, {2, 0}, {0, -2}, {0, 2}};

// Fills `out` with the neighbourhood of the given size; returns the count (0: no smoothing).
int cell_offsets(int size, CellOffset* out) {
  if (size == 2) {
    for (int i = 0; i < 5; ++i) out[i] = OFFSETS_2[i];
    return 5;
  }
  if (size != 3 && size != 5) return 0;
  const int reach = size == 3 ? 2 : 4;
  int n = 0;
  for (int dy = -reach; dy <= reach; dy += 2)
    for (int dx = -reach; dx <= reach; dx += 2) out[n++] = {dy, dx};
  return n;
}

}  // namespace

namespace {

void copy_rows(ConstView16 src, View16 dst, int begin, int end) {
  for (int y = begin; y < end; ++y)
    std::memcpy(dst.row(y), src.row(y), static_cast<std::size_t>(src.width) * sizeof(std::uint16_t));
}

// With `copy`, `dst` need not hold anything yet: each row pair of cells is copied just
// before its cells are written (the first and last block also copy the rows above and
// below every cell), so that the copy is written while the rows are in the cache.
void smooth_cells(ConstView16 src, View16 dst, int size, const EvTables& ev, bool copy) {
  const int W = src.width;
  const int H = src.height;
  const int cell_rows = H > 9 ? (H - 9 + 1) / 2 : 0;
  CellOffset offsets[25];
  const int n = cell_offsets(size, offsets);
  if (n == 0 || cell_rows == 0) {
    if (copy) parallel_rows(0, H, [&](int lo, int hi) { copy_rows(src, dst, lo, hi); });
    return;
  }
  const std::int32_t* evr = ev.ev_from_raw.data();
  // Every result written lies above 1 EV and is capped below EV_MAX_STEPS. The samples
  // stored are the 16-bit values of the table's entries in that range; a copy of them at
  // half the size keeps more of it in the cache.
  constexpr int FIRST_EV = 32769;
  std::vector<std::uint16_t> raw16(static_cast<std::size_t>(EV_MAX_STEPS - FIRST_EV));
  parallel_rows(0, EV_MAX_STEPS - FIRST_EV, [&](int lo, int hi) {
    for (int i = lo; i < hi; ++i)
      raw16[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(ev.raw_from_ev(FIRST_EV + i));
  });
  const std::uint16_t* raw_from_ev = raw16.data() - FIRST_EV;

  // The 5x5 neighbourhood reads up to column x + 5; with an odd width the last cell of
  // the x < W - 4 range would read column W, so cells stop one column earlier there.
  // For even widths (and the smaller neighbourhoods) this is the same range.
  const int x_end = size == 5 ? W - 5 : W - 4;
  // Cells of a row: columns x = 4, 6, ... below x_end, i.e. cell columns 2 .. 2 + count - 1.
  const int count = x_end > 4 ? (x_end - 4 + 1) / 2 : 0;

  // Each cell writes its own two samples and reads only `src`: rows of cells in parallel.
  // A block works down its cell rows keeping, in a ring of a few cell rows, each cell's
  // green mean and its red and blue differences from it (cells sit at even rows and
  // columns), worked out once per cell it reads. The medians of a whole row of cells then
  // come out of the column form of the network: the median of a set does not depend on
  // the order of its values.
  int reach = 0;
  for (int k = 0; k < n; ++k) reach = std::max(reach, offsets[k].dy);
  const int cell_reach = reach / 2;
  const int ring_rows = 2 * cell_reach + 1;
  const int cells_per_row = W / 2;
  const std::size_t pitch = static_cast<std::size_t>(cells_per_row);
  constexpr int BLOCK = 32;
  // Scratch of each worker, kept from block to block: written before it is read.
  struct Scratch {
    std::vector<int> g, r, b, median_r, median_b;
  };
  std::vector<Scratch> scratch(static_cast<std::size_t>(std::max(1, thread_count())));
  parallel_blocks(0, cell_rows, BLOCK, [&](int lo, int hi, int worker) {
    Scratch& s = scratch[static_cast<std::size_t>(worker)];
    if (s.g.empty()) {
      const std::size_t ring = static_cast<std::size_t>(ring_rows) * pitch;
      s.g.resize(ring);
      s.r.resize(ring);
      s.b.resize(ring);
      s.median_r.resize(static_cast<std::size_t>(count));
      s.median_b.resize(static_cast<std::size_t>(count));
    }
    // Offset, in the ring, of cell row t (frame row 4 + 2t).
    auto ring_row = [&](int t) {
      return static_cast<std::ptrdiff_t>((t - lo + cell_reach) % ring_rows) *
             static_cast<std::ptrdiff_t>(pitch);
    };
    auto fill = [&](int t) {
      const std::ptrdiff_t o = ring_row(t);
      int* g = s.g.data() + o;
      int* r = s.r.data() + o;
      int* b = s.b.data() + o;
      const std::uint16_t* top = src.row(4 + 2 * t);
      const std::uint16_t* bottom = src.row(5 + 2 * t);
      for (int j = 0; j < cells_per_row; ++j) {
        const int v = 2 * j;
        const int gm = (evr[top[v + 1]] + evr[bottom[v]]) / 2;
        g[j] = gm;
        r[j] = evr[top[v]] - gm;
        b[j] = evr[bottom[v + 1]] - gm;
      }
    };
    if (copy && lo == 0) copy_rows(src, dst, 0, 4);
    for (int t = lo - cell_reach; t < lo + cell_reach; ++t) fill(t);
    const int* red[25];
    const int* blue[25];
    for (int cell_row = lo; cell_row < hi; ++cell_row) {
      fill(cell_row + cell_reach);
      const int y = 4 + 2 * cell_row;
      if (copy) copy_rows(src, dst, y, y + 2);
      for (int k = 0; k < n; ++k) {
        const std::ptrdiff_t c = ring_row(cell_row + offsets[k].dy / 2) + (4 + offsets[k].dx) / 2;
        red[k] = s.r.data() + c;
        blue[k] = s.b.data() + c;
      }
      int* mr = s.median_r.data();
      int* mb = s.median_b.data();
      if (n == 5) {
        median5_rows(red, count, mr);
        median5_rows(blue, count, mb);
      } else if (n == 9) {
        median9_rows(red, count, mr);
        median9_rows(blue, count, mb);
      } else {
        median25_rows(red, count, mr);
        median25_rows(blue, count, mb);
      }
      const int* g = s.g.data() + ring_row(cell_row) + 2;
      std::uint16_t* top = dst.row(y) + 4;
      std::uint16_t* bottom = dst.row(y + 1) + 5;
      for (int j = 0; j < count; ++j) {
        const int g0 = g[j];
        if (g0 <= 65535) continue;  // green less than 2 EV above black
        int r = mr[j] + g0;
        int b = mb[j] + g0;
        if (r <= 32768 || b <= 32768) continue;  // either result at most 1 EV above black
        if (r > EV_MAX_STEPS - 1) r = EV_MAX_STEPS - 1;
        if (b > EV_MAX_STEPS - 1) b = EV_MAX_STEPS - 1;
        top[2 * j] = raw_from_ev[r];
        bottom[2 * j] = raw_from_ev[b];
      }
    }
    if (copy && hi == cell_rows) copy_rows(src, dst, 4 + 2 * hi, H);
  });
}

// A fresh image holding `src` with its red and blue samples smoothed.
Image16 smoothed_copy(const Image16& src, int size, const EvTables& ev) {
  Image16 dst(src.width(), src.height());
  smooth_cells(src.view(), dst.view(), size, ev, true);
  return dst;
}

}  // namespace

void chroma_smooth(ConstView16 src, View16 dst, int size, const EvTables& ev) {
  smooth_cells(src, dst, size, ev, false);
}

SmoothedImages smooth_chroma_images(Report& report, const Image16& fullres, const Image16& halfres, int size,
                                    bool use_fullres, const EvTables& ev) {
  SmoothedImages out;
  if (size == 0) {
    out.fullres = fullres.view();
    out.halfres = halfres.view();
    return out;
  }
  report.printf("Chroma smoothing...\n");

  if (use_fullres) {
    out.fullres_copy = smoothed_copy(fullres, size, ev);
    out.fullres = out.fullres_copy.view();
  } else {
    out.fullres = fullres.view();  // all zero, read by nothing
  }

  out.halfres_copy = smoothed_copy(halfres, size, ev);
  out.halfres = out.halfres_copy.view();
  return out;
}

}  // namespace lumaweld
