// Large buffers in transparent huge pages, where the system grants them on request
// (madvise). The frame-sized images and the demosaic's work blocks are first touched
// page by page by the loops that fill them; in 2 MiB pages instead of 4 KiB ones a run
// takes a few thousand page faults instead of hundreds of thousands. Contents are unchanged.
#pragma once

#include <cstddef>

namespace lumaweld {

// Asks for huge pages on the whole 2 MiB pages inside [p, p + bytes). Buffers smaller
// than a few huge pages are left alone; refusal by the system is not an error.
void advise_huge_pages(void* p, std::size_t bytes);

// An uninitialised buffer aligned to the huge-page size and advised as above.
// Allocation failure throws std::bad_alloc.
class HugePageBuffer {
 public:
  explicit HugePageBuffer(std::size_t bytes);
  ~HugePageBuffer();
  HugePageBuffer(const HugePageBuffer&) = delete;
  HugePageBuffer& operator=(const HugePageBuffer&) = delete;

  void* data() const { return data_; }
  std::size_t size() const { return bytes_; }

 private:
  void* data_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace lumaweld
