#include "platform/interrupt.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace lumaweld {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<int> children;
  std::vector<std::pair<std::string, bool>> paths;  // path, is a folder
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: the signal thread may use it at exit
  return *r;
}

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

[[noreturn]] void clean_up_and_exit(int sig) {
  Registry& r = registry();
  r.mutex.lock();  // held to the end: nothing registers or renames any more
  for (int pid : r.children) {
    ::kill(-pid, SIGKILL);  // its group, when it leads one
    ::kill(pid, SIGKILL);
  }
  for (int pid : r.children) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (const auto& [path, folder] : r.paths)
    if (!folder) ::unlink(path.c_str());
  for (auto it = r.paths.rbegin(); it != r.paths.rend(); ++it)
    if (it->second) ::rmdir(it->first.c_str());
  // Lines already printed are out (standard output is line-buffered); a partial line is
  // dropped rather than flushed under a lock the interrupted thread may hold.
  ::_exit(128 + sig);
}

void wait_for_signals() {
  const sigset_t set = interrupt_signals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) clean_up_and_exit(sig);
  }
}

}  // namespace

void install_interrupt_handling() {
  static std::once_flag once;
  std::call_once(once, [] {
    const sigset_t set = interrupt_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(wait_for_signals).detach();
  });
}

int spawn_registered(const std::function<int()>& spawn) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const int pid = spawn();
  if (pid > 0) r.children.push_back(pid);
  return pid;
}

void forget_child(int pid) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.children.erase(std::remove(r.children.begin(), r.children.end(), pid), r.children.end());
}

bool end_child_group(int pid) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (std::find(r.children.begin(), r.children.end(), pid) == r.children.end()) return false;
  ::kill(-pid, SIGKILL);
  return true;
}

void register_temp_path(const std::string& path, bool folder) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.paths.emplace_back(path, folder);
}

namespace {
void forget_locked(Registry& r, const std::string& path) {
  for (auto it = r.paths.begin(); it != r.paths.end(); ++it)
    if (it->first == path) {
      r.paths.erase(it);
      return;
    }
}
}  // namespace

void forget_temp_path(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  forget_locked(r, path);
}

bool rename_temp_path(const std::string& from, const std::string& to, bool no_replace) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  int rc = -1;
  if (no_replace) {
#ifdef RENAME_NOREPLACE
    rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno != EINVAL && errno != ENOSYS) return false;
#endif
    if (rc != 0) {
      // No atomic form on this file system: the check and the rename are two steps.
      struct stat st;
      if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
      }
      rc = std::rename(from.c_str(), to.c_str());
    }
  } else {
    rc = std::rename(from.c_str(), to.c_str());
  }
  if (rc != 0) return false;
  forget_locked(r, from);
  return true;
}

}  // namespace lumaweld
