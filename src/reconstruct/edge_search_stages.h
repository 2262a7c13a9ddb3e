// The edge search's cost comparison over one span. This file is compiled once per
// instruction set (edge_search_baseline.cpp, edge_search_avx2.cpp), each time into its own
// namespace EDGE_SEARCH_NAMESPACE; everything but best_directions has internal linkage and
// nothing here calls a function of the standard library. The loops are unit-stride and
// branch-free, which the compiler vectorises at this level; all arithmetic is on 32-bit
// integers far from overflow, so the results do not depend on the vector width.
#ifndef EDGE_SEARCH_NAMESPACE
#error "define EDGE_SEARCH_NAMESPACE before including this file"
#endif

#pragma GCC optimize("O3")

#include <cstdint>

#include "reconstruct/edge_search_kernel.h"

namespace lumaweld::edge_search::EDGE_SEARCH_NAMESPACE {

namespace {

inline std::int32_t absi(std::int32_t v) { return v < 0 ? -v : v; }

}  // namespace

void best_directions(const Span& span, std::int32_t* term, std::int32_t* best, std::int32_t* best_d) {
  const int t0 = span.t0;
  const int t1 = span.t1;
  const int x0 = t0 + 5;
  const int x1 = t1 - 5;
  std::int32_t* __restrict const t = term;
  std::int32_t* __restrict const b = best;
  std::int32_t* __restrict const bd = best_d;
  for (int x = x0; x < x1; ++x) {
    b[x] = INT32_MAX;
    bd[x] = span.fallback;
  }
  for (int d = 0; d < DIRECTIONS; ++d) {
    const std::int32_t* __restrict const e0 = span.ev[0] + span.offsets[d][0];
    const std::int32_t* __restrict const e1 = span.ev[1] + span.offsets[d][1];
    const std::int32_t* __restrict const e2 = span.ev[2] + span.offsets[d][2];
    const std::int32_t* __restrict const e3 = span.ev[3] + span.offsets[d][3];
    for (int c = t0; c < t1; ++c) {
      const std::int32_t L0 = e0[c], L1 = e1[c], L2 = e2[c], L3 = e3[c];
      t[c] = absi(L0 - L1) + absi(L1 - L2) + absi(L2 - L3);
    }
    // Cost at x: the terms of columns x - 5 ... x + 5 plus the step penalty; only a
    // strictly lower cost replaces the best, so ties keep the lower index.
    const std::int32_t penalty = span.penalty[d];
    for (int x = x0; x < x1; ++x) {
      const std::int32_t* w = t + x - 5;
      const std::int32_t cost = penalty + (((w[0] + w[1]) + (w[2] + w[3])) + ((w[4] + w[5]) + (w[6] + w[7])) +
                                           ((w[8] + w[9]) + w[10]));
      const bool lower = cost < b[x];
      b[x] = lower ? cost : b[x];
      bd[x] = lower ? d : bd[x];
    }
  }
}

}  // namespace lumaweld::edge_search::EDGE_SEARCH_NAMESPACE
