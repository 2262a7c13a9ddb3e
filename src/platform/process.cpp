#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace lumaweld {

namespace {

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

// posix_spawnp reports a missing program either as its own error or, with some C
// libraries, as the child exiting with status 127 before exec; a pipe with
// close-on-exec tells the two apart reliably.
bool spawn(const std::vector<std::string>& argv, int stdout_fd, bool quiet_stderr, int& pid,
           int stderr_fd = -1) {
  if (argv.empty()) return false;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    posix_spawn_file_actions_addclose(&actions, stdout_fd);
  }
  if (quiet_stderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
    posix_spawn_file_actions_addclose(&actions, stderr_fd);
  }
  pid_t child = -1;
  const int rc = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  pid = child;
  return true;
}

int wait_for(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Checks the PATH search ourselves so "cannot be started" does not depend on how the
// C library reports a failed exec.
bool findable(const std::string& program) {
  if (program.find('/') != std::string::npos) return is_executable_file(program);
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    // Built in one step: GCC 12 reports a false -Wrestrict for assigning "." afterwards.
    const std::string dir = end > start ? p.substr(start, end - start) : std::string(".");
    if (is_executable_file(dir + "/" + program)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (!waited_) wait();
}

bool ChildProcess::start(const std::vector<std::string>& argv, bool capture_stdout,
                         bool quiet_stderr) {
  info_ = ExitInfo{};
  if (argv.empty() || !findable(argv[0])) return false;
  int fds[2] = {-1, -1};
  if (capture_stdout) {
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
  }
  int pid = -1;
  if (!spawn(argv, capture_stdout ? fds[1] : -1, quiet_stderr, pid)) {
    if (capture_stdout) {
      close(fds[0]);
      close(fds[1]);
    }
    return false;
  }
  pid_ = pid;
  waited_ = false;
  info_.started = true;
  if (capture_stdout) {
    close(fds[1]);
    out_ = fdopen(fds[0], "rb");
    if (!out_) close(fds[0]);
  }
  return true;
}

ExitInfo ChildProcess::wait() {
  if (waited_) return info_;
  if (out_) {
    std::fclose(out_);
    out_ = nullptr;
  }
  const int status = wait_for(pid_);
  waited_ = true;
  info_ = status < 0 ? ExitInfo{true, false, -1, false, 0} : decode_status(status);
  return info_;
}

ExitInfo run_process(const std::vector<std::string>& argv, std::string* output,
                     bool quiet_stderr) {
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
  if (argv.empty() || !findable(argv[0])) return ExitInfo{};
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) return ExitInfo{};
  int pid = -1;
  if (!spawn(argv, -1, false, pid, fds[1])) {
    close(fds[0]);
    close(fds[1]);
    return ExitInfo{};
  }
  close(fds[1]);
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (error_output) error_output->append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  const int status = wait_for(pid);
  return status < 0 ? ExitInfo{true, false, -1, false, 0} : decode_status(status);
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

void run_octave_script(const std::string& script) {
  std::fflush(stdout);
  const ExitInfo info = run_process({"octave", "--persist", script});
  if (!info.started) std::printf("octave not found; plot script %s left for later\n", script.c_str());
}

}  // namespace lumaweld
