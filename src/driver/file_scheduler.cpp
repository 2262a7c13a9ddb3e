#include "driver/file_scheduler.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "base/fatal.h"
#include "base/parallel.h"
#include "driver/file_data.h"
#include "driver/run_events.h"
#include "platform/memory.h"

namespace lumaweld {

FileJob::FileJob(const Session& session, std::size_t i, const std::string& n)
    : index(i), name(n), ctx(std::make_unique<FileData>()), report(session.inputs, session.options.out_dir) {
  ctx->input_name = n;
}

bool decode_fits(std::int64_t available, std::int64_t reserved_bytes, std::int64_t next_samples, int workers) {
  if (available < 0 || reserved_bytes < 0 || next_samples < 0 || workers < 1) return false;
  // Each share is taken from what is left, by division: sizes from an identify run can
  // be 2^31 a side, and their products overflow.
  std::int64_t left = available - READ_AHEAD_MARGIN;
  if (left < 0 || workers > left / WORK_BLOCK_BYTES) return false;
  left -= workers * WORK_BLOCK_BYTES;
  if (reserved_bytes > left) return false;
  left -= reserved_bytes;
  return next_samples <= left / (READ_BYTES_PER_PIXEL + PIPELINE_BYTES_PER_PIXEL);
}

namespace {
constexpr std::int64_t LARGE_FRAME_SAMPLES = 8'000'000;  // above some 8 megapixels
}  // namespace

FileWindow default_file_window(const Options& options) {
  FileWindow w;
  w.workers = thread_count();
  w.available_memory = [] { return available_memory_bytes(); };
  const bool one_at_a_time = options.debug_black || options.debug_amaze || options.debug_edge ||
                             options.debug_blend || options.debug_alias || options.plot_iso_curve ||
                             options.plot_mix_curve || options.plot_fullres_curve;
  if (one_at_a_time || w.workers == 1) return w;  // one read beside one pipeline
  // Each decode is one dcraw on one core; a few keep the pipeline fed without taking its
  // cores. Frames share the pool, two to six at once: one's serial steps fill the others'
  // gaps. Measured on 15 cores: a clip of 1976 x 1120 frames at 29 frames a second with 3
  // reads and 2 pipelines, 36 to 37 with 4 and 3; 22-megapixel frames at 0.21 s a file one
  // at a time, 0.18 two and 0.17 three at once. Since the frames in the pipeline share the
  // demosaic's work blocks, more at once pay: the clip in 1.13 s with 3, 1.07 with 4 and
  // 1.03 with 6. Eight 22-megapixel files took 1.07 to 1.10 s with 3 and 1.03 to 1.09 with
  // 6, in 2.5 GiB instead of 1.7: frames of that size stay at three at once.
  w.reads = std::clamp(w.workers / 4 + 1, 1, 4);
  w.pipelines = w.workers >= 12 ? 6 : w.workers >= 4 ? 2 : 1;
  w.large_frame = LARGE_FRAME_SAMPLES;
  w.large_pipelines = std::min(w.pipelines, 3);
  return w;
}

namespace {

// Thrown inside a file's thread when the run no longer wants the file.
struct Abandoned {};

// a × b, saturated at the largest int64 (both non-negative).
std::int64_t saturated_product(std::int64_t a, std::int64_t b) {
  if (a == 0 || b == 0) return 0;
  if (a > std::numeric_limits<std::int64_t>::max() / b) return std::numeric_limits<std::int64_t>::max();
  return a * b;
}

// A name's identity for telling whether two outputs would be one file: its folder's
// device and inode and its last component (the spelling of the folder does not matter).
struct NameKey {
  dev_t device = 0;
  ino_t inode = 0;
  std::string leaf;
  bool operator==(const NameKey&) const = default;
};
NameKey key_of(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  NameKey k;
  k.leaf = slash == std::string::npos ? name : name.substr(slash + 1);
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) {
    k.device = st.st_dev;
    k.inode = st.st_ino;
  } else {
    k.leaf = name;  // no folder to go by: the spelling alone
  }
  return k;
}

class Scheduler {
 public:
  Scheduler(Session& session, const std::vector<std::string>& names, FileSteps& steps, const FileWindow& window,
            const std::function<void(FileJob&, FileOutcome)>& on_counted)
      : session_(session), names_(names), steps_(steps), window_(window), on_counted_(on_counted),
        files_(names.size()) {}

  ~Scheduler() { abandon(); }

  FileCounts run(const BeforePipelines& before_pipelines) {
    if (before_pipelines) {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        pipelines_open_ = false;
        start_files();
      }
      before_pipelines();
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        pipelines_open_ = true;
      }
      changed_.notify_all();
    }
    for (std::size_t k = 0; k < files_.size(); ++k) print_file(k);
    return counts_;
  }

 private:
  enum class Phase { reading, read, processing, finishing, done };
  struct File {
    std::unique_ptr<FileJob> job;
    std::thread thread;
    Phase phase = Phase::reading;
    bool checked = false;        // past its identity check: its report may go live
    bool name_settled = false;   // its output name is chosen, or it will choose none
    bool in_pipeline = false;
    bool small = false;
    bool large = false;
    bool sized = false;          // its decode has taken its memory
    std::int64_t reserved = 0;   // bytes it may still take
    std::optional<NameKey> holds;  // the output name it chose and has not yet written
    FileOutcome outcome = FileOutcome::failed;
    std::exception_ptr error;
  };

  // ---- the printing side (the calling thread) ----

  void print_file(std::size_t k) {
    std::unique_lock<std::mutex> lock(mutex_);
    start_files();
    File& f = files_[k];
    changed_.wait(lock, [&] {
      start_files();
      return k < next_start_ && (f.checked || f.phase == Phase::done);  // started, past its check
    });
    FileJob& job = *f.job;
    lock.unlock();
    job.report.go_live();
    lock.lock();
    changed_.wait(lock, [&] {
      start_files();
      return f.phase == Phase::done;
    });
    const std::exception_ptr error = f.error;
    const FileOutcome outcome = f.outcome;
    lock.unlock();
    if (f.thread.joinable()) f.thread.join();
    if (error) {
      abandon();
      std::rethrow_exception(error);
    }
    ++counts_.by_outcome[static_cast<int>(outcome)];
    if (on_counted_) on_counted_(job, outcome);
    lock.lock();
    f.job.reset();
    printed_ = k + 1;
    changed_.notify_all();
  }

  // Starts the next files while the window allows (mutex held).
  void start_files() {
    while (next_start_ < files_.size() && !given_up(next_start_)) {
      int reading = 0, finishing = 0;
      for (std::size_t i = first_open_; i < next_start_; ++i) {
        const File& f = files_[i];
        if (f.phase == Phase::reading || f.phase == Phase::read) ++reading;
        if (f.phase == Phase::finishing) ++finishing;
      }
      if (reading >= window_.reads || finishing >= window_.finishing) return;
      // Never more than a few files past the one being printed: their reports are held.
      if (next_start_ >= printed_ + static_cast<std::size_t>(window_.reads + window_.pipelines + window_.finishing))
        return;
      const std::size_t i = next_start_++;
      File& f = files_[i];
      f.job = std::make_unique<FileJob>(session_, i, names_[i]);
      f.job->read_as = identity_of(names_[i]);
      f.job->report.set_before_live([this, i] { wait_printed_before(i); });
      try {
        std::function<void()> body = [this, i] { file_thread(i); };
        f.thread = window_.start_thread ? window_.start_thread(std::move(body)) : std::thread(std::move(body));
      } catch (const std::exception& e) {
        // No thread for it: the run ends at this file, as at any fatal error of its own.
        f.error = std::make_exception_ptr(FatalError(std::string("cannot start a thread (") + e.what() + ")"));
        f.phase = Phase::done;
        f.checked = f.name_settled = true;
        error_from_ = std::min(error_from_, i);
        advance_open();
        skip_done_pipeline_turns();
        changed_.notify_all();
        return;
      }
    }
  }

  // The run ends: files still waiting give up, running steps end, pending outputs go.
  void abandon() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    // A read waiting for the measuring pass's read of its file waits no more (the pass
    // settles them itself, unless the run ended before it began).
    session_.kept_reads.settle();
    for (File& f : files_)
      if (f.thread.joinable()) f.thread.join();
    for (File& f : files_) f.job.reset();
  }

  // ---- a file's own thread ----

  void file_thread(std::size_t i) {
    File& f = files_[i];
    FileJob& job = *f.job;
    FileOutcome outcome = FileOutcome::failed;
    std::exception_ptr error;
    try {
      outcome = steps_for(i, f, job);
    } catch (const Abandoned&) {
      outcome = FileOutcome::failed;  // never printed
    } catch (...) {
      error = std::current_exception();
    }
    // What is left of the frame and an unfinished save go with the file.
    release_context(job);
    if (error || given_up_now(i)) job.output.reset();
    const std::lock_guard<std::mutex> lock(mutex_);
    // A fatal error ends the run at this file: no later file goes on.
    if (error) error_from_ = std::min(error_from_, i);
    if (f.in_pipeline) release_place(f);
    f.reserved = 0;
    f.holds.reset();
    f.name_settled = true;
    f.checked = true;
    f.outcome = outcome;
    f.error = error;
    f.phase = Phase::done;
    advance_open();
    skip_done_pipeline_turns();
    changed_.notify_all();
  }

  FileOutcome steps_for(std::size_t i, File& f, FileJob& job) {
    // A name that holds no file yet may be one this run writes: it is read in its turn.
    if (!job.read_as) {
      wait_done_before(i);
      job.read_as = identity_of(job.name);
    }
    read(i, job);
    enter_pipeline(i, f, job);
    if (job.ended) return *job.ended;

    SaveSetup run;
    run.choose_target = [this, i](const std::string& input) { return choose_target(i, input); };
    run.unfinished = &job.output;
    FileOutcome outcome = steps_.process(job, run);
    release_context(job);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      release_place(f);
      f.reserved = 0;
      f.name_settled = true;
      f.phase = Phase::finishing;  // done once its thread has said how it ended
      changed_.notify_all();
    }
    if (!job.output) return outcome;
    if (given_up_now(i)) throw Abandoned{};
    outcome = steps_.finish(job);
    job.output.reset();
    return outcome;
  }

  void read(std::size_t i, FileJob& job) {
    ReadSetup setup;
    setup.warm_up = i == 0;  // the run's first read starts exiftool's warm-up
    setup.before_decode = [this, i](const RawSizes& sizes) { wait_for_memory(i, sizes); };
    steps_.read(job, setup);
    const std::lock_guard<std::mutex> lock(mutex_);
    File& f = files_[i];
    f.phase = Phase::read;
    // What it may still take: its pipeline's working images.
    if (job.ended) f.reserved = 0;
    else f.reserved = saturated_product(frame_samples(job), PIPELINE_BYTES_PER_PIXEL);
    changed_.notify_all();
  }

  // The frame and the working images go; the values the report printed stay.
  static void release_context(FileJob& job) {
    if (!job.ctx) return;
    job.summary = take_summary(*job.ctx);
    job.ctx.reset();
  }

  static std::int64_t frame_samples(const FileJob& job) {
    if (!job.ctx) return 0;
    return static_cast<std::int64_t>(job.ctx->frame.width()) * job.ctx->frame.height();
  }

  // The frame's memory, once its sizes are known: the earliest file not yet done never
  // waits (one file after the other would read it now); any other waits until it fits.
  void wait_for_memory(std::size_t i, const RawSizes& sizes) {
    const std::int64_t samples = saturated_product(std::max<std::int64_t>(sizes.full_width, 0),
                                                   std::max<std::int64_t>(sizes.full_height, 0) + 1);
    std::unique_lock<std::mutex> lock(mutex_);
    File& f = files_[i];
    for (;;) {
      if (given_up(i)) throw Abandoned{};
      // Decodes take their memory in command-line order: an earlier file whose size is not
      // yet known may need what is left.
      bool earlier_unsized = false;
      for (std::size_t j = first_open_; j < i; ++j)
        if (files_[j].phase == Phase::reading && !files_[j].sized) earlier_unsized = true;
      std::int64_t reserved = 0;
      for (std::size_t j = first_open_; j < next_start_; ++j)
        if (j != i) reserved = std::min(std::numeric_limits<std::int64_t>::max() / 2, reserved + files_[j].reserved);
      const int workers = window_.workers * std::max(window_.pipelines, 1);
      if (i == first_open_ ||
          (!earlier_unsized &&
           decode_fits(window_.available_memory ? window_.available_memory() : -1, reserved, samples, workers)))
        break;
      // Memory comes back as other files move on; the machine's own use changes unseen.
      changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    f.reserved = saturated_product(samples, READ_BYTES_PER_PIXEL + PIPELINE_BYTES_PER_PIXEL);
    f.sized = true;
    changed_.notify_all();
    f.small = window_.small_frame <= 0 || samples <= window_.small_frame;
    f.large = window_.large_frame > 0 && samples > window_.large_frame;
  }

  // The file's turn to enter the pipeline, in command-line order, when a place is free
  // (a frame above the window's small_frame goes alone). A file that changed since its read is read
  // again first, once every file before it is done.
  void enter_pipeline(std::size_t i, File& f, FileJob& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
      return given_up(i) || (pipelines_open_ && next_pipeline_ == i && (job.ended || place_free(i, f)));
    });
    if (given_up(i)) throw Abandoned{};
    if (!job.ended) take_place(f);
    lock.unlock();

    const std::optional<FileIdentity> now = identity_of(job.name);
    if (!(job.read_as && now && job.read_as->same_as(*now))) {
      wait_done_before(i);
      job.ctx = std::make_unique<FileData>();
      job.ctx->input_name = job.name;
      job.ended.reset();
      job.report.discard_held();
      ReadSetup setup;
      setup.warm_up = i == 0;
      steps_.read(job, setup);
      lock.lock();
      // Every file before it is done: no other frame is in the pipeline.
      if (job.ended && f.in_pipeline) release_place(f);
      if (!job.ended && !f.in_pipeline) take_place(f);
      f.reserved = job.ended ? 0 : saturated_product(frame_samples(job), PIPELINE_BYTES_PER_PIXEL);
      lock.unlock();
    }
    lock.lock();
    f.checked = true;
    if (job.ended) f.name_settled = true;
    ++next_pipeline_;
    skip_done_pipeline_turns();
    changed_.notify_all();
  }

  // Whether file i may join the frames in the pipeline now (mutex held).
  bool place_free(std::size_t i, const File& f) const {
    if (pipelines_ == 0) return true;
    if (pipelines_ >= window_.pipelines || !f.small) return false;
    bool large = f.large;
    for (std::size_t j = first_open_; j < i; ++j) {
      if (files_[j].in_pipeline && !files_[j].small) return false;
      large = large || (files_[j].in_pipeline && files_[j].large);
    }
    return !large || pipelines_ < window_.large_pipelines;
  }
  void take_place(File& f) {
    f.in_pipeline = true;
    ++pipelines_;
    f.phase = Phase::processing;
  }
  void release_place(File& f) {
    f.in_pipeline = false;
    --pipelines_;
  }
  // A file that ended before its turn (a fatal error while it was read) gives the turn on.
  void skip_done_pipeline_turns() {
    while (next_pipeline_ < next_start_ && files_[next_pipeline_].phase == Phase::done) ++next_pipeline_;
  }

  // The output name, chosen after every earlier file's: a candidate an earlier file has
  // chosen but not yet written waits for that file to end (written, it is passed over; not
  // written, it may be free).
  OutputTarget choose_target(std::size_t i, const std::string& input) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
      if (given_up(i)) return true;
      for (std::size_t j = first_open_; j < i; ++j)
        if (!files_[j].name_settled) return false;
      return true;
    });
    for (;;) {
      if (given_up(i)) throw Abandoned{};
      std::vector<std::pair<NameKey, std::size_t>> holders;
      for (std::size_t j = first_open_; j < i; ++j)
        if (files_[j].holds) holders.emplace_back(*files_[j].holds, j);
      lock.unlock();
      std::size_t held_by = 0;
      auto held = [&](const std::string& name) {
        if (holders.empty()) return false;
        const NameKey key = key_of(name);
        for (const auto& [k, j] : holders)
          if (k == key) {
            held_by = j;
            return true;
          }
        return false;
      };
      const OutputTarget target = choose_output_target(input, session_, held);
      lock.lock();
      if (target.held) {
        changed_.wait(lock, [&] { return given_up(i) || !files_[held_by].holds; });
        continue;
      }
      File& f = files_[i];
      if (!target.name.empty() && target.blocked.empty()) f.holds = key_of(target.name);
      f.name_settled = true;
      changed_.notify_all();
      return target;
    }
  }

  void wait_done_before(std::size_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return given_up(i) || first_open_ >= i; });
    if (given_up(i)) throw Abandoned{};
  }

  // A report goes live once every report before it is printed whole; one the run no
  // longer wants never does.
  void wait_printed_before(std::size_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return given_up(i) || printed_ >= i; });
    if (given_up(i)) throw Abandoned{};
  }

  // Whether the run no longer wants file i: it ends, or an earlier file ended it (mutex held).
  bool given_up(std::size_t i) const { return stop_ || i > error_from_; }
  bool given_up_now(std::size_t i) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return given_up(i);
  }

  // first_open_: the earliest file not yet done.
  void advance_open() {
    while (first_open_ < next_start_ && files_[first_open_].phase == Phase::done) ++first_open_;
  }

  Session& session_;
  const std::vector<std::string>& names_;
  FileSteps& steps_;
  const FileWindow window_;
  const std::function<void(FileJob&, FileOutcome)>& on_counted_;
  std::vector<File> files_;
  FileCounts counts_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t next_start_ = 0;     // the next file to start
  std::size_t first_open_ = 0;     // the earliest file not done
  std::size_t next_pipeline_ = 0;  // the next file to enter the pipeline
  std::size_t printed_ = 0;        // files whose reports are printed whole
  int pipelines_ = 0;
  bool pipelines_open_ = true;  // what comes before the pipelines is done
  bool stop_ = false;
  std::size_t error_from_ = std::numeric_limits<std::size_t>::max();  // the first file that ended the run
};

}  // namespace

FileCounts run_files(Session& session, const std::vector<std::string>& names, FileSteps& steps,
                     const FileWindow& window, const std::function<void(FileJob&, FileOutcome)>& on_counted,
                     const BeforePipelines& before_pipelines) {
  Scheduler scheduler(session, names, steps, window, on_counted);
  return scheduler.run(before_pipelines);
}

}  // namespace lumaweld
