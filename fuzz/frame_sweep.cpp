// Runs the per-file pipeline on every frame size in a range, with the border widths and
// option sets that change which samples the stages read, on interlaced rows of random
// samples: the sanitizers then show the smallest frame each stage handles inside its
// buffers. Usage: frame_sweep [MAX_SIDE [MIN_SIDE [MIN_HEIGHT MAX_HEIGHT]]] (the heights
// default to the side range). Prints one line per size.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "base/parallel.h"
#include "driver/console_report.h"
#include "driver/pipeline.h"
#include "fuzz_frame.h"


int main(int argc, char** argv) {
  const int max_side = argc > 1 ? std::atoi(argv[1]) : 40;
  const int min_side = argc > 2 ? std::atoi(argv[2]) : 1;
  const int min_height = argc > 4 ? std::atoi(argv[3]) : min_side;
  const int max_height = argc > 4 ? std::atoi(argv[4]) : max_side;
  char dir[] = "/tmp/lumaweld-sweep-XXXXXX";
  if (!::mkdtemp(dir) || ::chdir(dir) != 0) return 1;
  std::FILE* report = fdopen(dup(1), "w");
  if (!report || !std::freopen("/dev/null", "w", stdout)) return 1;

  // Defaults; mean23 with everything off; all post-processing and the debug dumps; cs5
  // with the aggressive bad pixel fix; the demosaic dump.
  const unsigned option_sets[] = {0u, 0x1ffu, 0x8e00u, 0x8e16u, 0x8e01u, 0x9000u};
  const int borders[] = {0, 1, 9, 10, 11, -1};
  lumaweld::set_thread_count(1);
  std::mt19937 rng(12345);
  for (int h = min_height; h <= max_height; ++h) {
    for (int w = min_side; w <= max_side; ++w) {
      int passed = 0, saved = 0;
      for (unsigned bits : option_sets) {
        for (int b : borders) {
          std::vector<std::uint8_t> input(lumaweld::fuzz::FUZZ_HEADER_SIZE);
          input[0] = static_cast<std::uint8_t>(w - 1);
          input[1] = static_cast<std::uint8_t>(h - 1);
          input[2] = static_cast<std::uint8_t>(b + 2);
          input[3] = static_cast<std::uint8_t>((b == 11 ? 9 : b) + 2);
          input[4] = static_cast<std::uint8_t>(bits & 0xff);
          input[5] = static_cast<std::uint8_t>(bits >> 8);
          input[6] = static_cast<std::uint8_t>(1 | (3u << 3) | (static_cast<unsigned>(rng() % 8) << 5));  // ddBB
          for (int i = 0; i < w * h; ++i) input.push_back(static_cast<std::uint8_t>(rng()));
          const lumaweld::fuzz::FuzzFrame frame = lumaweld::fuzz::decode_fuzz_frame(input.data(), input.size());
          lumaweld::Session session;
          session.options = frame.options;
          lumaweld::FileData ctx;
          lumaweld::ConsoleReport sink(session.inputs);
          ctx.input_name = "sweep.CR2";
          lumaweld::fuzz::load_fuzz_frame(frame, ctx);
          ::unlink("sweep.DNG");
          try {
            lumaweld::process_frame(session, ctx, sink, lumaweld::SaveSetup{false});
            ++passed;
            if (::access("sweep.DNG", F_OK) == 0) ++saved;
          } catch (const lumaweld::DebugExit&) {
            ++passed;
          } catch (const lumaweld::FatalError& e) {
            std::fprintf(report, "%d x %d: fatal %s\n", w, h, e.detail().c_str());
          }
        }
      }
      std::fprintf(report, "%d x %d: %d runs, %d saved\n", w, h, passed, saved);
      std::fflush(report);
    }
  }
  lumaweld::fuzz::remove_folder(dir);
  return 0;
}
