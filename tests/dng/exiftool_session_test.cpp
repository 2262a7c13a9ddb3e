// The run's one exiftool in its stay-open mode, with the real exiftool (and the fake where
// it has to hang): replies told apart, statuses and diagnostics kept per command, names of
// any shape reaching the same file, the time limit, and no exiftool outliving its parent.
#include "platform/exiftool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dng_fixture.h"
#include "dng/dng_save.h"
#include "in_temp_dir.h"
#include "platform/process.h"
#include "platform/protected_files.h"
#include "report_sinks.h"
#include "run_program.h"

namespace lumaweld {
namespace {

namespace fs = std::filesystem;

class ExifToolTest : public test::InTempDirTest {
 protected:
  // A small DNG of our own layout with Make "Canon" (what the camera query reads).
  static void make_dng(const std::string& name) {
    test::TestFrame f(64, 48, 12, 6);
    ASSERT_EQ(save_raw_dng(test::console(), f.raw, name, ProtectedFiles{}), 1);
  }
};


TEST(ExifToolLines, WhatGoesUnchangedAsOneLine) {
  const struct {
    std::string arg;
    bool safe;
  } cases[] = {
      {"plain.CR2", true},       {"a b  c.CR2", true},  {"it's \"q\" $x %f.CR2", true},
      {"trailing blank ", true}, {"x#y", true},         {"", false},
      {"#comment", false},       {" lead", false},      {"\tlead", false},
      {"new\nline", false},      {"carriage\r", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ExifTool::line_safe(c.arg), c.safe) << c.arg;
}

// Queued commands answer in order with their own output, diagnostics and status, also
// when one reply is collected late, one is dropped and one fails.
TEST_F(ExifToolTest, RepliesKeepToTheirCommands) {
  make_dng("a.DNG");
  ExifTool tool;
  ASSERT_TRUE(tool.start());
  const long make = tool.submit({"-s3", "-Make", "a.DNG"});
  const long dropped = tool.submit({"-s3", "-Make", "a.DNG"});
  const long missing = tool.submit({"-s3", "-Make", "nosuch.DNG"});
  const long binary = tool.submit({"-b", "-Make", "a.DNG"});
  ASSERT_GT(make, 0);
  tool.forget(dropped);

  const ExifTool::Reply late = tool.collect(binary);  // the earlier ones are read on the way
  EXPECT_TRUE(late.ok());
  EXPECT_EQ(late.out, "Canon");  // no line end of its own: the marker follows directly
  EXPECT_EQ(late.err, "");

  const ExifTool::Reply first = tool.collect(make);
  EXPECT_TRUE(first.ok());
  EXPECT_EQ(first.out, "Canon\n");

  const ExifTool::Reply failed = tool.collect(missing);
  EXPECT_TRUE(failed.answered);
  EXPECT_EQ(failed.status, 1);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.err, "Error: File not found - nosuch.DNG\n");
  EXPECT_EQ(failed.out, "");

  EXPECT_FALSE(tool.collect(dropped).started);  // dropped, not kept
  EXPECT_FALSE(tool.collect(-1).started);
  // An argument that cannot go as one line is refused, not sent cut in two.
  EXPECT_EQ(tool.submit({"-Make", "two\nlines"}), -1);
  tool.finish();
  EXPECT_FALSE(tool.running());
  // The next command starts a new exiftool.
  EXPECT_EQ(tool.run({"-s3", "-Make", "a.DNG"}).out, "Canon\n");
}

// Every name reaches exiftool as the same file, and diagnostics name it as the user did.
TEST_F(ExifToolTest, NamesOfAnyShapeNameTheSameFile) {
  const std::vector<std::string> names = {"plain.DNG", "#hash.DNG", " blank.DNG", "new\nline.DNG",
                                          "ends in CR\r.DNG", "src%f.DNG"};
  ExifTool tool;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    make_dng(name);
    for (ExifToolPath::Use use : {ExifToolPath::Use::file, ExifToolPath::Use::source}) {
      const ExifToolPath path(name, use);
      ASSERT_TRUE(path.ok());
      EXPECT_TRUE(ExifTool::line_safe(path.name()));
      EXPECT_EQ(tool.run({"-s3", "-Make", path.name()}).out, "Canon\n");
    }
    // A target (our own pending name, in a folder named by the user): exiftool's new file
    // is renamed over the real one, not over a link.
    const std::string folder = name + " folder";
    ASSERT_TRUE(fs::create_directory(folder));
    const std::string file = folder + "/t.DNG";
    make_dng(file);
    {
      const ExifToolPath target(file, ExifToolPath::Use::target);
      ASSERT_TRUE(target.ok());
      EXPECT_TRUE(tool.run({"-overwrite_original", "-Artist=Ada", target.name()}).ok());
    }
    struct stat st;
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(tool.run({"-s3", "-Artist", ExifToolPath(file, ExifToolPath::Use::file).name()}).out, "Ada\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  }
  const ExifToolPath gone("gone\n.DNG", ExifToolPath::Use::file);
  const ExifTool::Reply r = tool.run({"-Make", gone.name()});
  EXPECT_EQ(gone.to_user(r.err), "Error: File not found - gone\n.DNG\n");
  // The links and their folders go with the paths.
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().filename().string().find(".meta"), std::string::npos);
}

// A command not answered within the limit ends that exiftool (its group with it); the
// command queued behind it never began, and a new exiftool answers it.
TEST_F(ExifToolTest, HungCommandEndsAtTheLimit) {
  fs::copy_file(std::string(LUMAWELD_FAKES_DIR) + "/exiftool", bin_ + "/exiftool");
  ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
  ::setenv("FAKE_EXIFTOOL_COPY", "hang", 1);
  ::setenv("FAKE_EXIFTOOL_SLEEPER", dir_.file("sleeper").c_str(), 1);
  const int saved = child_time_limit();
  set_child_time_limit(1);
  ExifTool tool;
  const long hung = tool.submit({"-tagsFromFile", "a", "b"});
  const int hung_pid = tool.pid();
  const long after = tool.submit({"-args", "-CanonModelID", "a"});
  const ExifTool::Reply r = tool.collect(hung);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(test::process_alive(hung_pid));
  const ExifTool::Reply behind = tool.collect(after);
  EXPECT_TRUE(behind.ok());
  EXPECT_EQ(behind.out, "-Canon:CanonModelID=645\n");
  EXPECT_TRUE(tool.running());
  EXPECT_NE(tool.pid(), hung_pid);
  std::ifstream pid_file(dir_.file("sleeper"));
  long sleeper = 0;
  pid_file >> sleeper;
  ASSERT_GT(sleeper, 0);
  EXPECT_FALSE(test::process_alive(static_cast<pid_t>(sleeper)));
  ::unsetenv("FAKE_EXIFTOOL_COPY");
  const ExifTool::Reply again = tool.run({"-args", "-CanonModelID", "a"});
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(again.out, "-Canon:CanonModelID=645\n");
  set_child_time_limit(saved);
  ::unsetenv("FAKE_EXIFTOOL_SLEEPER");
}

// exiftool would wait for commands for ever once its parent is gone; it goes with it,
// even when the parent is killed outright.
TEST_F(ExifToolTest, EndsWithItsParentKilledOutright) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::close(fds[0]);
    ExifTool tool;
    const ExifTool::Reply r = tool.run({"-ver"});  // running and answering
    const long pid = r.ok() ? tool.pid() : -1;
    (void)!::write(fds[1], &pid, sizeof pid);
    ::kill(::getpid(), SIGKILL);
  }
  ::close(fds[1]);
  long pid = -1;
  ASSERT_EQ(::read(fds[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(parent, &status, 0);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(test::process_alive(static_cast<pid_t>(pid)));
}

}  // namespace
}  // namespace lumaweld
