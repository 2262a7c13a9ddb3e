// The thread count changes nothing: the whole pipeline runs in this process with one
// thread and with several on frames of every row pattern and with every option set, and
// every file written (output and debug images, plot scripts) and every report line must
// be the same byte for byte. The frames span several demosaic tiles and many row blocks.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "driver/program.h"
#include "synth.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The report without the demosaic's processor-time line, which differs from run to run.
std::string comparable_report(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.rfind("Amaze took ", 0) == 0) continue;
    out += line;
    out += '\n';
  }
  return out;
}

struct RunOutput {
  int status = -1;
  std::string report;
  std::map<std::string, std::string> files;  // every file the run left, the input excepted
};

// Runs the program in this process inside `dir` (a fresh directory holding shot.CR2)
// with `threads` threads; standard output goes to a file there.
RunOutput run_in_process(const std::string& dir, const std::vector<std::string>& options, int threads) {
  RunOutput r;
  char old_cwd[4096];
  if (::getcwd(old_cwd, sizeof old_cwd) == nullptr || ::chdir(dir.c_str()) != 0) return r;

  std::vector<std::string> args = {"lumaweld"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("shot.CR2");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::fflush(stdout);
  const int saved = ::dup(1);
  const int fd = ::open("report.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fd, 1);
  ::close(fd);
  set_thread_count(threads);
  r.status = run_program(static_cast<int>(argv.size()) - 1, argv.data());
  set_thread_count(0);
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::chdir(old_cwd);

  r.report = comparable_report(read_file(dir + "/report.txt"));
  DIR* d = ::opendir(dir.c_str());
  while (d != nullptr) {
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == "shot.CR2" || name == "report.txt") continue;
    r.files[name] = read_file(dir + "/" + name);
  }
  if (d != nullptr) ::closedir(d);
  return r;
}

std::string label(const std::vector<std::string>& options) {
  std::string s;
  for (const std::string& o : options) s += (s.empty() ? "" : " ") + o;
  return s.empty() ? "defaults" : s;
}

// Runs every option set on the frame with one thread and with each of `threads`, and
// compares what the runs wrote and printed.
void expect_same_for_every_thread_count(const synth::Params& params,
                                        const std::vector<std::vector<std::string>>& option_sets,
                                        const std::vector<int>& threads, bool writes_files = true) {
  const synth::Frame frame = synth::generate(params);
  test::TempDir tmp;
  int run = 0;
  for (const std::vector<std::string>& options : option_sets) {
    SCOPED_TRACE(label(options));
    auto fresh_dir = [&] {
      const std::string dir = tmp.file("run" + std::to_string(run++));
      ::mkdir(dir.c_str(), 0755);
      synth::write_dng(frame, dir + "/shot.CR2");
      return dir;
    };
    const RunOutput serial = run_in_process(fresh_dir(), options, 1);
    ASSERT_NE(serial.status, -1);
    ASSERT_EQ(serial.files.empty(), !writes_files) << serial.report;
    for (int n : threads) {
      SCOPED_TRACE("threads " + std::to_string(n));
      const RunOutput parallel = run_in_process(fresh_dir(), options, n);
      EXPECT_EQ(parallel.status, serial.status);
      EXPECT_EQ(parallel.report, serial.report);
      ASSERT_EQ(parallel.files.size(), serial.files.size());
      for (const auto& [name, bytes] : serial.files) {
        const auto it = parallel.files.find(name);
        ASSERT_NE(it, parallel.files.end()) << name;
        EXPECT_TRUE(it->second == bytes)
            << name << " differs (" << bytes.size() << " bytes serial, " << it->second.size() << " parallel)";
      }
    }
  }
}

// A frame over 3 x 2 demosaic tiles with every kind of trouble the stages repair.
synth::Params frame_with(synth::RowPattern pattern, bool late_start) {
  synth::Params p = synth::preset_small();
  p.width = 1000;
  p.height = 560;
  p.seed = 5;
  p.pattern = pattern;
  p.late_start = late_start;
  p.hot_pixels = 40;
  p.cold_pixels = 20;
  p.defect_group = 2;
  p.defect_rows = synth::DefectRows::any;
  p.stripes = 5.0;
  p.row_drift = 6.0;
  p.column_pattern = 3.0;
  p.rgb_truth = false;
  return p;
}

TEST(ThreadIdentity, EveryOptionSetOnDdBB) {
  expect_same_for_every_thread_count(frame_with(synth::RowPattern::ddBB, false),
                                     {{},
                                      {"--mean23"},
                                      {"--cs3x3"},
                                      {"--cs5x5"},
                                      {"--no-cs"},
                                      {"--really-bad-pix"},
                                      {"--black-bad-pix"},
                                      {"--no-bad-pix"},
                                      {"--no-fullres"},
                                      {"--no-alias-map"},
                                      {"--no-stripe-fix"},
                                      {"--fast"},
                                      {"--compress-ljpeg"}},
                                     {5, 16});
}

TEST(ThreadIdentity, DebugImagesOnDdBB) {
  expect_same_for_every_thread_count(frame_with(synth::RowPattern::ddBB, false),
                                     {{"--debug-blend", "--debug-black", "--debug-alias"},
                                      {"--mean23", "--cs5x5", "--debug-blend", "--debug-alias"},
                                      {"--debug-amaze"},
                                      {"--debug-edge"}},
                                     {5});
}

TEST(ThreadIdentity, LateStartDBBd) {
  expect_same_for_every_thread_count(frame_with(synth::RowPattern::dBBd, true),
                                     {{}, {"--mean23", "--really-bad-pix"}, {"--cs5x5", "--debug-blend"}},
                                     {3, 7});
}

TEST(ThreadIdentity, BddBBBddAndBdBd) {
  expect_same_for_every_thread_count(frame_with(synth::RowPattern::BddB, false),
                                     {{}, {"--mean23", "--cs3x3"}}, {4});
  expect_same_for_every_thread_count(frame_with(synth::RowPattern::BBdd, true),
                                     {{}, {"--mean23", "--no-cs", "--black-bad-pix"}}, {6});
  // BdBd ends at the pattern check; the scene changes every two rows to get there.
  synth::Params bdbd = frame_with(synth::RowPattern::BdBd, false);
  bdbd.scene = synth::SceneKind::two_row;
  expect_same_for_every_thread_count(bdbd, {{}}, {5}, false);
}

TEST(ParallelBlocks, CoversTheRangeOnceWithDistinctWorkers) {
  struct Case {
    int begin, end, block, threads;
  };
  const Case cases[] = {{0, 1000, 0, 4}, {3, 17, 5, 8}, {0, 1, 0, 15},
                        {-5, 5, 1, 3},   {0, 0, 0, 4},  {0, 100, 7, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.begin) + ".." + std::to_string(c.end) + " block " +
                 std::to_string(c.block) + " threads " + std::to_string(c.threads));
    set_thread_count(c.threads);
    std::vector<int> hits(static_cast<std::size_t>(c.end - c.begin > 0 ? c.end - c.begin : 0), 0);
    std::vector<int> running(static_cast<std::size_t>(c.threads), 0);
    bool bad_worker = false, shared_worker = false, bad_block = false;
    parallel_blocks(c.begin, c.end, c.block, [&](int lo, int hi, int worker) {
      if (worker < 0 || worker >= c.threads) {
        bad_worker = true;
        return;
      }
      if (c.block > 0 && hi - lo > c.block) bad_block = true;
      // Two blocks at once on one worker would make per-worker scratch unsafe.
      if (__atomic_fetch_add(&running[static_cast<std::size_t>(worker)], 1, __ATOMIC_SEQ_CST) != 0)
        shared_worker = true;
      for (int i = lo; i < hi; ++i)
        __atomic_fetch_add(&hits[static_cast<std::size_t>(i - c.begin)], 1, __ATOMIC_SEQ_CST);
      __atomic_fetch_sub(&running[static_cast<std::size_t>(worker)], 1, __ATOMIC_SEQ_CST);
    });
    EXPECT_FALSE(bad_worker);
    EXPECT_FALSE(shared_worker);
    EXPECT_FALSE(bad_block);
    for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i], 1) << "item " << i;
  }
  set_thread_count(0);
}

TEST(ParallelBlocks, ExceptionReachesTheCallerAndThePoolStaysUsable) {
  set_thread_count(6);
  EXPECT_THROW(parallel_for(0, 600,
                            [](int i) {
                              if (i == 437) throw std::bad_alloc();
                            }),
               std::bad_alloc);
  // Nested loops run inline on the block's worker.
  std::vector<int> sum(60, 0);
  parallel_for(0, 60,
               [&](int i) { parallel_for(0, 10, [&](int j) { sum[static_cast<std::size_t>(i)] += j; }); });
  for (int s : sum) EXPECT_EQ(s, 45);
  set_thread_count(1);
  EXPECT_EQ(thread_count(), 1);
  set_thread_count(0);
  EXPECT_EQ(thread_count(), default_thread_count());
}

}  // namespace
}  // namespace lumaweld
