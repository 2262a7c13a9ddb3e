#include "blend/fullres_reconstruct.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/parallel.h"

namespace lumaweld {

namespace {

// A bright row: the bright sample, or the dark one where the bright one reaches `clip`
// and the dark one is larger.
void merge_bright_row(const std::uint16_t* __restrict bright, const std::uint16_t* __restrict dark,
                      std::uint16_t clip, int W, std::uint16_t* __restrict out) {
  for (int x = 0; x < W; ++x) {
    const std::uint16_t b = bright[x];
    const std::uint16_t d = dark[x];
    out[x] = (b >= clip && d > b) ? d : b;
  }
}

}  // namespace

void reconstruct_fullres(Report& report, ConstView16 dark, ConstView16 bright, const int row_is_bright[4],
                         int bright_clip_level, View16 fullres) {
  report.printf("Full-res reconstruction...\n");
  const int W = fullres.width;
  const int H = fullres.height;
  const std::size_t row_bytes = static_cast<std::size_t>(W) * sizeof(std::uint16_t);
  // A clip level above every sample leaves bright rows as they are; one at or below 0 is
  // reached by every sample.
  const bool clip_reachable = bright_clip_level <= 65535;
  const auto clip = static_cast<std::uint16_t>(std::max(bright_clip_level, 0));
  parallel_for(0, H, [&](int y) {
    std::uint16_t* out = fullres.row(y);
    if (!row_is_bright[y % 4]) {
      std::memcpy(out, dark.row(y), row_bytes);
    } else if (!clip_reachable) {
      std::memcpy(out, bright.row(y), row_bytes);
    } else {
      merge_bright_row(bright.row(y), dark.row(y), clip, W, out);
    }
  });
}

}  // namespace lumaweld
