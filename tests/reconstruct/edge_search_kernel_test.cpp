// The edge search's cost comparison: the AVX2 build against the baseline build and a
// plain per-column sum, on the same spans.
#include "reconstruct/edge_search_kernel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "reconstruct/edge_directed.h"

namespace lumaweld {
namespace {

using edge_search::Code;

// Spans from a single cost up, odd lengths and lengths around the vector widths, starting
// at column 0 and further in, EV values in narrow and wide ranges; rows mirrored about the
// span's middle make mirrored directions cost the same there, and the lower index must win.
TEST(EdgeSearchKernel, BothBuildsAndAPlainSumPickTheSameDirections) {
  struct Case {
    int t0, length, ev_range;
    bool mirrored;
  };
  const Case cases[] = {{0, 11, 3, false},      {3, 12, 1, false},      {0, 13, 40000, false},
                        {7, 18, 2, false},      {5, 19, 9000, false},   {1, 26, 4, false},
                        {0, 43, 300000, false}, {9, 64, 5, false},      {2, 97, 65536, false},
                        {0, 300, 7, false},     {0, 11, 300000, true},  {4, 21, 200000, true},
                        {1, 31, 300000, true},  {6, 45, 250000, true}};
  const EdgeSearchTable dirs = edge_search_table();
  constexpr int PAD = 8;
  int ties = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "span " << c.t0 << " + " << c.length << ", range " << c.ev_range);
    const int t1 = c.t0 + c.length;
    const int columns = t1 + 2 * PAD;
    std::srand(static_cast<unsigned>(c.length * 31 + c.ev_range));
    std::vector<std::int32_t> rows[4];
    for (auto& r : rows) {
      r.resize(static_cast<std::size_t>(columns));
      for (auto& v : r) v = std::rand() % c.ev_range - c.ev_range / 3;
      if (c.mirrored)  // column (t0 + t1 - 1) / 2 is the middle; PAD + column indexes r
        for (int u = 1; PAD + (c.t0 + t1 - 1) / 2 + u < columns && PAD + (c.t0 + t1 - 1) / 2 - u >= 0; ++u)
          r[static_cast<std::size_t>(PAD + (c.t0 + t1 - 1) / 2 + u)] =
              r[static_cast<std::size_t>(PAD + (c.t0 + t1 - 1) / 2 - u)];
    }
    const edge_search::Span span{{rows[0].data() + PAD, rows[1].data() + PAD, rows[2].data() + PAD,
                                  rows[3].data() + PAD},
                                 c.t0,
                                 t1,
                                 dirs.offsets,
                                 dirs.penalties,
                                 EDGE_VERTICAL};
    // The plain search: every direction's cost summed column by column.
    std::vector<std::int32_t> expected(static_cast<std::size_t>(t1), -1);
    for (int x = c.t0 + 5; x < t1 - 5; ++x) {
      long cost[edge_search::DIRECTIONS];
      int best_d = 0;
      for (int d = 0; d < edge_search::DIRECTIONS; ++d) {
        cost[d] = dirs.penalties[d];
        for (int col = x - 5; col <= x + 5; ++col) {
          long L[4];
          for (int k = 0; k < 4; ++k) L[k] = span.ev[k][col + dirs.offsets[d][k]];
          cost[d] += std::labs(L[0] - L[1]) + std::labs(L[1] - L[2]) + std::labs(L[2] - L[3]);
        }
        if (cost[d] < cost[best_d]) best_d = d;
      }
      for (int d = best_d + 1; d < edge_search::DIRECTIONS; ++d) ties += cost[d] == cost[best_d];
      expected[static_cast<std::size_t>(x)] = best_d;
    }
    for (Code code : {Code::baseline, Code::avx2, Code::automatic}) {
      if (!build_runs_here(code)) {
        std::printf("note: this processor has no AVX2; only the baseline build is compared\n");
        continue;
      }
      std::vector<std::int32_t> term(static_cast<std::size_t>(t1), 12345), best(term), best_d(term);
      edge_search::best_function(code)(span, term.data(), best.data(), best_d.data());
      for (int x = c.t0 + 5; x < t1 - 5; ++x)
        ASSERT_EQ(best_d[static_cast<std::size_t>(x)], expected[static_cast<std::size_t>(x)])
            << "code " << static_cast<int>(code) << " at " << x;
    }
  }
  EXPECT_GT(ties, 0) << "no tie was exercised";
}

}  // namespace
}  // namespace lumaweld
