// Work inside one stage split across the machine's cores. Files and outside programs stay
// one after the other; only loops whose iterations write disjoint samples (or whose
// partial results are combined in a fixed order) go through here, so the output does not
// depend on the thread count.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace lumaweld {

// Process-wide number of threads a parallel loop may use (the caller included).
// n <= 0 restores the default: the cores this process may run on. 1 runs every loop on
// the calling thread.
void set_thread_count(int n);
int thread_count();
int default_thread_count();

namespace detail {
using BlockFn = void (*)(void* ctx, int lo, int hi, int worker);
void run_blocks(int begin, int end, int block, BlockFn fn, void* ctx);
}  // namespace detail

// Calls body(lo, hi, worker) on consecutive blocks [lo, hi) that cover [begin, end), each
// block at most `block` items long (block <= 0: an even split for the thread count).
// `worker` is in 0 .. thread_count() - 1 and no two blocks run at once with the same
// worker, so it can index per-thread scratch. Returns when every block is done; the first
// exception a block throws is rethrown here. Calls made from inside a block run inline.
template <class F>
void parallel_blocks(int begin, int end, int block, F&& body) {
  using Body = std::remove_reference_t<F>;
  detail::run_blocks(
      begin, end, block,
      [](void* ctx, int lo, int hi, int worker) { (*static_cast<Body*>(ctx))(lo, hi, worker); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

// Calls body(lo, hi) on blocks of rows (or any index range) covering [begin, end).
template <class F>
void parallel_rows(int begin, int end, F&& body) {
  parallel_blocks(begin, end, 0, [&body](int lo, int hi, int) { body(lo, hi); });
}

// Calls body(i) for every i in [begin, end).
template <class F>
void parallel_for(int begin, int end, F&& body) {
  parallel_blocks(begin, end, 0, [&body](int lo, int hi, int) {
    for (int i = lo; i < hi; ++i) body(i);
  });
}

}  // namespace lumaweld
