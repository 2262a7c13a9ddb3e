// Fixed-point exposure values measured from black, and back.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace lumaweld {

constexpr int EV_STEPS = 32768;
constexpr int EV_MIN_STEPS = -10 * EV_STEPS;
constexpr int EV_MAX_STEPS = 14 * EV_STEPS;

struct EvTables {
  std::vector<std::int32_t> ev_from_raw = std::vector<std::int32_t>(65536);
  // raw_from_ev_table[e - EV_MIN_STEPS] for EV_MIN_STEPS <= e < EV_MAX_STEPS.
  std::vector<std::int32_t> raw_from_ev_table =
      std::vector<std::int32_t>(static_cast<std::size_t>(EV_MAX_STEPS - EV_MIN_STEPS));

  // Every stage reads the inverse table here: an index outside it (a degenerate level
  // pair, a black level of 0) reads the nearest end instead of past it.
  std::int32_t raw_from_ev(int e) const {
    const int i = e < EV_MIN_STEPS    ? 0
                  : e >= EV_MAX_STEPS ? EV_MAX_STEPS - EV_MIN_STEPS - 1
                                      : e - EV_MIN_STEPS;
    return raw_from_ev_table[static_cast<std::size_t>(i)];
  }
  std::int32_t& raw_from_ev_entry(int e) {
    return raw_from_ev_table[static_cast<std::size_t>(e - EV_MIN_STEPS)];
  }
};

// Fills both tables from the 16-bit black level B and white level W (W <= 65535).
void build_ev_tables(EvTables& tables, int B, int W);

// The tables of the levels built last in a run, handed to the next file with the same
// levels (the frames of a clip share them): a copy instead of 800 000 powers. Safe from
// several threads.
class EvTableCache {
 public:
  // `tables` as build_ev_tables(tables, B, W) fills them.
  void build(EvTables& tables, int B, int W);

 private:
  std::mutex mutex_;
  std::shared_ptr<const EvTables> last_;
  int black_ = -1, white_ = -1;
};

}  // namespace lumaweld
