// The run's files in flight: several read (dcraw runs on one core each) while frames go
// through the pipeline and earlier outputs end their saves, all within the memory budget
// and the cores. What is printed and written stays what one file strictly after the
// other prints and writes:
//  - each file's report is held (QueuedReport) until every file before it is printed
//    whole, then printed as it comes;
//  - frames enter the pipeline in command-line order, and output names are chosen in that
//    order: a name an earlier file holds but has not yet written waits for that file;
//  - a file that changed after its read (or that did not exist when the run began) is read
//    again in its turn, once every file before it is done;
//  - a fatal error ends the run at the same point of the report.
// Each output takes its name as soon as its own save and metadata copy are done.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/file_identity.h"
#include "driver/pipeline.h"
#include "driver/file_summary.h"
#include "driver/queued_report.h"

namespace lumaweld {

// How many files ended each way, indexed by FileOutcome.
struct FileCounts {
  int by_outcome[3] = {0, 0, 0};
  int operator[](FileOutcome o) const { return by_outcome[static_cast<int>(o)]; }
};

// One file of the run from its read to the end of its report.
struct FileJob {
  FileJob(const Session& session, std::size_t index, const std::string& name);
  std::size_t index;
  std::string name;
  std::unique_ptr<FileData> ctx;  // released once the pipeline is done with it
  QueuedReport report;
  std::optional<FileIdentity> read_as;
  std::optional<FileOutcome> ended;  // the read ended the file (reported)
  std::unique_ptr<UnfinishedOutput> output;  // the save's end, still to come
  FileSummary summary;  // the values its report printed, kept once ctx is released
};

// The three steps of a file. The run's own steps call read_input, process_read_frame and
// finish_output; tests put stand-ins here.
class FileSteps {
 public:
  virtual ~FileSteps() = default;
  // Reads the file into job.ctx; sets job.ended when the file ends there. `setup`'s
  // before_decode must be called once the frame's sizes are known, before its memory is
  // taken.
  virtual void read(FileJob& job, const ReadSetup& setup) = 0;
  // The pipeline; leaves the save's end in *run.unfinished when there is one.
  virtual FileOutcome process(FileJob& job, const SaveSetup& run) = 0;
  // The end of the save (metadata copy, compression, rename).
  virtual FileOutcome finish(FileJob& job) = 0;
};

// How much may overlap.
struct FileWindow {
  int reads = 1;      // files read at once
  int pipelines = 1;  // frames in the pipeline at once (a frame of more than small_frame samples goes alone)
  int finishing = 8;  // saves waiting for their end at once
  int workers = 1;    // threads of the thread pool (each a work block of memory)
  std::int64_t small_frame = 0;  // 0: frames of any size share the pipeline
  // Frames of more than large_frame samples (0: none) share it with at most
  // large_pipelines frames in all: they gain nothing from more, and take much memory.
  std::int64_t large_frame = 0;
  int large_pipelines = 1;
  // The memory free on the machine now (bytes, -1 unknown).
  std::function<std::int64_t()> available_memory;
  // Starts a file's thread (std::thread when empty); may throw as std::thread does.
  std::function<std::thread(std::function<void()>)> start_thread;
};

// What must be done before any frame enters the pipeline (the run's shared measurement):
// it runs on the calling thread while the first files are read, before any report is
// printed.
using BeforePipelines = std::function<void()>;

// The window for this machine and run: one file at a time in each step when a debug or
// plot option is set (they print and wait as the file goes).
FileWindow default_file_window(const Options& options);

// The memory budget of a decode: whether a frame of `next_samples` samples may be read
// while the files in flight may still take `reserved_bytes`, with `available` bytes free
// (-1: unknown, never) and `workers` threads. The file will take READ_BYTES_PER_PIXEL a
// sample while it is read (this program's copy and dcraw's) and PIPELINE_BYTES_PER_PIXEL
// once in the pipeline, besides a work block per worker, with READ_AHEAD_MARGIN to spare.
constexpr std::int64_t PIPELINE_BYTES_PER_PIXEL = 16;
constexpr std::int64_t WORK_BLOCK_BYTES = std::int64_t{32} << 20;
constexpr std::int64_t READ_BYTES_PER_PIXEL = 12;
constexpr std::int64_t READ_AHEAD_MARGIN = std::int64_t{256} << 20;
bool decode_fits(std::int64_t available, std::int64_t reserved_bytes, std::int64_t next_samples, int workers);

// Runs every file of `names` through `steps`; throws FatalError / DebugExit (whatever a
// step threw), after printing every report up to the file that ends the run.
// `on_counted` is told each file's outcome in command-line order, once its report is
// printed whole.
FileCounts run_files(Session& session, const std::vector<std::string>& names, FileSteps& steps,
                     const FileWindow& window,
                     const std::function<void(FileJob&, FileOutcome)>& on_counted = {},
                     const BeforePipelines& before_pipelines = {});

}  // namespace lumaweld
