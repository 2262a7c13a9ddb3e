// same_settings_bench: what one measurement for a whole run adds to a run of many small
// frames. Generates a clip (default 100 frames of the small preset, the lower band
// brightening by 2 EV) with lumaweld-synth, then runs the program in this process on all
// of it, once per option set, and reports the wall time of the run and of its measuring
// pass (the stage timer's "same settings" stage), each the median of the repetitions.
//
//   same_settings_bench [--frames N] [--reps N] [--options "A B ..."]...
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "driver/program.h"
#include "platform/stage_timer.h"

namespace {

double measuring = 0;

void record_stage(void*, const char* stage, bool, double seconds) {
  if (std::strncmp(stage, "same settings", 13) == 0) measuring += seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 100, reps = 1;
  std::vector<std::string> option_sets;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--frames" && i + 1 < argc) {
      frames = std::atoi(argv[++i]);
    } else if (a == "--reps" && i + 1 < argc) {
      reps = std::atoi(argv[++i]);
    } else if (a == "--options" && i + 1 < argc) {
      option_sets.push_back(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: same_settings_bench [--frames N] [--reps N] [--options \"A B ...\"]...\n");
      return 2;
    }
  }
  if (frames < 1 || reps < 1) return 2;
  if (option_sets.empty()) option_sets = {"", "--same-settings", "--same-settings=all"};

  char dir_template[] = "/tmp/lumaweld-same-settings-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (dir == nullptr || ::chdir(dir) != 0) return 1;
  const std::string synth = std::string(LUMAWELD_SYNTH_BINARY) + " --out clip.CR2 --frames " +
                            std::to_string(frames) + " --brighten 2 > /dev/null";
  if (std::system(synth.c_str()) != 0) return 1;
  std::vector<std::string> files;
  for (int k = 0; k < frames; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "clip_%04d.CR2", k + 1);
    files.push_back(name);
  }

  std::FILE* report = ::fdopen(::dup(STDOUT_FILENO), "w");
  if (report == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  std::fprintf(report, "%d frames of %s, %d repetition(s), medians\n", frames, "320 x 220", reps);
  std::fprintf(report, "%-28s %10s %10s %12s\n", "options", "run (s)", "measure", "per frame");
  for (const std::string& set : option_sets) {
    std::vector<double> walls, measures;
    for (int r = 0; r < reps; ++r) {
      std::vector<std::string> args = {"lumaweld"};
      std::istringstream words(set);
      for (std::string w; words >> w;) args.push_back(w);
      args.insert(args.end(), files.begin(), files.end());
      std::vector<char*> argv_run;
      for (std::string& a : args) argv_run.push_back(a.data());
      argv_run.push_back(nullptr);
      measuring = 0;
      const auto t0 = std::chrono::steady_clock::now();
      const int status = lumaweld::run_program(static_cast<int>(args.size()), argv_run.data(),
                                               lumaweld::StageTiming{record_stage, nullptr});
      const auto t1 = std::chrono::steady_clock::now();
      if (status != 0) std::fprintf(report, "  (exit status %d)\n", status);
      walls.push_back(std::chrono::duration<double>(t1 - t0).count());
      measures.push_back(measuring);
    }
    std::fprintf(report, "%-28s %10.2f %10.2f %12.3f\n", set.empty() ? "(plain)" : set.c_str(), median(walls),
                 median(measures), median(walls) / frames);
    std::fflush(report);
  }
  const std::string clean = std::string("rm -rf ") + dir;
  (void)!std::system(clean.c_str());
  return 0;
}
