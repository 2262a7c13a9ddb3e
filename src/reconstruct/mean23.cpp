#include "reconstruct/mean23.h"

#include <algorithm>
#include <cstdio>

#include "base/parallel.h"

namespace lumaweld {

namespace {

// The EVs here are means of table entries, so they stay inside the inverse table for any
// black level the tables support (the lookup itself keeps a degenerate one in bounds).
inline std::uint16_t to_raw(const EvTables& ev, int e) {
  return static_cast<std::uint16_t>(ev.raw_from_ev(e));
}

}  // namespace

void interpolate_mean23(Report& report, const RawDescriptor& raw, const int row_is_bright[4],
                        const EvTables& ev, int bright_clip_level, View16 dark, View16 bright) {
  report.printf("Interpolation   : mean23\n");
  const int W = raw.width;
  const int H = raw.height;
  if (H - 2 <= 2) return;

  const std::int32_t* ev_from_raw = ev.ev_from_raw.data();
  const int clip_from_bright = ev_from_raw[std::clamp(bright_clip_level, 0, 65535)];
  const int clip_from_dark = ev_from_raw[std::clamp(raw.white_level, 0, 65535)];
  const ConstView16 frame = frame_view(raw);

  parallel_for(2, H - 2, [&](int y) {
    const bool is_bright = row_is_bright[y % 4] != 0;
    std::uint16_t* own = is_bright ? bright.row(y) : dark.row(y);
    std::uint16_t* other = is_bright ? dark.row(y) : bright.row(y);
    // The other exposure's samples clip at the level of the rows they come from.
    const int C = is_bright ? clip_from_dark : clip_from_bright;

    int n, f;
    if ((row_is_bright[(y + 1) % 4] != 0) != is_bright) {
      n = y + 1;
      f = y - 2;
    } else {
      n = y - 1;
      f = y + 2;
    }
    const std::uint16_t* cur = frame.row(y);
    const std::uint16_t* up2 = frame.row(y - 2);
    const std::uint16_t* down2 = frame.row(y + 2);
    const std::uint16_t* near = frame.row(n);
    const std::uint16_t* far = frame.row(f);

    // x is even, so the first pixel of a pair has the row's parity when y is even:
    // red/green on even rows, green/blue on odd rows.
    const int same_parity_offset = y & 1;
    for (int x = 2; x < W - 3; x += 2) {
      for (int i = 0; i < 2; ++i) {
        const int xx = x + i;
        own[xx] = cur[xx];
        int v;
        if (i == same_parity_offset) {
          const int e1 = ev_from_raw[up2[xx]];
          const int e2 = ev_from_raw[down2[xx]];
          v = (e1 >= C || e2 >= C) ? C : (e1 + e2) / 2;
        } else {
          const int e1 = ev_from_raw[near[xx - 1]];
          const int e2 = ev_from_raw[near[xx + 1]];
          const int e3 = ev_from_raw[far[xx]];
          const int m = (e1 + e2 + e3) / 3;
          v = (e1 >= C || e2 >= C || e3 >= C) ? std::max(m, C) : m;
        }
        other[xx] = to_raw(ev, v);
      }
    }
  });
}

void fill_interpolation_borders(const RawDescriptor& raw, const int row_is_bright[4], View16 dark,
                                View16 bright) {
  const int W = raw.width;
  const int H = raw.height;
  // Every sample written here is read two rows or two columns away.
  if (W < 5 || H < 5) return;
  const ConstView16 samples = frame_view(raw);
  auto frame = [&](int x, int y) { return samples.at(x, y); };
  auto own_of = [&](int y) { return row_is_bright[y % 4] ? bright.row(y) : dark.row(y); };
  auto other_of = [&](int y) { return row_is_bright[y % 4] ? dark.row(y) : bright.row(y); };

  for (int y = 0; y <= 2; ++y) {
    std::uint16_t* own = own_of(y);
    std::uint16_t* other = other_of(y);
    for (int x = 0; x < W; ++x) {
      own[x] = frame(x, y);
      other[x] = frame(x, y + 2);
    }
  }
  for (int y = H - 2; y < H; ++y) {
    std::uint16_t* own = own_of(y);
    std::uint16_t* other = other_of(y);
    for (int x = 0; x < W; ++x) {
      own[x] = frame(x, y);
      other[x] = frame(x, y - 2);
    }
  }
  for (int y = 2; y < H; ++y) {
    std::uint16_t* own = own_of(y);
    std::uint16_t* other = other_of(y);
    for (int x = 0; x < 2; ++x) {
      own[x] = frame(x, y);
      other[x] = frame(x, y - 2);
    }
    for (int x = W - 3; x < W; ++x) {
      own[x] = frame(x - 2, y);
      other[x] = frame(x - 2, y - 2);
    }
  }
}

}  // namespace lumaweld
