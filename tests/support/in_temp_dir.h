// A fixture whose tests run inside a fresh temporary directory: it is the working directory
// for the test's length and holds an empty "bin" folder for fake programs. The working
// directory and PATH are restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "temp_dir.h"

namespace lumaweld::test {

class InTempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // bin/octave: a fake that appends its arguments, one line a run, to "octave-calls" here.
  void write_recording_octave();

  TempDir dir_;
  std::string bin_, old_cwd_, old_path_;

 private:
  bool entered_ = false;  // SetUp got as far as changing the directory
};

}  // namespace lumaweld::test
