// What the benchmarks share: timed child runs, medians, where they run and what on.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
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

// The stage times of one configuration's runs: per stage, a figure a run (the run's times
// of that stage summed), the stages in the order first seen.
struct StageTimes {
  std::vector<std::string> order;
  std::map<std::string, std::vector<double>> seconds;

  // One run's (stage, seconds) entries, in the order the run reported them.
  void add_run(const std::vector<std::pair<std::string, double>>& entries);
};

// The tables the benchmarks print are Markdown with a column a configuration.

// "| TITLE | HEADER | ... |" and the rule under it, every figure column right-aligned.
void print_table_head(const std::string& title, const std::vector<std::string>& headers);

// "| LABEL |" and value(column) of each column as `format` (" %.3f |", say).
template <class Column, class Value>
void print_row(const std::vector<Column>& columns, const char* label, const char* format, Value value) {
  std::printf("| %s |", label);
  for (const Column& c : columns) std::printf(format, value(c));
  std::printf("\n");
}

// A row a stage of any column's `stages` (a StageTimes), in the order first seen: each
// column's median as `format` of figure(median), " - |" in a column without the stage.
template <class Column, class Figure>
void print_stage_rows(const std::vector<Column>& columns, const char* format, Figure figure) {
  std::vector<std::string> names;
  for (const Column& c : columns)
    for (const std::string& s : c.stages.order)
      if (std::find(names.begin(), names.end(), s) == names.end()) names.push_back(s);
  for (const std::string& s : names) {
    std::printf("| %s |", s.c_str());
    for (const Column& c : columns) {
      const auto it = c.stages.seconds.find(s);
      if (it == c.stages.seconds.end()) {
        std::printf(" - |");
      } else {
        std::printf(format, figure(median(it->second)));
      }
    }
    std::printf("\n");
  }
}

}  // namespace lumaweld::bench
