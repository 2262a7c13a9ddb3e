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

  clear_protected_files();
  protect_file(dir.file("input.CR2"));
  protect_file(dir.file("missing.CR2"));  // protects nothing, and a later file of that name is free

  EXPECT_TRUE(is_protected_file(dir.file("input.CR2")));
  EXPECT_TRUE(is_protected_file(dir.path() + "/./input.CR2"));
  EXPECT_TRUE(is_protected_file(dir.file("hard.dng")));
  EXPECT_TRUE(is_protected_file(dir.file("soft.dng")));
  EXPECT_FALSE(is_protected_file(dir.file("other.CR2")));
  EXPECT_FALSE(is_protected_file(dir.file("missing.CR2")));
  EXPECT_FALSE(is_protected_file(dir.file("untouched.dng")));

  testing::internal::CaptureStdout();
  EXPECT_TRUE(refuse_to_replace(dir.file("soft.dng")));
  EXPECT_FALSE(refuse_to_replace(dir.file("other.CR2")));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "**WARNING** " + dir.file("soft.dng") + " is a file named on the command line; not overwriting it\n");

  clear_protected_files();
  EXPECT_FALSE(is_protected_file(dir.file("input.CR2")));
}

}  // namespace
}  // namespace lumaweld
