// ljpeg_bench: what --compress-ljpeg adds to saving the output DNG, and what it saves.
//
// Takes the samples of a real output (by default: the 22-megapixel preset generated and
// converted by lumaweld, read back with "dcraw -4 -E -c -t 0"), then saves them in this
// process, one save after the other, uncompressed and as lossless JPEG tiles, on all
// allowed cores and on one thread, and reports the median times and the file sizes.
//
//   ljpeg_bench [--reps N] [--frame DNG]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "dng/dng_save.h"
#include "dng/lossless_jpeg.h"
#include "driver/console_report.h"
#include "platform/protected_files.h"
#include "raw/raw_descriptor.h"

// Only the samples come from the measured frame: dcraw, started through run(), unpacks them into
// memory, and main() wraps them in a descriptor whose levels, areas and matrix are fixed here.
// Each repetition then times the three kinds of work back to back with seconds(), first on all
// cores and then on one thread, and median() reduces each series to one table cell. Scratch files
// share one temporary directory, which has to be emptied before it can be removed.
extern char** environ;

namespace {

using lumaweld::RawEncoding;

// Runs argv; its standard output into `out` (when given). True when it exits with 0.
bool run(const std::vector<std::string>& argv, std::string* out) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // File actions run in the order they were added, so this open replaces the pipe that the dup2
  // above put on descriptor 1. The loop below then reads nothing and merely waits for the pipe to
  // close.
  if (!out) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return false;
  }
  // The pipe is drained before waitpid: a child with more output than the pipe holds would block
  // on its write and never exit. End of file also depends on the parent having closed its own
  // write end above.
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    if (out) out->append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal counts as a failure too, since it has no exit status.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Takes a copy, so the caller's order stays. An even count gives the upper of the two middle
// values: of 1, 2, 3, 4 it returns 3. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Returns -1 when the file can't be examined.
long long file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 5;
  std::string frame;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      // Text that isn't a number reads as 0 and becomes 1, so median() has at least one value.
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--frame" && i + 1 < argc) {
      frame = argv[++i];
    } else {
      std::fprintf(stderr, "usage: ljpeg_bench [--reps N] [--frame DNG]\n");
      return 2;
    }
  }
  // mkdtemp writes the final name over the X's, which is why this is a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/lumaweld-ljpeg-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  const bool generated = frame.empty();
  if (generated) {
    std::printf("Generating and converting the 22-megapixel preset...\n");
    std::fflush(stdout);
    const std::string input = dir + "/bench22.CR2";
    if (!run({LUMAWELD_SYNTH_BINARY, "--preset", "22mp", "--no-rgb-truth", "--out", input}, nullptr) ||
        !run({LUMAWELD_BINARY, input}, nullptr)) {
      std::fprintf(stderr, "generating or converting the frame failed\n");
      return 1;
    }
    ::unlink(input.c_str());
    // Relies on the program saving its DNG beside the input under the same base name.
    frame = dir + "/bench22.DNG";
  }
  std::string pgm;
  if (!run({"dcraw", "-4", "-E", "-c", "-t", "0", frame}, &pgm)) {
    std::fprintf(stderr, "dcraw could not read %s\n", frame.c_str());
    return 1;
  }
  int w = 0, h = 0, max = 0, used = 0;
  // %n isn't counted in sscanf's result, so three matches mean a complete header. `used` then
  // stands just after the maximum value, and the 1 added to it skips the single whitespace byte
  // before the samples. The signs of w and h are tested before the casts to an unsigned type.
  if (std::sscanf(pgm.c_str(), "P5 %d %d %d%n", &w, &h, &max, &used) != 3 || w <= 0 || h <= 0 ||
      pgm.size() < static_cast<std::size_t>(used) + 1 +
                       2ull * static_cast<std::size_t>(w) * static_cast<std::size_t>(h)) {
    std::fprintf(stderr, "no 16-bit PGM from dcraw\n");
    return 1;
  }
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  std::vector<std::uint16_t> samples(n + static_cast<std::size_t>(w));
  const auto* p = reinterpret_cast<const unsigned char*>(pgm.data()) + used + 1;
  // 16-bit PGM samples have the high byte first: bytes 0x12 0x34 give 0x1234.
  for (std::size_t i = 0; i < n; ++i) samples[i] = static_cast<std::uint16_t>(p[2 * i] << 8 | p[2 * i + 1]);

  lumaweld::RawDescriptor raw;
  raw.buffer = samples.data();
  raw.width = w;
  raw.height = h;
  // Pitch and frame size are in bytes, two for each sample, while width and height count samples.
  raw.pitch = 2 * w;
  raw.frame_size = raw.pitch * h;
  raw.black_level = 2048 * 4;
  raw.white_level = 15000 * 4;
  // The two areas order their sides differently: height before width here, width before height in
  // the crop.
  raw.active_area = {0, 0, h, w};
  raw.crop = {0, 0, w, h};
  for (lumaweld::SRational& m : raw.color_matrix) m = {1, 1};

  const std::string plain = dir + "/plain.dng", packed = dir + "/packed.dng";
  // The order of the rows is the order of t[0] to t[2] below, and the line for the added time
  // subtracts row 0 from row 1.
  struct Row {
    const char* what;
    double all = 0, one = 0;
  } rows[3] = {{"save, uncompressed"}, {"save, --compress-ljpeg"}, {"tile encoding alone"}};
  const lumaweld::ProtectedFiles no_inputs;
  lumaweld::ConsoleReport report(no_inputs);
  for (int threads : {0, 1}) {
    lumaweld::set_thread_count(threads);
    std::vector<double> t[3];
    // The three measurements alternate within a repetition, so a slow drift in the machine's load
    // touches all of them instead of one.
    for (int r = 0; r < reps; ++r) {
      t[0].push_back(seconds([&] { lumaweld::save_raw_dng(report, raw, plain, no_inputs); }));
      t[1].push_back(seconds([&] { lumaweld::save_raw_dng(report, raw, packed, no_inputs, RawEncoding::lossless_jpeg); }));
      t[2].push_back(seconds([&] {
        lumaweld::encode_frame_tiles(lumaweld::ConstView16(raw.buffer, raw.width, raw.height, raw.width));
      }));
    }
    for (int k = 0; k < 3; ++k) (threads == 1 ? rows[k].one : rows[k].all) = median(t[k]);
  }
  lumaweld::set_thread_count(0);

  std::printf("\nFrame: %s (%d x %d); medians of %d saves; all cores: %d threads\n\n",
              generated ? "output of the 22-megapixel preset" : frame.c_str(), w, h, reps,
              lumaweld::default_thread_count());
  std::printf("| | all cores (s) | one thread (s) |\n|---|---:|---:|\n");
  for (const Row& r : rows) std::printf("| %s | %.3f | %.3f |\n", r.what, r.all, r.one);
  // This is a difference of medians, not a median of differences, so noise can make it negative
  // when the two saves take about the same time.
  std::printf("| **added by the compression** | **%.3f** | **%.3f** |\n\n", rows[1].all - rows[0].all,
              rows[1].one - rows[0].one);
  const long long a = file_size(plain), b = file_size(packed);
  // With 1000 bytes plain and 600 packed this prints 60.0 % and 1.67 : 1.
  std::printf("File size: %lld bytes uncompressed, %lld compressed (%.1f %%, %.2f : 1)\n", a, b,
              100.0 * static_cast<double>(b) / static_cast<double>(a),
              static_cast<double>(a) / static_cast<double>(b));

  ::unlink(plain.c_str());
  ::unlink(packed.c_str());
  // A frame given with --frame belongs to the user and stays.
  if (generated) ::unlink(frame.c_str());
  ::rmdir(dir.c_str());
  return 0;
}
