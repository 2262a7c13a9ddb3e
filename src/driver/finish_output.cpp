// The end of a save, after the pixels are on the pending file: exiftool's reply, the
// converter's compression, and the one rename that gives the output its name.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dng/output_identity.h"
#include "dng/post_process.h"
#include "driver/pipeline.h"
#include "platform/pending_file.h"
#include "platform/stage_timer.h"

namespace lumaweld {

namespace {

// A replaced output's permissions carry over to its successor.
void set_successor_mode(UnfinishedOutput& output) {
  struct stat old;
  const std::string& name = output.target.name;
  if (output.target.replaces && ::lstat(name.c_str(), &old) == 0 && S_ISREG(old.st_mode))
    ::chmod(output.file.temp_path().c_str(), old.st_mode & 07777);
}

// Report text held back, in order, until pass_on; the rest goes straight through.
class HeldText : public Report {
 public:
  explicit HeldText(Report& to) : to_(to) {}
  void text(std::string_view t) override { held_.emplace_back(false, std::string(t)); }
  void error_text(std::string_view t) override { held_.emplace_back(true, std::string(t)); }
  void debug_image(const std::string& n, const RawDescriptor& raw) override { to_.debug_image(n, raw); }
  void developed_debug_image(const std::string& n, const RawDescriptor& raw) override {
    to_.developed_debug_image(n, raw);
  }
  FileWrite plot_script(const std::string& n, const std::string& script) override {
    return to_.plot_script(n, script);
  }
  std::string path_of(const std::string& n) const override { return to_.path_of(n); }
  void pass_on() {
    for (const auto& [error, t] : held_) {
      if (error) {
        to_.error_text(t);
      } else {
        to_.text(t);
      }
    }
    held_.clear();
  }

 private:
  Report& to_;
  std::vector<std::pair<bool, std::string>> held_;
};

}  // namespace

FileOutcome finish_output(Session& session, Report& report, UnfinishedOutput& output) {
  StageClock clock(session.timing);
  const std::string& name = output.target.name;
  bool copied = true;
  bool ready = false;  // marked ready: an interrupt from now on renames it into place
  const bool converter =
      output.compression == Compression::lossless || output.compression == Compression::lossy;
  if (output.copy) {
    clock.start("metadata copy (exiftool)", true);
    // What exiftool answered is passed on once the output is sure to take its name: from
    // its "1 image files updated" on, an interrupt no longer drops the output.
    HeldText answer(report);
    copied = output.copy->finish(answer);
    output.copy.reset();
    // exiftool renames its new file over the pending one only when the copy succeeded.
    output.file.remove_siblings();
    if (copied && !converter) {
      set_successor_mode(output);
      output.file.ready(name, !output.target.replaces);
      ready = true;
    }
    answer.pass_on();

    // An earlier output with everything is worth more than a new one without its metadata.
    struct stat earlier;
    if (!copied && output.target.replaces && ::lstat(name.c_str(), &earlier) == 0 &&
        S_ISREG(earlier.st_mode) && is_lumaweld_output(name))
      return file_failed(report,
                         name + ": metadata copy failed; earlier output kept (new output not written)");

    clock.start("compress (converter)", true);
    if (converter) {
      // One converter at a time: the run remembers where it found it.
      const std::lock_guard<std::mutex> lock(session.converter_mutex);
      compress_dng(report, output.file, name, output.compression == Compression::lossy,
                   session.converter_path);
    }
  }
  clock.start("flush and rename", true);

  if (!ready) set_successor_mode(output);
  const bool committed = output.file.commit(name, !output.target.replaces);
  clock.stop();
  if (!committed) {
    if (output.file.committed())
      return file_failed(
          report, name + ": " + std::strerror(errno) + " (written, but its folder not flushed to disk)");
    if (errno == EEXIST)
      return file_failed(report, name + ": created by someone else meanwhile; kept (output not written)");
    return file_failed(report, name + ": " + std::strerror(errno) + " (output not written)");
  }
  struct stat st;
  if (::stat(name.c_str(), &st) == 0) session.outputs_written.add(st.st_dev, st.st_ino);
  // The warning above said it; the output is kept, but the file counts as failed.
  return copied ? FileOutcome::converted : FileOutcome::failed;
}

}  // namespace lumaweld
