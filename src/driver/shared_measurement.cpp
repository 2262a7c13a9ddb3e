// The measuring pass behind --same-settings: the sampled files measured as their
// conversion would measure them (measure_file), before the first file, and combined.
// The files are measured side by side (each dcraw on a core of its own, the stages in the
// thread pool), as many at once as there are threads and the frames fit in memory, and
// combined in the run's order: the result is that of one file after the other.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "base/fatal.h"
#include "base/parallel.h"
#include "driver/pipeline.h"
#include "driver/shared_measurement.h"
#include "platform/memory.h"
#include "platform/stage_timer.h"

namespace lumaweld {

namespace {

constexpr std::int64_t KEPT_READS_BYTES = std::int64_t{1} << 30;

// The frames being measured: a decode begins once its frame fits beside them in what the
// machine had free when the pass began, or when no other is under way.
class MeasurementBudget {
 public:
  explicit MeasurementBudget(std::int64_t available) : available_(available) {}

  void admit(std::int64_t pixels) {
    std::unique_lock<std::mutex> lock(mutex_);
    admitted_.wait(lock, [&] { return running_ == 0 || measurement_fits(available_, pixels_, pixels); });
    ++running_;
    pixels_ += pixels;
  }
  void release(std::int64_t pixels) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      --running_;
      pixels_ -= pixels;
    }
    admitted_.notify_all();
  }

 private:
  const std::int64_t available_;
  std::mutex mutex_;
  std::condition_variable admitted_;
  int running_ = 0;
  std::int64_t pixels_ = 0;
};

struct Measured {
  FrameMeasurement m;
  std::exception_ptr error;  // what ended the measurement (FileFailure: the file only)
};

std::vector<std::size_t> sampled_files(const Options& options, std::size_t files) {
  const std::size_t wanted = options.same_settings == SameSettings::every_file
                                 ? files
                                 : static_cast<std::size_t>(options.same_settings_files);
  return files_to_measure(files, wanted);
}

}  // namespace

void expect_shared_measurement(Session& session, std::size_t files) {
  // The reads are kept for the files' own turns, up to a quarter of the memory free (at
  // most KEPT_READS_BYTES); the measurements have what is left.
  const std::int64_t available = available_memory_bytes();
  session.kept_reads.expect(sampled_files(session.options, files),
                            available < 0 ? 0 : std::min(available / 4, KEPT_READS_BYTES));
}

void measure_shared_settings(Session& session, const std::vector<std::string>& files) {
  StageClock clock(session.timing);
  clock.start("same settings: measuring the run");
  const GivenValues user = session.given;
  const std::vector<std::size_t> picked = sampled_files(session.options, files.size());

  std::vector<Measured> results(picked.size());
  const std::int64_t available = available_memory_bytes();
  // However the pass ends, no file's turn waits for it any more.
  struct Settle {
    KeptReads& reads;
    ~Settle() { reads.settle(); }
  } settle{session.kept_reads};
  MeasurementBudget budget(available < 0 ? available : available - session.kept_reads.limit());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> fatal{false};  // a measurement ended the run: none begins after it
  const auto measure_next_files = [&] {
    for (;;) {
      const std::size_t k = next.fetch_add(1);
      if (k >= picked.size() || fatal.load()) return;
      std::int64_t admitted = -1;
      ReadSetup setup;
      setup.before_decode = [&](const RawSizes& sizes) {
        admitted = std::max<std::int64_t>(0, std::int64_t{sizes.full_width} * sizes.full_height);
        budget.admit(admitted);
      };
      try {
        results[k].m = measure_file(session, files[picked[k]], setup, picked[k]);
      } catch (...) {
        results[k].error = std::current_exception();
        try {
          throw;
        } catch (const FileFailure&) {
        } catch (...) {
          fatal.store(true);
        }
      }
      session.kept_reads.keep(picked[k], nullptr);  // not kept (failed, or kept already): its turn reads
      if (admitted >= 0) budget.release(admitted);
    }
  };
  const std::size_t side_by_side =
      std::min(picked.size(), static_cast<std::size_t>(std::max(1, thread_count())));
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < side_by_side; ++t) threads.emplace_back(measure_next_files);
  measure_next_files();
  for (std::thread& t : threads) t.join();

  std::vector<FrameMeasurement> measured;
  for (const Measured& r : results) {
    if (r.error) {
      try {
        std::rethrow_exception(r.error);
      } catch (const FileFailure&) {
        measured.emplace_back();  // its own turn reports it
        continue;
      }
    }
    measured.push_back(r.m);
  }
  clock.stop();
  const SharedSettings shared = combine_measurements(measured);
  std::printf("%s", same_settings_line(user, shared, picked.size(), files.size()).c_str());
  session.given = shared_values(user, shared);
}

}  // namespace lumaweld
