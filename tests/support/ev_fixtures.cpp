/*
 * Supplies stage tests with EV tables, either the real ones cached per level pair or a linear
 * mapping.
 */
#include "ev_fixtures.h"

#include <algorithm>
#include <map>
#include <utility>

namespace lumaweld::test {

const EvTables& ev_tables_for(int black, int white) {
  // Map nodes stay put on later insertions, so references handed out earlier remain valid.
  static std::map<std::pair<int, int>, EvTables> built;
  auto [it, fresh] = built.try_emplace({black, white});
  if (fresh) build_ev_tables(it->second, black, white);
  return it->second;
}

EvTables linear_ev_tables(int zero) {
  EvTables t;
  for (int i = 0; i < 65536; ++i) t.ev_from_raw[static_cast<std::size_t>(i)] = i - zero;
  for (int e = EV_MIN_STEPS; e < EV_MAX_STEPS; ++e) t.raw_from_ev_entry(e) = std::clamp(e + zero, 0, 65535);
  return t;
}

}  // namespace lumaweld::test
