/*
 * Fills each entry from its own index alone, so blocks can run in parallel without locking, and
 * one lookup then replaces two.
 */
#include "blend/ev_roundtrip.h"

#include "base/parallel.h"

namespace lumaweld {

std::vector<std::uint16_t> ev_roundtrip_table(const EvTables& ev) {
  std::vector<std::uint16_t> table(65536);
  const std::int32_t* ev_from_raw = ev.ev_from_raw.data();
  parallel_rows(0, 65536, [&](int lo, int hi) {
    for (int r = lo; r < hi; ++r)
      table[static_cast<std::size_t>(r)] = static_cast<std::uint16_t>(ev.raw_from_ev(ev_from_raw[r]));
  });
  return table;
}

}  // namespace lumaweld
