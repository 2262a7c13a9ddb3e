#include "raw/ev_tables.h"

#include <algorithm>
#include <cmath>

#include "base/parallel.h"

namespace lumaweld {

void build_ev_tables(EvTables& tables, int B, int W) {
  const double black = static_cast<double>(B);
  // Every entry is a function of its index alone: blocks of entries in parallel.
  parallel_for(0, 65536, [&](int i) {
    // Distance from black in 14-bit units; exact in double.
    const double x = static_cast<double>(i) * 0.25 - black * 0.25;
    double ev;
    if (x > 0) {
      ev = std::round(std::log2(1.0 + x) * 32768.0);
    } else if (x > -1023) {
      ev = -std::round(std::log2(1.0 - x) * 32768.0);
    } else {
      ev = -std::round(std::log2(1024.0) * 32768.0);
    }
    tables.ev_from_raw[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(ev);
  });

  parallel_for(EV_MIN_STEPS, 0, [&](int e) {
    const double R = std::round(4.0 * std::pow(2.0, -static_cast<double>(e) / 32768.0));
    double v = (black + 4.0) - R;
    v = std::min(v, black);
    tables.raw_from_ev_entry(e) = v > 0 ? static_cast<std::int32_t>(v) : 0;
  });
  parallel_for(0, EV_MAX_STEPS, [&](int e) {
    const double R = std::round(4.0 * std::pow(2.0, static_cast<double>(e) / 32768.0));
    double v = R + (black - 4.0);
    v = std::min(v, 65535.0);
    v = std::max(v, black);
    tables.raw_from_ev_entry(e) = static_cast<std::int32_t>(std::trunc(v));
  });

  // Every EV at or above the white level's EV maps to at least the white level.
  const int white_ev = tables.ev_from_raw[static_cast<std::size_t>(W)];
  for (int e = std::max(white_ev, EV_MIN_STEPS); e < EV_MAX_STEPS; ++e) {
    std::int32_t& entry = tables.raw_from_ev_entry(e);
    if (entry < W) entry = W;
  }

  // The EV of raw 0 maps back to 0, even where the formula stops at B - 4092.
  const int zero_ev = tables.ev_from_raw[0];
  if (zero_ev >= EV_MIN_STEPS && zero_ev < EV_MAX_STEPS) tables.raw_from_ev_entry(zero_ev) = 0;
}

void EvTableCache::build(EvTables& tables, int B, int W) {
  std::shared_ptr<const EvTables> last;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (last_ && black_ == B && white_ == W) last = last_;
  }
  if (last) {
    tables = *last;
    return;
  }
  build_ev_tables(tables, B, W);
  auto kept = std::make_shared<const EvTables>(tables);
  const std::lock_guard<std::mutex> lock(mutex_);
  last_ = std::move(kept);
  black_ = B;
  white_ = W;
}

}  // namespace lumaweld
