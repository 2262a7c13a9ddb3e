/*
 * Runs programs as child processes and turns what they leave behind into values a test can
 * compare. A run settles the environment and program path first, forks, learns through a
 * close-on-exec pipe whether the exec worked, drains both output pipes together and only then
 * reaps the child. The remaining functions work on text or bytes already captured, on a log file,
 * or on a pid under /proc.
 */
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

extern char** environ;

namespace lumaweld::test {

namespace {

// Later settings win: our own environment first, then the PATH worked out here, then options.env,
// so a PATH entry in options.env replaces both path and path_prefix.
std::vector<std::string> build_environment(const RunOptions& options) {
  std::vector<std::pair<std::string, std::string>> vars;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    vars.emplace_back(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
  }
  auto set = [&vars](const std::string& k, const std::string& v) {
    for (auto& kv : vars)
      if (kv.first == k) {
        kv.second = v;
        return;
      }
    vars.emplace_back(k, v);
  };
  std::string path;
  if (!options.path.empty()) {
    path = options.path;
  } else {
    const char* p = std::getenv("PATH");
    path = p ? p : "/usr/bin:/bin";
  }
  if (!options.path_prefix.empty()) path = options.path_prefix + ":" + path;
  set("PATH", path);
  for (const auto& kv : options.env) set(kv.first, kv.second);
  std::vector<std::string> out;
  for (const auto& kv : vars) out.push_back(kv.first + "=" + kv.second);
  return out;
}

// execvp looks programs up on our PATH; the child must use its own.
std::string resolve(const std::string& program, const std::string& path) {
  // A name with a slash is not checked here; if it cannot be run, execve fails in the child and
  // started stays false.
  if (program.find('/') != std::string::npos) return program;
  std::size_t start = 0;
  // The <= lets an empty last entry count as the current directory: for "/bin:" start becomes 5,
  // equal to the size, and the entry found there is "".
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace

RunResult run_command(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  if (argv.empty()) return result;
  const std::vector<std::string> env = build_environment(options);
  std::string child_path;
  for (const auto& e : env)
    if (e.rfind("PATH=", 0) == 0) child_path = e.substr(5);
  const std::string program = resolve(argv[0], child_path);
  if (program.empty()) return result;

  // These pointers borrow from argv and env, and are built before the fork because the child must
  // not allocate.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2], exec_pipe[2];
  // Close-on-exec keeps the pipe ends out of the new program, while the dup2 copies at 1 and 2
  // lose the flag and survive.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) return result;
  const pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // Closing comes after the redirections, since dup2 would open these descriptors again.
    for (int fd : options.closed) close(fd);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
      const int e = errno;
      (void)!write(exec_pipe[1], &e, sizeof e);
      _exit(127);
    }
    if (options.address_space_limit != 0) {
      const rlimit limit{static_cast<rlim_t>(options.address_space_limit),
                         static_cast<rlim_t>(options.address_space_limit)};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (options.file_size_limit != 0) {
      const rlimit limit{static_cast<rlim_t>(options.file_size_limit), static_cast<rlim_t>(options.file_size_limit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execve(program.c_str(), args.data(), envp.data());
    const int e = errno;
    (void)!write(exec_pipe[1], &e, sizeof e);
    _exit(127);
  }
  // The parent has to drop its write ends, or its reads would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(exec_pipe[1]);
  int exec_errno = 0;
  // Blocks until the child's fate is known: a successful execve closes the write end and read
  // returns 0, while a failed chdir or execve delivers a whole int.
  const bool exec_failed = read(exec_pipe[0], &exec_errno, sizeof exec_errno) == sizeof exec_errno;
  close(exec_pipe[0]);

  // Both streams are polled together because a child blocked on one full pipe would never finish
  // the other.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  // Ends when each pipe reports end of file, so a grandchild that still holds an output descriptor
  // prolongs the run.
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Hang-up without data must also lead to a read, as its 0 is what retires the pipe; poll
      // skips entries whose fd is -1.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A failed exec also shows as exited with status 127, so only started tells it from a program
  // that itself returns 127.
  result.started = !exec_failed;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.signal = WTERMSIG(status);
  }
  return result;
}

RunResult run_lumaweld(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{LUMAWELD_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, options);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\n\nb\n" gives "a", "" and "b": inner empty lines are kept.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool parse_pgm16(const std::string& data, int& width, int& height, std::vector<unsigned short>& samples) {
  std::size_t pos = 0;
  if (data.compare(0, 2, "P5") != 0) return false;
  pos = 2;
  long values[3];
  for (long& v : values) {
    while (pos < data.size() && std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
    if (pos >= data.size() || !std::isdigit(static_cast<unsigned char>(data[pos]))) return false;
    v = 0;
    while (pos < data.size() && std::isdigit(static_cast<unsigned char>(data[pos]))) {
      v = v * 10 + (data[pos++] - '0');
      // The cap stops v from overflowing however many digits follow.
      if (v > 1000000) return false;
    }
  }
  if (pos >= data.size()) return false;
  // Skipping just one matters, because the first sample byte may itself have the value of a
  // whitespace character.
  ++pos;  // the one whitespace character
  width = static_cast<int>(values[0]);
  height = static_cast<int>(values[1]);
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // A short file fails here with width and height already set but samples untouched.
  if (data.size() - pos < 2 * n) return false;
  samples.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // High byte first: 0x12 0x34 becomes 0x1234, and the unsigned casts prevent sign extension.
    samples[i] = static_cast<unsigned short>((static_cast<unsigned char>(data[pos + 2 * i]) << 8) |
                                             static_cast<unsigned char>(data[pos + 2 * i + 1]));
  }
  return true;
}

// Arguments are cut at NUL bytes, so they may contain newlines; a truncated last record is dropped
// and the complete ones before it are returned.
std::vector<std::vector<std::string>> read_fake_log(const std::string& path) {
  std::vector<std::vector<std::string>> runs;
  std::ifstream in(path, std::ios::binary);
  if (!in) return runs;
  const std::string data((std::istreambuf_iterator<char>(in)), {});
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (data.compare(pos, 5, "argc=") != 0) break;
    const std::size_t nl = data.find('\n', pos);
    if (nl == std::string::npos) break;
    const long argc = std::strtol(data.c_str() + pos + 5, nullptr, 10);
    pos = nl + 1;
    std::vector<std::string> args;
    for (long i = 0; i < argc; ++i) {
      const std::size_t end = data.find('\0', pos);
      if (end == std::string::npos) return runs;
      args.push_back(data.substr(pos, end - pos));
      pos = end + 1;
    }
    runs.push_back(std::move(args));
  }
  return runs;
}

std::string file_blocks(const std::string& out) {
  // The match includes the preceding newline, so the returned text starts with it.
  const std::size_t at = out.find("\nInput file      : ");
  return at == std::string::npos ? std::string() : out.substr(at);
}

std::string without_times(std::string out) {
  const std::string prefix = "\nAmaze took ";
  // "\nAmaze took 0.04 s\n" becomes "\nAmaze took - s\n"; the closing newline stays, so a directly
  // following match is still found.
  for (std::size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1)) {
    const std::size_t end = out.find(" s\n", at + prefix.size());
    if (end == std::string::npos) break;
    out.replace(at + prefix.size(), end - at - prefix.size(), "-");
  }
  return out;
}

bool process_alive(int pid) {
  // 250 checks 20 ms apart make the 5 s; an unreadable stat file counts as gone.
  for (int i = 0; i < 250; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name may itself contain ')', so the state letter is taken two characters after
    // the last one: "7 (a) b) Z" yields Z, a zombie.
    const std::size_t paren = text.rfind(')');
    if (text.empty() || (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z'))
      return false;
    ::usleep(20000);
  }
  return true;
}

}  // namespace lumaweld::test
