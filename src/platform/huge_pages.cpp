/*
 * Trims a byte range inward to 2 MiB boundaries before advising it, and allocates buffers that
 * start on such a boundary, so that nothing is lost at their front.
 */
#include "platform/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace lumaweld {

namespace {
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
}

void advise_huge_pages(void* p, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
  if (p == nullptr || bytes < 2 * HUGE_PAGE) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  // Start rounded up, end rounded down: 6 MiB beginning at address 3 MiB gives 4 to 8 MiB.
  const std::uintptr_t first = (begin + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  const std::uintptr_t last = (begin + bytes) / HUGE_PAGE * HUGE_PAGE;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

HugePageBuffer::HugePageBuffer(std::size_t bytes) : bytes_(bytes) {
  // aligned_alloc wants a multiple of the alignment; zero bytes still take one page.
  const std::size_t rounded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  data_ = std::aligned_alloc(HUGE_PAGE, rounded ? rounded : HUGE_PAGE);
  if (data_ == nullptr) throw std::bad_alloc();
  advise_huge_pages(data_, rounded);
}

HugePageBuffer::~HugePageBuffer() { std::free(data_); }

}  // namespace lumaweld
