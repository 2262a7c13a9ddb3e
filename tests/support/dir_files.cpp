/*
 * Helpers for tests that compare files, list directories and scan error output; they report no I/O
 * errors of their own.
 */
#include "dir_files.h"

#include <dirent.h>

#include <fstream>
#include <iterator>

namespace lumaweld::test {

std::string read_file(const std::string& path) {
  // A file that cannot be opened reads as an empty string, just like an empty one.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> directory_entries(const std::string& dir) {
  std::set<std::string> names;
  // An unopenable directory yields an empty set.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    ::closedir(d);
  }
  return names;
}

std::string join_names(const std::set<std::string>& names) {
  std::string out;
  // Sorted by the set; {b, a} gives "'a' 'b' " with a trailing space.
  for (const auto& n : names) out += "'" + n + "' ";
  return out;
}

bool has_sanitizer_report(const std::string& err) {
  return err.find("runtime error") != std::string::npos || err.find("AddressSanitizer") != std::string::npos ||
         err.find("LeakSanitizer") != std::string::npos || err.find("ThreadSanitizer") != std::string::npos ||
         err.find("bounds check failed") != std::string::npos;
}

}  // namespace lumaweld::test
