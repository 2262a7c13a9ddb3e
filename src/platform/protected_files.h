// The files named on the command line: a run reads them and never writes, renames or
// deletes them. Every save of a fixed-name debug file or script and the output save
// ask here first (dng/dng_save.h: refuse_to_replace), so that an input that happens to
// carry such a name (or a link to one) survives the run. One set per run, owned by the
// driver.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace lumaweld {

class ProtectedFiles {
 public:
  // Remembers the file `name` refers to (device and inode); a name that does not exist
  // protects nothing.
  void add(const std::string& name);

  // Whether writing `name` would replace a protected file (the same file under any name).
  bool contains(const std::string& name) const;

 private:
  struct FileId {
    dev_t device;
    ino_t inode;
  };
  std::vector<FileId> files_;
};

}  // namespace lumaweld
