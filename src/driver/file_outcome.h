// How one file ended, and the report of a file that failed.
#pragma once

#include <string>

#include "raw/report.h"

namespace lumaweld {

// The run's exit status is 1 when any file failed.
enum class FileOutcome {
  converted,  // its output written, metadata copied
  skipped,    // as specified: not interlaced, ISO blending didn't work, too small, name too long
  failed,     // not readable or decodable, output not written, or the metadata copy failed
};

// One line on the error channel naming the file and the reason; the run goes on.
inline FileOutcome file_failed(Report& report, const std::string& detail) {
  report.eprintf("Error: %s\n", detail.c_str());
  return FileOutcome::failed;
}

}  // namespace lumaweld
