// The PGM header parser on arbitrary streams: it must end (valid or not) without reading
// past the stream, and a valid header's numbers never wrap negative.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "raw/raw_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::FILE* f = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
  if (!f) return 0;
  const lumaweld::PgmHeader h = lumaweld::parse_pgm_header(f);
  if (h.valid) {
    const long consumed = std::ftell(f);
    if (consumed < 4 || static_cast<std::size_t>(consumed) > size) std::abort();
    if (h.width < 0 || h.height < 0 || h.max_value < 0) std::abort();
    // The byte before the data is the whitespace that ended the third number.
    const int last = data[consumed - 1];
    if (last != ' ' && last != '\t' && last != '\n' && last != '\v' && last != '\f' && last != '\r') std::abort();
  }
  std::fclose(f);
  return 0;
}
