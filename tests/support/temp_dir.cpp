/*
 * Creates a uniquely named directory through mkdtemp, or throws, and deletes the whole tree on
 * destruction.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace lumaweld::test {

TempDir::TempDir() {
  std::string base = std::filesystem::temp_directory_path().string() + "/lumaweld-test-XXXXXX";
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // With an error_code, a removal that fails does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace lumaweld::test
