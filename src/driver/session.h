// The run's session: what is set up once and kept across files. Nothing about one file
// lives here (that is FileData, driver/file_data.h).
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dng/post_process.h"
#include "driver/kept_reads.h"
#include "driver/options.h"
#include "driver/shared_settings.h"
#include "platform/exiftool.h"
#include "platform/protected_files.h"
#include "platform/stage_timer.h"
#include "raw/ev_tables.h"

namespace lumaweld {

// The outputs a run has written (device, inode). Saves end on several threads at once.
class WrittenOutputs {
 public:
  void add(dev_t device, ino_t inode) {
    const std::lock_guard<std::mutex> lock(mutex_);
    files_.emplace_back(device, inode);
  }
  std::vector<std::pair<dev_t, ino_t>> snapshot() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return files_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<dev_t, ino_t>> files_;
};
class RunEvents;

struct Session {
  Options options;
  ProtectedFiles inputs;       // the files named on the command line: never written
  std::string converter_path;  // Adobe DNG Converter, remembered once found
  std::mutex converter_mutex;  // held while it runs
  // The outputs this run has written: no later input of the run takes one.
  WrittenOutputs outputs_written;
  StageTiming timing;      // per-stage times for the benchmarks; none normally
  EvTableCache ev_tables;  // the last levels' tables, for the next file with the same levels
  // What every file uses in place of its own measurement: the user's values, and with
  // --same-settings the run's shared measurement for the rest.
  GivenValues given;
  // The run's exiftools (camera queries and metadata copies), and the warm-up of the
  // first: declared in this order so that the warm-up is done before they end.
  ExifToolPool exiftool;
  MetadataWarmUp warm_up;
  // Told each file's end (run_events.h): the quiet lines, the JSON, the progress line.
  RunEvents* events = nullptr;
  // The measuring pass's reads, for the sampled files' own turns.
  KeptReads kept_reads;
};

}  // namespace lumaweld
