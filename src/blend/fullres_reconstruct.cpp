#include "blend/fullres_reconstruct.h"

#include <cstdio>

#include "base/parallel.h"

namespace lumaweld {

void reconstruct_fullres(Report& report, ConstView16 dark, ConstView16 bright, const int row_is_bright[4],
                         int bright_clip_level, View16 fullres) {
  report.printf("Full-res reconstruction...\n");
  const int W = fullres.width;
  const int H = fullres.height;
  parallel_for(0, H, [&](int y) {
    const std::uint16_t* d = dark.row(y);
    std::uint16_t* out = fullres.row(y);
    if (row_is_bright[y % 4]) {
      const std::uint16_t* b = bright.row(y);
      for (int x = 0; x < W; ++x) {
        std::uint16_t v = b[x];
        if (v >= bright_clip_level && d[x] > v) v = d[x];
        out[x] = v;
      }
    } else {
      for (int x = 0; x < W; ++x) out[x] = d[x];
    }
  });
}

}  // namespace lumaweld
