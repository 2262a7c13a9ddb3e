// Pending files: the name only ever holds a complete file, and whatever the run leaves
// beside it (its own temporary file, exiftool's and the converter's) is removed through
// the folder it holds open, also after the folder was moved away, also by the signal
// cleanup (SIGTERM, and SIGPIPE from any thread).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "dir_files.h"
#include "platform/interrupt.h"
#include "platform/pending_file.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

using test::read_file;

std::set<std::string> entries(const std::string& dir) { return test::directory_entries(dir); }
std::string join(const std::set<std::string>& s) { return test::join_names(s); }

// What exiftool and the converter write beside a pending file.
void write_outside_programs_files(const PendingFile& file) {
  std::ofstream(file.temp_path() + "_exiftool_tmp") << "exiftool's unfinished copy";
  std::ofstream(file.sibling(".c.DNG")) << "the converter's file";
}

TEST(PendingFile, CommitGivesTheNameTheWholeFileAndNothingElseStays) {
  test::TempDir dir;
  const std::string name = dir.file("shot.DNG");
  {
    PendingFile file;
    ASSERT_TRUE(file.create_beside(name));
    ASSERT_TRUE(file.write_all("new bytes", 9));
    write_outside_programs_files(file);
    EXPECT_EQ(entries(dir.path()).size(), 3u) << join(entries(dir.path()));
    ASSERT_TRUE(file.commit(name));
    EXPECT_TRUE(file.committed());
  }
  EXPECT_EQ(read_file(name), "new bytes");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"shot.DNG"});

  // Kept with no_replace: the name's file stays, the new one goes with its object.
  {
    PendingFile file;
    ASSERT_TRUE(file.create_beside(name));
    ASSERT_TRUE(file.write_all("newer", 5));
    EXPECT_FALSE(file.commit(name, true));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(file.committed());
  }
  EXPECT_EQ(read_file(name), "new bytes");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"shot.DNG"});

  // The converter's file becomes the pending file; what it replaced is gone at once.
  {
    PendingFile file;
    ASSERT_TRUE(file.create_beside(name));
    ASSERT_TRUE(file.write_all("plain", 5) && file.close());
    const std::string compressed = file.sibling(".c.DNG");
    std::ofstream(compressed) << "compressed";
    std::ofstream(file.temp_path() + "_exiftool_tmp") << "exiftool's unfinished copy";
    file.replace_with(compressed);
    file.remove_siblings();
    EXPECT_EQ(entries(dir.path()).size(), 2u) << join(entries(dir.path()));
    ASSERT_TRUE(file.commit(name));
  }
  EXPECT_EQ(read_file(name), "compressed");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"shot.DNG"});
}

// The folder moved away (renamed, or moved elsewhere on the file system) while its files
// were pending: nothing stays behind in it, whether the file is given up, its rename fails
// at the old path, or outside programs wrote beside it.
TEST(PendingFile, AMovedFolderKeepsNothing) {
  enum class End { given_up, commit_at_the_old_path, after_outside_programs };
  for (const End end : {End::given_up, End::commit_at_the_old_path, End::after_outside_programs}) {
    SCOPED_TRACE(static_cast<int>(end));
    test::TempDir dir;
    ::mkdir(dir.file("out").c_str(), 0755);
    {
      PendingFile file;
      ASSERT_TRUE(file.create_beside(dir.file("out/shot.DNG")));
      ASSERT_TRUE(file.write_all("pixels", 6));
      if (end == End::after_outside_programs) write_outside_programs_files(file);
      ASSERT_EQ(std::rename(dir.file("out").c_str(), dir.file("moved").c_str()), 0);
      EXPECT_FALSE(entries(dir.file("moved")).empty());
      if (end == End::commit_at_the_old_path) {
        EXPECT_FALSE(file.commit(dir.file("out/shot.DNG")));
        EXPECT_EQ(errno, ENOENT);
        EXPECT_FALSE(file.committed());
      }
    }
    EXPECT_TRUE(entries(dir.file("moved")).empty()) << join(entries(dir.file("moved")));
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"moved"});
  }
}

// A folder that may be written and searched but not read: the names are still made and
// removed, the output still takes its name (the folder's flush is what it cannot have).
TEST(PendingFile, AFolderWithoutReadPermission) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  test::TempDir dir;
  ::mkdir(dir.file("out").c_str(), 0300);
  {
    PendingFile file;
    ASSERT_TRUE(file.create_beside(dir.file("out/shot.DNG")));
    ASSERT_TRUE(file.write_all("pixels", 6));
    EXPECT_TRUE(file.commit(dir.file("out/shot.DNG")));
  }
  ::chmod(dir.file("out").c_str(), 0755);
  EXPECT_EQ(entries(dir.file("out")), std::set<std::string>{"shot.DNG"});
}

// The cleanup of a run ended by a signal reaches the files of a folder moved meanwhile:
// SIGTERM (status 143), and SIGPIPE from a write into a pipe nobody reads, in the main
// thread or another one (status 141).
TEST(PendingFile, SignalCleanupReachesAMovedFolder) {
  enum class Ending { sigterm, sigpipe, sigpipe_in_a_thread };
  for (const Ending ending : {Ending::sigterm, Ending::sigpipe, Ending::sigpipe_in_a_thread}) {
    SCOPED_TRACE(static_cast<int>(ending));
    test::TempDir dir;
    ::mkdir(dir.file("out").c_str(), 0755);
    const pid_t pid = ::fork();
    if (pid == 0) {
      install_interrupt_handling();
      PendingFile file;
      if (!file.create_beside(dir.file("out/shot.DNG")) || !file.write_all("pixels", 6)) _exit(90);
      write_outside_programs_files(file);
      if (std::rename(dir.file("out").c_str(), dir.file("moved").c_str()) != 0) _exit(91);
      if (ending == Ending::sigterm) {
        ::kill(::getpid(), SIGTERM);
      } else {
        int fds[2];
        if (::pipe(fds) != 0) _exit(92);
        ::close(fds[0]);
        auto write_into_pipe = [&] { (void)!::write(fds[1], "report\n", 7); };
        if (ending == Ending::sigpipe) {
          write_into_pipe();
        } else {
          std::thread writer(write_into_pipe);
          writer.join();
        }
      }
      ::sleep(30);
      _exit(93);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), ending == Ending::sigterm ? 128 + SIGTERM : 128 + SIGPIPE);
    EXPECT_TRUE(entries(dir.file("moved")).empty()) << join(entries(dir.file("moved")));
  }
}

// A pending file marked ready takes its name when a signal ends the run (as a commit
// would: never over a file with no_replace); one not marked, and everything beside it, goes.
TEST(PendingFile, AReadyFileTakesItsNameWhenASignalEndsTheRun) {
  struct Case {
    bool ready, no_replace, name_taken;
    const char* expected;  // what "shot.DNG" holds afterwards ("" = nothing there)
  } cases[] = {
      {true, false, false, "pixels"},
      {true, false, true, "pixels"},  // replaces an earlier output
      {true, true, true, "someone else's"},
      {false, false, false, ""},
      {false, false, true, "someone else's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ready) + std::to_string(c.no_replace) + std::to_string(c.name_taken));
    test::TempDir dir;
    if (c.name_taken) std::ofstream(dir.file("shot.DNG")) << "someone else's";
    const pid_t pid = ::fork();
    if (pid == 0) {
      install_interrupt_handling();
      PendingFile file;
      if (!file.create_beside(dir.file("shot.DNG")) || !file.write_all("pixels", 6)) _exit(90);
      write_outside_programs_files(file);
      if (c.ready) file.ready(dir.file("shot.DNG"), c.no_replace);
      ::kill(::getpid(), SIGTERM);
      ::sleep(30);
      _exit(93);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    const std::set<std::string> expected =
        *c.expected ? std::set<std::string>{"shot.DNG"} : std::set<std::string>{};
    EXPECT_EQ(entries(dir.path()), expected) << join(entries(dir.path()));
    if (*c.expected) {
      std::ifstream in(dir.file("shot.DNG"));
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.expected);
    }
  }
}

}  // namespace
}  // namespace lumaweld
