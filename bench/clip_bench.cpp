// clip_bench: a clip of many video-sized frames through one run of the program, beside
// dcraw's own decode of the same frames one after another.
//
// Generates N frames with lumaweld-synth (48 frames of 1976 x 1120, 12-bit, borders
// 56/40 by default). Every repetition runs, one after the other: "dcraw -4 -E -c -t 0
// FRAME > /dev/null" for every frame in turn, then this program again as a child for each
// option set on all frames at once (the child runs the program in its own process with the
// stage timer set and writes the stage times and its own CPU time to a file), every other
// repetition in the reverse order of the runs. The parent takes each run's wall time, CPU
// time (the child's and that of the programs it started and waited for) and peak memory
// from wait4. Reported figures are medians.
//
//   clip_bench [--frames N] [--width W] [--height H] [--bits B] [--left L] [--top T]
//              [--reps N] [--one-core] [--threads N] [--options "A B ..."]...
//              [--baseline BENCH] [--keep DIR]
//
// An option set is one argument of words; the word {out} in it stands for the run's
// output folder (emptied before every run). Default: "--same-settings --out-dir={out}".
// --baseline names the clip_bench binary of another build: every repetition then runs
// that build's program as well, right after this one's, so that both see the same load.
// --one-core pins this process and every child to the first allowed core, like
// "taskset -c 0".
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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/parallel.h"
#include "bench_support.h"
#include "driver/program.h"
#include "platform/stage_timer.h"


using lumaweld::bench::cpu_model;
using lumaweld::bench::median;
using lumaweld::bench::pin_to_first_allowed_core;
using lumaweld::bench::print_row;
using lumaweld::bench::print_stage_rows;
using lumaweld::bench::print_table_head;
using lumaweld::bench::Run;
using lumaweld::bench::run_timed;
using lumaweld::bench::self_path;
using lumaweld::bench::StageTimes;
using lumaweld::bench::work_folder;

namespace {

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); }

// ---- child side --------------------------------------------------------------------

struct ChildTimes {
  std::mutex mutex;  // files in flight at once time their stages from several threads
  std::FILE* out = nullptr;
};

void record_stage(void* user, const char* stage, bool outside, double seconds) {
  auto* t = static_cast<ChildTimes*>(user);
  std::lock_guard<std::mutex> lock(t->mutex);
  std::fprintf(t->out, "%s\t%d\t%.6f\n", stage, outside ? 1 : 0, seconds);
}

// --child TIMES THREADS lumaweld-arguments...
int child_main(int argc, char** argv) {
  ChildTimes times;
  times.out = std::fopen(argv[2], "w");
  if (times.out == nullptr) return 2;
  const int threads = std::atoi(argv[3]);
  if (threads > 0) lumaweld::set_thread_count(threads);
  std::vector<char*> args;
  args.push_back(const_cast<char*>("lumaweld"));
  for (int i = 4; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  const int status = lumaweld::run_program(static_cast<int>(args.size()) - 1, args.data(),
                                           lumaweld::StageTiming{record_stage, &times});
  // The program's own CPU time, without the outside programs it ran.
  struct rusage self;
  if (::getrusage(RUSAGE_SELF, &self) == 0)
    std::fprintf(times.out, "#self\t%.6f\t%.6f\n", seconds_of(self.ru_utime), seconds_of(self.ru_stime));
  std::fclose(times.out);
  return status;
}

// ---- parent side -------------------------------------------------------------------


struct Config {
  std::string name;
  std::string program;  // the benchmark binary whose child runs the program
  std::vector<std::string> options;
  StageTimes stages;  // per repetition: seconds summed over frames
  std::vector<double> wall, user, sys, self_user, self_sys, peak_mib, decode_ratio;
};

bool read_times(const std::string& path, Config& c) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  std::vector<std::pair<std::string, double>> entries;
  bool self_seen = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string a, b, s;
    if (!std::getline(fields, a, '\t') || !std::getline(fields, b, '\t') || !std::getline(fields, s)) continue;
    if (a == "#self") {
      c.self_user.push_back(std::atof(b.c_str()));
      c.self_sys.push_back(std::atof(s.c_str()));
      self_seen = true;
      continue;
    }
    entries.emplace_back(a, std::atof(s.c_str()));
  }
  c.stages.add_run(entries);
  return self_seen;
}


// The words of an option set, {out} replaced by the output folder.
std::vector<std::string> option_words(const std::string& set, const std::string& out) {
  std::vector<std::string> words;
  std::istringstream in(set);
  for (std::string w; in >> w;) {
    for (std::size_t at; (at = w.find("{out}")) != std::string::npos;) w.replace(at, 5, out);
    words.push_back(w);
  }
  return words;
}

int usage() {
  std::fprintf(stderr,
               "usage: clip_bench [--frames N] [--width W] [--height H] [--bits B] [--left L] [--top T]\n"
               "                  [--reps N] [--one-core] [--threads N] [--options \"A B ...\"]...\n"
               "                  [--baseline BENCH] [--keep DIR]\n"
               "  --frames N    frames of the clip (48)\n"
               "  --width W --height H   frame size, borders included (1976 x 1120)\n"
               "  --bits B      bit depth 10, 12 or 14 (12)\n"
               "  --left L --top T       masked border widths (56, 40)\n"
               "  --reps N      repetitions of each measurement (5); medians are reported\n"
               "  --one-core    pin everything to one core, like \"taskset -c 0\"\n"
               "  --threads N   thread count of the pipeline (default: the cores it may use)\n"
               "  --options S   an option set for the run, {out} the output folder; repeatable\n"
               "                (default: \"--same-settings --out-dir={out}\")\n"
               "  --baseline BENCH  also run the program of another build's clip_bench,\n"
               "                interleaved with this one's, and show both\n"
               "  --keep DIR    generate the clip into DIR and leave it there\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--child") == 0) return child_main(argc, argv);

  int frames = 48, width = 1976, height = 1120, bits = 12, left = 56, top = 40;
  int reps = 5, threads = 0;
  bool one_core = false;
  std::string keep, baseline;
  std::vector<std::string> option_sets;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto number = [&](int& into, int least) {
      into = std::max(least, std::atoi(argv[++i]));
      return true;
    };
    const bool has_value = i + 1 < argc;
    if (a == "--frames" && has_value) {
      number(frames, 1);
    } else if (a == "--width" && has_value) {
      number(width, 1);
    } else if (a == "--height" && has_value) {
      number(height, 1);
    } else if (a == "--bits" && has_value) {
      number(bits, 1);
    } else if (a == "--left" && has_value) {
      number(left, 0);
    } else if (a == "--top" && has_value) {
      number(top, 0);
    } else if (a == "--reps" && has_value) {
      number(reps, 1);
    } else if (a == "--threads" && has_value) {
      number(threads, 1);
    } else if (a == "--options" && has_value) {
      option_sets.push_back(argv[++i]);
    } else if (a == "--one-core") {
      one_core = true;
    } else if (a == "--baseline" && has_value) {
      baseline = argv[++i];
    } else if (a == "--keep" && has_value) {
      keep = argv[++i];
    } else {
      return usage();
    }
  }
  if (option_sets.empty()) option_sets = {"--same-settings --out-dir={out}"};

  if (one_core && !pin_to_first_allowed_core()) return 1;
  const int pipeline_threads = threads > 0 ? threads : lumaweld::default_thread_count();

  const std::string dir = work_folder(keep, "lumaweld-clip-bench");
  if (dir.empty()) return 1;
  std::printf("Generating %d frames of %d x %d, %d-bit, borders %d/%d: %s\n", frames, width, height, bits, left,
              top, dir.c_str());
  std::fflush(stdout);
  const Run g = run_timed({LUMAWELD_SYNTH_BINARY, "--out", dir + "/clip.DNG", "--frames", std::to_string(frames),
                           "--width", std::to_string(width), "--height", std::to_string(height), "--bits",
                           std::to_string(bits), "--left", std::to_string(left), "--top", std::to_string(top),
                           "--no-rgb-truth"},
                          false);
  if (!g.ok) {
    std::fprintf(stderr, "lumaweld-synth failed\n");
    return 1;
  }
  std::vector<std::string> files;
  for (int k = 1; k <= frames; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "/clip_%04d.DNG", k);
    files.push_back(dir + name);
  }
  const std::string out_dir = dir + "/out";
  const std::string times_file = dir + "/stage-times.tsv";

  const std::string self = self_path();
  std::vector<Config> configs;
  for (const std::string& program : {self, baseline}) {
    if (program.empty()) continue;
    for (const std::string& set : option_sets) {
      Config c;
      c.name = (set.empty() ? std::string("(no options)") : set) + (program == self ? "" : ", baseline");
      c.program = program;
      c.options = option_words(set, out_dir);
      configs.push_back(std::move(c));
    }
  }

  std::vector<double> decode_wall, decode_cpu;
  for (int rep = 0; rep < reps; ++rep) {
    Run decode;
    for (const std::string& f : files) {
      const Run d = run_timed({"dcraw", "-4", "-E", "-c", "-t", "0", f}, true);
      if (!d.ok) {
        std::fprintf(stderr, "dcraw failed on %s\n", f.c_str());
        return 1;
      }
      decode.wall += d.wall;
      decode.user += d.user;
      decode.sys += d.sys;
    }
    decode_wall.push_back(decode.wall);
    decode_cpu.push_back(decode.user + decode.sys);
    // Every other repetition in the reverse order: the run right after the decodes finds
    // the memory in another state than the others.
    for (std::size_t k = 0; k < configs.size(); ++k) {
      Config& c = configs[rep % 2 == 0 ? k : configs.size() - 1 - k];
      std::filesystem::remove_all(out_dir);
      std::filesystem::create_directory(out_dir);
      std::vector<std::string> args = {c.program, "--child", times_file, std::to_string(pipeline_threads)};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.insert(args.end(), files.begin(), files.end());
      const Run r = run_timed(args, true);
      if (!r.ok || !read_times(times_file, c)) {
        std::fprintf(stderr, "the %s run failed\n", c.name.c_str());
        return 1;
      }
      c.wall.push_back(r.wall);
      c.user.push_back(r.user);
      c.sys.push_back(r.sys);
      c.peak_mib.push_back(static_cast<double>(r.peak_kib) / 1024.0);
      c.decode_ratio.push_back(r.wall / decode.wall);
    }
    std::fprintf(stderr, "repetition %d of %d done\n", rep + 1, reps);
  }

  const double n = frames;
  std::printf("\nMachine: %s, %u cores online; %s; pipeline threads: %d\n", cpu_model().c_str(),
              std::thread::hardware_concurrency(), one_core ? "pinned to one core" : "all allowed cores",
              pipeline_threads);
  std::printf("Clip: %d frames of %d x %d, %d-bit, borders %d/%d; medians of %d repetitions\n\n", frames, width,
              height, bits, left, top, reps);

  std::vector<std::string> headers;
  for (const Config& c : configs) headers.push_back(c.name);
  print_table_head("per frame", headers);
  auto row = [&](const char* label, const char* format, auto value) { print_row(configs, label, format, value); };
  auto per_frame = [&](const std::vector<double>& v) { return median(v) / n; };
  auto sum_of = [](const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> s(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) s[i] = a[i] + b[i];
    return s;
  };
  row("**frames a second**", " **%.1f** |", [&](const Config& c) { return n / median(c.wall); });
  row("wall (ms)", " %.1f |", [&](const Config& c) { return 1e3 * per_frame(c.wall); });
  row("**CPU, user + system (s)**", " **%.3f** |", [&](const Config& c) { return per_frame(sum_of(c.user, c.sys)); });
  row("  user (s)", " %.3f |", [&](const Config& c) { return per_frame(c.user); });
  row("  system (s)", " %.3f |", [&](const Config& c) { return per_frame(c.sys); });
  row("  of which the program itself (s)", " %.3f |",
      [&](const Config& c) { return per_frame(sum_of(c.self_user, c.self_sys)); });
  row("    its system time (s)", " %.3f |", [&](const Config& c) { return per_frame(c.self_sys); });
  row("**x dcraw's decodes one after another**", " **%.2f** |", [](const Config& c) { return median(c.decode_ratio); });
  row("peak memory of the run (MiB)", " %.0f |", [](const Config& c) { return median(c.peak_mib); });
  std::printf("\ndcraw -4 -E -c -t 0, every frame in turn: %.1f ms wall, %.3f s CPU per frame\n",
              1e3 * median(decode_wall) / n, median(decode_cpu) / n);

  // Stage times summed over the frames (stages of files in flight at once overlap).
  std::printf("\n");
  print_table_head("stage, summed over frames / frames (ms)", headers);
  print_stage_rows(configs, " %.2f |", [n](double seconds) { return 1e3 * seconds / n; });

  std::filesystem::remove_all(out_dir);
  ::unlink(times_file.c_str());
  if (keep.empty()) std::filesystem::remove_all(dir);  // the folder is ours: leave nothing behind
  return 0;
}
