// Running programs as children from tests: the built lumaweld or any other program,
// in a chosen directory, with a PATH prefix and extra environment, capturing standard
// output, standard error and the exit status. No shell is involved, so file names reach
// the child unchanged.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace lumaweld::test {

struct RunOptions {
  std::string cwd;          // working directory of the child; "" keeps ours
  std::string path_prefix;  // prepended to PATH (with ':'); "" keeps PATH as it is
  std::vector<std::pair<std::string, std::string>> env;  // set (or replaced) in the child
  std::string path;  // when not empty, PATH is exactly this (path_prefix still applies)
  unsigned long long address_space_limit = 0;  // bytes of virtual memory for the child; 0: none
  unsigned long long file_size_limit = 0;  // largest file the child may write (RLIMIT_FSIZE); 0: none
  std::vector<int> closed;  // standard descriptors (0, 1, 2) the child starts without
};

struct RunResult {
  bool started = false;  // false: the program could not be executed
  int exit_status = -1;  // valid when exited
  bool exited = false;
  bool signaled = false;
  int signal = 0;
  std::string out, err;
};

// Runs argv[0] (searched on the child's PATH when it has no '/').
RunResult run_command(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs the built lumaweld with `args`.
RunResult run_lumaweld(const std::vector<std::string>& args, const RunOptions& options = {});

// The report from the first file's "Input file" line on ("" when there is none): what
// follows the banner and the active options listing.
std::string file_blocks(const std::string& out);

// `out` with the time of the demosaic ("Amaze took 0.04 s") blanked: it is the one
// report line that differs from run to run.
std::string without_times(std::string out);

// The lines of `text` (split at '\n', no trailing empty line).
std::vector<std::string> split_lines(const std::string& text);

// Reads a big-endian 16-bit PGM ("P5", width, height, max, one whitespace, samples) as
// produced by "dcraw -4 -E -c -t 0 FILE". Returns false when the data do not form one.
bool parse_pgm16(const std::string& data, int& width, int& height, std::vector<unsigned short>& samples);

// Argument vectors recorded by the fakes in tests/fakes (one record per run: "argc=N\n"
// and N arguments each ending with a NUL byte).
std::vector<std::vector<std::string>> read_fake_log(const std::string& path);

// Whether `pid` is still a live process (not gone, not a zombie) after up to 5 s of
// waiting for it to go (the kernel delivering a kill).
bool process_alive(int pid);

}  // namespace lumaweld::test
