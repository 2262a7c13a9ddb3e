// The whole per-file pipeline from the pre-check on, through the driver's own entry, on
// small frames whose geometry, borders, options and samples come from the fuzz input.
// Runs in a private temporary directory (debug files and the output DNG are written
// there); standard output goes to /dev/null.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "base/fatal.h"
#include "base/parallel.h"
#include "driver/console_report.h"
#include "driver/pipeline.h"
#include "fuzz_frame.h"

namespace {

char work_dir[] = "/tmp/lumaweld-fuzz-XXXXXX";

bool set_up() {
  lumaweld::fuzz::enter_scratch_folder(work_dir);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = set_up();
  (void)ready;
  const lumaweld::fuzz::FuzzFrame frame = lumaweld::fuzz::decode_fuzz_frame(data, size);
  lumaweld::Session session;
  session.options = frame.options;
  lumaweld::FileData ctx;
  lumaweld::ConsoleReport report(session.inputs);
  ctx.input_name = "fuzz.CR2";
  lumaweld::fuzz::load_fuzz_frame(frame, ctx);
  try {
    lumaweld::process_frame(session, ctx, report, lumaweld::SaveSetup{false});
  } catch (const lumaweld::FatalError&) {
  } catch (const lumaweld::DebugExit&) {
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
