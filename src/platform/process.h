// Child processes: started with posix_spawnp and an argument vector (no shell ever
// sees a file name), standard output optionally read through a pipe, always waited for.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace lumaweld {

struct ExitInfo {
  bool started = false;   // false: the program could not be started (not found, not executable)
  bool exited = false;    // ended by exit(); exit_status is valid
  int exit_status = -1;
  bool signaled = false;  // ended by a signal
  int signal = 0;
  int wait_status = -1;   // the status word as waitpid reported it (-1: none)
  bool ok() const { return started && exited && exit_status == 0; }
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // closes the pipe and waits
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (searched on PATH). With capture_stdout the child's standard output
  // is readable through stdout_stream(); otherwise it shares ours. Standard input is
  // /dev/null. quiet_stderr sends the child's standard error to /dev/null.
  // Returns false when the program cannot be started.
  bool start(const std::vector<std::string>& argv, bool capture_stdout, bool quiet_stderr = false);
  std::FILE* stdout_stream() { return out_; }
  // Closes the pipe (if any) and waits for the child.
  ExitInfo wait();

 private:
  int pid_ = -1;
  std::FILE* out_ = nullptr;
  ExitInfo info_;
  bool waited_ = true;
};

// Runs a program to its end. With output != nullptr its standard output is collected.
ExitInfo run_process(const std::vector<std::string>& argv, std::string* output = nullptr,
                     bool quiet_stderr = false);

// Runs a program to its end with its standard error collected into `error_output`
// (standard output shared with ours).
ExitInfo run_process_capture_stderr(const std::vector<std::string>& argv, std::string* error_output);

// Whether `path` names an executable regular file.
bool is_executable_file(const std::string& path);

// Runs "octave --persist SCRIPT" and waits; when octave cannot be started, says so in
// one line and returns.
void run_octave_script(const std::string& script);

}  // namespace lumaweld
