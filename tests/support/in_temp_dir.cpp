/*
 * Moves a test into its own temporary directory and back, saving the working directory and PATH
 * before the test can change them.
 */
#include "in_temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace lumaweld::test {

void InTempDirTest::SetUp() {
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  old_cwd_ = buf;
  old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
  bin_ = dir_.file("bin");
  ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  // A failed ASSERT returns from SetUp before this point, and TearDown, which still runs, then
  // restores nothing.
  entered_ = true;
}

void InTempDirTest::TearDown() {
  if (!entered_) return;
  ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
  setenv("PATH", old_path_.c_str(), 1);
}

void InTempDirTest::write_recording_octave() {
  const std::string fake = bin_ + "/octave";
  std::ofstream(fake) << "#!/bin/sh\necho \"$@\" >> \"" << dir_.file("octave-calls") << "\"\n";
  ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
}

}  // namespace lumaweld::test
