// The frames --same-settings' measuring pass read, kept for their files' own turns, so
// that a sampled file is decoded once, not twice. What its read reported is kept with it
// and said again in the file's report, as the file's own read would have said it; a file
// that changed since is read again in its turn, as any file read ahead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "driver/file_data.h"
#include "driver/file_identity.h"
#include "raw/report.h"

namespace lumaweld {

struct KeptRead {
  std::optional<FileIdentity> identity;  // the name's file just before it was read
  struct Said {
    bool error;  // for the error stream
    std::string text;
  };
  std::vector<Said> report;          // what the read reported, in order
  std::unique_ptr<FileData> ctx;  // as the read left it
};

// What a read says, kept for a KeptRead. A read only reports text: a debug file or a plot
// script would have to be written in the file's turn, so the read is then not kept.
class ReadRecorder : public Report {
 public:
  void text(std::string_view text) override { said_.push_back({false, std::string(text)}); }
  void error_text(std::string_view text) override { said_.push_back({true, std::string(text)}); }
  void debug_image(const std::string&, const RawDescriptor&) override { keepable_ = false; }
  void developed_debug_image(const std::string&, const RawDescriptor&) override { keepable_ = false; }
  FileWrite plot_script(const std::string&, const std::string&) override {
    keepable_ = false;
    return FileWrite::refused;
  }
  bool keepable() const { return keepable_; }
  std::vector<KeptRead::Said> take() { return std::move(said_); }

 private:
  std::vector<KeptRead::Said> said_;
  bool keepable_ = true;
};

// Says a kept read's report again.
void replay_report(const KeptRead& read, Report& report);

// The kept reads by the file's place in the run. Thread-safe: the measuring pass keeps
// while the first files' turns take.
class KeptReads {
 public:
  // The files the measuring pass is about to read, with at most `limit_bytes` of frames
  // kept at once: their turns wait for its read of them (take).
  void expect(const std::vector<std::size_t>& indices, std::int64_t limit_bytes);
  // The measuring pass's read of file `index` (null when it failed): kept unless the limit
  // would be passed. Either way the file's turn waits no more.
  void keep(std::size_t index, std::unique_ptr<KeptRead> read);
  // The measuring pass is over: turns still waiting read for themselves.
  void settle();
  std::int64_t limit();
  // The kept read of file `index`, or null, once the measuring pass has read it (or will
  // not); from now on nothing is kept for it.
  std::unique_ptr<KeptRead> take(std::size_t index);

 private:
  static std::int64_t frame_bytes(const KeptRead& read);
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::size_t, std::unique_ptr<KeptRead>> kept_;
  std::set<std::size_t> expected_;
  std::int64_t limit_ = 0, held_ = 0;
};

}  // namespace lumaweld
