// What the benchmarks share: timed child runs, medians, where they run and what on.
#pragma once

#include <string>
#include <vector>

namespace lumaweld::bench {

struct Run {
  bool ok = false;
  double wall = 0;            // seconds
  double user = 0, sys = 0;   // CPU seconds of the child and the children it waited for
  long peak_kib = 0;          // largest resident set of the child or a child of it
};

// Runs argv with standard output (and, with quiet, standard error) on /dev/null.
Run run_timed(const std::vector<std::string>& argv, bool quiet_stderr);

double median(std::vector<double> v);

// This program's own path, for running it again as a child.
std::string self_path();
std::string cpu_model();

// Pins this process (and so every child) to the first core it may run on, as
// "taskset -c FIRST" would; false (said on standard error) when it cannot.
bool pin_to_first_allowed_core();

// `keep` (made when missing), or a fresh folder /tmp/PREFIX-XXXXXX; "" (said) when none.
std::string work_folder(const std::string& keep, const std::string& prefix);

}  // namespace lumaweld::bench
