/*
 * Holds one file's report as a list of pieces, each marked for the report or the error stream,
 * until go_live prints them through console_; later text then goes straight on. The mutex covers
 * both the live_ test and the printing, so a piece arriving from the other thread lands either in
 * the list or after it. Calls that write a debug file or plot force go_live first.
 */
#include "driver/queued_report.h"

namespace lumaweld {

void QueuedReport::go_live() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (live_) return;
  // The earlier reports first; should that end the run, this one is never printed.
  if (before_live_) {
    // Emptied before the call, so it runs at most once even if it throws; live_ is then still
    // false. It runs with mutex_ held and must not call back into this report.
    std::function<void()> before = std::move(before_live_);
    before_live_ = nullptr;
    before();
  }
  live_ = true;
  for (const Held& h : held_) {
    if (h.error) {
      console_.error_text(h.text);
    } else {
      console_.text(h.text);
    }
  }
  held_.clear();
}

void QueuedReport::discard_held() {
  const std::lock_guard<std::mutex> lock(mutex_);
  held_.clear();
}

void QueuedReport::text(std::string_view text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (live_) return console_.text(text);
  // Consecutive report text is one piece: it is printed the same either way.
  if (!held_.empty() && !held_.back().error) {
    held_.back().text.append(text);
  } else {
    held_.push_back(Held{false, std::string(text)});
  }
}

void QueuedReport::error_text(std::string_view text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (live_) return console_.error_text(text);
  held_.push_back(Held{true, std::string(text)});
}

void QueuedReport::debug_image(const std::string& name, const RawDescriptor& raw) {
  // go_live takes mutex_ itself and the mutex is not recursive, so the lock here comes only after
  // it returns.
  go_live();
  const std::lock_guard<std::mutex> lock(mutex_);
  console_.debug_image(name, raw);
}

void QueuedReport::developed_debug_image(const std::string& name, const RawDescriptor& raw) {
  go_live();
  const std::lock_guard<std::mutex> lock(mutex_);
  console_.developed_debug_image(name, raw);
}

FileWrite QueuedReport::plot_script(const std::string& name, const std::string& script) {
  go_live();
  const std::lock_guard<std::mutex> lock(mutex_);
  return console_.plot_script(name, script);
}

}  // namespace lumaweld
