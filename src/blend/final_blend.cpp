#include "blend/final_blend.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/parallel.h"
#include "base/parallel_image.h"
#include "blend/alias_map.h"

namespace lumaweld {

void build_overexposure_map(ConstView16 dark, ConstView16 bright, int bright_clip_level, int white_level,
                            Image16& map) {
  const int W = bright.width;
  const int H = bright.height;
  map.allocate(W, H);
  View16 m = map.view();
  parallel_for(0, H, [&](int y) {
    for (int x = 0; x < W; ++x)
      m.at(x, y) = (bright.at(x, y) >= bright_clip_level || dark.at(x, y) >= white_level) ? 100 : 0;
  });

  const Image16 marks = copy_in_parallel(map);
  const ConstView16 c = marks.view();
  parallel_for(3, H - 3, [&](int y) {
    for (int x = 3; x <= W - 4; ++x) {
      const int n = c.at(x, y - 1) + c.at(x, y + 1) + c.at(x - 1, y) + c.at(x + 1, y);
      const int d = c.at(x - 1, y - 1) + c.at(x + 1, y - 1) + c.at(x - 1, y + 1) + c.at(x + 1, y + 1);
      m.at(x, y) = static_cast<std::uint16_t>(c.at(x, y) + SMOOTH_NEAR_WEIGHT * n / 1024 +
                                              SMOOTH_DIAGONAL_WEIGHT * d / 1024);
    }
  });
}

void final_blend(const FinalBlendInputs& in, View16 frame) {
  const int W = frame.width;
  const int H = frame.height;
  const EvTables& ev = *in.ev;
  const std::int32_t* evr = ev.ev_from_raw.data();
  const std::vector<double>& curve = *in.fullres_curve;
  const double snr_unit = 4 * in.noise_floor;

  parallel_for(0, H, [&](int y) {
    for (int x = 0; x < W; ++x) {
      const double eh = evr[in.halfres_smooth.at(x, y)];
      double e = eh;
      if (in.use_fullres) {
        const double ef = evr[in.fullres.at(x, y)];
        const double es = evr[in.fullres_smooth.at(x, y)];
        const int b = in.bright.at(x, y);
        const double c = curve[static_cast<std::size_t>(b)];
        const double a =
            in.use_alias_map
                ? std::clamp(in.alias_map.at(x, y) / static_cast<double>(ALIAS_FULL_WEIGHT), 0.0, 1.0)
                : 0.0;
        const double o = std::clamp(in.overexposure_map.at(x, y) / 200.0, 0.0, 1.0);
        const double s = std::max(o, 1 - c);
        const double f = s * es + (1 - s) * ef;
        double w = std::max({c, a, o});
        // Signal-to-noise limit. A noise-free border (noise floor 0) gives +inf above
        // black, -inf below and NaN at black: anything not above 0 means no signal, w = 0.
        const double n = ((b + in.dark.at(x, y)) / 2 - in.black_level) / snr_unit;
        if (n > 0)
          w = std::min(w, n);
        else
          w = 0;
        e = std::trunc((1 - w) * eh + w * f);
      }
      const double clamped =
          std::clamp(e, static_cast<double>(EV_MIN_STEPS), static_cast<double>(EV_MAX_STEPS - 1));
      frame.at(x, y) = static_cast<std::uint16_t>(ev.raw_from_ev(static_cast<int>(clamped)));
    }
  });
}

}  // namespace lumaweld
