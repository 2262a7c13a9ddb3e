// Child processes: started with posix_spawnp and an argument vector (no shell ever
// sees a file name), each in a process group of its own, standard output optionally read
// through a pipe, always waited for. Every child but octave runs under the run's time
// limit: past it, the child is ended with its process group.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumaweld {

struct ExitInfo {
  bool started = false;  // false: the program could not be started (not found, not executable)
  bool exited = false;   // ended by exit(); exit_status is valid
  int exit_status = -1;
  bool signaled = false;  // ended by a signal
  int signal = 0;
  int wait_status = -1;    // the status word as waitpid reported it (-1: none)
  bool timed_out = false;  // ended by us past the time limit
  bool ok() const { return started && exited && exit_status == 0 && !timed_out; }
};

// The time limit of every child started after the call, in seconds; 0 = none.
constexpr int DEFAULT_CHILD_TIME_LIMIT = 600;
void set_child_time_limit(int seconds);
int child_time_limit();

// "PROGRAM did not finish within N seconds (LUMAWELD_TIMEOUT)".
std::string time_limit_message(const std::string& program);

// Parses LUMAWELD_TIMEOUT's value: a whole number of seconds, 0 or more. Returns false
// for anything else.
bool parse_time_limit(const char* text, int& seconds);

class ChildProcess {
 public:
  ChildProcess();
  ~ChildProcess();  // closes the pipe and waits
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  struct Setup {
    bool capture_stdout = false;  // readable through stdout_stream(); otherwise shared
    bool capture_stderr = false;  // collected by wait_collecting_stderr()
    bool quiet_stderr = false;    // sent to /dev/null
    bool time_limit = true;       // the run's limit applies (octave: false)
    // The limit counts from arm_time_limit() (or the wait), not from the start: a child
    // started early whose output is read later, which meanwhile may only wait on its pipe.
    bool time_limit_from_reading = false;
    bool own_group = true;        // a process group of its own (octave keeps the terminal's)
    const std::vector<std::string>* environment = nullptr;  // "NAME=value" entries instead of ours
    std::string working_directory;                          // "" keeps ours
  };

  // Starts argv[0] (searched on PATH). Standard input is /dev/null.
  // Returns false when the program cannot be started.
  bool start(const std::vector<std::string>& argv, const Setup& setup);
  bool start(const std::vector<std::string>& argv, bool capture_stdout, bool quiet_stderr = false) {
    Setup s;
    s.capture_stdout = capture_stdout;
    s.quiet_stderr = quiet_stderr;
    return start(argv, s);
  }
  std::FILE* stdout_stream() { return out_; }
  // The run's limit begins now for a child started with time_limit_from_reading (once;
  // later calls and other children: nothing).
  void arm_time_limit();
  // Closes the pipe (if any) and waits for the child.
  ExitInfo wait();
  // Reads the child's standard error to its end (capture_stderr), then waits.
  ExitInfo wait_collecting_stderr(std::string* error_output);

 private:
  struct Watchdog;
  struct ErrorReader;
  int pid_ = -1;
  std::FILE* out_ = nullptr;
  int err_fd_ = -1;
  ExitInfo info_;
  bool waited_ = true;
  std::unique_ptr<Watchdog> watchdog_;
  bool limit_deferred_ = false;  // the watchdog is still to be armed
  std::unique_ptr<ErrorReader> error_reader_;  // reads err_fd_ while the caller reads stdout
};

// For a child that talks both ways (exiftool's stay-open mode): starts argv[0] (searched
// on PATH) with `in_fd`, `out_fd` and `err_fd` as its standard input, output and error
// (-1: /dev/null for input, ours for the others), in a process group of its own,
// registered with the interrupt cleanup. The child is killed when this process dies, even
// by SIGKILL (it would otherwise wait for commands for ever). Call from a thread that
// lives as long as the child. Returns the pid, or -1 when it cannot be started.
int spawn_linked_child(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd);

// A thread that starts linked children for callers on any thread: such a child ends with
// the thread that started it, and the thread asking (one file's read, say) may end long
// before the child should. The thread starts with the first child and is joined at
// destruction, which must come after its children have ended.
class LinkedChildStarter {
 public:
  LinkedChildStarter() = default;
  ~LinkedChildStarter();
  LinkedChildStarter(const LinkedChildStarter&) = delete;
  LinkedChildStarter& operator=(const LinkedChildStarter&) = delete;

  // spawn_linked_child run on this thread.
  int spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd);

 private:
  std::mutex call_mutex_;  // one request at a time
  std::mutex mutex_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool job_done_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// Waits for a child started above to end and reaps it; returns its status word (-1: none).
int reap_child(int pid);

// Runs a program to its end. With output != nullptr its standard output is collected.
ExitInfo run_process(const std::vector<std::string>& argv, std::string* output = nullptr,
                     bool quiet_stderr = false);

// Runs a program to its end with its standard error collected into `error_output`
// (standard output shared with ours).
ExitInfo run_process_capture_stderr(const std::vector<std::string>& argv, std::string* error_output);

// Whether `path` names an executable regular file.
bool is_executable_file(const std::string& path);

// Whether `program` would be found on PATH (or, holding a '/', is executable).
bool findable(const std::string& program);

// Runs "octave --persist SCRIPT" and waits, without a time limit (the plot waits for its
// user); false when octave cannot be started. A script in another folder is run from
// that folder, so that the picture it prints lands beside it.
bool run_octave_script(const std::string& script);

}  // namespace lumaweld
