#include "kernels/median.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

#include "kernels/order_kernels.h"

namespace lumaweld {
namespace {

using MedianFn = int (*)(int*);

struct Network {
  const char* name;
  MedianFn fn;
  int n;
};

const Network kNetworks[] = {{"median5", median5, 5}, {"median9", median9, 9}, {"median25", median25, 25}};

// The median of a copy, by sorting.
int sorted_median(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool same_multiset(std::vector<int> a, std::vector<int> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

TEST(MedianNetworks, MatchSortingOnRandomArrays) {
  std::mt19937 rng(12345);
  // Wide values, a narrow range that forces many ties, and the extremes of int.
  std::uniform_int_distribution<int> wide(INT_MIN, INT_MAX);
  std::uniform_int_distribution<int> narrow(-3, 3);
  std::uniform_int_distribution<int> pick(0, 2);
  for (const Network& net : kNetworks) {
    for (int trial = 0; trial < 20000; ++trial) {
      std::vector<int> v(static_cast<std::size_t>(net.n));
      const int kind = trial % 3;
      for (int& x : v) {
        if (kind == 0)
          x = wide(rng);
        else if (kind == 1)
          x = narrow(rng);
        else
          x = pick(rng) == 0 ? INT_MIN : (pick(rng) == 0 ? INT_MAX : narrow(rng));
      }
      std::vector<int> work = v;
      const int got = net.fn(work.data());
      ASSERT_EQ(got, sorted_median(v)) << net.name << " trial " << trial;
      ASSERT_EQ(work[static_cast<std::size_t>(net.n / 2)], got) << net.name << ": median not in the middle";
      ASSERT_TRUE(same_multiset(work, v)) << net.name << ": values lost or duplicated";
    }
  }
}

// Zero-one principle: a compare-exchange network places the median correctly for every input
// iff it does so for every 0/1 input. Comparators are monotone, so for the median it is enough
// to try the 0/1 inputs whose count of ones sits at the threshold (n/2 and n/2 + 1 ones).
void check_zero_one_inputs(const Network& net, int ones) {
  const int n = net.n;
  std::vector<int> pattern(static_cast<std::size_t>(n), 0);
  std::fill(pattern.end() - ones, pattern.end(), 1);
  const int expected = ones > n / 2 ? 1 : 0;
  long count = 0;
  do {
    std::array<int, 25> work{};
    std::copy(pattern.begin(), pattern.end(), work.begin());
    const int got = net.fn(work.data());
    if (got != expected) {
      std::string s;
      for (int b : pattern) s += static_cast<char>('0' + b);
      FAIL() << net.name << " on " << s << " gave " << got;
    }
    ++count;
  } while (std::next_permutation(pattern.begin(), pattern.end()));
  EXPECT_GT(count, 0);
}

TEST(MedianNetworks, AllZeroOneInputsOfFiveAndNine) {
  for (const Network& net : {kNetworks[0], kNetworks[1]}) {
    for (int ones = 0; ones <= net.n; ++ones) check_zero_one_inputs(net, ones);
  }
}

TEST(MedianNetworks, ZeroOneInputsOfTwentyFiveAtTheThreshold) {
  check_zero_one_inputs(kNetworks[2], 12);
  check_zero_one_inputs(kNetworks[2], 13);
}

TEST(MedianNetworks, PermutationsOfDistinctValues) {
  std::vector<int> v9(9);
  std::iota(v9.begin(), v9.end(), 0);
  do {
    std::vector<int> work = v9;
    ASSERT_EQ(median9(work.data()), 4);
  } while (std::next_permutation(v9.begin(), v9.end()));

  std::mt19937 rng(7);
  std::vector<int> v25(25);
  std::iota(v25.begin(), v25.end(), 0);
  for (int trial = 0; trial < 20000; ++trial) {
    std::shuffle(v25.begin(), v25.end(), rng);
    std::vector<int> work = v25;
    ASSERT_EQ(median25(work.data()), 12);
  }
}

TEST(MedianNetworks, OrdersSignedValuesAndLeavesTheRestUnsorted) {
  int a[5] = {-3, 5, -10, 0, 2};
  EXPECT_EQ(median5(a), 0);
  EXPECT_EQ(std::vector<int>(a, a + 5), (std::vector<int>{-3, -10, 0, 2, 5}));

  int same[5] = {7, 7, 7, 7, 7};
  EXPECT_EQ(median5(same), 7);
}

// Both builds of the order kernels (baseline and, where the processor has it, AVX2) and the
// public column forms against the single-array networks, over counts around the width the
// columns are worked in (16) and values with many ties or at the ends of int. Each column
// lives in a vector of exactly `count` values, so a read past the end shows in checked builds.
using ColumnFn = void (*)(const int* const*, int, int*);

std::vector<std::vector<ColumnFn>> column_forms() {
  std::vector<std::vector<ColumnFn>> forms = {{median5_rows, median9_rows, median25_rows}};
  for (auto code : {order_kernels::Code::baseline, order_kernels::Code::avx2}) {
    if (!build_runs_here(code)) continue;
    const order_kernels::Kernels& k = order_kernels::kernels(code);
    forms.push_back({k.median5, k.median9, k.median25});
  }
  return forms;
}

TEST(MedianColumns, EveryBuildMatchesTheNetworksColumnByColumn) {
  std::mt19937 rng(4242);
  std::uniform_int_distribution<int> wide(INT_MIN, INT_MAX);
  std::uniform_int_distribution<int> narrow(-2, 2);
  const auto forms = column_forms();
  ASSERT_GE(forms.size(), 2u);
  for (std::size_t f = 0; f < forms.size(); ++f) {
    for (int which = 0; which < 3; ++which) {
      const Network& net = kNetworks[which];
      for (int count : {0, 1, 2, 15, 16, 17, 31, 32, 33, 100}) {
        for (int kind = 0; kind < 3; ++kind) {
          SCOPED_TRACE(testing::Message()
                       << "form " << f << " " << net.name << " count " << count << " kind " << kind);
          std::vector<std::vector<int>> columns(static_cast<std::size_t>(net.n));
          std::vector<const int*> src;
          for (auto& c : columns) {
            c.resize(static_cast<std::size_t>(count));
            for (int& x : c)
              x = kind == 0 ? wide(rng) : kind == 1 ? narrow(rng) : (narrow(rng) < 0 ? INT_MIN : INT_MAX);
            src.push_back(c.data());
          }
          std::vector<int> out(static_cast<std::size_t>(count) + 1, 12345);
          forms[f][static_cast<std::size_t>(which)](src.data(), count, out.data());
          for (int i = 0; i < count; ++i) {
            std::vector<int> one;
            for (const auto& c : columns) one.push_back(c[static_cast<std::size_t>(i)]);
            ASSERT_EQ(out[static_cast<std::size_t>(i)], net.fn(one.data())) << "column " << i;
          }
          EXPECT_EQ(out[static_cast<std::size_t>(count)], 12345) << "wrote past the count";
        }
      }
    }
  }
}

// The rank kernel of each build against sorting: random lanes, lanes of few distinct values
// (ties across the sixth place) and the ends of the 16-bit range.
TEST(RankKernel, EveryBuildFindsTheSixthLargestOfEachLane) {
  using order_kernels::RANK_LANES;
  using order_kernels::RANK_VALUES;
  std::mt19937 rng(77);
  std::uniform_int_distribution<int> any(INT16_MIN, INT16_MAX);
  std::uniform_int_distribution<int> few(0, 3);
  for (auto code : {order_kernels::Code::baseline, order_kernels::Code::avx2}) {
    if (!build_runs_here(code)) continue;
    const order_kernels::Kernels& k = order_kernels::kernels(code);
    for (int trial = 0; trial < 300; ++trial) {
      alignas(64) order_kernels::RankLanes values;
      for (int v = 0; v < RANK_VALUES; ++v)
        for (int l = 0; l < RANK_LANES; ++l) {
          const int kind = (trial + l) % 3;
          const int x = kind == 0   ? any(rng)
                        : kind == 1 ? few(rng) - 1
                                    : (few(rng) < 2 ? INT16_MIN : INT16_MAX);
          values[v][l] = static_cast<std::int16_t>(x);
        }
      std::int16_t out[RANK_LANES];
      k.sixth_largest(values, out);
      for (int l = 0; l < RANK_LANES; ++l) {
        std::vector<int> lane;
        for (int v = 0; v < RANK_VALUES; ++v) lane.push_back(values[v][l]);
        std::sort(lane.begin(), lane.end(), std::greater<int>());
        ASSERT_EQ(out[l], lane[5]) << "code " << static_cast<int>(code) << " trial " << trial << " lane "
                                   << l;
      }
    }
  }
}

TEST(KthSmallest, EveryPositionOfRandomArrays) {
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> len(1, 80);
  for (int trial = 0; trial < 400; ++trial) {
    const int n = len(rng);
    // Alternate between few distinct values (many ties) and a wide signed range.
    std::uniform_int_distribution<int> val = trial % 2 ? std::uniform_int_distribution<int>(-2, 2)
                                                       : std::uniform_int_distribution<int>(-100000, 100000);
    std::vector<int> v(static_cast<std::size_t>(n));
    for (int& x : v) x = val(rng);
    std::vector<int> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    for (int k = 0; k < n; ++k) {
      std::vector<int> work = v;
      ASSERT_EQ(kth_smallest(work.data(), n, k), sorted[static_cast<std::size_t>(k)])
          << "n " << n << " k " << k << " trial " << trial;
      ASSERT_TRUE(same_multiset(work, v));
    }
  }
}

TEST(KthSmallest, SortedReversedAndExtremeInputs) {
  const std::vector<std::vector<int>> cases = {
      {1, 2, 3, 4, 5, 6, 7, 8},
      {8, 7, 6, 5, 4, 3, 2, 1},
      {INT_MAX, INT_MIN, 0, INT_MAX, INT_MIN},
      {4, 4, 4, 4, 4, 4},
      {2, 1},
  };
  for (const auto& v : cases) {
    std::vector<int> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    const int n = static_cast<int>(v.size());
    for (int k = 0; k < n; ++k) {
      std::vector<int> work = v;
      EXPECT_EQ(kth_smallest(work.data(), n, k), sorted[static_cast<std::size_t>(k)]) << "k " << k;
    }
  }
}

// Long arrays are selected by counting digits: lengths on both sides of where that starts
// and of where the digit width changes, ranges from one value to the whole of int, ties,
// tight clusters with far outliers (a band of image differences), and sorted input.
TEST(KthSmallest, LongArraysOfEveryShape) {
  std::mt19937 rng(2024);
  struct Shape {
    const char* name;
    std::function<int(int, int)> value;  // (index, length)
  };
  std::uniform_int_distribution<int> wide(INT_MIN, INT_MAX);
  std::uniform_int_distribution<int> small(-3, 3);
  std::normal_distribution<double> cluster(0.0, 40.0);
  std::uniform_int_distribution<int> pct(0, 99);
  const Shape shapes[] = {
      {"wide", [&](int, int) { return wide(rng); }},
      {"few values", [&](int, int) { return small(rng); }},
      {"all equal", [&](int, int) { return 77; }},
      {"ends of int", [&](int, int) { return pct(rng) < 50 ? INT_MIN : INT_MAX; }},
      {"cluster and outliers",
       [&](int, int) { return pct(rng) < 3 ? wide(rng) / 65536 : static_cast<int>(cluster(rng)) - 900; }},
      {"ascending", [&](int i, int) { return i * 3 - 1000; }},
      {"descending", [&](int i, int n) { return n - i; }},
      {"one outlier", [&](int i, int) { return i == 5 ? INT_MIN : 1; }},
  };
  for (int n : {127, 128, 129, 200, 511, 512, 513, 2000, 4095, 4096, 5920, 20000}) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(testing::Message() << shape.name << " n " << n);
      std::vector<int> v(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = shape.value(i, n);
      std::vector<int> sorted = v;
      std::sort(sorted.begin(), sorted.end());
      std::vector<int> ks = {0, 1, n / 2, (n - 1) / 2, n - 2, n - 1};
      for (int t = 0; t < 6; ++t) ks.push_back(std::uniform_int_distribution<int>(0, n - 1)(rng));
      for (int k : ks) {
        std::vector<int> work = v;
        ASSERT_EQ(kth_smallest(work.data(), n, k), sorted[static_cast<std::size_t>(k)]) << "k " << k;
        ASSERT_TRUE(same_multiset(work, v));
      }
      std::vector<int> work = v;
      EXPECT_EQ(lower_median(work.data(), n), sorted[static_cast<std::size_t>((n - 1) / 2)]);
    }
  }
}

TEST(KthSmallest, SingleValueIsReturnedUntouched) {
  int a[2] = {-42, 1234};  // only a[0] belongs to the array
  EXPECT_EQ(kth_smallest(a, 1, 0), -42);
  EXPECT_EQ(a[0], -42);
  EXPECT_EQ(a[1], 1234);
}

}  // namespace
}  // namespace lumaweld
