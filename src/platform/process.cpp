#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/interrupt.h"

extern char** environ;

namespace lumaweld {

namespace {

std::atomic<int> time_limit_seconds{DEFAULT_CHILD_TIME_LIMIT};

ExitInfo decode_status(int status) {
  ExitInfo info;
  info.started = true;
  info.wait_status = status;
  if (WIFEXITED(status)) {
    info.exited = true;
    info.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    info.signaled = true;
    info.signal = WTERMSIG(status);
  }
  return info;
}

struct Redirects {
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool quiet_stderr = false;
  bool own_group = true;
  const std::vector<std::string>* environment = nullptr;  // null: ours
  const char* working_directory = nullptr;
};

// The child gets the default signal mask and dispositions, whatever this process blocks
// (the interrupt signals are blocked here and taken by a thread of their own).
int spawn(const std::vector<std::string>& argv, const Redirects& r) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (r.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, r.stdout_fd, 1);
    posix_spawn_file_actions_addclose(&actions, r.stdout_fd);
  }
  if (r.quiet_stderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (r.stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, r.stderr_fd, 2);
    posix_spawn_file_actions_addclose(&actions, r.stderr_fd);
  }
  if (r.working_directory) posix_spawn_file_actions_addchdir_np(&actions, r.working_directory);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (r.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  std::vector<char*> env;
  if (r.environment) {
    for (const auto& e : *r.environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
  }
  char** const envp = r.environment ? env.data() : environ;
  const int pid = spawn_registered([&]() -> int {
    pid_t child = -1;
    return posix_spawnp(&child, args[0], &actions, &attr, args.data(), envp) == 0 ? child : -1;
  });
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for the child to end, forgets it while its pid is still taken, then reaps it.
int wait_for(int pid) {
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) break;
  }
  forget_child(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

void set_child_time_limit(int seconds) { time_limit_seconds.store(seconds < 0 ? 0 : seconds); }
int child_time_limit() { return time_limit_seconds.load(); }

std::string time_limit_message(const std::string& program) {
  return program + " did not finish within " + std::to_string(child_time_limit()) +
         " seconds (LUMAWELD_TIMEOUT)";
}

bool parse_time_limit(const char* text, int& seconds) {
  if (text == nullptr || *text == '\0') return false;
  long long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > 1000000000) return false;
  }
  seconds = static_cast<int>(v);
  return true;
}

// Ends the child with its group when the limit passes first.
struct ChildProcess::Watchdog {
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  std::atomic<bool> fired{false};
  std::thread thread;

  Watchdog(int pid, int seconds) {
    thread = std::thread([this, pid, seconds] {
      std::unique_lock<std::mutex> lock(mutex);
      if (!finished_cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return finished; }))
        fired = end_child_group(pid);
    });
  }
  // Called once the child has ended.
  bool stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      finished = true;
    }
    finished_cv.notify_all();
    thread.join();
    return fired;
  }
};

// Reads a child's standard error beside whatever the caller does meanwhile: a child that
// says much there (a damaged file, a warning a row) would otherwise stall on the full
// pipe while its standard output is still being read, until the time limit ends it.
struct ChildProcess::ErrorReader {
  int fd;
  int wake[2] = {-1, -1};
  std::string text;
  std::thread thread;

  explicit ErrorReader(int error_fd) : fd(error_fd) {
    if (::pipe2(wake, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    try {
      thread = std::thread([this] { run(); });
    } catch (...) {
      close_wake();
      throw;
    }
  }
  ~ErrorReader() {
    if (thread.joinable()) stop();
  }

  void run() {
    char buf[4096];
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[0].revents != 0) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (p[1].revents != 0) return;  // no longer wanted
    }
  }
  // Everything up to the end of the stream: the child and whatever it started are done with it.
  std::string finish() {
    thread.join();
    close_wake();
    return std::move(text);
  }
  // What is left unread stays unread.
  void stop() {
    const char c = 0;
    while (::write(wake[1], &c, 1) < 0 && errno == EINTR) {
    }
    thread.join();
    close_wake();
  }
  void close_wake() {
    for (int& w : wake)
      if (w >= 0) {
        ::close(w);
        w = -1;
      }
  }
};

namespace {

// The executable PATH would run for `program`, or "" (execv after fork: no search there).
std::string resolve_on_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return is_executable_file(program) ? program : "";
  const char* path = std::getenv("PATH");
  const std::string p = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    // Built in one step: GCC 12 reports a false -Wrestrict for assigning "." afterwards.
    const std::string dir = end > start ? p.substr(start, end - start) : std::string(".");
    const std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace

ChildProcess::ChildProcess() = default;

ChildProcess::~ChildProcess() {
  if (!waited_) wait();
}

bool ChildProcess::start(const std::vector<std::string>& argv, const Setup& setup) {
  info_ = ExitInfo{};
  if (argv.empty() || !findable(argv[0])) return false;
  int out_fds[2] = {-1, -1};
  int err_fds[2] = {-1, -1};
  if (setup.capture_stdout && pipe2(out_fds, O_CLOEXEC) != 0) return false;
#if defined(F_SETPIPE_SZ)
  // A frame of tens of megabytes passes through here: with a 1 MiB pipe instead of 64 KiB
  // the child writes on with fewer stops for the reader. Refused (over the system's
  // limit), the pipe keeps its size.
  if (out_fds[0] >= 0) (void)::fcntl(out_fds[0], F_SETPIPE_SZ, 1 << 20);
#endif
  if (setup.capture_stderr && pipe2(err_fds, O_CLOEXEC) != 0) {
    if (out_fds[0] >= 0) {
      close(out_fds[0]);
      close(out_fds[1]);
    }
    return false;
  }
  Redirects r;
  r.stdout_fd = out_fds[1];
  r.stderr_fd = err_fds[1];
  r.quiet_stderr = setup.quiet_stderr;
  r.own_group = setup.own_group;
  r.environment = setup.environment;
  if (!setup.working_directory.empty()) r.working_directory = setup.working_directory.c_str();
  const int pid = spawn(argv, r);
  for (int fd : {out_fds[1], err_fds[1]})
    if (fd >= 0) close(fd);
  if (pid <= 0) {
    for (int fd : {out_fds[0], err_fds[0]})
      if (fd >= 0) close(fd);
    return false;
  }
  pid_ = pid;
  waited_ = false;
  info_.started = true;
  if (out_fds[0] >= 0) {
    out_ = fdopen(out_fds[0], "rbe");
    if (!out_) close(out_fds[0]);
  }
  err_fd_ = err_fds[0];
  if (err_fd_ >= 0) {
    try {
      error_reader_ = std::make_unique<ErrorReader>(err_fd_);
    } catch (const std::exception&) {
      // Without a thread the stream is read once standard output is done.
    }
  }
  limit_deferred_ = setup.time_limit && setup.own_group;
  if (!setup.time_limit_from_reading) arm_time_limit();
  return true;
}

void ChildProcess::arm_time_limit() {
  if (!limit_deferred_ || waited_) return;
  limit_deferred_ = false;
  const int limit = child_time_limit();
  if (limit > 0) watchdog_ = std::make_unique<Watchdog>(pid_, limit);
}

ExitInfo ChildProcess::wait() {
  if (waited_) return info_;
  arm_time_limit();  // a child never read still ends within the limit
  if (out_) {
    std::fclose(out_);
    out_ = nullptr;
  }
  if (error_reader_) {
    error_reader_->stop();
    error_reader_.reset();
  }
  if (err_fd_ >= 0) {
    close(err_fd_);
    err_fd_ = -1;
  }
  const int status = wait_for(pid_);
  waited_ = true;
  const bool timed_out = watchdog_ && watchdog_->stop();
  watchdog_.reset();
  info_ = status < 0 ? ExitInfo{true, false, -1, false, 0} : decode_status(status);
  info_.timed_out = timed_out;
  return info_;
}

ExitInfo ChildProcess::wait_collecting_stderr(std::string* error_output) {
  if (error_output) error_output->clear();
  arm_time_limit();
  // A child still writing to a captured standard output is not waited for.
  if (out_) {
    std::fclose(out_);
    out_ = nullptr;
  }
  if (error_reader_) {
    std::string text = error_reader_->finish();
    error_reader_.reset();
    if (error_output) *error_output = std::move(text);
  } else if (err_fd_ >= 0) {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(err_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (error_output) error_output->append(buf, static_cast<std::size_t>(n));
    }
  }
  return wait();
}

// fork rather than posix_spawn: only the child can ask for the parent-death signal.
int spawn_linked_child(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd) {
  if (argv.empty()) return -1;
  const std::string program = resolve_on_path(argv[0]);
  if (program.empty()) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int devnull = in_fd < 0 ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
  if (in_fd < 0 && devnull < 0) return -1;
  const pid_t parent = ::getpid();
  const int pid = spawn_registered([&]() -> int {
    const pid_t child = ::fork();
    if (child > 0) ::setpgid(child, child);  // at once, so the group can be ended from here
    if (child != 0) return child;
    // Only async-signal-safe calls from here on.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(in_fd < 0 ? devnull : in_fd, 0) < 0) ::_exit(127);
    if (out_fd >= 0 && ::dup2(out_fd, 1) < 0) ::_exit(127);
    if (err_fd >= 0 && ::dup2(err_fd, 2) < 0) ::_exit(127);
    ::execve(program.c_str(), args.data(), environ);
    ::_exit(127);
  });
  if (devnull >= 0) ::close(devnull);
  return pid > 0 ? pid : -1;
}

int LinkedChildStarter::spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd) {
  const std::lock_guard<std::mutex> call(call_mutex_);
  int pid = -1;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] {
        std::unique_lock<std::mutex> l(mutex_);
        for (;;) {
          cv_.wait(l, [this] { return stopping_ || (job_ && !job_done_); });
          if (stopping_) return;
          job_();
          job_done_ = true;
          cv_.notify_all();
        }
      });
    } catch (const std::system_error&) {
      return -1;
    }
  }
  job_ = [&] { pid = spawn_linked_child(argv, in_fd, out_fd, err_fd); };
  job_done_ = false;
  cv_.notify_all();
  cv_.wait(lock, [this] { return job_done_; });
  job_ = nullptr;
  return pid;
}

LinkedChildStarter::~LinkedChildStarter() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int reap_child(int pid) { return wait_for(pid); }

ExitInfo run_process(const std::vector<std::string>& argv, std::string* output, bool quiet_stderr) {
  ChildProcess child;
  if (!child.start(argv, output != nullptr, quiet_stderr)) return ExitInfo{};
  if (output) {
    output->clear();
    char buf[65536];
    std::size_t n;
    while (child.stdout_stream() && (n = std::fread(buf, 1, sizeof buf, child.stdout_stream())) > 0)
      output->append(buf, n);
  }
  return child.wait();
}

ExitInfo run_process_capture_stderr(const std::vector<std::string>& argv, std::string* error_output) {
  if (error_output) error_output->clear();
  ChildProcess child;
  ChildProcess::Setup setup;
  setup.capture_stderr = true;
  if (!child.start(argv, setup)) return ExitInfo{};
  return child.wait_collecting_stderr(error_output);
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Checks the PATH search ourselves so "cannot be started" does not depend on how the
// C library reports a failed exec.
bool findable(const std::string& program) { return !resolve_on_path(program).empty(); }

bool run_octave_script(const std::string& script) {
  std::fflush(stdout);
  ChildProcess octave;
  ChildProcess::Setup setup;
  setup.time_limit = false;
  setup.own_group = false;
  const std::size_t slash = script.rfind('/');
  if (slash != std::string::npos) setup.working_directory = slash == 0 ? "/" : script.substr(0, slash);
  const std::string name = slash == std::string::npos ? script : script.substr(slash + 1);
  if (!octave.start({"octave", "--persist", name}, setup)) return false;
  octave.wait();
  return true;
}

}  // namespace lumaweld
