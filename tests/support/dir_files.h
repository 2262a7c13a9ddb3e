// Files and folders as whole-program tests look at them.
#pragma once

#include <set>
#include <string>

namespace lumaweld::test {

// The bytes of a file ("" when it cannot be read).
std::string read_file(const std::string& path);
// The names in a folder, "." and ".." left out.
std::set<std::string> directory_entries(const std::string& dir);
// The names quoted, for a failure message.
std::string join_names(const std::set<std::string>& names);
// A report of any of the sanitizers, or of the checked image views.
bool has_sanitizer_report(const std::string& err);

}  // namespace lumaweld::test
