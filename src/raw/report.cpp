#include "raw/report.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace lumaweld {

void Report::printf(const char* format, ...) {
  char small[256];
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (static_cast<std::size_t>(n) < sizeof small) {
    va_end(again);
    text(std::string_view(small, static_cast<std::size_t>(n)));
    return;
  }
  std::vector<char> large(static_cast<std::size_t>(n) + 1);
  std::vsnprintf(large.data(), large.size(), format, again);
  va_end(again);
  text(std::string_view(large.data(), static_cast<std::size_t>(n)));
}

}  // namespace lumaweld
