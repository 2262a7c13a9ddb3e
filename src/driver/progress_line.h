// The progress line on standard error: "[k/N] NAME  ELAPSED  ETA", kept on one terminal
// line with a carriage return and cleared before anything else is written there.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumaweld {

// "m:ss", or "h:mm:ss" from an hour on (whole seconds, rounded down).
std::string clock_text(double seconds);

// The line's text, at most `columns` - 1 characters (a name too long loses its beginning,
// "..." in its place; control characters in it show as '?'). No ETA yet: "ETA --:--".
std::string progress_text(std::size_t k, std::size_t n, std::string_view name, double elapsed_seconds,
                          std::optional<double> eta_seconds, std::size_t columns);

// The line as it stands on a file descriptor (standard error).
class ProgressLine {
 public:
  explicit ProgressLine(int fd) : fd_(fd) {}
  // Shows `text` unless it is already shown.
  void show(const std::string& text);
  // Takes the line off (nothing when none is shown).
  void clear();
  bool shown() const { return shown_; }
  // The terminal's width on fd (80 when it does not say).
  std::size_t columns() const;

 private:
  void write_all(std::string_view bytes) const;
  int fd_;
  bool shown_ = false;
  std::string text_;
};

}  // namespace lumaweld
