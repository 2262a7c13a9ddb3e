#include "driver/run_events.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

namespace lumaweld {

FileSummary take_summary(FileData& ctx) {
  FileSummary summary = std::move(ctx.summary);
  summary.input_name = ctx.input_name;
  summary.output_name = ctx.output_name;
  return summary;
}

void file_counted(Session& session, FileOutcome outcome, FileSummary&& summary) {
  if (session.events == nullptr) return;
  FileResult result;
  result.input = summary.input_name;
  result.outcome = outcome;
  // The output named is this run's when the run wrote the file now at that name (a
  // failed metadata copy keeps it); a save that did not end leaves nothing there of ours.
  struct stat st;
  const std::string& name = summary.output_name;
  if (!name.empty() && ::stat(name.c_str(), &st) == 0) {
    const auto written = session.outputs_written.snapshot();
    if (std::find(written.begin(), written.end(), std::make_pair(st.st_dev, st.st_ino)) != written.end())
      result.output = name;
  }
  result.values = std::move(summary);
  session.events->file_ends(result);
}

}  // namespace lumaweld
