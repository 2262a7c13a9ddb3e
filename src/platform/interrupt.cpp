#include "platform/interrupt.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace lumaweld {

namespace {

// A temporary path: `name` relative to the folder descriptor `at` (AT_FDCWD for a path).
struct TempEntry {
  int at;
  std::string name;
  bool folder;
};

// A complete pending file whose output has answered: an interrupt moves it to its name.
struct ReadyEntry {
  int at;
  std::string name, to;
  bool no_replace;
};

struct Registry {
  std::mutex mutex;
  std::vector<int> children;
  int spawning = 0;      // children being started outside the lock, not yet registered
  bool closing = false;  // the cleanup has begun: no child is started any more
  std::vector<TempEntry> paths;
  std::vector<ReadyEntry> ready;
};

int rename_from(int at, const std::string& from, const std::string& to, bool no_replace);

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

sigset_t pipe_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

// Only async-signal-safe calls from here on: the lock is the one thing that waits for
// another thread, and no thread holds it across a write that could raise SIGPIPE.
[[noreturn]] void clean_up_and_exit(int sig) {
  Registry& r = registry();
  r.mutex.lock();  // held to the end: nothing registers or renames any more
  r.closing = true;
  // A child being started now is registered the moment its start returns: wait for it,
  // so that none outlives the run.
  while (r.spawning > 0) {
    r.mutex.unlock();
    const timespec pause_time{0, 200000};
    ::nanosleep(&pause_time, nullptr);
    r.mutex.lock();
  }
  for (int pid : r.children) {
    ::kill(-pid, SIGKILL);  // its group, when it leads one
    ::kill(pid, SIGKILL);
  }
  for (int pid : r.children) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Finished outputs take their names (data, rename, folder, as a commit does) before
  // everything else temporary goes.
  for (const ReadyEntry& e : r.ready) {
    const int fd = ::openat(e.at, e.name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::fdatasync(fd);
      ::close(fd);
    }
    if (rename_from(e.at, e.name, e.to, e.no_replace) == 0 && e.at != AT_FDCWD) ::fsync(e.at);
  }
  for (const TempEntry& e : r.paths)
    if (!e.folder) ::unlinkat(e.at, e.name.c_str(), 0);
  for (auto it = r.paths.rbegin(); it != r.paths.rend(); ++it)
    if (it->folder) ::unlinkat(it->at, it->name.c_str(), AT_REMOVEDIR);
  // Lines already printed are out (standard output is line-buffered); a partial line is
  // dropped rather than flushed under a lock the interrupted thread may hold. The system
  // call itself: an _exit that a runtime wraps (ThreadSanitizer's flushes the streams) would
  // wait for the stream lock that a writer stopped by SIGPIPE holds.
  ::syscall(SYS_exit_group, 128 + sig);
  ::_exit(128 + sig);
}

pthread_t signal_thread;

void wait_for_signals() {
  sigset_t set = interrupt_signals();
  sigaddset(&set, SIGPIPE);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) clean_up_and_exit(sig);
  }
}

// A write to a pipe nobody reads any more: the cleanup thread ends the run, and the
// writer goes no further (so the run cannot end otherwise meanwhile).
void pass_on_sigpipe(int) {
  ::pthread_kill(signal_thread, SIGPIPE);
  for (;;) ::pause();
}

// A closed 0, 1 or 2 would be the number of the next file opened, and whatever the run
// prints would go into it.
void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace

void install_interrupt_handling() {
  static std::once_flag once;
  std::call_once(once, [] {
    hold_standard_descriptors();
    sigset_t set = interrupt_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The waiting thread starts with SIGPIPE blocked too; every other thread takes it and
    // passes it on.
    const sigset_t pipe = pipe_signal();
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::thread waiter(wait_for_signals);
    signal_thread = waiter.native_handle();
    waiter.detach();
    struct sigaction action = {};
    action.sa_handler = pass_on_sigpipe;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
  });
}

int spawn_registered(const std::function<int()>& spawn) {
  Registry& r = registry();
  {
    std::unique_lock<std::mutex> lock(r.mutex);
    if (r.closing) {
      // The run is ending: this thread waits for the exit.
      lock.unlock();
      for (;;) ::pause();
    }
    ++r.spawning;
  }
  // Outside the lock: a start waits for the child's exec, which on a busy machine takes
  // milliseconds, and the files in flight start their children at the same time.
  const int pid = spawn();
  const std::lock_guard<std::mutex> lock(r.mutex);
  if (pid > 0) r.children.push_back(pid);
  --r.spawning;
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

namespace {

void register_locked(int at, const std::string& name, bool folder) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.paths.push_back(TempEntry{at, name, folder});
}

void forget_locked(Registry& r, int at, const std::string& name) {
  for (auto it = r.ready.begin(); it != r.ready.end(); ++it)
    if (it->at == at && it->name == name) {
      r.ready.erase(it);
      break;
    }
  for (auto it = r.paths.begin(); it != r.paths.end(); ++it)
    if (it->at == at && it->name == name) {
      r.paths.erase(it);
      return;
    }
}

// renameat(at, from, AT_FDCWD, to), never over an existing `to` with no_replace.
int rename_from(int at, const std::string& from, const std::string& to, bool no_replace) {
  if (!no_replace) return ::renameat(at, from.c_str(), AT_FDCWD, to.c_str());
  int rc = -1;
#ifdef RENAME_NOREPLACE
  rc = ::renameat2(at, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && errno != EINVAL && errno != ENOSYS) return rc;
#endif
  if (rc != 0) {
    // No atomic form on this file system: the check and the rename are two steps.
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) {
      errno = EEXIST;
      return -1;
    }
    rc = ::renameat(at, from.c_str(), AT_FDCWD, to.c_str());
  }
  return rc;
}

bool rename_registered(int at, const std::string& from, const std::string& to, bool no_replace) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (rename_from(at, from, to, no_replace) != 0) return false;
  forget_locked(r, at, from);
  return true;
}

}  // namespace

void register_temp_path(const std::string& path, bool folder) { register_locked(AT_FDCWD, path, folder); }

void forget_temp_path(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  forget_locked(r, AT_FDCWD, path);
}

bool rename_temp_path(const std::string& from, const std::string& to, bool no_replace) {
  return rename_registered(AT_FDCWD, from, to, no_replace);
}

void register_temp_name(int folder, const std::string& name) { register_locked(folder, name, false); }

void forget_temp_name(int folder, const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  forget_locked(r, folder, name);
}

bool rename_temp_name(int folder, const std::string& name, const std::string& to, bool no_replace) {
  return rename_registered(folder, name, to, no_replace);
}

void ready_to_commit(int folder, const std::string& name, const std::string& to, bool no_replace) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.ready.push_back(ReadyEntry{folder, name, to, no_replace});
}

}  // namespace lumaweld
