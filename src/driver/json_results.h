// The run's results as JSON Lines (--json=FILE): one object a file, in command-line order,
// then one summary object. The format is read by other programs; README states it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "driver/file_sequence.h"
#include "driver/options.h"
#include "driver/run_events.h"
#include "driver/shared_settings.h"

namespace lumaweld {

// One file as the writers give it.
struct FileRecord {
  std::size_t index = 0;  // 1-based, among the run's files
  FileResult result;
  std::string reason;  // "" when converted
  std::vector<std::string> warnings;
};

// The object of one file, on one line without its newline. Names are any bytes: a name that
// is not valid UTF-8 is given with each invalid byte replaced by U+FFFD, and exactly (base64
// of its bytes) in "input_bytes" / "output_bytes" beside it.
std::string file_json_line(const FileRecord& record);

// The run's settings that replaced measurements: the user's values and, with
// --same-settings, the shared measurement (session.given after it).
struct RunSettings {
  const Options* options = nullptr;
  const GivenValues* given = nullptr;
};

struct RunRecord {
  int converted = 0, skipped = 0, failed = 0;
  int exit_status = 0;
  std::string error;  // what ended the run early (a fatal error, "debug exit"), or ""
  RunSettings settings;
};

std::string summary_json_line(const RunRecord& record);

// RFC 4648 base64 of the bytes of `text`.
std::string base64(const std::string& text);

}  // namespace lumaweld
