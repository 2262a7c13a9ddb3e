// Small descriptors built in memory for the DNG tests, and readers of the written bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frames.h"
#include "raw/raw_descriptor.h"

namespace lumaweld::test {

// A frame as the input stage loads it with levels in 16-bit units and a colour matrix with
// denominators 10000. Samples follow a deterministic pattern over the whole 16-bit range.
struct TestFrame : LoadedFrame {
  TestFrame(int width, int height, int left, int top);
  // The row alignment of the interlace analysis: the view starts one row lower.
  void shift_view();
  std::vector<std::uint16_t> samples_copy() const;  // all rows, spare included
};

std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at);
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at);

// A directory entry as read back from the file.
struct ReadEntry {
  std::uint16_t tag = 0, type = 0;
  std::uint32_t count = 0, value = 0;
};
std::vector<ReadEntry> read_ifd(const std::vector<std::uint8_t>& file, std::size_t at,
                                std::uint32_t* next_ifd = nullptr);
const ReadEntry* find_tag(const std::vector<ReadEntry>& ifd, std::uint16_t tag);

// Runs a program; returns its exit status (-1 when it did not exit normally), standard
// output in `out`, standard error in `err` (when given).
int run_capture(const std::vector<std::string>& argv, std::string* out, std::string* err = nullptr);

}  // namespace lumaweld::test
