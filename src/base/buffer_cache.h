// Large freed buffers kept for the next request of the same size. A run of many frames
// asks for the same scratch and image sizes file after file; a kept buffer has its pages
// backed already, where a fresh one has every page faulted in and cleared by the system
// again. Thread-safe: files in flight at once take and give from any thread. A buffer
// taken belongs to its taker alone; nothing of one use reaches the next but the bytes,
// which the taker overwrites or clears.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace lumaweld {

class BufferCache {
 public:
  using Release = void (*)(void* p, std::size_t bytes);
  static void free_release(void* p, std::size_t bytes);  // std::free

  // Holds at most `limit_bytes` at any time; gives the buffers it does not keep to
  // `release`.
  explicit BufferCache(std::size_t limit_bytes, Release release = free_release)
      : limit_(limit_bytes), release_(release) {}
  ~BufferCache() { trim(0); }
  BufferCache(const BufferCache&) = delete;
  BufferCache& operator=(const BufferCache&) = delete;

  // A kept buffer of exactly `bytes`, now the caller's, or nullptr. Its contents are
  // what its last user left.
  void* take(std::size_t bytes);
  // Keeps `p` (`bytes` long, for the release function) when it fits the limit beside
  // what is kept already; releases it otherwise. The oldest buffers make room for it.
  void give(void* p, std::size_t bytes);
  // Frees kept buffers until at most `bytes` remain.
  void trim(std::size_t bytes);

  std::size_t held_bytes() const;
  std::size_t limit() const { return limit_; }

 private:
  struct Kept {
    void* data;
    std::size_t bytes;
  };
  mutable std::mutex mutex_;
  std::vector<Kept> kept_;  // oldest first
  std::size_t held_ = 0;
  const std::size_t limit_;
  const Release release_;
};

// The storage of large images (HUGE_PAGE_BYTES and more): whole huge pages from the
// system, aligned to them and advised as huge pages, kept from one image to the next in a
// cache of IMAGE_CACHE_BYTES. Small images stay with calloc.
constexpr std::size_t IMAGE_CACHE_BYTES = std::size_t{96} << 20;
bool is_large_image(std::size_t bytes);
// `bytes` of storage, zero-filled when `zeroed` (else undefined); throws std::bad_alloc.
void* allocate_large_image(std::size_t bytes, bool zeroed);
void release_large_image(void* p, std::size_t bytes);
// The kept image storage (for tests).
BufferCache& image_cache();

}  // namespace lumaweld
