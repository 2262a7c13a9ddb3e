// One file's report while earlier files of the run are not yet done with theirs: what it
// says is held, in order, and printed once the file's turn comes (go_live); from then on
// it prints as it comes, through the console sink. So a run that works on several files
// at once prints each file's report whole and in order, byte for byte as one after the
// other. Writing a debug file or running a program on one cannot wait: the file's turn is
// brought forward first. The file's own thread reports while the run's printing thread
// brings it live: every call is safe from either.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/console_report.h"
#include "raw/report.h"

namespace lumaweld {

class QueuedReport : public Report {
 public:
  QueuedReport(const ProtectedFiles& inputs, std::string folder) : console_(inputs, std::move(folder)) {}

  // Called once, at the start of go_live: what must be printed before this report (the
  // earlier files' reports made complete).
  void set_before_live(std::function<void()> before) { before_live_ = std::move(before); }
  // Prints what was held and passes everything on from now on. Later calls do nothing.
  void go_live();
  bool live() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return live_;
  }
  // Drops what is held (a file read again from the start). Nothing once live.
  void discard_held();

  void text(std::string_view text) override;
  void error_text(std::string_view text) override;
  void debug_image(const std::string& name, const RawDescriptor& raw) override;
  void developed_debug_image(const std::string& name, const RawDescriptor& raw) override;
  FileWrite plot_script(const std::string& name, const std::string& script) override;
  std::string path_of(const std::string& name) const override { return console_.path_of(name); }

 private:
  struct Held {
    bool error;  // for the error stream
    std::string text;
  };
  mutable std::mutex mutex_;  // held while printing, so the held text and later text keep their order
  ConsoleReport console_;
  std::function<void()> before_live_;
  std::vector<Held> held_;
  bool live_ = false;
};

}  // namespace lumaweld
