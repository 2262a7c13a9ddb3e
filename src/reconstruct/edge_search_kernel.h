// The cost comparison of the edge search over one span of columns, built once for the
// baseline instruction set and once for AVX2 and chosen at run time. Integer sums only:
// both builds give the same directions to the bit.
//
// Only plain types and declarations live here: the code of each build is compiled in its
// own file with its own instruction set and must not share inline functions with the rest.
#pragma once

#include <cstdint>

#include "base/cpu_features.h"

namespace lumaweld::edge_search {

constexpr int DIRECTIONS = 11;

// What one span needs: the EV of the four rows the window uses, each indexed by column
// (valid from t0 - 8 to t1 + 7), every direction's column offsets in those rows, its step
// penalty, and the direction that wins when nothing is lower.
struct Span {
  const std::int32_t* ev[4];
  int t0, t1;  // term columns [t0, t1): the costs of columns [t0 + 5, t1 - 5)
  const int (*offsets)[4];
  const std::int32_t* penalty;
  int fallback;
};

// Writes best_d[x] for x in [t0 + 5, t1 - 5): the direction of least cost, the lowest
// index on a tie. term and best are scratch, indexed by column like best_d.
using BestFunction = void (*)(const Span& span, std::int32_t* term, std::int32_t* best, std::int32_t* best_d);

namespace baseline {
void best_directions(const Span& span, std::int32_t* term, std::int32_t* best, std::int32_t* best_d);
}
#if defined(LUMAWELD_AVX2_TILES)
namespace avx2 {
void best_directions(const Span& span, std::int32_t* term, std::int32_t* best, std::int32_t* best_d);
}
#endif

using Code = KernelBuild;

// The function of `code` (automatic: AVX2 where the processor has it).
BestFunction best_function(Code code);

}  // namespace lumaweld::edge_search
