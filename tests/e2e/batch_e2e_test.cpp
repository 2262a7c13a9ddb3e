// Several files in one run, which reads the next file and finishes the previous file's
// metadata copy while a file is in the pipeline: what it prints and writes is exactly what
// runs of one file each print and write, on one core and on all of them; a failing file
// in the middle ends only itself; a fatal error or a debug exit ends the run where one
// file after the other would end it; a name that only gets a file during the run is read
// in its turn.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dir_files.h"
#include "run_program.h"
#include "synth.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

using test::file_blocks;
using test::read_file;
using test::RunResult;
using test::without_times;

std::string header(const std::string& out) { return out.substr(0, out.size() - file_blocks(out).size()); }

// Runs `args` on one core only (the program then runs one thread), restoring the mask.
RunResult run_on_one_core(const std::vector<std::string>& args, const test::RunOptions& options) {
  cpu_set_t all, one;
  CPU_ZERO(&all);
  CPU_ZERO(&one);
  if (sched_getaffinity(0, sizeof all, &all) != 0) return {};
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &all)) ++first;
  CPU_SET(first, &one);
  sched_setaffinity(0, sizeof one, &one);
  RunResult r = test::run_lumaweld(args, options);
  sched_setaffinity(0, sizeof all, &all);
  return r;
}

class Batch : public ::testing::Test {
 protected:
  void SetUp() override { ::mkdir(tmp().c_str(), 0700); }
  std::string tmp() const { return dir.file("tmp"); }

  // A folder of its own holding copies of the inputs.
  std::string folder(const std::string& name) {
    const std::string f = dir.file(name);
    ::mkdir(f.c_str(), 0755);
    for (const auto& [input, bytes] : inputs) std::ofstream(f + "/" + input, std::ios::binary) << bytes;
    return f;
  }
  void make_frame(const std::string& name, synth::Params p) {
    const std::string path = dir.file(name);
    synth::write_dng(synth::generate(p), path);
    inputs[name] = read_file(path);
  }
  test::RunOptions in(const std::string& folder) const {
    test::RunOptions o;
    o.cwd = folder;
    o.env.emplace_back("TMPDIR", tmp());
    return o;
  }
  // Everything in `folder` that is not an input, with its bytes.
  std::map<std::string, std::string> written(const std::string& folder) const {
    std::map<std::string, std::string> files;
    for (const std::string& e : test::directory_entries(folder))
      if (inputs.count(e) == 0) files[e] = read_file(folder + "/" + e);
    return files;
  }

  test::TempDir dir;
  std::map<std::string, std::string> inputs;
};

TEST_F(Batch, PrintsAndWritesWhatOneRunPerFileDoes) {
  synth::Params p = synth::preset_small();
  make_frame("a.CR2", p);
  p.seed = 2;
  p.pattern = synth::RowPattern::dBBd;
  make_frame("b.CR2", p);
  synth::Params single = synth::preset_small();
  single.interlaced = false;
  single.detail = 0.5;
  make_frame("single.CR2", single);
  inputs["junk.CR2"] = std::string(5000, 'x');  // dcraw cannot decode it: the file fails
  p.seed = 3;
  p.pattern = synth::RowPattern::BddB;
  p.hot_pixels = 20;
  make_frame("c.CR2", p);
  const std::vector<std::string> names = {"a.CR2", "b.CR2", "single.CR2", "junk.CR2", "missing.CR2", "c.CR2"};

  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"--mean23", "--no-cs"}}) {
    std::string what;
    for (const std::string& o : options) what += o + " ";
    SCOPED_TRACE("options: " + what);
    // One run per file, each in its own folder.
    std::string blocks, errors, first_header;
    std::map<std::string, std::string> outputs;
    int status = 0;
    for (const std::string& name : names) {
      const std::string f = folder("one-" + what + name);
      std::vector<std::string> args = options;
      args.push_back(name);
      const RunResult r = test::run_lumaweld(args, in(f));
      ASSERT_TRUE(r.exited) << name;
      if (first_header.empty()) first_header = header(r.out);
      EXPECT_EQ(header(r.out), first_header) << name;
      blocks += file_blocks(r.out);
      errors += r.err;
      status = std::max(status, r.exit_status);
      for (const auto& [file, bytes] : written(f)) outputs[file] = bytes;
    }
    ASSERT_EQ(outputs.size(), 3u);  // a, b and c converted
    EXPECT_NE(errors.find("Error: missing.CR2: No such file or directory\n"), std::string::npos) << errors;
    const std::string summary = "\nSummary         : 3 converted, 1 skipped, 2 failed\n";

    std::vector<std::string> args = options;
    args.insert(args.end(), names.begin(), names.end());
    for (const bool one_core : {false, true}) {
      SCOPED_TRACE(one_core ? "one core" : "all cores");
      const std::string f = folder(std::string(one_core ? "batch-1-" : "batch-n-") + what);
      const RunResult r = one_core ? run_on_one_core(args, in(f)) : test::run_lumaweld(args, in(f));
      EXPECT_EQ(r.exit_status, status);
      EXPECT_EQ(without_times(r.out), without_times(first_header + blocks + summary));
      EXPECT_EQ(r.err, errors);
      EXPECT_TRUE(written(f) == outputs) << test::join_names(test::directory_entries(f));
    }
  }
  EXPECT_TRUE(test::directory_entries(tmp()).empty()) << test::join_names(test::directory_entries(tmp()));
}

// A debug exit in the first file: the second file, read meanwhile, is never reported.
TEST_F(Batch, DebugExitEndsTheRunBeforeTheNextFile) {
  synth::Params p = synth::preset_small();
  make_frame("a.CR2", p);
  p.seed = 2;
  make_frame("b.CR2", p);
  const std::string one = folder("one");
  const RunResult alone = test::run_lumaweld({"--debug-edge", "a.CR2"}, in(one));
  ASSERT_EQ(alone.exit_status, 1);
  ASSERT_NE(alone.out.find("debug exit\n"), std::string::npos);

  const std::string f = folder("batch");
  const RunResult r = test::run_lumaweld({"--debug-edge", "a.CR2", "b.CR2"}, in(f));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(without_times(r.out), without_times(alone.out));
  EXPECT_EQ(r.err, alone.err);
  EXPECT_TRUE(written(f) == written(one));
  EXPECT_TRUE(test::directory_entries(tmp()).empty()) << test::join_names(test::directory_entries(tmp()));
}

// An input named after the output of the file before it holds no file when the run
// starts: it is read in its turn, once that output is there, as one file after the other
// reads it.
TEST_F(Batch, AnInputThatTheRunWritesIsReadInItsTurn) {
  make_frame("a.CR2", synth::preset_small());
  const std::string f = folder("batch");
  const RunResult r = test::run_lumaweld({"--mean23", "a.CR2", "a.DNG"}, in(f));
  const std::string blocks = file_blocks(r.out);
  const std::size_t second = blocks.find("\nInput file      : a.DNG\n");
  ASSERT_NE(second, std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("a.DNG: No such file"), std::string::npos) << r.err;

  // The same as reading that output on its own.
  const std::string g = folder("after");
  ASSERT_EQ(test::run_lumaweld({"--mean23", "a.CR2"}, in(g)).exit_status, 0);
  const RunResult again = test::run_lumaweld({"--mean23", "a.DNG"}, in(g));
  const std::size_t summary = blocks.find("\nSummary         : ");
  ASSERT_NE(summary, std::string::npos);
  EXPECT_EQ(without_times(blocks.substr(second, summary - second)), without_times(file_blocks(again.out)));
  EXPECT_EQ(r.exit_status, again.exit_status);
}

}  // namespace
}  // namespace lumaweld
