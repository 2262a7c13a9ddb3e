/*
 * Times child processes and turns the samples into medians and Markdown table heads. A caller pins
 * the process first if it wants one core, since a child takes its affinity from the parent when
 * spawned, then calls run_timed for each repetition and feeds the stage times to StageTimes.
 * Failures come back as values, not exceptions: a Run with ok false, an empty path or false.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

extern char** environ;

namespace lumaweld::bench {

namespace {
double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }
}  // namespace

Run run_timed(const std::vector<std::string>& argv, bool quiet_stderr) {
  Run r;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // posix_spawnp finds the end of the arguments by this null pointer. The other pointers borrow
  // from argv's strings, which outlive the call.
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (quiet_stderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto begin = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return r;
  int status = 0;
  struct rusage usage;
  std::memset(&usage, 0, sizeof usage);
  // wait4 reaps this one child and gives its usage alone, where getrusage with RUSAGE_CHILDREN
  // would add up all earlier runs too.
  if (wait4(pid, &status, 0, &usage) != pid) return r;
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  r.user = seconds_of(usage.ru_utime);
  r.sys = seconds_of(usage.ru_stime);
  r.peak_kib = usage.ru_maxrss;
  // A child that exits non-zero or dies by a signal keeps its figures but leaves ok false.
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}


double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // For 4 sorted values this averages indexes 1 and 2; for 5 it takes index 2.
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

std::string self_path() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink writes no terminator, hence the byte held back above.
  buf[n] = '\0';
  return buf;
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown";
}

bool pin_to_first_allowed_core() {
  cpu_set_t allowed, one;
  CPU_ZERO(&allowed);
  CPU_ZERO(&one);
  int first = 0;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
  }
  CPU_SET(first, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) {
    std::perror("sched_setaffinity");
    return false;
  }
  return true;
}

void StageTimes::add_run(const std::vector<std::pair<std::string, double>>& entries) {
  std::map<std::string, double> sums;
  for (const auto& [stage, s] : entries) {
    // Entries a 1, b 2, a 3 give the order a, b and append one figure each, 4 and 2. A stage
    // absent from a run gets no figure for it.
    if (seconds.find(stage) == seconds.end() && sums.find(stage) == sums.end()) order.push_back(stage);
    sums[stage] += s;
  }
  for (const auto& [stage, s] : sums) seconds[stage].push_back(s);
}

void print_table_head(const std::string& title, const std::vector<std::string>& headers) {
  std::printf("| %s |", title.c_str());
  for (const std::string& h : headers) std::printf(" %s |", h.c_str());
  std::printf("\n|---|");
  for (std::size_t k = 0; k < headers.size(); ++k) std::printf("---:|");
  std::printf("\n");
}

std::string work_folder(const std::string& keep, const std::string& prefix) {
  if (!keep.empty()) {
    ::mkdir(keep.c_str(), 0755);
    return keep;
  }
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp overwrites the X's in tmpl itself, so tmpl then holds the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return "";
  }
  return tmpl;
}

}  // namespace lumaweld::bench
