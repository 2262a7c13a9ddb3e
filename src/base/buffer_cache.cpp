#include "base/buffer_cache.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/huge_pages.h"
#include "base/parallel.h"

namespace lumaweld {

void BufferCache::free_release(void* p, std::size_t) { std::free(p); }

void* BufferCache::take(std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The newest first: its pages are the likeliest still in the caches.
  for (std::size_t i = kept_.size(); i-- > 0;) {
    if (kept_[i].bytes != bytes) continue;
    void* p = kept_[i].data;
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
    held_ -= bytes;
    return p;
  }
  return nullptr;
}

void BufferCache::give(void* p, std::size_t bytes) {
  if (p == nullptr) return;
  std::vector<Kept> freed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (bytes > limit_) {
      freed.push_back({p, bytes});
    } else {
      std::size_t drop = 0;
      while (held_ + bytes > limit_) {
        held_ -= kept_[drop].bytes;
        freed.push_back(kept_[drop++]);
      }
      kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop));
      kept_.push_back({p, bytes});
      held_ += bytes;
    }
  }
  // Returning pages to the system takes a while: outside the lock.
  for (const Kept& k : freed) release_(k.data, k.bytes);
}

void BufferCache::trim(std::size_t bytes) {
  std::vector<Kept> freed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t drop = 0;
    while (held_ > bytes) {
      held_ -= kept_[drop].bytes;
      freed.push_back(kept_[drop++]);
    }
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  for (const Kept& k : freed) release_(k.data, k.bytes);
}

namespace {

void unmap_pages(void* p, std::size_t bytes) { ::munmap(p, bytes); }

// Fresh zero pages: an anonymous mapping with its start moved up to a huge page. Only
// the whole huge pages within `bytes` are advised: the tail past them would otherwise
// become resident whole with the image's last samples.
void* map_huge_aligned(std::size_t bytes, std::size_t rounded) {
  const std::size_t span = rounded + HUGE_PAGE_BYTES;
  void* m = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<std::uintptr_t>(m);
  const std::uintptr_t aligned = (begin + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
  if (aligned > begin) ::munmap(m, aligned - begin);
  const std::uintptr_t end = aligned + rounded;
  if (begin + span > end) ::munmap(reinterpret_cast<void*>(end), begin + span - end);
  void* p = reinterpret_cast<void*>(aligned);
  advise_huge_pages(p, bytes);
  return p;
}

// Clears a kept buffer in slices across the cores: it is as large as a frame.
void clear_in_parallel(void* p, std::size_t bytes) {
  constexpr std::size_t SLICE = std::size_t{1} << 20;
  const int slices = static_cast<int>((bytes + SLICE - 1) / SLICE);
  auto* b = static_cast<unsigned char*>(p);
  parallel_for(0, slices, [&](int i) {
    const std::size_t lo = static_cast<std::size_t>(i) * SLICE;
    std::memset(b + lo, 0, bytes - lo < SLICE ? bytes - lo : SLICE);
  });
}

}  // namespace

BufferCache& image_cache() {
  // Never destroyed: an image may outlive the statics (its pages go with the process).
  static BufferCache* const cache = new BufferCache(IMAGE_CACHE_BYTES, unmap_pages);
  return *cache;
}

bool is_large_image(std::size_t bytes) { return bytes >= HUGE_PAGE_BYTES; }

void* allocate_large_image(std::size_t bytes, bool zeroed) {
  const std::size_t rounded = huge_page_rounded(bytes);
  if (void* p = image_cache().take(rounded)) {
    if (zeroed) clear_in_parallel(p, bytes);
    return p;
  }
  return map_huge_aligned(bytes, rounded);
}

void release_large_image(void* p, std::size_t bytes) {
  if (p != nullptr) image_cache().give(p, huge_page_rounded(bytes));
}

std::size_t BufferCache::held_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

}  // namespace lumaweld
