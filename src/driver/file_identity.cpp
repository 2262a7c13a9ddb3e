/*
 * Snapshots a path's stat fields and compares two snapshots field by field, times to the
 * nanosecond.
 */
#include "driver/file_identity.h"

namespace lumaweld {

bool FileIdentity::same_as(const FileIdentity& o) const {
  // The change time also differs when a rewrite's modification time was set back.
  return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
         modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
         changed.tv_nsec == o.changed.tv_nsec;
}

std::optional<FileIdentity> identity_of(const std::string& name) {
  struct stat st;
  // stat follows symbolic links, so a link yields its target's identity; directories and pipes
  // give nullopt.
  if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = st.st_size;
  id.modified = st.st_mtim;
  id.changed = st.st_ctim;
  return id;
}

}  // namespace lumaweld
