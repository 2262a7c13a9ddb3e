#include "blend/chroma_smooth.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/parallel.h"
#include "base/parallel_image.h"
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

void chroma_smooth(ConstView16 src, View16 dst, int size, const EvTables& ev) {
  CellOffset offsets[25];
  const int n = cell_offsets(size, offsets);
  if (n == 0) return;

  const int W = src.width;
  const int H = src.height;
  const std::int32_t* evr = ev.ev_from_raw.data();

  // The 5x5 neighbourhood reads up to column x + 5; with an odd width the last cell of
  // the x < W - 4 range would read column W, so cells stop one column earlier there.
  // For even widths (and the smaller neighbourhoods) this is the same range.
  const int x_end = size == 5 ? W - 5 : W - 4;

  // Each cell writes its own two samples and reads only `src`: rows of cells in parallel.
  // A block of cell rows first works out, once per cell it reads, the cell's green mean and
  // its red and blue differences from it (cells sit at even rows and columns).
  int reach = 0;
  for (int k = 0; k < n; ++k) reach = std::max(reach, offsets[k].dy);
  const int cells_per_row = W / 2;
  parallel_blocks(0, H > 9 ? (H - 9 + 1) / 2 : 0, 32, [&](int lo, int hi, int) {
    const int first = 4 + 2 * lo - reach;  // first frame row of a cell read by the block
    const int rows = (hi - lo) + reach;    // cell rows read by the block
    const std::size_t size_cells = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cells_per_row);
    std::vector<int> cell_g(size_cells), cell_r(size_cells), cell_b(size_cells);
    for (int i = 0; i < rows; ++i) {
      const int u = first + 2 * i;
      int* g = cell_g.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(cells_per_row);
      int* r = cell_r.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(cells_per_row);
      int* b = cell_b.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(cells_per_row);
      const std::uint16_t* top = src.row(u);
      const std::uint16_t* bottom = src.row(u + 1);
      for (int j = 0; j < cells_per_row; ++j) {
        const int v = 2 * j;
        const int gm = (evr[top[v + 1]] + evr[bottom[v]]) / 2;
        g[j] = gm;
        r[j] = evr[top[v]] - gm;
        b[j] = evr[bottom[v + 1]] - gm;
      }
    }
    // Index of the cell at frame row u, column v.
    auto cell = [&](int u, int v) {
      return static_cast<std::size_t>((u - first) / 2) * static_cast<std::size_t>(cells_per_row) +
             static_cast<std::size_t>(v / 2);
    };
    int red[25];
    int blue[25];
    for (int cell_row = lo; cell_row < hi; ++cell_row) {
      const int y = 4 + 2 * cell_row;
      for (int x = 4; x < x_end; x += 2) {
        const int g0 = cell_g[cell(y, x)];
        if (g0 <= 65535) continue;  // green less than 2 EV above black

        for (int k = 0; k < n; ++k) {
          const std::size_t c = cell(y + offsets[k].dy, x + offsets[k].dx);
          red[k] = cell_r[c];
          blue[k] = cell_b[c];
        }
        int mr, mb;
        if (n == 5) {
          mr = median5(red);
          mb = median5(blue);
        } else if (n == 9) {
          mr = median9(red);
          mb = median9(blue);
        } else {
          mr = median25(red);
          mb = median25(blue);
        }

        int r = mr + g0;
        int b = mb + g0;
        if (r <= 32768 || b <= 32768) continue;  // either result at most 1 EV above black
        if (r > EV_MAX_STEPS - 1) r = EV_MAX_STEPS - 1;
        if (b > EV_MAX_STEPS - 1) b = EV_MAX_STEPS - 1;
        dst.at(x, y) = static_cast<std::uint16_t>(ev.raw_from_ev(r));
        dst.at(x + 1, y + 1) = static_cast<std::uint16_t>(ev.raw_from_ev(b));
      }
    }
  });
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
    out.fullres_copy = copy_in_parallel(fullres);
    chroma_smooth(fullres.view(), out.fullres_copy.view(), size, ev);
    out.fullres = out.fullres_copy.view();
  } else {
    out.fullres = fullres.view();  // all zero, read by nothing
  }

  out.halfres_copy = copy_in_parallel(halfres);
  chroma_smooth(halfres.view(), out.halfres_copy.view(), size, ev);
  out.halfres = out.halfres_copy.view();
  return out;
}

}  // namespace lumaweld
