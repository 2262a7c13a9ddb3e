// What the run prints besides the report, and whether it prints the report: the quiet
// lines (--quiet), the JSON Lines (--json=FILE), the progress line. It is the run's
// RunEvents (each file's end, the run's end) and its RunConsole (the report's text on its
// way to the streams), so it knows each file's warnings and the line that ended it.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "driver/file_log.h"
#include "driver/json_results.h"
#include "driver/options.h"
#include "driver/progress_line.h"
#include "driver/run_console.h"
#include "driver/run_events.h"

namespace lumaweld {

class RunOutput final : public RunEvents, public RunConsole {
 public:
  // Opens the JSON file (FatalError when it cannot be written, or is one of `inputs`).
  // With --json=- standard output is kept for the JSON alone: whatever else the run (or a
  // program it starts) writes there goes nowhere until the RunOutput ends.
  RunOutput(const Options& options, const ProtectedFiles& inputs);
  ~RunOutput() override;
  RunOutput(const RunOutput&) = delete;
  RunOutput& operator=(const RunOutput&) = delete;

  // Whether the report and the run's own lines (banner, listing) go to standard output.
  bool report_shown() const { return !quiet_ && !json_on_stdout_; }
  // Whether the summary line does (also in --quiet).
  bool summary_shown() const { return !json_on_stdout_; }
  // Where the run's messages go that are not the report ("debug exit").
  std::FILE* messages() const { return json_on_stdout_ ? stderr : stdout; }
  // The settings the summary gives: copies, since a fatal error ends the run's Session
  // before the summary is written.
  void set_settings(const Options& options, const GivenValues& given) {
    options_ = options;
    given_ = given;
    settings_ = RunSettings{&options_, &given_};
  }

  void run_begins(const std::vector<std::string>& files) override;
  void file_ends(const FileResult& result) override;
  void files_done() override;
  void run_ends(const FileCounts& counts, int exit_status) override;
  void run_stops(const std::string& detail) override;

  void report_text(std::string_view text) override;
  void error_text(std::string_view text) override;
  void before_child() override;

 private:
  using Clock = std::chrono::steady_clock;
  void begin_file();
  void write_out(std::FILE* stream, std::string_view text);  // standard output, or the JSON there
  void write_err(std::string_view text);
  void draw_progress();
  void json_line(const std::string& line);
  double seconds_since(Clock::time_point t) const;

  std::mutex mutex_;
  bool quiet_ = false;
  std::string json_name_;
  std::FILE* json_ = nullptr;
  bool json_on_stdout_ = false;
  int saved_stdout_ = -1;         // standard output while it is held for the JSON
  bool shares_terminal_ = false;  // standard output and error are the same terminal
  ProgressMode progress_mode_ = ProgressMode::automatic;
  bool progress_on_ = false;
  ProgressLine progress_;
  Options options_;
  GivenValues given_;
  RunSettings settings_;  // none until set_settings

  std::vector<std::string> files_;
  std::size_t ended_ = 0;  // files whose end has come
  bool in_file_ = false;   // a file's report has begun and its end not yet come
  FileLog log_;
  int converted_ = 0, skipped_ = 0, failed_ = 0;
  Clock::time_point run_start_, last_end_;
};

}  // namespace lumaweld
