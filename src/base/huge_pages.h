// Large buffers in transparent huge pages, where the system grants them on request
// (madvise). The frame-sized images and the demosaic's work blocks are first touched
// page by page by the loops that fill them; in 2 MiB pages a 94 MB image takes about 50
// page faults instead of 23 000. Contents are unchanged.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumaweld {

constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

// Asks for huge pages on the whole 2 MiB pages inside [p, p + bytes). Buffers smaller
// than a few huge pages are left alone; refusal by the system is not an error. Inline, so
// that the header-only images need no library beside them.
inline void advise_huge_pages(void* p, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
  if (p == nullptr || bytes < 2 * HUGE_PAGE_BYTES) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
  const std::uintptr_t last = (begin + bytes) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

class BufferCache;

// An uninitialised buffer aligned to the huge-page size and advised as above.
// Allocation failure throws std::bad_alloc. With a cache, the buffer is one the cache
// kept when there is one of its size (its contents those its last user left), and goes
// back to the cache when done with.
class HugePageBuffer {
 public:
  explicit HugePageBuffer(std::size_t bytes, BufferCache* cache = nullptr);
  ~HugePageBuffer();
  HugePageBuffer(const HugePageBuffer&) = delete;
  HugePageBuffer& operator=(const HugePageBuffer&) = delete;

  void* data() const { return data_; }
  std::size_t size() const { return bytes_; }

 private:
  void* data_ = nullptr;
  std::size_t bytes_ = 0;
  BufferCache* cache_ = nullptr;
};

// The allocation size of a huge-page buffer of `bytes`: whole huge pages, at least one.
inline std::size_t huge_page_rounded(std::size_t bytes) {
  const std::size_t rounded = (bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
  return rounded ? rounded : HUGE_PAGE_BYTES;
}

// The environment `env` (a null-terminated "NAME=value" list, like environ) with glibc's
// malloc asked for transparent huge pages (GLIBC_TUNABLES=glibc.malloc.hugetlb=1), for a
// child that allocates its whole frame with malloc. The setting is added to tunables
// already set, and one already given for hugetlb is kept. Without `tunable_known` (a C
// library that has no such tunable) the environment is returned as it is.
std::vector<std::string> environment_with_malloc_huge_pages(char* const* env, bool tunable_known);

// Whether the C library this program runs with has the malloc huge-page tunable.
bool malloc_huge_page_tunable_known();

}  // namespace lumaweld
