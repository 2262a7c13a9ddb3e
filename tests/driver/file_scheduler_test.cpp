// The run's files in flight, with stand-in steps: whatever overlaps, what is printed and
// written is what one file after the other prints and writes, and every hard path ends
// (a fatal error at any position and in any step, a read held back for memory, a file
// that changes after its read, a name an earlier file holds, a thread that cannot start).
#include "driver/file_scheduler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "driver/file_data.h"
#include "in_temp_dir.h"

namespace lumaweld {
namespace {

enum class Step { read, process, finish };

// What a stand-in file does: how long each step takes, how it ends, where it fails.
struct Script {
  int width = 64, height = 48;
  int read_ms = 0, process_ms = 0, finish_ms = 0;
  std::optional<FileOutcome> read_ends;  // the read ends the file so
  std::optional<Step> fatal_in;          // a FatalError in this step
  bool output = true;                    // the pipeline leaves a save to end
  bool commit = true;                    // the save's end writes the output
  std::string append_on_read;            // a file the read appends a byte to (it changes)
};

Script frame_script(int width, int height, int read_ms, int process_ms, int finish_ms) {
  Script s;
  s.width = width;
  s.height = height;
  s.read_ms = read_ms;
  s.process_ms = process_ms;
  s.finish_ms = finish_ms;
  return s;
}

class StandInSteps : public FileSteps {
 public:
  explicit StandInSteps(Session& session) : session_(session) {}
  std::map<std::string, Script> scripts;

  void read(FileJob& job, const ReadSetup& setup) override {
    const Script s = script(job.name);
    job.report.printf("\nread %s\n", job.name.c_str());
    count(reads_, job.name);
    sleep_ms(s.read_ms);
    if (!s.append_on_read.empty() && count_of(reads_, job.name) == 1) {
      std::ofstream(s.append_on_read, std::ios::app) << 'x';
    }
    if (s.fatal_in == Step::read) fail("fatal in the read of " + job.name);
    if (s.read_ends) {
      job.report.printf("%s ends at its read\n", job.name.c_str());
      job.ended = s.read_ends;
      return;
    }
    RawSizes sizes;
    sizes.full_width = s.width;
    sizes.full_height = s.height;
    if (setup.before_decode) setup.before_decode(sizes);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++frames_held_;
      max_frames_held_ = std::max(max_frames_held_, frames_held_);
    }
    job.ctx->frame.allocate(s.width, s.height + 1);
    std::ifstream in(job.name);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    job.report.printf("%s holds %zu bytes\n", job.name.c_str(), content.size());
  }

  FileOutcome process(FileJob& job, const SaveSetup& run) override {
    const Script s = script(job.name);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++in_pipeline_;
      max_in_pipeline_ = std::max(max_in_pipeline_, in_pipeline_);
    }
    sleep_ms(s.process_ms);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      --in_pipeline_;
    }
    job.report.printf("processed %s\n", job.name.c_str());
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++processed_;
    }
    if (s.fatal_in == Step::process) fail("fatal in the pipeline of " + job.name);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      --frames_held_;
    }
    if (!s.output) return FileOutcome::skipped;
    const OutputTarget target = run.choose_target(job.name);
    job.report.printf("Output file     : %s\n", target.name.c_str());
    auto output = std::make_unique<UnfinishedOutput>();
    output->input_name = job.name;
    output->target = target;
    *run.unfinished = std::move(output);
    return FileOutcome::converted;
  }

  FileOutcome finish(FileJob& job) override {
    const Script s = script(job.name);
    sleep_ms(s.finish_ms);
    if (s.fatal_in == Step::finish) fail("fatal at the end of the save of " + job.name);
    count(finishes_, job.name);
    if (!s.commit) {
      job.report.eprintf("Error: %s: not written\n", job.output->target.name.c_str());
      return FileOutcome::failed;
    }
    const std::string& name = job.output->target.name;
    std::ofstream(name) << "output of " << job.name;
    struct stat st;
    if (::stat(name.c_str(), &st) == 0) session_.outputs_written.add(st.st_dev, st.st_ino);
    job.report.printf("    1 image files updated\n");
    return FileOutcome::converted;
  }

  int reads_of(const std::string& name) const { return count_of(reads_, name); }
  int processed() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return processed_;
  }
  int finishes_of(const std::string& name) const { return count_of(finishes_, name); }
  int max_frames_held() const { return max_frames_held_; }
  int max_in_pipeline() const { return max_in_pipeline_; }

 private:
  Script script(const std::string& name) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return scripts[name];
  }
  void count(std::map<std::string, int>& m, const std::string& name) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++m[name];
  }
  int count_of(const std::map<std::string, int>& m, const std::string& name) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = m.find(name);
    return it == m.end() ? 0 : it->second;
  }
  static void sleep_ms(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

  Session& session_;
  mutable std::mutex mutex_;
  std::map<std::string, int> reads_, finishes_;
  int frames_held_ = 0, max_frames_held_ = 0, in_pipeline_ = 0, max_in_pipeline_ = 0, processed_ = 0;
};

FileWindow window_of(int reads, int pipelines, std::int64_t available = std::int64_t{1} << 40) {
  FileWindow w;
  w.reads = reads;
  w.pipelines = pipelines;
  w.workers = 2;
  w.small_frame = std::int64_t{1} << 20;
  w.available_memory = [available] { return available; };
  return w;
}

struct RunResult {
  std::string out, err;
  FileCounts counts;
  std::string fatal;  // the detail of the FatalError that ended the run
  std::vector<std::pair<std::string, FileOutcome>> counted;
};

RunResult run_with(const std::vector<std::string>& names, const std::map<std::string, Script>& scripts,
                   const FileWindow& window) {
  Session session;
  StandInSteps steps(session);
  steps.scripts = scripts;
  RunResult r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    r.counts = run_files(session, names, steps, window, [&](FileJob& job, FileOutcome o) {
      r.counted.emplace_back(job.name, o);
    });
  } catch (const FatalError& e) {
    r.fatal = e.detail();
  }
  std::fflush(stdout);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

std::vector<std::string> file_names(int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    names.push_back("f" + std::to_string(i) + ".CR2");
    std::ofstream(names.back()) << "frame " << i;
  }
  return names;
}

void remove_outputs() {
  for (int i = 0; i < 64; ++i) {
    ::unlink(("f" + std::to_string(i) + ".DNG").c_str());
    ::unlink(("f" + std::to_string(i) + ".lumaweld.DNG").c_str());
  }
}

class FileScheduler : public test::InTempDirTest {};

// Random step times, every window shape: the same report, outputs and counts as one file
// strictly after the other.
TEST_F(FileScheduler, AnyOverlapPrintsAndWritesWhatOneAfterTheOtherDoes) {
  const std::vector<std::string> names = file_names(12);
  std::mt19937 random(7);
  std::map<std::string, Script> scripts;
  for (std::size_t i = 0; i < names.size(); ++i) {
    Script s;
    s.read_ms = static_cast<int>(random() % 12);
    s.process_ms = static_cast<int>(random() % 12);
    s.finish_ms = static_cast<int>(random() % 25);
    if (i == 3) s.read_ends = FileOutcome::failed;
    if (i == 5) s.output = false;
    if (i == 8) s.commit = false;
    scripts[names[i]] = s;
  }
  const RunResult one = run_with(names, scripts, window_of(1, 1));
  ASSERT_EQ(one.fatal, "");
  std::map<std::string, std::string> written;
  for (int i = 0; i < 12; ++i) {
    std::ifstream in("f" + std::to_string(i) + ".DNG");
    if (in) written["f" + std::to_string(i)] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(written.size(), 9u);
  EXPECT_EQ(one.counts[FileOutcome::converted], 9);
  EXPECT_EQ(one.counts[FileOutcome::skipped], 1);
  EXPECT_EQ(one.counts[FileOutcome::failed], 2);
  for (const auto& [reads, pipelines] : std::vector<std::pair<int, int>>{{2, 1}, {3, 2}, {4, 2}, {1, 2}}) {
    SCOPED_TRACE(std::to_string(reads) + " reads, " + std::to_string(pipelines) + " pipelines");
    remove_outputs();
    const RunResult many = run_with(names, scripts, window_of(reads, pipelines));
    EXPECT_EQ(many.out, one.out);
    EXPECT_EQ(many.err, one.err);
    EXPECT_EQ(many.counted, one.counted);
    for (const auto& [stem, content] : written) {
      std::ifstream in(stem + ".DNG");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content) << stem;
    }
  }
}

// A fatal error in any step of any file: every report before it whole, that file's up to
// the error, nothing of a later file printed; no later file's save ends when the error
// came before the file chose its output name.
TEST_F(FileScheduler, AFatalErrorEndsTheRunAtItsFileInEveryStepAndPosition) {
  const std::vector<std::string> names = file_names(5);
  for (const Step step : {Step::read, Step::process, Step::finish}) {
    for (std::size_t k = 0; k < names.size(); ++k) {
      SCOPED_TRACE("step " + std::to_string(static_cast<int>(step)) + ", file " + std::to_string(k));
      std::map<std::string, Script> scripts;
      for (std::size_t i = 0; i < names.size(); ++i) scripts[names[i]].finish_ms = i < k ? 15 : 0;
      scripts[names[k]].fatal_in = step;
      scripts[names[k]].read_ms = 5;
      remove_outputs();
      const RunResult one = run_with(names, scripts, window_of(1, 1));
      remove_outputs();
      Session session;
      StandInSteps steps(session);
      steps.scripts = scripts;
      testing::internal::CaptureStdout();
      std::string fatal;
      try {
        run_files(session, names, steps, window_of(4, 2));
      } catch (const FatalError& e) {
        fatal = e.detail();
      }
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_NE(fatal, "");
      EXPECT_EQ(fatal, one.fatal);
      EXPECT_EQ(out, one.out);
      EXPECT_EQ(out.find("read " + (k + 1 < names.size() ? names[k + 1] : std::string("none"))), std::string::npos);
      for (std::size_t i = 0; i < k; ++i) EXPECT_EQ(steps.finishes_of(names[i]), 1) << names[i];
      if (step != Step::finish) {
        for (std::size_t i = k + 1; i < names.size(); ++i) EXPECT_EQ(steps.finishes_of(names[i]), 0) << names[i];
      }
    }
  }
}

// With room for one frame only, no read takes memory beside another frame; the earliest
// file never waits, so the run ends.
TEST_F(FileScheduler, AReadIsHeldBackUntilItsFrameFits) {
  const std::vector<std::string> names = file_names(6);
  std::map<std::string, Script> scripts;
  for (const std::string& n : names) scripts[n] = frame_script(1000, 1000, 2, 4, 1);
  const std::int64_t frame = 1000 * 1001;
  const std::int64_t one_frame = READ_AHEAD_MARGIN + 4 * WORK_BLOCK_BYTES +
                                 frame * (READ_BYTES_PER_PIXEL + PIPELINE_BYTES_PER_PIXEL);
  Session session;
  StandInSteps steps(session);
  steps.scripts = scripts;
  testing::internal::CaptureStdout();
  const FileCounts counts = run_files(session, names, steps, window_of(4, 2, one_frame));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(counts[FileOutcome::converted], 6);
  EXPECT_EQ(steps.max_frames_held(), 1);

  // Room for everything: reads overlap and two small frames share the pipeline.
  for (const std::string& n : names) scripts[n] = frame_script(64, 48, 20, 20, 1);
  remove_outputs();
  Session roomy;
  StandInSteps free_steps(roomy);
  free_steps.scripts = scripts;
  testing::internal::CaptureStdout();
  run_files(roomy, names, free_steps, window_of(4, 2));
  testing::internal::GetCapturedStdout();
  EXPECT_GT(free_steps.max_frames_held(), 1);
  EXPECT_EQ(free_steps.max_in_pipeline(), 2);
}

// Large frames share the pipeline with fewer at once than small ones, however the sizes
// alternate; small frames alone use every place.
TEST_F(FileScheduler, LargeFramesShareThePipelineWithFewer) {
  const std::vector<std::string> names = file_names(12);
  const struct {
    int large_every;  // 0: none large
    int most;         // frames in the pipeline at once, at most
    bool reached;     // and that many at some moment
  } cases[] = {{0, 4, true}, {1, 2, true}, {2, 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.large_every);
    std::map<std::string, Script> scripts;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const bool large = c.large_every > 0 && i % static_cast<std::size_t>(c.large_every) == 0;
      scripts[names[i]] = large ? frame_script(300, 200, 1, 30, 1) : frame_script(64, 48, 1, 30, 1);
    }
    FileWindow w = window_of(6, 4);
    w.large_frame = 300 * 201 - 1;
    w.large_pipelines = 2;
    remove_outputs();
    Session session;
    StandInSteps steps(session);
    steps.scripts = scripts;
    testing::internal::CaptureStdout();
    const FileCounts counts = run_files(session, names, steps, w);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(counts[FileOutcome::converted], 12);
    EXPECT_LE(steps.max_in_pipeline(), c.most);
    if (c.reached) {
      EXPECT_EQ(steps.max_in_pipeline(), c.most);
    }
  }
}

// A file that changes after its read is read again in its turn (its first report
// dropped); a name that holds no file when the run starts, written by an earlier file of
// the run, is read in its turn and finds that file.
TEST_F(FileScheduler, FilesAreReadAgainOrLateInTheirTurn) {
  std::vector<std::string> names = file_names(3);
  names.insert(names.begin() + 2, "f0.DNG");  // written by the first file
  std::map<std::string, Script> scripts;
  scripts["f0.CR2"].finish_ms = 30;
  scripts["f1.CR2"].append_on_read = "f1.CR2";
  scripts["f0.DNG"].output = false;
  const RunResult one = run_with(names, scripts, window_of(1, 1));
  remove_outputs();
  file_names(3);
  Session session;
  StandInSteps steps(session);
  steps.scripts = scripts;
  testing::internal::CaptureStdout();
  run_files(session, names, steps, window_of(4, 2));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, one.out);
  EXPECT_EQ(steps.reads_of("f1.CR2"), 2);
  EXPECT_EQ(steps.reads_of("f0.DNG"), 1);
  EXPECT_NE(out.find("f1.CR2 holds 8 bytes\n"), std::string::npos) << out;  // "frame 1" and the byte added
  EXPECT_NE(out.find("f0.DNG holds 16 bytes\n"), std::string::npos) << out;  // "output of f0.CR2"
}

// Two inputs with one output name: the second waits for the first's save; the name is
// free again when the first could not write it.
TEST_F(FileScheduler, ANameAnEarlierFileHoldsWaitsForThatFile) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit);
    std::ofstream("a.CR2") << "a";
    std::ofstream("a.NEF") << "b";
    ::unlink("a.DNG");
    ::unlink("a.lumaweld.DNG");
    std::map<std::string, Script> scripts;
    scripts["a.CR2"].finish_ms = 40;
    scripts["a.CR2"].commit = commit;
    const RunResult r = run_with({"a.CR2", "a.NEF"}, scripts, window_of(4, 2));
    const std::string second = commit ? "a.lumaweld.DNG" : "a.DNG";
    EXPECT_NE(r.out.find("read a.NEF\na.NEF holds 1 bytes\nprocessed a.NEF\nOutput file     : " + second + "\n"),
              std::string::npos)
        << r.out;
    std::ifstream in(second);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "output of a.NEF");
  }
}

// A thread that cannot be started ends the run at its file like a fatal error of its own;
// nothing waits for it for ever.
TEST_F(FileScheduler, AThreadThatCannotStartEndsTheRunAtItsFile) {
  const std::vector<std::string> names = file_names(5);
  FileWindow w = window_of(3, 2);
  std::atomic<int> started{0};
  w.start_thread = [&](std::function<void()> body) {
    if (started++ == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  const RunResult r = run_with(names, {}, w);
  EXPECT_NE(r.fatal.find("cannot start a thread"), std::string::npos) << r.fatal;
  EXPECT_NE(r.out.find("read f1.CR2"), std::string::npos);
  EXPECT_EQ(r.out.find("read f2.CR2"), std::string::npos);
  EXPECT_EQ(r.out.find("read f3.CR2"), std::string::npos);
  EXPECT_EQ(r.counted.size(), 2u);
}

// What comes before the pipelines (the run's shared measurement) runs while the first
// files are read; no frame enters the pipeline and nothing is printed until it is done.
TEST_F(FileScheduler, TheFirstReadsGoOnWhileTheRunMeasures) {
  const std::vector<std::string> names = file_names(4);
  Session session;
  StandInSteps steps(session);
  int read_meanwhile = 0, processed_meanwhile = -1;
  testing::internal::CaptureStdout();
  run_files(session, names, steps, window_of(3, 2), {}, [&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (steps.reads_of("f0.CR2") == 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    read_meanwhile = steps.reads_of("f0.CR2") + steps.reads_of("f1.CR2") + steps.reads_of("f2.CR2");
    processed_meanwhile = steps.processed();
    std::printf("measured\n");
  });
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_GE(read_meanwhile, 1);
  EXPECT_EQ(processed_meanwhile, 0);
  EXPECT_EQ(out.rfind("measured\n\nread f0.CR2\n", 0), 0u) << out;
}

}  // namespace
}  // namespace lumaweld
