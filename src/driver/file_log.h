// One file's report as the run's writers read it: its lines for the error stream and the
// report's own warning lines (both the JSON's "warnings"), and the reason a file that did
// not convert gives (the quiet line's and the JSON's "reason"), from the line that ended it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "driver/file_outcome.h"

namespace lumaweld {

class FileLog {
 public:
  // Report text (whole lines or pieces of one). Returns the report's warning lines that
  // are complete now, without their newline: "**WARNING** ..." and the advisories a file
  // goes on after ("Black delta looks bad, skipping correction", ...). A line that may
  // also be the one that ends the file ("Doesn't look like interlaced ISO") is known to be
  // a warning only once more report text follows it.
  std::vector<std::string> report_text(std::string_view text);
  // Text for the error stream.
  void error_text(std::string_view text);

  // The file's warning lines, in the order they came (the error stream's and the report's).
  std::vector<std::string> warnings() const;
  // Why the file did not convert: "" for a converted file; the detail of its last
  // "Error: " line (else its last warning) for a failed one; for a skipped one the line
  // that ended it ("not interlaced" for the pre-check's, "ISO blending didn't work: CAUSE"
  // with the analysis' cause when it printed one).
  std::string reason(FileOutcome outcome) const;

 private:
  void report_line(std::string line, std::vector<std::string>& warnings);
  std::string report_partial_, error_partial_;
  std::vector<std::string> lines_;     // the report's complete lines
  std::vector<std::string> warnings_;  // both streams', in order
  std::string pending_;                // a warning that may be the file's last line
  std::string last_error_;
};

}  // namespace lumaweld
