#include "driver/file_sequence.h"

#include <sys/stat.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/parallel.h"
#include "driver/file_context.h"
#include "driver/queued_report.h"
#include "driver/run_events.h"
#include "platform/memory.h"

namespace lumaweld {

bool read_ahead_fits(std::int64_t available, std::int64_t current_pixels, std::int64_t next_pixels, int workers) {
  if (available < 0 || current_pixels < 0 || next_pixels < 0 || workers < 1) return false;
  // Each share is taken from what is left, by division: sizes from an identify run can
  // be 2^31 a side, and their products overflow.
  std::int64_t left = available - READ_AHEAD_MARGIN;
  if (left < 0 || workers > left / WORK_BLOCK_BYTES) return false;
  left -= workers * WORK_BLOCK_BYTES;
  if (current_pixels > left / PIPELINE_BYTES_PER_PIXEL) return false;
  left -= current_pixels * PIPELINE_BYTES_PER_PIXEL;
  return next_pixels <= left / READ_BYTES_PER_PIXEL;
}

namespace {

// What a name referred to when its file was read: the same inode, size and times when
// its turn comes mean the same bytes are read.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, changed{};
  bool same_as(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

std::optional<FileIdentity> identity_of(const std::string& name) {
  struct stat st;
  if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = st.st_size;
  id.modified = st.st_mtim;
  id.changed = st.st_ctim;
  return id;
}

// One file from its read to the end of its report.
struct FileState {
  FileState(const Session& session, const std::string& name)
      : ctx(std::make_unique<FileContext>()), report(session.inputs, session.options.out_dir) {
    ctx->input_name = name;
  }
  std::unique_ptr<FileContext> ctx;  // released once the pipeline is done with it
  QueuedReport report;
  std::optional<FileOutcome> ended;  // the read ended the file (reported)
  std::exception_ptr error;          // what the read threw: the run ends at this file
  std::optional<FileIdentity> read_as;
  std::unique_ptr<UnfinishedOutput> output;  // the save's end, still to come
  FileSummary summary;                       // run events: the file's values once ctx is released
};

std::int64_t frame_samples(const FileContext& ctx) {
  return static_cast<std::int64_t>(ctx.frame.width()) * ctx.frame.height();
}

// Thrown inside the reading thread when the run no longer wants the file.
struct ReadAbandoned {};

// The thread that reads the next file while the current one is in the pipeline. It
// lives as long as the run (an exiftool it may have to restart is tied to it).
class ReadAhead {
 public:
  explicit ReadAhead(Session& session) : session_(session) {}
  ~ReadAhead() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Starts reading `file` beside the pipeline of a frame of `current_pixels` samples.
  void start(std::unique_ptr<FileState> file, std::int64_t current_pixels) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      job_ = std::move(file);
      done_ = false;
      memory_free_ = false;
      current_pixels_ = current_pixels;
    }
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    changed_.notify_all();
  }

  bool busy() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return job_ != nullptr;
  }

  // Waits for the read started last and hands it over.
  std::unique_ptr<FileState> take() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
    done_ = false;
    return std::move(job_);
  }

  // The current pipeline is over: a decode held back for the memory may begin.
  void memory_free() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      memory_free_ = true;
    }
    changed_.notify_all();
  }

  // The run ends: a read still waiting for memory gives up; what it read is dropped.
  void abandon() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (job_ == nullptr) return;
      abandoned_ = true;
    }
    changed_.notify_all();
    take();
    const std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = false;
  }

 private:
  void loop() {
    for (;;) {
      FileState* file = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || (job_ != nullptr && !done_ && !running_); });
        if (stop_) return;
        file = job_.get();
        running_ = true;
      }
      read(*file);
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        done_ = true;
      }
      changed_.notify_all();
    }
  }

  void read(FileState& file) {
    ReadSetup setup;
    setup.warm_up = false;  // the run's first read has started it
    setup.before_decode = [this](const RawSizes& sizes) { wait_for_memory(sizes); };
    try {
      file.ended = read_input(session_, *file.ctx, file.report, setup);
    } catch (const ReadAbandoned&) {
      file.ended = FileOutcome::failed;  // never printed
    } catch (...) {
      file.error = std::current_exception();
    }
  }

  void wait_for_memory(const RawSizes& sizes) {
    const std::int64_t next = static_cast<std::int64_t>(std::max(sizes.full_width, 0)) *
                              (static_cast<std::int64_t>(std::max(sizes.full_height, 0)) + 1);
    std::unique_lock<std::mutex> lock(mutex_);
    const bool fits = read_ahead_fits(available_memory_bytes(), current_pixels_, next, thread_count());
    changed_.wait(lock, [&] { return fits || memory_free_ || abandoned_ || stop_; });
    if (abandoned_ || stop_) throw ReadAbandoned{};
  }

  Session& session_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<FileState> job_;
  bool running_ = false, done_ = false, stop_ = false;
  bool memory_free_ = false, abandoned_ = false;
  std::int64_t current_pixels_ = 0;
  std::thread thread_;
};

class FileSequence {
 public:
  FileSequence(Session& session, const std::vector<std::string>& names)
      : session_(session), names_(names), ahead_(session) {}

  FileCounts run() {
    for (std::size_t i = 0; i < names_.size(); ++i) one_file(i);
    finish_previous();
    return counts_;
  }

 private:
  std::unique_ptr<FileState> new_file(const std::string& name) {
    auto file = std::make_unique<FileState>(session_, name);
    // Its report waits for the file before it.
    file->report.set_before_live([this] { finish_previous(); });
    return file;
  }

  // The file before the current one: the end of its save and its count. Its report is
  // printed by now (up to what the end of the save says).
  void finish_previous() {
    std::unique_ptr<FileState> file = std::move(previous_);
    if (!file) return;
    try {
      file->report.go_live();
      const FileOutcome outcome = finish_output(session_, file->report, *file->output);
      file->output.reset();
      ++counts_.by_outcome[static_cast<int>(outcome)];
      file_counted(session_, outcome, std::move(file->summary));  // run events
    } catch (...) {
      // The run ends here, before any later file's report.
      previous_failed_ = true;
      throw;
    }
  }

  void count(FileState& file, FileOutcome outcome) {
    file.report.go_live();
    ++counts_.by_outcome[static_cast<int>(outcome)];
    file_counted(session_, outcome,
                 file.ctx ? take_summary(*file.ctx) : std::move(file.summary));  // run events
  }

  // The file's read: the one started ahead when its file is still the one read then,
  // else now, once the file before it is done (its output may be the very file to read).
  std::unique_ptr<FileState> read(std::size_t i) {
    if (ahead_.busy()) {
      std::unique_ptr<FileState> file = ahead_.take();
      const std::optional<FileIdentity> now = identity_of(names_[i]);
      if (file && now && file->read_as && file->read_as->same_as(*now)) return file;
    }
    finish_previous();
    std::unique_ptr<FileState> file = new_file(names_[i]);
    file->report.go_live();
    try {
      file->ended = read_input(session_, *file->ctx, file->report);
    } catch (...) {
      file->error = std::current_exception();
    }
    return file;
  }

  // Reads file i + 1 beside the pipeline of `current` when it is there to read.
  void read_next(std::size_t i, const FileState& current) {
    if (i + 1 >= names_.size()) return;
    std::unique_ptr<FileState> next = new_file(names_[i + 1]);
    next->read_as = identity_of(names_[i + 1]);
    // A name that holds no file yet may be one this run writes: it is read in its turn.
    if (!next->read_as) return;
    ahead_.start(std::move(next), frame_samples(*current.ctx));
  }

  void one_file(std::size_t i) {
    try {
      one_file_in_order(i);
    } catch (...) {
      // The run ends: the file read ahead is not wanted.
      ahead_.abandon();
      throw;
    }
  }

  void one_file_in_order(std::size_t i) {
    std::unique_ptr<FileState> file = read(i);
    if (file->error) {
      file->report.go_live();
      std::rethrow_exception(file->error);
    }
    if (file->ended) return count(*file, *file->ended);

    read_next(i, *file);
    FrameRun run;
    run.before_output_name = [&file] { file->report.go_live(); };
    run.unfinished = &file->output;
    FileOutcome outcome;
    try {
      outcome = process_read_frame(session_, *file->ctx, file->report, run);
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      ahead_.abandon();
      // An error that ended the file before this one stops the run there.
      if (!previous_failed_) file->report.go_live();
      std::rethrow_exception(error);
    }
    file->summary = take_summary(*file->ctx);  // run events
    file->ctx.reset();
    ahead_.memory_free();
    if (!file->output) return count(*file, outcome);
    // The output's end waits for the next file's pipeline to reach its output name.
    file->report.go_live();
    previous_ = std::move(file);
  }

  Session& session_;
  const std::vector<std::string>& names_;
  std::unique_ptr<FileState> previous_;  // declared before the reading thread: ends after it
  ReadAhead ahead_;
  FileCounts counts_;
  bool previous_failed_ = false;
};

}  // namespace

FileCounts process_files(Session& session, const std::vector<std::string>& names) {
  FileSequence sequence(session, names);
  return sequence.run();
}

}  // namespace lumaweld
