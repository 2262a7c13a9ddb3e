#include "base/parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace lumaweld {

namespace {

// The worker index of the running block on this thread; -1 outside any block.
thread_local int current_worker = -1;

struct Job {
  detail::BlockFn fn = nullptr;
  void* ctx = nullptr;
  int begin = 0, end = 0, block = 1;
  int blocks = 0;
  int active = 1;  // threads that take part, the caller included
  int joined = 0;  // pool threads that came for it (under the pool's mutex)
  int busy = 0;    // of those, the ones still working on it (under the pool's mutex)
  std::atomic<int> next{0};
  std::atomic<int> done{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_mutex;
};

// Jobs from several threads (two files' pipelines) run at once: each job's caller works
// on it, and idle pool threads join whichever job still wants helpers.
class Pool {
 public:
  ~Pool() {
    {
      // Setting the flag under the mutex keeps a thread from missing it between testing its wait
      // condition and going to sleep.
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  int count() const { return count_.load(std::memory_order_relaxed); }
  void set_count(int n) { count_.store(n < 1 ? default_thread_count() : n, std::memory_order_relaxed); }

  void run(int begin, int end, int block, detail::BlockFn fn, void* ctx) {
    const int n = end - begin;
    if (n <= 0) return;
    const int threads = count();
    if (current_worker >= 0 || threads <= 1) {
      // Inside a block, or single-threaded: the caller runs everything, in order.
      const int worker = current_worker >= 0 ? current_worker : 0;
      if (block <= 0) block = n;
      for (int lo = begin; lo < end; lo += block) fn(ctx, lo, lo + block < end ? lo + block : end, worker);
      return;
    }
    if (block <= 0) {
      const int pieces = threads * 4;
      block = (n + pieces - 1) / pieces;
    }
    const int blocks = static_cast<int>((static_cast<long long>(n) + block - 1) / block);
    if (blocks == 1) {
      current_worker = 0;
      try {
        fn(ctx, begin, end, 0);
      } catch (...) {
        current_worker = -1;
        throw;
      }
      current_worker = -1;
      return;
    }

    Job job;
    job.fn = fn;
    job.ctx = ctx;
    job.begin = begin;
    job.end = end;
    job.block = block;
    job.blocks = blocks;
    job.active = threads < blocks ? threads : blocks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ensure_threads(threads - 1);
      jobs_.push_back(&job);
    }
    // Only as many threads as take part: a small job does not wake the whole pool.
    for (int k = 1; k < job.active; ++k) wake_.notify_one();
    work(job, 0);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // No helper joins once every block is taken; those that joined finish theirs.
      job.joined = job.active;
      finished_.wait(lock, [&] { return job.done.load() == job.blocks && job.busy == 0; });
      jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
    }
    if (job.error) std::rethrow_exception(job.error);
  }

 private:
  static void work(Job& job, int worker) {
    current_worker = worker;
    for (;;) {
      const int b = job.next.fetch_add(1);
      if (b >= job.blocks) break;
      const int lo = job.begin + b * job.block;
      const int hi = lo + job.block < job.end ? lo + job.block : job.end;
      try {
        // After a failure the remaining blocks are still claimed and counted but not run, so done
        // reaches blocks and the caller's wait ends.
        if (!job.failed.load(std::memory_order_relaxed)) job.fn(job.ctx, lo, hi, worker);
      } catch (...) {
        std::lock_guard<std::mutex> lock(job.error_mutex);
        if (!job.error) job.error = std::current_exception();
        job.failed.store(true, std::memory_order_relaxed);
      }
      job.done.fetch_add(1);
    }
    current_worker = -1;
  }

  // Threads are made as jobs first need them (mutex held).
  void ensure_threads(int wanted) {
    while (static_cast<int>(threads_.size()) < wanted) threads_.emplace_back([this] { loop(); });
  }

  // The oldest job that still wants a helper and has blocks left (mutex held).
  Job* wanting_help() const {
    for (Job* job : jobs_)
      if (job->joined + 1 < job->active && job->next.load() < job->blocks) return job;
    return nullptr;
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      Job* job = nullptr;
      wake_.wait(lock, [&] { return stopping_ || (job = wanting_help()) != nullptr; });
      if (stopping_) return;
      // Worker numbers of a job in the order threads come, each once.
      const int worker = ++job->joined;
      ++job->busy;
      lock.unlock();
      work(*job, worker);
      lock.lock();
      if (--job->busy == 0) finished_.notify_all();
    }
  }

  std::atomic<int> count_{default_thread_count()};
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  std::vector<std::thread> threads_;
  std::vector<Job*> jobs_;
  bool stopping_ = false;
};

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

int default_thread_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts just the cores open to this process; the fallback may report 0, which
  // becomes 1.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

void set_thread_count(int n) { pool().set_count(n); }

int thread_count() { return pool().count(); }

namespace detail {
void run_blocks(int begin, int end, int block, BlockFn fn, void* ctx) {
  pool().run(begin, end, block, fn, ctx);
}
}  // namespace detail

}  // namespace lumaweld
