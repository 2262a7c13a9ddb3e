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

void copy_rows(ConstView16 src, View16 dst, int begin, int end) {
  for (int y = begin; y < end; ++y)
    std::memcpy(dst.row(y), src.row(y), static_cast<std::size_t>(src.width) * sizeof(std::uint16_t));
}

// Every result written lies above 1 EV and is capped below EV_MAX_STEPS. The samples
// stored are the 16-bit values of the table's entries in that range; a copy of them at
// half the size keeps more of it in the cache.
constexpr int FIRST_EV = 32769;

std::vector<std::uint16_t> raw16_from_ev(const EvTables& ev) {
  std::vector<std::uint16_t> raw16(static_cast<std::size_t>(EV_MAX_STEPS - FIRST_EV));
  parallel_rows(0, EV_MAX_STEPS - FIRST_EV, [&](int lo, int hi) {
    for (int i = lo; i < hi; ++i)
      raw16[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(ev.raw_from_ev(FIRST_EV + i));
  });
  return raw16;
}

// Where the cells of a frame lie. Cells sit at even rows and columns: cell row t at frame
// rows 4 + 2t and 5 + 2t, its red sample at even columns, blue one row and column further.
struct CellLayout {
  CellOffset offsets[25];
  int n = 0;              // cells of the neighbourhood; 0: no smoothing
  int cell_rows = 0;      // rows of cells written
  int count = 0;          // cells written per row: cell columns 2 .. 2 + count - 1
  int cell_reach = 0;     // rows of cells the neighbourhood reaches above and below
  int ring_rows = 0;      // cell rows a block keeps at once
  int cells_per_row = 0;  // cells of a row worked out into the ring, the margins' too
};

CellLayout cell_layout(int W, int H, int size) {
  CellLayout l;
  l.n = cell_offsets(size, l.offsets);
  l.cell_rows = H > 9 ? (H - 9 + 1) / 2 : 0;
  // The 5x5 neighbourhood reads up to column x + 5; with an odd width the last cell of
  // the x < W - 4 range would read column W, so cells stop one column earlier there.
  // For even widths (and the smaller neighbourhoods) this is the same range.
  const int x_end = size == 5 ? W - 5 : W - 4;
  // Cells of a row: columns x = 4, 6, ... below x_end.
  l.count = x_end > 4 ? (x_end - 4 + 1) / 2 : 0;
  int reach = 0;
  for (int k = 0; k < l.n; ++k) reach = std::max(reach, l.offsets[k].dy);
  l.cell_reach = reach / 2;
  l.ring_rows = 2 * l.cell_reach + 1;
  l.cells_per_row = W / 2;
  return l;
}

// Scratch of each worker, kept from block to block: written before it is read.
struct Scratch {
  std::vector<int> g, r, b, median_r, median_b;

  void reserve_for(const CellLayout& l) {
    if (!g.empty()) return;
    const std::size_t ring = static_cast<std::size_t>(l.ring_rows) * static_cast<std::size_t>(l.cells_per_row);
    g.resize(ring);
    r.resize(ring);
    b.resize(ring);
    median_r.resize(static_cast<std::size_t>(l.count));
    median_b.resize(static_cast<std::size_t>(l.count));
  }
};

// The frames every block reads and writes, and the tables it converts with.
struct SmoothJob {
  ConstView16 src;
  View16 dst;
  const std::int32_t* ev_from_raw;
  const std::uint16_t* raw_from_ev;  // indexed by EV step, FIRST_EV and up
  bool copy;
};

// One block of cell rows, worked down in order. It keeps, in a ring of a few cell rows,
// each cell's green mean and its red and blue differences from it, worked out once per
// cell it reads. The medians of a whole row of cells then come out of the column form of
// the network: the median of a set does not depend on the order of its values.
class CellBlock {
 public:
  CellBlock(const SmoothJob& job, const CellLayout& layout, Scratch& s, int lo)
      : job_(job), layout_(layout), s_(s), lo_(lo) {
    s_.reserve_for(layout_);
  }

  void smooth(int hi) {
    const int reach = layout_.cell_reach;
    if (job_.copy && lo_ == 0) copy_rows(job_.src, job_.dst, 0, 4);
    for (int t = lo_ - reach; t < lo_ + reach; ++t) fill(t);
    for (int cell_row = lo_; cell_row < hi; ++cell_row) {
      fill(cell_row + reach);
      const int y = 4 + 2 * cell_row;
      if (job_.copy) copy_rows(job_.src, job_.dst, y, y + 2);
      take_medians(cell_row);
      write(cell_row);
    }
    if (job_.copy && hi == layout_.cell_rows) copy_rows(job_.src, job_.dst, 4 + 2 * hi, job_.src.height);
  }

 private:
  // Offset, in the ring, of cell row t.
  std::ptrdiff_t ring_row(int t) const {
    return static_cast<std::ptrdiff_t>((t - lo_ + layout_.cell_reach) % layout_.ring_rows) *
           static_cast<std::ptrdiff_t>(layout_.cells_per_row);
  }

  // Cell row t's green means and red and blue differences into the ring.
  void fill(int t) {
    const std::ptrdiff_t o = ring_row(t);
    int* g = s_.g.data() + o;
    int* r = s_.r.data() + o;
    int* b = s_.b.data() + o;
    const std::int32_t* evr = job_.ev_from_raw;
    const std::uint16_t* top = job_.src.row(4 + 2 * t);
    const std::uint16_t* bottom = job_.src.row(5 + 2 * t);
    const int cells = layout_.cells_per_row;
    for (int j = 0; j < cells; ++j) {
      const int v = 2 * j;
      const int gm = (evr[top[v + 1]] + evr[bottom[v]]) / 2;
      g[j] = gm;
      r[j] = evr[top[v]] - gm;
      b[j] = evr[bottom[v + 1]] - gm;
    }
  }

  // The median red and blue differences of every cell of the row, over its neighbourhood.
  void take_medians(int cell_row) {
    const int n = layout_.n;
    const int* red[25];
    const int* blue[25];
    for (int k = 0; k < n; ++k) {
      const CellOffset o = layout_.offsets[k];
      const std::ptrdiff_t c = ring_row(cell_row + o.dy / 2) + (4 + o.dx) / 2;
      red[k] = s_.r.data() + c;
      blue[k] = s_.b.data() + c;
    }
    int* mr = s_.median_r.data();
    int* mb = s_.median_b.data();
    const int count = layout_.count;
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
  }

  // The row's red and blue samples from the medians, where the cell is bright enough.
  void write(int cell_row) {
    const int y = 4 + 2 * cell_row;
    const int* g = s_.g.data() + ring_row(cell_row) + 2;
    const int* mr = s_.median_r.data();
    const int* mb = s_.median_b.data();
    const std::uint16_t* raw_from_ev = job_.raw_from_ev;
    std::uint16_t* top = job_.dst.row(y) + 4;
    std::uint16_t* bottom = job_.dst.row(y + 1) + 5;
    const int count = layout_.count;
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

  const SmoothJob& job_;
  const CellLayout& layout_;
  Scratch& s_;
  const int lo_;
};

// With `copy`, `dst` need not hold anything yet: each row pair of cells is copied just
// before its cells are written (the first and last block also copy the rows above and
// below every cell), so that the copy is written while the rows are in the cache.
void smooth_cells(ConstView16 src, View16 dst, int size, const EvTables& ev, bool copy) {
  const CellLayout layout = cell_layout(src.width, src.height, size);
  if (layout.n == 0 || layout.cell_rows == 0) {
    if (copy) parallel_rows(0, src.height, [&](int lo, int hi) { copy_rows(src, dst, lo, hi); });
    return;
  }
  const std::vector<std::uint16_t> raw16 = raw16_from_ev(ev);
  const SmoothJob job{src, dst, ev.ev_from_raw.data(), raw16.data() - FIRST_EV, copy};
  // Each cell writes its own two samples and reads only `src`: rows of cells in parallel.
  constexpr int BLOCK = 32;
  std::vector<Scratch> scratch(static_cast<std::size_t>(std::max(1, thread_count())));
  parallel_blocks(0, layout.cell_rows, BLOCK, [&](int lo, int hi, int worker) {
    CellBlock(job, layout, scratch[static_cast<std::size_t>(worker)], lo).smooth(hi);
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
