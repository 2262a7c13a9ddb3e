#include "platform/protected_files.h"

#include <sys/stat.h>

namespace lumaweld {

void ProtectedFiles::add(const std::string& name) {
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return;
  files_.push_back(FileId{st.st_dev, st.st_ino});
}

bool ProtectedFiles::contains(const std::string& name) const {
  struct stat st;
  // stat follows a symbolic link: a save through a link would replace its target.
  if (::stat(name.c_str(), &st) != 0) return false;
  for (const FileId& id : files_) {
    if (id.device == st.st_dev && id.inode == st.st_ino) return true;
  }
  return false;
}

}  // namespace lumaweld
