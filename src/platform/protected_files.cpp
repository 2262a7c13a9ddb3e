#include "platform/protected_files.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace lumaweld {

namespace {

struct FileId {
  dev_t device;
  ino_t inode;
};

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::vector<FileId>& registry() {
  static std::vector<FileId> files;
  return files;
}

}  // namespace

void protect_file(const std::string& name) {
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return;
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry().push_back(FileId{st.st_dev, st.st_ino});
}

void clear_protected_files() {
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry().clear();
}

bool is_protected_file(const std::string& name) {
  struct stat st;
  // stat follows a symbolic link: a save through a link would replace its target.
  if (::stat(name.c_str(), &st) != 0) return false;
  std::lock_guard<std::mutex> lock(registry_mutex());
  for (const FileId& id : registry()) {
    if (id.device == st.st_dev && id.inode == st.st_ino) return true;
  }
  return false;
}

bool refuse_to_replace(const std::string& name) {
  if (!is_protected_file(name)) return false;
  std::printf("**WARNING** %s is a file named on the command line; not overwriting it\n", name.c_str());
  return true;
}

}  // namespace lumaweld
