// What a name referred to when its file was read: the same inode, size and times when
// its turn comes mean the same bytes were read.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>

namespace lumaweld {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, changed{};
  bool same_as(const FileIdentity& o) const;
};
std::optional<FileIdentity> identity_of(const std::string& name);

}  // namespace lumaweld
