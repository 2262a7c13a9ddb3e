#include "driver/file_log.h"

#include <array>
#include <utility>

namespace lumaweld {

namespace {

constexpr std::string_view NOT_INTERLACED = "Doesn't look like interlaced ISO";
constexpr std::string_view BLENDING_FAILED = "ISO blending didn't work";
constexpr std::string_view WARNING_MARK = "**WARNING**";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Report lines after which the file goes on: what a user must see even without the report.
bool is_advisory(std::string_view line) {
  static constexpr std::array<std::string_view, 6> prefixes = {
      "Black delta looks bad",
      "Overlap too small",
      "No table found for camera model",
      "Adobe DNG Converter not found",
      "Adobe DNG Converter returned error",
      "octave not found",
  };
  if (starts_with(line, WARNING_MARK)) return true;
  for (std::string_view p : prefixes)
    if (starts_with(line, p)) return true;
  return false;
}

// Splits off the complete lines of `partial` + `text`; what is left stays in `partial`.
std::vector<std::string> complete_lines(std::string& partial, std::string_view text) {
  std::vector<std::string> lines;
  partial.append(text);
  std::size_t start = 0;
  for (std::size_t nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n', start)) {
    lines.push_back(partial.substr(start, nl - start));
    start = nl + 1;
  }
  partial.erase(0, start);
  return lines;
}

}  // namespace

std::vector<std::string> FileLog::report_text(std::string_view text) {
  std::vector<std::string> warnings;
  for (std::string& line : complete_lines(report_partial_, text)) report_line(std::move(line), warnings);
  return warnings;
}

void FileLog::report_line(std::string line, std::vector<std::string>& warnings) {
  if (!pending_.empty()) {
    // The file went on after it: the exposure matching's verdict, not the pre-check's end.
    warnings_.push_back(pending_);
    warnings.push_back(std::move(pending_));
    pending_.clear();
  }
  if (line == NOT_INTERLACED) {
    pending_ = line;
  } else if (is_advisory(line)) {
    warnings_.push_back(line);
    warnings.push_back(line);
  }
  lines_.push_back(std::move(line));
}

void FileLog::error_text(std::string_view text) {
  for (std::string& line : complete_lines(error_partial_, text)) {
    if (starts_with(line, "Error: ")) last_error_ = line.substr(7);
    warnings_.push_back(std::move(line));
  }
}

std::vector<std::string> FileLog::warnings() const {
  std::vector<std::string> all = warnings_;
  if (!error_partial_.empty()) all.push_back(error_partial_);
  return all;
}

std::string FileLog::reason(FileOutcome outcome) const {
  switch (outcome) {
    case FileOutcome::converted:
      return "";
    case FileOutcome::failed: {
      if (!last_error_.empty()) return last_error_;
      // A file kept but counted failed (its metadata not copied): its last own warning
      // says why (an outside program's lines may come after it).
      for (auto w = warnings_.rbegin(); w != warnings_.rend(); ++w)
        if (starts_with(*w, WARNING_MARK) && w->size() > WARNING_MARK.size() + 1)
          return w->substr(WARNING_MARK.size() + 1);
      return warnings_.empty() ? "failed" : warnings_.back();
    }
    case FileOutcome::skipped:
      break;
  }
  if (lines_.empty()) return "skipped";
  const std::string& last = lines_.back();
  if (last == NOT_INTERLACED) return "not interlaced";
  if (last == BLENDING_FAILED) {
    // The analysis says why on the line before, when it knows.
    static constexpr std::array<std::string_view, 3> causes = {
        "Bright/dark detection error", "Interlacing method not supported", "Overlap error"};
    if (lines_.size() >= 2)
      for (std::string_view c : causes)
        if (lines_[lines_.size() - 2] == c) return std::string(BLENDING_FAILED) + ": " + std::string(c);
    return std::string(BLENDING_FAILED);
  }
  constexpr std::string_view SKIPPED = ": skipped";
  if (last.size() > SKIPPED.size() &&
      last.compare(last.size() - SKIPPED.size(), SKIPPED.size(), SKIPPED) == 0)
    return last.substr(0, last.size() - SKIPPED.size());
  return last;
}

}  // namespace lumaweld
