// The cache of large freed buffers: what it keeps and for whom, its bound, its use from
// several threads at once, and the large images drawn from it.
#include "base/buffer_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "base/image.h"

namespace lumaweld {
namespace {

std::atomic<int> released{0};
void count_release(void* p, std::size_t) {
  ++released;
  std::free(p);
}

TEST(BufferCache, HandsAKeptBufferOnlyToARequestOfItsSizeAndHoldsNoMoreThanItsLimit) {
  released = 0;
  {
    BufferCache cache(300, count_release);
    void* a = std::malloc(100);
    void* b = std::malloc(200);
    cache.give(a, 100);
    cache.give(b, 200);
    EXPECT_EQ(cache.held_bytes(), 300u);
    EXPECT_EQ(cache.take(150), nullptr);
    EXPECT_EQ(cache.take(100), a);
    EXPECT_EQ(cache.take(100), nullptr);  // handed out once only
    EXPECT_EQ(cache.held_bytes(), 200u);

    // Over the limit: the oldest make room; one larger than the limit is not kept at all.
    cache.give(a, 100);
    void* c = std::malloc(150);
    cache.give(c, 150);
    EXPECT_EQ(released.load(), 1);  // b, the oldest
    EXPECT_EQ(cache.take(200), nullptr);
    EXPECT_EQ(cache.held_bytes(), 250u);
    void* d = std::malloc(400);
    cache.give(d, 400);
    EXPECT_EQ(released.load(), 2);
    EXPECT_EQ(cache.held_bytes(), 250u);

    cache.trim(150);
    EXPECT_EQ(released.load(), 3);  // a
    EXPECT_EQ(cache.take(150), c);
    cache.give(c, 150);
  }
  EXPECT_EQ(released.load(), 4);  // what it held goes with it
}

// Files in flight at once take and give from their own threads: a buffer is never
// handed to two takers, and the bound holds throughout.
TEST(BufferCache, BuffersTakenFromManyThreadsBelongToOneTakerEach) {
  constexpr std::size_t SIZES[] = {4096, 8192};
  constexpr std::size_t LIMIT = 6 * 8192;
  BufferCache cache(LIMIT);
  std::atomic<bool> shared{false}, over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::size_t bytes = SIZES[(t + i) % 2];
        auto* p = static_cast<unsigned char*>(cache.take(bytes));
        if (p == nullptr) p = static_cast<unsigned char*>(std::malloc(bytes));
        std::memset(p, t, bytes);
        std::this_thread::yield();
        for (std::size_t k = 0; k < bytes; k += 512)
          if (p[k] != t) shared = true;
        cache.give(p, bytes);
        if (cache.held_bytes() > LIMIT) over = true;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_FALSE(shared);
  EXPECT_FALSE(over);
}

// A large image takes the storage a released one left, cleared: every sample zero,
// the spare rows included, as with fresh pages. Small images keep calloc.
TEST(BufferCache, LargeImagesReuseReleasedStorageZeroFilled) {
  constexpr int W = 1976, H = 1120;
  Image16 first(W, H);
  ASSERT_TRUE(is_large_image(first.size() * sizeof(std::uint16_t)));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first.data()) % HUGE_PAGE_BYTES, 0u);
  std::memset(first.data(), 0xA5, first.size() * sizeof(std::uint16_t));
  const std::uint16_t* storage = first.data();
  first.release();

  Image16 second;
  second.allocate(W, H - 1, 1);  // the frame's shape: one spare row, the same pages
  EXPECT_EQ(second.data(), storage);
  std::size_t nonzero = 0;
  for (std::size_t i = 0; i < second.size(); ++i) nonzero += second.data()[i] != 0;
  EXPECT_EQ(nonzero, 0u);

  // A clone has the samples of its source, whatever storage it got.
  for (std::size_t i = 0; i < second.size(); ++i) second.data()[i] = static_cast<std::uint16_t>(i * 7);
  const Image16 copy = second.clone();
  ASSERT_EQ(copy.size(), second.size());
  EXPECT_EQ(std::memcmp(copy.data(), second.data(), copy.size() * sizeof(std::uint16_t)), 0);

  // Moved, the storage goes back once, with its owner.
  Image16 moved = std::move(second);
  moved.release();
  second.release();
  Image16 a(W, H), b(W, H);
  EXPECT_NE(a.data(), b.data());

  EXPECT_FALSE(is_large_image(sizeof(std::uint16_t) * 320 * 220));
  EXPECT_LE(image_cache().held_bytes(), IMAGE_CACHE_BYTES);
}

}  // namespace
}  // namespace lumaweld
