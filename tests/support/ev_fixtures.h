// EV tables for stage tests: the real tables at chosen levels, built once per pair, and
// linear tables whose EVs are plain sample differences.
#pragma once

#include "raw/ev_tables.h"

namespace lumaweld::test {

// build_ev_tables(black, white), built on first use and kept for the test program's life.
const EvTables& ev_tables_for(int black, int white);

// Tables in which an EV is the sample minus `zero` and back (clamped to 0 ... 65535), so an
// EV mean is a plain mean of samples and samples below `zero` have negative EVs.
EvTables linear_ev_tables(int zero);

}  // namespace lumaweld::test
