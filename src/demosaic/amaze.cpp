// Tiled demosaic of a float Bayer mosaic (red at even row and even column): the tiles, the
// work blocks, and the choice of the tile code for this processor.
#include "demosaic/amaze.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "base/buffer_cache.h"
#include "base/cpu_features.h"
#include "base/huge_pages.h"
#include "base/parallel.h"
#include "demosaic/amaze_tile.h"

namespace lumaweld {
namespace amaze {

namespace {

// Lays the arrays out from an aligned start, each on a 64-byte boundary with 64 bytes
// between consecutive arrays. Returns the bytes needed from `start`.
std::size_t carve_work(unsigned char* start, TileWork* work) {
  std::size_t offset = 0;
  auto take = [&](std::size_t bytes) {
    unsigned char* p = start ? start + offset : nullptr;
    offset += (bytes + WORK_ALIGN - 1) / WORK_ALIGN * WORK_ALIGN + WORK_ALIGN;
    return p;
  };
  auto floats = [&](std::size_t count) { return reinterpret_cast<float*>(take(count * sizeof(float))); };
  TileWork w{};
  float* rgb = floats(3 * FULL);
  w.rgb[0] = rgb;
  w.rgb[1] = rgb ? rgb + FULL : nullptr;
  w.rgb[2] = rgb ? rgb + 2 * FULL : nullptr;
  w.cfa = floats(FULL);
  w.dh = floats(FULL);
  w.dv = floats(FULL);
  w.grad2 = floats(FULL);
  w.wv = floats(FULL);
  w.wh = floats(FULL);
  w.cdsq = floats(FULL);
  w.fv = floats(FULL);
  w.fh = floats(FULL);
  w.cdv_pick = floats(FULL);
  w.cdh_pick = floats(FULL);
  w.cdv = floats(FULL);
  w.cdh = floats(FULL);
  w.cdv_ha = floats(FULL);
  w.cdh_ha = floats(FULL);
  w.hvw = floats(HALF);
  w.nyq = take(HALF);
  for (float*& a : w.nyq_terms) a = floats(HALF);
  w.dp = floats(HALF);
  w.dm = floats(HALF);
  w.sqp = floats(HALF);
  w.sqm = floats(HALF);
  w.ep = floats(HALF);
  w.em = floats(HALF);
  w.pmw = floats(HALF);
  w.rbs = floats(HALF);
  w.cvh = floats(HALF);
  w.cvv = floats(HALF);
  w.d0 = floats(FULL);
  w.d1 = floats(FULL);
  w.begin = start;
  w.bytes = offset - WORK_ALIGN;  // no gap after the last array
  if (work) *work = w;
  return w.bytes;
}

// The whole layout fits the block after the start is moved up to the alignment.
bool layout_fits() { return carve_work(nullptr, nullptr) + (WORK_ALIGN - 1) <= WORK_BLOCK_BYTES; }

Tile place_tile(const Planes& p, int top, int left) {
  Tile t;
  t.top = top;
  t.left = left;
  const int bottom = std::min(top + TS, p.wy + p.wh + TILE_BORDER);
  const int right = std::min(left + TS, p.wx + p.ww + TILE_BORDER);
  t.rows = bottom - top;
  t.cols = right - left;
  t.rmin = top < p.wy ? TILE_BORDER : 0;
  t.rmax = bottom > p.wy + p.wh ? p.wy + p.wh - top : t.rows;
  t.cmin = left < p.wx ? TILE_BORDER : 0;
  t.cmax = right > p.wx + p.ww ? p.wx + p.ww - left : t.cols;
  return t;
}

// The work blocks of one demosaic kept for the next: a frame of a clip would otherwise
// fault in and clear some 30 MB a worker again (far more than the frame itself). A tile
// clears every array it reads before writing it, so what an earlier demosaic left in a
// block changes nothing. At most one block for each of the machine's cores is kept.
BufferCache& kept_work_blocks() {
  static BufferCache* const cache =
      new BufferCache(static_cast<std::size_t>(default_thread_count()) * huge_page_rounded(WORK_BLOCK_BYTES));
  return *cache;
}

// The work blocks taken from (or made beside) the kept ones, by every demosaic under way.
std::atomic<int> blocks_out{0};

// The block with its start moved up to the alignment; back to the kept blocks with the
// object. A new block's pages are first touched by the tiles, in huge pages where the
// system grants them.
struct WorkBlock {
  HugePageBuffer storage;
  TileWork work{};

  WorkBlock() : storage(WORK_BLOCK_BYTES, &kept_work_blocks()) {
    const auto addr = reinterpret_cast<std::uintptr_t>(storage.data());
    const std::size_t shift = (WORK_ALIGN - addr % WORK_ALIGN) % WORK_ALIGN;
    carve_work(static_cast<unsigned char*>(storage.data()) + shift, &work);
  }
};

TileFunction tile_function(TileCode code) {
#if defined(LUMAWELD_AVX2_TILES)
  if (code == TileCode::avx2 || (code == TileCode::automatic && cpu_has_avx2())) return avx2::process_tile;
#endif
  (void)code;
  return baseline::process_tile;
}

void demosaic_tiles(TileFunction process_tile, int poison, int band_rows, const Planes& planes) {
  std::vector<Tile> tiles;
  for (int top = planes.wy - TILE_BORDER; top < planes.wy + planes.wh; top += TILE_STEP)
    for (int left = planes.wx - TILE_BORDER; left < planes.wx + planes.ww; left += TILE_STEP)
      tiles.push_back(place_tile(planes, top, left));
  // Tiles write disjoint parts of the output and each depends on its own input alone, so
  // they run in parallel. Each run of tiles a worker is given takes a work block and gives
  // it back when it ends: the frames in the pipeline at once then share the kept blocks,
  // as many as run tiles at that moment, instead of each holding one for every worker it
  // met until its own last tile.
  std::atomic<int> most_out{0};
  parallel_blocks(0, static_cast<int>(tiles.size()), 1, [&](int lo, int hi, int) {
    const int now = blocks_out.fetch_add(1) + 1;
    for (int m = most_out.load(); m < now && !most_out.compare_exchange_weak(m, now);) {
    }
    {
      WorkBlock block;
      for (int i = lo; i < hi; ++i) {
        if (poison >= 0) std::memset(block.storage.data(), poison, WORK_BLOCK_BYTES);
        process_tile(tiles[static_cast<std::size_t>(i)], block.work, planes, band_rows);
      }
    }
    blocks_out.fetch_sub(1);
  });
  // The stages after the demosaic fill some five frame-sized images more than they free
  // (the working images, while the guide planes go): the blocks kept leave them that
  // room, so that keeping does not raise a file's peak memory above the demosaic's own by
  // more than a block. Counted over every demosaic under way meanwhile (what they need
  // comes back too) and in whole blocks: a block freed for part of its size would only be
  // faulted in again by the next frame.
  const std::size_t block = huge_page_rounded(WORK_BLOCK_BYTES);
  const std::size_t used_blocks = static_cast<std::size_t>(most_out.load());
  const std::size_t room_blocks = 5 * sizeof(std::uint16_t) * static_cast<std::size_t>(std::max(planes.ww, 0)) *
                                  static_cast<std::size_t>(std::max(planes.wh, 0)) / block;
  kept_work_blocks().trim(used_blocks > room_blocks ? (used_blocks - room_blocks) * block : 0);
}

}  // namespace

void demosaic_with(TileCode code, int poison, int band_rows, float** input_rows, float** red_rows,
                   float** green_rows, float** blue_rows, int window_x, int window_y, int window_width,
                   int window_height) {
  if (!build_runs_here(code)) throw std::logic_error("tile code not available on this processor");
  if (!layout_fits()) throw std::bad_alloc();
  demosaic_planes_with(code, poison, band_rows,
                       Planes{.input = input_rows, .red = red_rows, .green = green_rows, .blue = blue_rows,
                              .wx = window_x, .wy = window_y, .ww = window_width, .wh = window_height});
}

void demosaic_planes_with(TileCode code, int poison, int band_rows, const Planes& planes) {
  if (!build_runs_here(code)) throw std::logic_error("tile code not available on this processor");
  if (!layout_fits()) throw std::bad_alloc();
  demosaic_tiles(tile_function(code), poison, band_rows, planes);
}

}  // namespace amaze

namespace {

// The program's run: the tile code for this processor, in bands, with the report lines.
void demosaic_reported(Report& report, const amaze::Planes& planes) {
  if (!amaze::layout_fits()) throw std::bad_alloc();

  report.printf("AMaZE interpolation ...\n");
  const auto start = std::chrono::steady_clock::now();
  amaze::demosaic_tiles(amaze::tile_function(amaze::TileCode::automatic), -1, amaze::BAND_ROWS, planes);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  report.printf("Amaze took %.2f s\n", took.count());
}

}  // namespace

void amaze_demosaic(Report& report, float** input_rows, float** red_rows, float** green_rows,
                    float** blue_rows, int window_x, int window_y, int window_width, int window_height) {
  demosaic_reported(report, amaze::Planes{.input = input_rows,
                                          .red = red_rows,
                                          .green = green_rows,
                                          .blue = blue_rows,
                                          .wx = window_x,
                                          .wy = window_y,
                                          .ww = window_width,
                                          .wh = window_height});
}

void amaze_demosaic_guide(Report& report, const GuideMosaic& mosaic, const GuideOutput& out) {
  demosaic_reported(report, amaze::guide_planes(mosaic, out));
}

namespace amaze {

Planes guide_planes(const GuideMosaic& mosaic, const GuideOutput& out) {
  return Planes{.wx = 0,
                .wy = 0,
                .ww = mosaic.width,
                .wh = mosaic.height,
                .frame = mosaic.frame,
                .frame_stride = mosaic.stride,
                .source_row = mosaic.source_row,
                .black = mosaic.black,
                .red16 = out.red,
                .green16 = out.green,
                .blue16 = out.blue,
                .luma16 = out.luma};
}

}  // namespace amaze

}  // namespace lumaweld
