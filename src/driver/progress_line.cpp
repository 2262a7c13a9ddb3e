/*
 * Builds the one-line progress text and keeps it on a terminal row. progress_text touches no
 * descriptor: it fits the counter, the name and the times into a given width, counted in UTF-8
 * characters. ProgressLine remembers what it last wrote, so an unchanged text costs no write. A
 * caller passes columns() to progress_text and hands the result to show.
 */
#include "driver/progress_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace lumaweld {

std::string clock_text(double seconds) {
  const long s = seconds > 0 ? static_cast<long>(seconds) : 0;
  char text[32];
  // 125 seconds give "2:05" and 3725 give "1:02:05"; a negative or NaN time has already become 0.
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

namespace {

// Characters, not bytes: a UTF-8 continuation byte adds none.
std::size_t width_of(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The last `keep` characters of `text` (never starting inside a UTF-8 sequence).
std::string_view tail_of(std::string_view text, std::size_t keep) {
  std::size_t start = text.size();
  for (std::size_t kept = 0; start > 0 && kept < keep;) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++kept;
  }
  return text.substr(start);
}

}  // namespace

std::string progress_text(std::size_t k, std::size_t n, std::string_view name, double elapsed_seconds,
                          std::optional<double> eta_seconds, std::size_t columns) {
  std::string shown(name);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  const std::string head = "[" + std::to_string(k) + "/" + std::to_string(n) + "] ";
  const std::string tail =
      "  " + clock_text(elapsed_seconds) + "  ETA " + (eta_seconds ? clock_text(*eta_seconds) : "--:--");
  // The last column stays free: a line that wrapped could not be taken back, since a carriage
  // return only reaches the start of the current row.
  const std::size_t room = columns > 1 ? columns - 1 : 0;
  const std::size_t fixed = head.size() + tail.size();
  // With 80 columns, room is 79; "[1/2] " and "  0:05  ETA --:--" take 6 + 17 = 23, so a name of
  // more than 56 characters keeps its last 79 - 23 - 3 = 53.
  if (fixed + width_of(shown) > room) {
    const std::size_t keep = room > fixed + 3 ? room - fixed - 3 : 0;
    shown = "..." + std::string(tail_of(shown, keep));
  }
  std::string line = head + shown + tail;
  // On a very narrow terminal the counter and times alone are too wide; the cut then takes the
  // line's beginning, so the ETA stays longest.
  if (width_of(line) > room) line = std::string(tail_of(line, room));
  return line;
}

void ProgressLine::write_all(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // Any other error drops the rest quietly: a lost progress line must not end the run.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ProgressLine::show(const std::string& text) {
  if (shown_ && text == text_) return;
  // Back to the line's start, the text, then the rest of the old line erased.
  write_all("\r" + text + "\033[K");
  shown_ = true;
  text_ = text;
}

void ProgressLine::clear() {
  if (!shown_) return;
  write_all("\r\033[K");
  shown_ = false;
}

std::size_t ProgressLine::columns() const {
  struct winsize size {};
  if (::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace lumaweld
