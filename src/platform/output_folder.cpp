#include "platform/output_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumaweld {

std::string file_in_folder(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string folder_unwritable(const std::string& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return std::strerror(ENOTDIR);
  // Making a file needs write and search permission; access() also tells a read-only mount.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  return std::string();
}

}  // namespace lumaweld
