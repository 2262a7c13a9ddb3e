/*
 * Obtains 2 MiB-aligned buffers, from a cache when one is given and holds a match, and separately
 * builds a child's environment list that turns on huge pages in glibc's malloc.
 */
#include "base/huge_pages.h"

#include "base/buffer_cache.h"

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace lumaweld {

HugePageBuffer::HugePageBuffer(std::size_t bytes, BufferCache* cache) : bytes_(bytes), cache_(cache) {
  const std::size_t rounded = huge_page_rounded(bytes);
  // take matches sizes exactly, so the destructor must give back the same rounded size; requests
  // of 3 MiB and 4 MiB then share buffers.
  if (cache_ != nullptr && (data_ = cache_->take(rounded)) != nullptr) return;
  data_ = std::aligned_alloc(HUGE_PAGE_BYTES, rounded);
  if (data_ == nullptr) throw std::bad_alloc();
  advise_huge_pages(data_, rounded);
}

HugePageBuffer::~HugePageBuffer() {
  if (cache_ != nullptr) {
    // The memory came from aligned_alloc, so the cache's release function has to free it with
    // std::free, not munmap.
    cache_->give(data_, huge_page_rounded(bytes_));
  } else {
    std::free(data_);
  }
}

std::vector<std::string> environment_with_malloc_huge_pages(char* const* env, bool tunable_known) {
  static const std::string NAME = "GLIBC_TUNABLES=";
  static const std::string SETTING = "glibc.malloc.hugetlb=1";
  std::vector<std::string> out;
  bool found = false;
  for (char* const* e = env; e && *e; ++e) {
    std::string entry = *e;
    if (tunable_known && entry.rfind(NAME, 0) == 0) {
      found = true;
      // Colons separate tunables: x=1 becomes x=1:glibc.malloc.hugetlb=1, while an empty value
      // takes the setting alone.
      if (entry.find("glibc.malloc.hugetlb=") == std::string::npos)
        entry += entry.size() == NAME.size() ? SETTING : ":" + SETTING;
    }
    out.push_back(entry);
  }
  if (tunable_known && !found) out.push_back(NAME + SETTING);
  return out;
}

bool malloc_huge_page_tunable_known() {
#if defined(__GLIBC__)
  int major = 0, minor = 0;
  if (std::sscanf(gnu_get_libc_version(), "%d.%d", &major, &minor) != 2) return false;
  return major > 2 || (major == 2 && minor >= 35);  // glibc.malloc.hugetlb came with 2.35
#else
  return false;
#endif
}

}  // namespace lumaweld
