// What the run tells its result writers (the quiet lines, the JSON Lines, the progress
// line) besides the report: each file's end with its values, and the run's end. The
// file sequence calls file_counted where it counts an outcome, in command-line order,
// after that file's report is printed whole and before the next file's report begins;
// the writers see the report text itself through the console (run_console.h).
#pragma once

#include <string>
#include <vector>

#include "driver/pipeline.h"
#include "driver/file_sequence.h"
#include "driver/file_summary.h"

namespace lumaweld {

struct FileResult {
  std::string input;
  FileOutcome outcome = FileOutcome::failed;
  std::string output;  // the output's name when an output of this run is at it, else ""
  FileSummary values;
};

class RunEvents {
 public:
  virtual ~RunEvents() = default;
  // Before the first file: the run's files, in order, as the command line gives them.
  virtual void run_begins(const std::vector<std::string>& files) = 0;
  virtual void file_ends(const FileResult& result) = 0;
  // After the last file, before the summary line.
  virtual void files_done() = 0;
  // The run's end: the counts and the exit status (after the summary line).
  virtual void run_ends(const FileCounts& counts, int exit_status) = 0;
  // A fatal error or a debug exit ends the run: `detail` as it is printed.
  virtual void run_stops(const std::string& detail) = 0;
};

// The summary of a file's values taken out of its FileData before it is released.
FileSummary take_summary(FileData& ctx);

// Hands the file's end to session.events (nothing without them).
void file_counted(Session& session, FileOutcome outcome, FileSummary&& summary);

}  // namespace lumaweld
