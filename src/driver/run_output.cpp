/*
 * Sends the run's text to its streams and keeps the progress line out of its way. Report and error
 * text comes in through the console calls and is also fed to log_, from which file_ends later
 * takes the reason and warnings for its JSON and quiet lines. The first text of a file opens it,
 * file_ends closes it, and ended_ serves as both the count of finished files and the index of the
 * current one. The public calls that print or change this state during the run take mutex_; the
 * private helpers expect it held and must not lock it again.
 */
#include "driver/run_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "base/fatal.h"
#include "platform/protected_files.h"

namespace lumaweld {

namespace {

// For a terminal, st_rdev identifies the device itself, so two descriptors opened separately on
// one terminal still match.
bool same_terminal(int a, int b) {
  struct stat sa, sb;
  if (!::isatty(a) || !::isatty(b) || ::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return sa.st_rdev == sb.st_rdev;
}

}  // namespace

RunOutput::RunOutput(const Options& options, const ProtectedFiles& inputs)
    : quiet_(options.quiet),
      json_name_(options.json_file),
      progress_mode_(options.progress),
      progress_(STDERR_FILENO) {
  // Tested before --json=- points standard output at /dev/null, so it still describes the place
  // the JSON will go to.
  shares_terminal_ = same_terminal(STDOUT_FILENO, STDERR_FILENO);
  if (json_name_.empty()) return;
  if (json_name_ == "-") {
    // Text already buffered must reach the real standard output before descriptor 1 changes its
    // target.
    std::fflush(stdout);
    // Both copies are numbered 3 or higher, clear of the standard streams, and close on exec, so a
    // started program does not inherit them. Descriptor 1 after dup2 has no such flag: a child's
    // output goes to /dev/null as well.
    const int json_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    saved_stdout_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (json_fd < 0 || saved_stdout_ < 0 || null_fd < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0)
      fail(std::string("--json=-: ") + std::strerror(errno));
    ::close(null_fd);
    json_ = ::fdopen(json_fd, "w");
    json_on_stdout_ = true;
  } else {
    // Checked before fopen, because opening with "w" already empties the file.
    if (inputs.contains(json_name_))
      fail("--json=" + json_name_ + ": a file named on the command line; not overwriting it");
    json_ = std::fopen(json_name_.c_str(), "we");
  }
  if (json_ == nullptr) fail("--json=" + json_name_ + ": " + std::strerror(errno));
}

RunOutput::~RunOutput() {
  progress_.clear();
  if (json_) std::fclose(json_);
  if (saved_stdout_ >= 0) {
    // Flushed while descriptor 1 is still /dev/null; otherwise leftover buffered text would come
    // out after the JSON.
    std::fflush(stdout);
    ::dup2(saved_stdout_, STDOUT_FILENO);
    ::close(saved_stdout_);
  }
}

double RunOutput::seconds_since(Clock::time_point t) const {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void RunOutput::run_begins(const std::vector<std::string>& files) {
  const std::lock_guard<std::mutex> lock(mutex_);
  files_ = files;
  switch (progress_mode_) {
    case ProgressMode::on:
      progress_on_ = !files_.empty();
      break;
    case ProgressMode::off:
      progress_on_ = false;
      break;
    case ProgressMode::automatic:
      progress_on_ = files_.size() > 1 && ::isatty(STDERR_FILENO);
      break;
  }
  run_start_ = last_end_ = Clock::now();
}

void RunOutput::begin_file() {
  // Called by each text and by file_ends, but only the first call for a file resets the log. A
  // file that ends without any text thus gets an empty log, not the previous file's.
  if (in_file_) return;
  in_file_ = true;
  log_ = FileLog{};
}

void RunOutput::draw_progress() {
  // Before run_begins files_ is empty, so nothing is drawn; the size test also guards
  // files_[ended_] below.
  if (!progress_on_ || ended_ >= files_.size()) return;
  const double elapsed = seconds_since(run_start_);
  std::optional<double> eta;
  if (ended_ > 0) {
    // The files done so far set the pace; the current one has used some of its share.
    const double per_file =
        std::chrono::duration<double>(last_end_ - run_start_).count() / static_cast<double>(ended_);
    // With 4 of 10 files done in 20 s the pace is 5 s, so 6 files need 30 s; 2 s after the last
    // end the ETA is 28 s. A current file that overruns the whole estimate leaves it at 0.
    const double left = per_file * static_cast<double>(files_.size() - ended_) - seconds_since(last_end_);
    eta = left > 0 ? left : 0;
  }
  progress_.show(progress_text(ended_ + 1, files_.size(), files_[ended_], elapsed, eta, progress_.columns()));
}

void RunOutput::write_out(std::FILE* stream, std::string_view text) {
  const bool clear = progress_.shown() && shares_terminal_;
  if (clear) progress_.clear();
  std::fwrite(text.data(), 1, text.size(), stream);
  if (clear) {
    // Without this flush the buffered text would reach the terminal after the redrawn progress
    // line and spoil it.
    std::fflush(stream);
    draw_progress();
  }
}

void RunOutput::write_err(std::string_view text) {
  progress_.clear();
  // Report text written earlier goes out first, so that the two streams keep their order where
  // they share a destination.
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  draw_progress();
}

void RunOutput::report_text(std::string_view text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  begin_file();
  // The log is fed even when the report is hidden, since the file's reason and warnings are taken
  // from it.
  const std::vector<std::string> warnings = log_.report_text(text);
  if (report_shown()) {
    write_out(stdout, text);
  } else {
    // Without the report its warnings still reach the user.
    for (const std::string& w : warnings) write_err(w + "\n");
  }
  draw_progress();
}

void RunOutput::error_text(std::string_view text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  begin_file();
  log_.error_text(text);
  write_err(text);
}

void RunOutput::before_child() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Not redrawn here: the next report text, error text or file end brings the line back.
  progress_.clear();
}

void RunOutput::json_line(const std::string& line) {
  if (!json_) return;
  if (json_on_stdout_) {
    // The JSON may share the terminal with the progress line, so it takes the path that clears and
    // redraws it.
    write_out(json_, line + "\n");
  } else {
    std::fwrite(line.data(), 1, line.size(), json_);
    std::fputc('\n', json_);
  }
  // Flushed line by line, so a reader can follow the run and finished records survive an abrupt
  // end.
  std::fflush(json_);
}

void RunOutput::file_ends(const FileResult& result) {
  const std::lock_guard<std::mutex> lock(mutex_);
  begin_file();
  FileRecord record;
  record.index = ended_ + 1;
  record.result = result;
  if (ended_ < files_.size()) record.result.input = files_[ended_];  // as given (not "./-x.CR2")
  record.reason = log_.reason(result.outcome);
  record.warnings = log_.warnings();
  json_line(file_json_line(record));
  if (quiet_ && !json_on_stdout_) {
    std::string line = record.result.input + ": ";
    switch (result.outcome) {
      case FileOutcome::converted:
        line += "converted -> " + result.output;
        break;
      case FileOutcome::skipped:
        line += "skipped (" + record.reason + ")";
        break;
      case FileOutcome::failed:
        line += "failed (" + record.reason + ")";
        break;
    }
    write_out(stdout, line + "\n");
    std::fflush(stdout);
  }
  ++(result.outcome == FileOutcome::converted ? converted_
     : result.outcome == FileOutcome::skipped ? skipped_
                                              : failed_);
  // From here the next text counts as a new file's. The index and name above were read from ended_
  // before it moves on.
  in_file_ = false;
  ++ended_;
  last_end_ = Clock::now();
  draw_progress();
}

void RunOutput::files_done() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Switched off as well as cleared, so later text cannot draw the line again.
  progress_on_ = false;
  progress_.clear();
}

void RunOutput::run_ends(const FileCounts& counts, int exit_status) {
  const std::lock_guard<std::mutex> lock(mutex_);
  RunRecord record;
  record.converted = counts[FileOutcome::converted];
  record.skipped = counts[FileOutcome::skipped];
  record.failed = counts[FileOutcome::failed];
  record.exit_status = exit_status;
  record.settings = settings_;
  json_line(summary_json_line(record));
}

void RunOutput::run_stops(const std::string& detail) {
  const std::lock_guard<std::mutex> lock(mutex_);
  progress_on_ = false;
  progress_.clear();
  // A stop between files, or before the first, blames no file and writes only the summary.
  if (in_file_ && ended_ < files_.size()) {
    // The file the run ended in: failed, with what ended it.
    FileRecord record;
    record.index = ended_ + 1;
    record.result.input = files_[ended_];
    record.result.outcome = FileOutcome::failed;
    record.reason = detail;
    record.warnings = log_.warnings();
    json_line(file_json_line(record));
    if (quiet_ && !json_on_stdout_) write_out(stdout, record.result.input + ": failed (" + detail + ")\n");
    std::fflush(stdout);
    ++failed_;
    in_file_ = false;
  }
  RunRecord record;
  // The tallies kept by file_ends are used because an exception leaves the caller without its
  // FileCounts; the file failed just above is included.
  record.converted = converted_;
  record.skipped = skipped_;
  record.failed = failed_;
  record.exit_status = 1;
  record.error = detail;
  record.settings = settings_;
  json_line(summary_json_line(record));
}

}  // namespace lumaweld
