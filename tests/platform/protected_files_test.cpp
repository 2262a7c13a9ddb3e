// The files named on the command line are recognised under any name that reaches them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/protected_files.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

TEST(ProtectedFiles, TheSameFileUnderAnyNameAndNothingElse) {
  test::TempDir dir;
  std::ofstream(dir.file("input.CR2")) << "raw";
  std::ofstream(dir.file("other.CR2")) << "raw";
  ASSERT_EQ(::link(dir.file("input.CR2").c_str(), dir.file("hard.dng").c_str()), 0);
  ASSERT_EQ(::symlink("input.CR2", dir.file("soft.dng").c_str()), 0);

  ProtectedFiles inputs;
  inputs.add(dir.file("input.CR2"));
  inputs.add(dir.file("missing.CR2"));  // protects nothing, and a later file of that name is free

  EXPECT_TRUE(inputs.contains(dir.file("input.CR2")));
  EXPECT_TRUE(inputs.contains(dir.path() + "/./input.CR2"));
  EXPECT_TRUE(inputs.contains(dir.file("hard.dng")));
  EXPECT_TRUE(inputs.contains(dir.file("soft.dng")));
  EXPECT_FALSE(inputs.contains(dir.file("other.CR2")));
  EXPECT_FALSE(inputs.contains(dir.file("missing.CR2")));
  EXPECT_FALSE(inputs.contains(dir.file("untouched.dng")));


  // Each run has its own set: a new one protects nothing.
  EXPECT_FALSE(ProtectedFiles().contains(dir.file("input.CR2")));
}

}  // namespace
}  // namespace lumaweld
