// The files named on the command line: a run reads them and never writes, renames or
// deletes them. Every save of a fixed-name debug file or script and the output save
// ask here first, so that an input that happens to carry such a name (or a link to one)
// survives the run.
#pragma once

#include <string>

namespace lumaweld {

// Remembers the file `name` refers to (device and inode); a name that does not exist
// protects nothing.
void protect_file(const std::string& name);
void clear_protected_files();

// Whether writing `name` would replace a protected file (the same file under any name).
bool is_protected_file(const std::string& name);

// is_protected_file, and if so a "**WARNING** " line on standard output saying the file
// is not written. Returns true when the caller must skip the write.
bool refuse_to_replace(const std::string& name);

}  // namespace lumaweld
