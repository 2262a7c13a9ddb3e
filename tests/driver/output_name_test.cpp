#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "driver/driver.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

TEST(MakeOutputName, Cases) {
  struct Case {
    std::string input, output;
  } cases[] = {
      {"shot.CR2", "shot.DNG"},
      {"shot.cr2", "shot.DNG"},  // letter case is not looked at
      {"dir.v2/IMG_0001.CR2", "dir.v2/IMG_0001.DNG"},
      {"noext", "noDNG"},  // no dot is looked for either
      {"a b$c'd\".CR2", "a b$c'd\".DNG"},
      {"CR2", "DNG"},
      // A DNG input: the rule would give the input's own name.
      {"shot.DNG", "shot.lumaweld.DNG"},
      {"shotDNG", "shot.lumaweld.DNG"},
      {"DNG", ".lumaweld.DNG"},
      {"shot.dng", "shot.DNG"},  // another file on a case-sensitive file system
      // Too short for the replacement: the extension is appended.
      {"ab", "ab.DNG"},
      {"a", "a.DNG"},
      {"", ".DNG"},
      // The same for a short file name after a directory, which the three characters
      // would otherwise reach into.
      {"dir/ab", "dir/ab.DNG"},
      {"dir/", "dir/.DNG"},
      {"dir/abc", "dir/DNG"},
  };
  for (const Case& c : cases) EXPECT_EQ(make_output_name(c.input), c.output) << c.input;
}

TEST(MakeOutputName, LongNames) {
  const std::string longest(999 - 4, 'x');
  EXPECT_EQ(make_output_name(longest + ".CR2"), longest + ".DNG");
  // 1000 characters and more would have to be cut to another path: no name.
  EXPECT_EQ(make_output_name(std::string(996, 'x') + ".CR2"), "");
  EXPECT_EQ(make_output_name(std::string(5000, 'x')), "");
}

TEST(ChooseOutputName, NeverTheInputFileUnderAnotherName) {
  test::TempDir dir;
  const std::string input = dir.file("shot.CR2");
  std::ofstream(input) << "raw";
  EXPECT_EQ(choose_output_name(input), dir.file("shot.DNG"));

  // The plain output name is a link to the input itself: writing it would replace the input.
  ASSERT_EQ(symlink(input.c_str(), dir.file("shot.DNG").c_str()), 0);
  EXPECT_EQ(choose_output_name(input), dir.file("shot.lumaweld.DNG"));

  // An existing file of that name that is not the input is an old output: it is replaced as usual.
  const std::string other = dir.file("other.CR2");
  std::ofstream(other) << "raw";
  std::ofstream(dir.file("other.DNG")) << "old output";
  EXPECT_EQ(choose_output_name(other), dir.file("other.DNG"));

  EXPECT_EQ(choose_output_name(dir.file("x.DNG")), dir.file("x.lumaweld.DNG"));
  EXPECT_EQ(choose_output_name(std::string(1200, 'y')), "");
}

}  // namespace
}  // namespace lumaweld
