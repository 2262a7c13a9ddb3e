// The whole per-file pipeline from the pre-check on, through the driver's own entry, on
// small frames whose geometry, borders, options and samples come from the fuzz input.
// Runs in a private temporary directory (debug files and the output DNG are written
// there); standard output goes to /dev/null.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "driver/driver.h"
#include "driver/fatal.h"
#include "fuzz_frame.h"

namespace {

bool set_up() {
  char dir[] = "/tmp/lumaweld-fuzz-XXXXXX";
  if (!::mkdtemp(dir) || ::chdir(dir) != 0) std::abort();
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = set_up();
  (void)ready;
  const lumaweld::fuzz::FuzzFrame frame = lumaweld::fuzz::decode_fuzz_frame(data, size);
  lumaweld::Session session;
  session.options = frame.options;
  lumaweld::FileContext ctx;
  ctx.input_name = "fuzz.CR2";
  lumaweld::fuzz::load_fuzz_frame(frame, ctx);
  try {
    lumaweld::process_frame(session, ctx, lumaweld::FrameRun{false});
  } catch (const lumaweld::FatalError&) {
  } catch (const lumaweld::DebugExit&) {
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
