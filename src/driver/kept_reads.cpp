/*
 * Passes decoded frames from one thread to another under one mutex. An index leaves expected_ in
 * keep or settle, and take blocks until it has; a read that was kept then moves out of kept_ to
 * the caller. So expect must name an index before its take is called, and each expected index
 * needs a keep or a settle, or its take waits for ever.
 */
#include "driver/kept_reads.h"

#include <utility>

namespace lumaweld {

void replay_report(const KeptRead& read, Report& report) {
  for (const KeptRead::Said& s : read.report) {
    if (s.error) {
      report.error_text(s.text);
    } else {
      report.text(s.text);
    }
  }
}

std::int64_t KeptReads::frame_bytes(const KeptRead& read) {
  return read.ctx ? static_cast<std::int64_t>(read.ctx->frame.size() * sizeof(std::uint16_t)) : 0;
}

void KeptReads::expect(const std::vector<std::size_t>& indices, std::int64_t limit_bytes) {
  const std::lock_guard<std::mutex> lock(mutex_);
  expected_.insert(indices.begin(), indices.end());
  limit_ = limit_bytes;
}

void KeptReads::keep(std::size_t index, std::unique_ptr<KeptRead> read) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Not expected: the file's turn has come already and it reads for itself.
    if (expected_.erase(index) == 0) return;
    const std::int64_t bytes = read ? frame_bytes(*read) : 0;
    // A read that does not fit is dropped: with a limit of 100 and 60 held, 40 bytes are kept and
    // 41 are not.
    if (read && bytes <= limit_ - held_) {
      held_ += bytes;
      kept_[index] = std::move(read);
    }
  }
  changed_.notify_all();
}

std::int64_t KeptReads::limit() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return limit_;
}

void KeptReads::settle() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    expected_.clear();
  }
  changed_.notify_all();
}

std::unique_ptr<KeptRead> KeptReads::take(std::size_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return expected_.count(index) == 0; });
  const auto it = kept_.find(index);
  if (it == kept_.end()) return nullptr;
  std::unique_ptr<KeptRead> read = std::move(it->second);
  kept_.erase(it);
  held_ -= frame_bytes(*read);
  return read;
}

}  // namespace lumaweld
