// lumaweld_bench: the 22-megapixel preset through the whole program, with the default
// options and with --mean23, beside dcraw's own decode of the same file, all in one run.
//
// Then a batch: N copies of the file in one run of the program (--batch N, 8 by default,
// 0 for none), interleaved with dcraw's decode again, as wall time per file.
//
// Every repetition runs, one after the other: "dcraw -4 -E -c -t 0 FILE > /dev/null", then
// this program again as a child for each option set (the child runs the pipeline in its
// own process with the stage timer set and writes the stage times to a file), every other
// repetition in the reverse order of the runs. The parent takes each child's wall time and
// peak memory from wait4. Reported figures are medians.
//
//   lumaweld_bench [--reps N] [--one-core] [--threads N] [--frame FILE] [--keep DIR]
//                  [--baseline BENCH] [--batch N] [--pause S]
//
// --pause S waits S seconds before every timed run. On a virtual machine whose host takes
// back the guest's free memory after a moment, a run right after another finds its
// freed pages still backed ("warm"); after a pause every first touch of a page costs
// several times more ("cold"), as for a single file converted now and then.
//
// --one-core pins this process and every child to the first allowed core, like
// "taskset -c 0"; the program then runs its stages on one thread. --baseline names the
// benchmark binary of another build (an earlier commit, say): every repetition then runs
// that build's program as well, right after this one's, so that both see the same load on
// a shared machine, and the table shows both side by side.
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

// ---- child side --------------------------------------------------------------------

void record_stage(void* user, const char* stage, bool outside, double seconds) {
  std::fprintf(static_cast<std::FILE*>(user), "%s\t%d\t%.6f\n", stage, outside ? 1 : 0, seconds);
}

// --child TIMES THREADS lumaweld-arguments...
int child_main(int argc, char** argv) {
  std::FILE* times = std::fopen(argv[2], "w");
  if (times == nullptr) return 2;
  const int threads = std::atoi(argv[3]);
  if (threads > 0) lumaweld::set_thread_count(threads);
  std::vector<char*> args;
  args.push_back(const_cast<char*>("lumaweld"));
  for (int i = 4; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  const int status = lumaweld::run_program(static_cast<int>(args.size()) - 1, args.data(),
                                           lumaweld::StageTiming{record_stage, times});
  std::fclose(times);
  return status;
}

// ---- parent side -------------------------------------------------------------------

struct Config {
  std::string name;
  std::string program;  // the benchmark binary whose child runs the pipeline
  std::vector<std::string> options;
  StageTimes stages;
  std::vector<double> pipeline, outside, wall;
  std::vector<double> peak_mib;
};

bool read_times(const std::string& path, Config& c) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  double pipeline = 0, outside = 0;
  std::vector<std::pair<std::string, double>> entries;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string stage, flag, secs;
    if (!std::getline(fields, stage, '\t') || !std::getline(fields, flag, '\t') ||
        !std::getline(fields, secs))
      continue;
    const double s = std::atof(secs.c_str());
    entries.emplace_back(stage, s);
    (flag == "1" ? outside : pipeline) += s;
  }
  c.stages.add_run(entries);
  c.pipeline.push_back(pipeline);
  c.outside.push_back(outside);
  return true;
}


int usage() {
  std::fprintf(stderr,
               "usage: lumaweld_bench [--reps N] [--one-core] [--threads N] [--frame FILE] [--keep DIR]\n"
               "                      [--baseline BENCH] [--batch N] [--pause S]\n"
               "  --reps N      repetitions of each measurement (5); medians are reported\n"
               "  --one-core    pin everything to one core, like \"taskset -c 0\"\n"
               "  --threads N   thread count of the pipeline (default: the cores it may use)\n"
               "  --frame FILE  measure FILE instead of a generated 22-megapixel frame\n"
               "  --keep DIR    generate the frame into DIR and leave it there\n"
               "  --baseline BENCH  also run the program of another build's benchmark binary,\n"
               "                interleaved with this one's, and show both\n"
               "  --batch N     also time N copies of the frame in one run (8; 0: none)\n"
               "  --pause S     wait S seconds before every timed run (memory as after a pause)\n");
  return 2;
}

struct Settings {
  int reps = 5;
  int batch = 8;
  int threads = 0;
  double pause = 0;
  bool one_core = false;
  std::string frame, keep, baseline;
};

// False on an argument it does not know.
bool parse_settings(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      s.reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--threads" && i + 1 < argc) {
      s.threads = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--batch" && i + 1 < argc) {
      s.batch = std::max(0, std::atoi(argv[++i]));
    } else if (a == "--pause" && i + 1 < argc) {
      s.pause = std::max(0.0, std::atof(argv[++i]));
    } else if (a == "--one-core") {
      s.one_core = true;
    } else if (a == "--frame" && i + 1 < argc) {
      s.frame = argv[++i];
    } else if (a == "--keep" && i + 1 < argc) {
      s.keep = argv[++i];
    } else if (a == "--baseline" && i + 1 < argc) {
      s.baseline = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

// What every step of a benchmark run shares.
struct Bench {
  Settings settings;
  int pipeline_threads = 0;
  std::string dir;         // the work folder
  std::string frame;       // the frame measured
  bool generated = false;  // frame was generated into dir
  std::string self;        // this binary
  std::string times_file;  // where a child writes its stage times

  // Waits --pause seconds, before a timed run.
  void settle() const {
    if (settings.pause > 0) std::this_thread::sleep_for(std::chrono::duration<double>(settings.pause));
  }

  // The start of a child's command line: PROGRAM --child TIMES THREADS.
  std::vector<std::string> child_args(const std::string& program) const {
    return {program, "--child", times_file, std::to_string(pipeline_threads)};
  }
};

// The work folder and, without --frame, the 22-megapixel preset generated into it.
bool prepare_frame(Bench& b) {
  b.dir = work_folder(b.settings.keep, "lumaweld-bench");
  if (b.dir.empty()) return false;
  b.frame = b.settings.frame;
  b.generated = b.frame.empty();
  if (b.generated) {
    b.frame = b.dir + "/bench22.CR2";
    std::printf("Generating the 22-megapixel preset: %s\n", b.frame.c_str());
    std::fflush(stdout);
    const Run g =
        run_timed({LUMAWELD_SYNTH_BINARY, "--preset", "22mp", "--no-rgb-truth", "--out", b.frame}, false);
    if (!g.ok) {
      std::fprintf(stderr, "lumaweld-synth failed\n");
      return false;
    }
  }
  b.self = self_path();
  b.times_file = b.dir + "/stage-times.tsv";
  return true;
}

// The default options and --mean23, of this build and then of the baseline's.
std::vector<Config> configs_of(const Bench& b) {
  std::vector<Config> configs;
  for (const std::string& program : {b.self, b.settings.baseline}) {
    if (program.empty()) continue;
    const std::string suffix = program == b.self ? "" : ", baseline";
    Config plain, mean23;
    plain.name = "default" + suffix;
    plain.program = program;
    mean23.name = "--mean23" + suffix;
    mean23.program = program;
    mean23.options = {"--mean23"};
    configs.push_back(std::move(plain));
    configs.push_back(std::move(mean23));
  }
  return configs;
}

// dcraw's decodes of the frame: wall time and peak memory, a figure a repetition.
struct Decodes {
  std::vector<double> wall, peak_mib;
};

// Every repetition: dcraw's decode, then a child for each configuration.
bool measure_single_runs(const Bench& b, std::vector<Config>& configs, Decodes& dcraw) {
  const int reps = b.settings.reps;
  for (int rep = 0; rep < reps; ++rep) {
    b.settle();
    const Run d = run_timed({"dcraw", "-4", "-E", "-c", "-t", "0", b.frame}, true);
    if (!d.ok) {
      std::fprintf(stderr, "dcraw failed on %s\n", b.frame.c_str());
      return false;
    }
    dcraw.wall.push_back(d.wall);
    dcraw.peak_mib.push_back(static_cast<double>(d.peak_kib) / 1024.0);
    // Every other repetition in the reverse order: the run right after dcraw's decode
    // finds the memory in another state (fewer free huge pages) than the others.
    for (std::size_t k = 0; k < configs.size(); ++k) {
      Config& c = configs[rep % 2 == 0 ? k : configs.size() - 1 - k];
      std::vector<std::string> args = b.child_args(c.program);
      for (const std::string& o : c.options) args.push_back(o);
      args.push_back(b.frame);
      b.settle();
      const Run r = run_timed(args, true);
      if (!r.ok || !read_times(b.times_file, c)) {
        std::fprintf(stderr, "the %s run failed\n", c.name.c_str());
        return false;
      }
      c.wall.push_back(r.wall);
      c.peak_mib.push_back(static_cast<double>(r.peak_kib) / 1024.0);
    }
    std::fprintf(stderr, "repetition %d of %d done\n", rep + 1, reps);
  }
  return true;
}

void print_machine_and_frame(const Bench& b) {
  std::printf("\nMachine: %s, %u cores online; %s; pipeline threads: %d\n", cpu_model().c_str(),
              std::thread::hardware_concurrency(),
              b.settings.one_core ? "pinned to one core" : "all allowed cores", b.pipeline_threads);
  std::printf("Frame: %s; medians of %d repetitions\n\n",
              b.generated ? "22-megapixel preset (5920 x 3950)" : b.frame.c_str(), b.settings.reps);
}

// The stages and the whole runs, a column a configuration, and dcraw's peak memory.
void print_single_runs(const std::vector<Config>& configs, const Decodes& dcraw) {
  const double decode = median(dcraw.wall);
  std::vector<std::string> headers;
  for (const Config& c : configs) headers.push_back(c.name + " (s)");
  print_table_head("stage", headers);
  print_stage_rows(configs, " %.3f |", [](double seconds) { return seconds; });
  auto row = [&](const char* label, const char* format, auto value) { print_row(configs, label, format, value); };
  row("**pipeline, in process** (frame loaded to DNG saved)", " **%.3f** |",
      [](const Config& c) { return median(c.pipeline); });
  row("outside programs (dcraw, exiftool)", " %.3f |", [](const Config& c) { return median(c.outside); });
  row("whole process, wall", " %.3f |", [](const Config& c) { return median(c.wall); });
  row("peak memory (MiB)", " %.0f |", [](const Config& c) { return median(c.peak_mib); });
  row("dcraw -4 -E -c -t 0 decode, wall", " %.3f |", [&](const Config&) { return decode; });
  row("**ratio pipeline / decode**", " **%.2f** |",
      [&](const Config& c) { return median(c.pipeline) / decode; });
  row("**ratio whole process / decode**", " **%.2f** |",
      [&](const Config& c) { return median(c.wall) / decode; });
  std::printf("\n");
  std::printf("dcraw decode peak memory: %.0f MiB\n", median(dcraw.peak_mib));
}

// Copies of the frame under names of their own, for one run of them all.
std::vector<std::string> batch_copies(const Bench& b) {
  std::vector<std::string> copies;
  for (int k = 1; k <= b.settings.batch; ++k) {
    copies.push_back(b.dir + "/batch-" + std::to_string(k) + ".CR2");
    std::filesystem::copy_file(b.frame, copies.back(), std::filesystem::copy_options::overwrite_existing);
  }
  return copies;
}

// The batch of this build and the baseline's, one after the other in every repetition,
// beside dcraw's decode of the frame; a line for each program.
bool measure_and_print_batch(const Bench& b, const std::vector<std::string>& copies) {
  const int reps = b.settings.reps;
  const int batch = b.settings.batch;
  std::vector<std::string> programs = {b.self};
  if (!b.settings.baseline.empty()) programs.push_back(b.settings.baseline);
  std::vector<std::vector<double>> batch_wall(programs.size()), batch_peak(programs.size());
  std::vector<double> batch_decode;
  for (int rep = 0; rep < reps; ++rep) {
    b.settle();
    const Run d = run_timed({"dcraw", "-4", "-E", "-c", "-t", "0", b.frame}, true);
    batch_decode.push_back(d.wall);
    for (std::size_t q = 0; q < programs.size(); ++q) {
      const std::size_t p = rep % 2 == 0 ? q : programs.size() - 1 - q;
      std::vector<std::string> args = b.child_args(programs[p]);
      args.insert(args.end(), copies.begin(), copies.end());
      b.settle();
      const Run r = run_timed(args, true);
      if (!r.ok) {
        std::fprintf(stderr, "the batch run failed\n");
        return false;
      }
      batch_wall[p].push_back(r.wall);
      batch_peak[p].push_back(static_cast<double>(r.peak_kib) / 1024.0);
    }
    std::fprintf(stderr, "batch repetition %d of %d done\n", rep + 1, reps);
  }
  for (std::size_t p = 0; p < programs.size(); ++p) {
    const double per_file = median(batch_wall[p]) / batch;
    std::printf(
        "\nBatch of %d files in one run (default options%s): %.3f s wall, %.3f s per file, "
        "%.2f x dcraw's decode (%.3f s); peak memory %.0f MiB\n",
        batch, p == 0 ? "" : ", baseline", median(batch_wall[p]), per_file, per_file / median(batch_decode),
        median(batch_decode), median(batch_peak[p]));
  }
  return true;
}

// The batch's copies and their outputs, the times file, and what else is ours.
void remove_files(const Bench& b, const std::vector<std::string>& copies) {
  for (const std::string& c : copies) {
    ::unlink(c.c_str());
    ::unlink((c.substr(0, c.size() - 3) + "DNG").c_str());
  }
  ::unlink(b.times_file.c_str());
  if (b.settings.keep.empty()) {  // the directory is ours: leave nothing behind
    if (b.generated) {
      ::unlink(b.frame.c_str());
      ::unlink((b.dir + "/bench22.DNG").c_str());
    }
    ::rmdir(b.dir.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--child") == 0) return child_main(argc, argv);

  Bench b;
  if (!parse_settings(argc, argv, b.settings)) return usage();
  if (b.settings.one_core && !pin_to_first_allowed_core()) return 1;
  b.pipeline_threads = b.settings.threads > 0 ? b.settings.threads : lumaweld::default_thread_count();
  if (!prepare_frame(b)) return 1;

  std::vector<Config> configs = configs_of(b);
  Decodes dcraw;
  if (!measure_single_runs(b, configs, dcraw)) return 1;
  print_machine_and_frame(b);
  print_single_runs(configs, dcraw);

  const std::vector<std::string> copies = batch_copies(b);
  if (b.settings.batch > 0 && !measure_and_print_batch(b, copies)) return 1;
  remove_files(b, copies);
  return 0;
}
