#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "driver/output_naming.h"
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

// With an output folder: the input's file name, whatever folder it came from, in the
// output folder, its last three characters replaced (a DNG input keeps its name there;
// choose_output_target passes over it when that is the input itself).
TEST(OutputNameInFolder, Cases) {
  struct Case {
    std::string folder, input, output;
  } cases[] = {
      {"out", "shot.CR2", "out/shot.DNG"},
      {"out/", "card/DCIM/shot.CR2", "out/shot.DNG"},
      {"/mnt/out", "/media/card/shot.cr2", "/mnt/out/shot.DNG"},
      {".", "card/shot.DNG", "./shot.DNG"},
      {"out", "card/noext", "out/noDNG"},
      {"out", "card/ab", "out/ab.DNG"},
      {"out", "card/", "out/.DNG"},
      {"/", "a/b/c.CR2", "/c.DNG"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(output_name_in_folder(c.folder, c.input), c.output) << c.folder << " " << c.input;
  // A folder and file name of 1000 characters or more together: no name.
  EXPECT_EQ(output_name_in_folder(std::string(994, 'd'), "x.CR2"), "");
  EXPECT_EQ(output_name_in_folder(std::string(993, 'd'), "x.CR2"), std::string(993, 'd') + "/x.DNG");
}

TEST(MakeOutputName, LongNames) {
  const std::string longest(999 - 4, 'x');
  EXPECT_EQ(make_output_name(longest + ".CR2"), longest + ".DNG");
  // 1000 characters and more would have to be cut to another path: no name.
  EXPECT_EQ(make_output_name(std::string(996, 'x') + ".CR2"), "");
  EXPECT_EQ(make_output_name(std::string(5000, 'x')), "");
}

// The smallest TIFF our own outputs' first directory resembles: Software = the writer's name.
void write_own_output(const std::string& path) {
  const char bytes[] =
      "II*\0\x08\0\0\0"                     // header, first directory at 8
      "\x01\0"                              // one entry
      "\x31\x01\x02\0\x08\0\0\0\x1a\0\0\0"  // Software, ASCII, 8 bytes at 26
      "\0\0\0\0"                            // no next directory
      "Vespera";                            // and its NUL
  std::ofstream(path, std::ios::binary).write(bytes, sizeof bytes);
}

std::string chosen_name(const std::string& input, const ProtectedFiles& inputs) {
  return choose_output_target(input, inputs).name;
}

TEST(ChooseOutputName, NeverTheInputFileUnderAnotherName) {
  test::TempDir dir;
  const std::string input = dir.file("shot.CR2");
  std::ofstream(input) << "raw";
  EXPECT_EQ(chosen_name(input, ProtectedFiles{}), dir.file("shot.DNG"));

  // The plain output name is a link to the input itself: writing it would replace the input.
  ASSERT_EQ(symlink(input.c_str(), dir.file("shot.DNG").c_str()), 0);
  EXPECT_EQ(chosen_name(input, ProtectedFiles{}), dir.file("shot.lumaweld.DNG"));

  EXPECT_EQ(chosen_name(dir.file("x.DNG"), ProtectedFiles{}), dir.file("x.lumaweld.DNG"));
  EXPECT_EQ(chosen_name(std::string(1200, 'y'), ProtectedFiles{}), "");
}

TEST(OutputNameCandidate, DerivedThenNumbered) {
  EXPECT_EQ(output_name_candidate("a.DNG", 0), "a.DNG");
  EXPECT_EQ(output_name_candidate("a.DNG", 1), "a.lumaweld.DNG");
  EXPECT_EQ(output_name_candidate("a.DNG", 2), "a.lumaweld.2.DNG");
  EXPECT_EQ(output_name_candidate("a.DNG", 3), "a.lumaweld.3.DNG");
  // A primary name that is already derived (a DNG input) goes on with the numbers.
  EXPECT_EQ(output_name_candidate("a.lumaweld.DNG", 1), "a.lumaweld.2.DNG");
  EXPECT_EQ(output_name_candidate("noDNG", 1), "no.lumaweld.DNG");
}

// Whose file is at the output name decides: ours is replaced, anyone else's is kept and
// the output takes the next free name; a link is replaced itself; a folder blocks.
TEST(ChooseOutputTarget, OwnOutputsReplacedOthersKept) {
  test::TempDir dir;
  const std::string input = dir.file("in.CR2");
  std::ofstream(input) << "raw";
  const std::string primary = dir.file("in.DNG");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
    bool replaces;
    bool blocked;
  } cases[] = {
      {"nothing there", [] {}, primary, false, false},
      {"an earlier output", [&] { write_own_output(primary); }, primary, true, false},
      {"someone else's DNG", [&] { std::ofstream(primary) << "II*\0 another converter"; },
       dir.file("in.lumaweld.DNG"), false, false},
      {"foreign files at the first two names",
       [&] {
         std::ofstream(primary) << "foreign";
         std::ofstream(dir.file("in.lumaweld.DNG")) << "foreign too";
       },
       dir.file("in.lumaweld.2.DNG"), false, false},
      {"foreign, then an earlier output at the derived name",
       [&] {
         std::ofstream(primary) << "foreign";
         write_own_output(dir.file("in.lumaweld.DNG"));
       },
       dir.file("in.lumaweld.DNG"), true, false},
      {"a link to some file", [&] { ASSERT_EQ(symlink("/etc/hostname", primary.c_str()), 0); }, primary, true,
       false},
      {"a folder", [&] { ASSERT_EQ(mkdir(primary.c_str(), 0755), 0); }, primary, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(primary);
    std::filesystem::remove(dir.file("in.lumaweld.DNG"));
    c.arrange();
    const OutputTarget t = choose_output_target(input, ProtectedFiles{});
    EXPECT_EQ(t.name, c.expected);
    EXPECT_EQ(t.replaces, c.replaces);
    EXPECT_EQ(!t.blocked.empty(), c.blocked) << t.blocked;
  }

  // An output this run wrote for another input is passed over, even though it is ours.
  std::filesystem::remove_all(primary);
  write_own_output(primary);
  struct stat st;
  ASSERT_EQ(stat(primary.c_str(), &st), 0);
  EXPECT_EQ(choose_output_target(input, ProtectedFiles{}, {{st.st_dev, st.st_ino}}).name,
            dir.file("in.lumaweld.DNG"));
}

// Into an output folder, the rules of whose file it is apply there: two inputs of one base
// name from different folders get two outputs; a foreign file is kept; an input that
// lives in the output folder is never its own output.
TEST(ChooseOutputTarget, InAnOutputFolder) {
  test::TempDir dir;
  for (const char* sub : {"a", "b", "out"}) ASSERT_EQ(mkdir(dir.file(sub).c_str(), 0755), 0);
  for (const char* in : {"a/shot.CR2", "b/shot.CR2", "out/x.DNG"}) std::ofstream(dir.file(in)) << "raw";
  const std::string out = dir.file("out");

  OutputTarget t = choose_output_target(dir.file("a/shot.CR2"), ProtectedFiles{}, {}, out);
  EXPECT_EQ(t.name, dir.file("out/shot.DNG"));
  EXPECT_FALSE(t.replaces);
  write_own_output(t.name);  // as the first input's save would leave it
  struct stat st;
  ASSERT_EQ(stat(t.name.c_str(), &st), 0);
  EXPECT_EQ(choose_output_target(dir.file("b/shot.CR2"), ProtectedFiles{}, {{st.st_dev, st.st_ino}}, out).name,
            dir.file("out/shot.lumaweld.DNG"));
  // In a later run that earlier output is replaced.
  t = choose_output_target(dir.file("b/shot.CR2"), ProtectedFiles{}, {}, out);
  EXPECT_EQ(t.name, dir.file("out/shot.DNG"));
  EXPECT_TRUE(t.replaces);

  std::ofstream(dir.file("out/shot.DNG")) << "II*\0 another converter";
  EXPECT_EQ(choose_output_target(dir.file("a/shot.CR2"), ProtectedFiles{}, {}, out).name, dir.file("out/shot.lumaweld.DNG"));

  EXPECT_EQ(choose_output_target(dir.file("out/x.DNG"), ProtectedFiles{}, {}, out).name, dir.file("out/x.lumaweld.DNG"));
  EXPECT_EQ(choose_output_target(dir.file("out/x.DNG"), ProtectedFiles{}, {}, out + "/").name, dir.file("out/x.lumaweld.DNG"));
  // Elsewhere a DNG input's name is free.
  EXPECT_EQ(choose_output_target(dir.file("out/x.DNG"), ProtectedFiles{}, {}, dir.file("a")).name, dir.file("a/x.DNG"));
}

}  // namespace
}  // namespace lumaweld
