// The folders of src/ are layers: every include of one of our headers points to the same
// folder or to a layer further down (ARCHITECTURE.md lists them).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace lumaweld {
namespace {

namespace fs = std::filesystem;

// Bottom first.
const std::vector<std::string> LAYERS = {"base",     "platform",    "raw",   "kernels", "analysis",
                                         "demosaic", "reconstruct", "blend", "dng",     "driver"};

struct Include {
  std::string file, folder, target;
};

std::vector<Include> includes_between_folders() {
  std::vector<Include> found;
  const std::regex include_line(R"re(^\s*#\s*include\s+"(\w+)/[^"]+")re");
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(LUMAWELD_SOURCE_DIR) / "src")) {
    if (!entry.is_regular_file()) continue;
    const fs::path rel = fs::relative(entry.path(), fs::path(LUMAWELD_SOURCE_DIR) / "src");
    const std::string folder = rel.begin()->string();
    std::ifstream in(entry.path());
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
      if (std::regex_search(line, m, include_line) && m[1] != folder)
        found.push_back({rel.string(), folder, m[1]});
  }
  return found;
}

TEST(Layering, IncludesPointDownOnly) {
  std::map<std::string, int> rank;
  for (std::size_t i = 0; i < LAYERS.size(); ++i) rank[LAYERS[i]] = static_cast<int>(i);
  const std::vector<Include> includes = includes_between_folders();
  ASSERT_FALSE(includes.empty());  // the scan found the sources
  for (const Include& inc : includes) {
    ASSERT_TRUE(rank.count(inc.folder)) << "a folder not in the layer list: " << inc.folder;
    ASSERT_TRUE(rank.count(inc.target)) << inc.file << " includes from an unknown folder " << inc.target;
    EXPECT_LT(rank[inc.target], rank[inc.folder]) << inc.file << " includes " << inc.target << "/";
  }
}

// platform/ stays free of image types, so that every layer above may start a program.
TEST(Layering, PlatformHoldsNoImageType) {
  for (const Include& inc : includes_between_folders()) {
    if (inc.folder != "platform") continue;
    EXPECT_NE(inc.target, "raw") << inc.file;
  }
  const std::regex image_header(R"re(^\s*#\s*include\s+"base/(image|parallel_image)\.h")re");
  int files = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(LUMAWELD_SOURCE_DIR) / "src" / "platform")) {
    std::ifstream in(entry.path());
    ++files;
    for (std::string line; std::getline(in, line);)
      EXPECT_FALSE(std::regex_search(line, image_header)) << entry.path().filename() << ": " << line;
  }
  EXPECT_GT(files, 0);
}

// The image stages say everything through the report: no printing of their own, no
// outside program, no header of the layers that print or start one.
TEST(Layering, ImageStagesPrintNothingAndStartNoProgram) {
  const std::regex own_output(
      R"re((^|[^.>\w])(std::)?(printf|fprintf|vprintf|puts|fputs|putchar|perror|popen|system|fork|vfork|posix_spawnp?|execv|execvp|execve)\s*\()re");
  const std::regex stream_output(R"re(std::(cout|cerr|clog)|\b(stdout|stderr)\b)re");
  const std::regex program_header(R"re(^\s*#\s*include\s+"platform/(process|exiftool|interrupt)\.h")re");
  int files = 0;
  for (const char* stage : {"analysis", "kernels", "demosaic", "reconstruct", "blend"}) {
    for (const auto& entry : fs::directory_iterator(fs::path(LUMAWELD_SOURCE_DIR) / "src" / stage)) {
      std::ifstream in(entry.path());
      ++files;
      int number = 0;
      for (std::string line; std::getline(in, line);) {
        ++number;
        const std::string code = line.substr(0, line.find("//"));  // comments may name them
        const std::string where = std::string(stage) + "/" + entry.path().filename().string() + ":" +
                                  std::to_string(number) + ": " + line;
        EXPECT_FALSE(std::regex_search(code, own_output)) << where;
        EXPECT_FALSE(std::regex_search(code, stream_output)) << where;
        EXPECT_FALSE(std::regex_search(line, program_header)) << where;
      }
    }
  }
  EXPECT_GT(files, 20);
}

}  // namespace
}  // namespace lumaweld
