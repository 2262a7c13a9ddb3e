/*
 * Formats printf-style calls into one finished string and hands it to the virtual text or
 * error_text, so a derived sink needs no formatting of its own.
 */
#include "raw/report.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace lumaweld {

namespace {

// printf's formatting of `format` with `args` (any length).
std::string format_text(const char* format, std::va_list args) {
  char small[256];
  std::va_list again;
  // The first vsnprintf leaves args indeterminate, so the second pass for long text needs its own
  // copy.
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  if (n < 0) {
    va_end(again);
    return std::string();
  }
  // n leaves out the terminating zero: 255 characters still fit, 256 take the second pass.
  if (static_cast<std::size_t>(n) < sizeof small) {
    va_end(again);
    return std::string(small, static_cast<std::size_t>(n));
  }
  std::vector<char> large(static_cast<std::size_t>(n) + 1);
  std::vsnprintf(large.data(), large.size(), format, again);
  va_end(again);
  return std::string(large.data(), static_cast<std::size_t>(n));
}

}  // namespace

void Report::printf(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const std::string s = format_text(format, args);
  va_end(args);
  text(s);
}

void Report::eprintf(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const std::string s = format_text(format, args);
  va_end(args);
  error_text(s);
}

}  // namespace lumaweld
