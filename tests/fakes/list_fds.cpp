// A child that lists the descriptors it was started with on standard output, one a line:
// the standard ones by number, any other with what it refers to. The folder it reads them
// from is left out.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 1;
  const int own = ::dirfd(d);
  std::string text;
  for (dirent* e; (e = ::readdir(d)) != nullptr;) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    text += e->d_name;
    if (fd > 2) {
      char target[4096];
      const ssize_t n = ::readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof target - 1);
      text += " -> " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    text += "\n";
  }
  ::closedir(d);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
