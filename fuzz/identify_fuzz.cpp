// dcraw's identify output, arbitrary: the size lines are read or the file ends with
// "sscanf"; nothing else may happen.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/fatal.h"
#include "raw/raw_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::FILE* f = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
  if (!f) return 0;
  try {
    (void)lumaweld::read_identify_output(f);
  } catch (const lumaweld::FileFailure& e) {
    if (e.detail() != "sscanf") std::abort();
  }
  std::fclose(f);

  // One line on its own, as a C string.
  const std::string line(reinterpret_cast<const char*>(data), size);
  int a = 0, b = 0;
  const int n = lumaweld::scan_size_line(line.c_str(), "Full size: ", a, b);
  if (n < 0 || n > 2) std::abort();
  return 0;
}
