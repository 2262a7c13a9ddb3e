// Row-major sample images: an owning buffer and a non-owning 2-D view.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "base/buffer_cache.h"
#include "base/huge_pages.h"

#ifdef LUMAWELD_CHECKED
#include <cstdio>
#include <cstdlib>
#define LUMAWELD_BOUNDS(cond)                                                         \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "bounds check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)
#else
#define LUMAWELD_BOUNDS(cond) ((void)0)
#endif

namespace lumaweld {

// A view of width x height samples; `stride` is the distance between rows, in elements.
// Checked builds assert every element access; release builds index directly.
template <class T>
struct ImageView {
  T* data = nullptr;
  int width = 0;
  int height = 0;
  std::ptrdiff_t stride = 0;

  ImageView() = default;
  ImageView(T* d, int w, int h, std::ptrdiff_t s) : data(d), width(w), height(h), stride(s) {}
  ImageView(T* d, int w, int h) : data(d), width(w), height(h), stride(w) {}
  // A read-only view of a writable one.
  template <class U, class = std::enable_if_t<std::is_same_v<const U, T>>>
  ImageView(const ImageView<U>& o) : data(o.data), width(o.width), height(o.height), stride(o.stride) {}

  T& at(int x, int y) const {
    LUMAWELD_BOUNDS(x >= 0 && x < width && y >= 0 && y < height);
    return data[static_cast<std::ptrdiff_t>(y) * stride + x];
  }
  T& operator()(int x, int y) const { return at(x, y); }
  T* row(int y) const {
    LUMAWELD_BOUNDS(y >= 0 && y < height);
    return data + static_cast<std::ptrdiff_t>(y) * stride;
  }
  bool empty() const { return data == nullptr; }
};

// Owning, zero-initialised image with rows stored back to back (stride == width).
// Allocation failure throws std::bad_alloc, which the driver turns into the fatal "malloc".
// A large image's storage is one a freed image left (cleared on all cores) or fresh zero
// pages from the system, each first touched by the loop that fills it (in huge pages
// where the system grants them); a small image's comes from calloc.
template <class T>
class Image {
  static_assert(std::is_trivially_copyable_v<T>, "samples are plain values");

 public:
  Image() = default;
  Image(int w, int h) { allocate(w, h); }
  Image(Image&&) noexcept = default;
  Image& operator=(Image&&) noexcept = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  void allocate(int w, int h, int spare_rows = 0) {
    if (w < 0 || h < 0 || spare_rows < 0) throw std::bad_alloc();
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h + spare_rows);
    release();
    data_ = storage(n, true);
    width_ = w;
    height_ = h;
    count_ = n;
  }
  void release() {
    data_.reset();
    width_ = height_ = 0;
    count_ = 0;
  }
  Image clone() const {
    Image c;
    if (data_) {
      c.data_ = storage(count_, false);
      std::memcpy(c.data_.get(), data_.get(), count_ * sizeof(T));
      c.width_ = width_;
      c.height_ = height_;
      c.count_ = count_;
    }
    return c;
  }

  ImageView<T> view() { return {data_.get(), width_, height_, width_}; }
  ImageView<const T> view() const { return {data_.get(), width_, height_, width_}; }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  int width() const { return width_; }
  int height() const { return height_; }
  std::size_t size() const { return count_; }  // elements, spare rows included
  bool empty() const { return !data_; }
  T& at(int x, int y) { return view().at(x, y); }
  const T& at(int x, int y) const { return view().at(x, y); }

 private:
  // Large storage goes back to the kept buffers (base/buffer_cache.h), small to free.
  struct Free {
    std::size_t bytes = 0;
    void operator()(T* p) const noexcept {
      if (is_large_image(bytes)) {
        release_large_image(p, bytes);
      } else {
        std::free(p);
      }
    }
  };
  using Storage = std::unique_ptr<T[], Free>;
  // Storage for n samples (at least one), zero-filled when asked.
  static Storage storage(std::size_t n, bool zeroed) {
    const std::size_t bytes = (n ? n : 1) * sizeof(T);
    void* p = is_large_image(bytes) ? allocate_large_image(bytes, zeroed)
                                    : (zeroed ? std::calloc(n ? n : 1, sizeof(T)) : std::malloc(bytes));
    if (p == nullptr) throw std::bad_alloc();
    return Storage(static_cast<T*>(p), Free{bytes});
  }
  Storage data_;
  int width_ = 0;
  int height_ = 0;
  std::size_t count_ = 0;
};

using Image16 = Image<std::uint16_t>;
using View16 = ImageView<std::uint16_t>;
using ConstView16 = ImageView<const std::uint16_t>;

// Stores a computed value into a 16-bit sample; out-of-range values are clamped.
template <class N>
inline std::uint16_t clamp_u16(N v) {
  if (!(v > 0)) return 0;  // also NaN
  if (v >= static_cast<N>(65535)) return 65535;
  return static_cast<std::uint16_t>(v);
}

}  // namespace lumaweld
