// Raw samples taken to their EV and straight back, as one small table.
#pragma once

#include <cstdint>
#include <vector>

#include "raw/ev_tables.h"

namespace lumaweld {

// table[r] = raw_from_ev(ev_from_raw[r]) (as a 16-bit sample) for every 16-bit sample r.
// A blend whose weights put everything on one input gives exactly this; the 128 KiB table
// stays in the core's cache where the inverse table (3 MiB) does not.
std::vector<std::uint16_t> ev_roundtrip_table(const EvTables& ev);

}  // namespace lumaweld
