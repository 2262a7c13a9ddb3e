// The values a user gives (--iso-pattern, --iso-diff, --black-delta, --same-settings):
// arbitrary argument texts through the option parser, then the per-file pipeline with
// whatever it accepted in place of the measurements, on a small frame.
//
// Input layout: the arguments, one a line, up to the first zero byte; the rest is a
// frame as fuzz_frame.h reads it (geometry, borders, option switches, samples).
// What must hold: an accepted value is inside its documented range and reads back from
// its listing to the same value; a refused one ends the run with a FatalError, never
// anything else; and the pipeline ends normally or with a failure of the file.
#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "analysis/interlace.h"
#include "base/fatal.h"
#include "base/parallel.h"
#include "driver/console_report.h"
#include "driver/pipeline.h"
#include "driver/options.h"
#include "driver/shared_settings.h"
#include "fuzz_frame.h"

namespace {

char work_dir[] = "/tmp/lumaweld-given-XXXXXX";

bool set_up() {
  lumaweld::fuzz::enter_scratch_folder(work_dir);
  return true;
}

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "given_values_fuzz: %s\n", what.c_str());
  std::abort();
}

// The options of one argument alone, or nothing when it is refused.
bool parse_alone(const std::string& arg, lumaweld::Options& o) {
  try {
    lumaweld::parse_options(o, {arg});
    return true;
  } catch (const lumaweld::FatalError&) {
    return false;
  }
}

void check_accepted(const lumaweld::Options& o) {
  using lumaweld::shortest_text;
  if (o.iso_difference_ev) {
    const double ev = *o.iso_difference_ev;
    if (!(ev >= 0.5 && ev <= 6)) fault("ISO difference outside 0.5 .. 6: " + shortest_text(ev));
    lumaweld::Options back;
    if (!parse_alone("--iso-diff=" + shortest_text(ev), back) || back.iso_difference_ev != ev)
      fault("the ISO difference does not read back from its listing: " + shortest_text(ev));
  }
  if (o.black_delta) {
    const double d = *o.black_delta;
    if (!(std::fabs(d) <= 250)) fault("black delta outside -250 .. 250: " + shortest_text(d));
    lumaweld::Options back;
    if (!parse_alone("--black-delta=" + shortest_text(d), back) || back.black_delta != d ||
        std::signbit(*back.black_delta) != std::signbit(d))
      fault("the black delta does not read back from its listing: " + shortest_text(d));
  }
  if (o.iso_pattern) {
    const auto& bright = o.iso_pattern->row_is_bright;
    int n = 0;
    for (int b : bright) n += b == 1 ? 1 : b == 0 ? 0 : 100;
    // Two bright rows next to each other (mod 4): ddBB, dBBd, BddB, BBdd.
    bool adjacent = false;
    for (int i = 0; i < 4; ++i) adjacent = adjacent || (bright[static_cast<std::size_t>(i)] && bright[static_cast<std::size_t>((i + 1) % 4)]);
    if (n != 2 || !adjacent) fault("an ISO pattern other than the four");
    if (o.iso_pattern->bayer_row_shift && *o.iso_pattern->bayer_row_shift != 0 && *o.iso_pattern->bayer_row_shift != 1)
      fault("a row phase other than 0 and 1");
    std::string name = lumaweld::iso_pattern_name(bright.data());
    if (o.iso_pattern->bayer_row_shift) name += std::string(" ") + lumaweld::bayer_phase_name(*o.iso_pattern->bayer_row_shift);
    lumaweld::Options back;
    if (!parse_alone("--iso-pattern=" + name, back) || back.iso_pattern != o.iso_pattern)
      fault("the ISO pattern does not read back from its listing: " + name);
  }
  if (o.same_settings == lumaweld::SameSettings::sample && o.same_settings_files < 1)
    fault("fewer than one file to measure");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = set_up();
  (void)ready;
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  const std::size_t text_size = end ? static_cast<std::size_t>(end - data) : size;
  std::vector<std::string> arguments;
  std::string line;
  for (std::size_t i = 0; i <= text_size; ++i) {
    if (i == text_size || data[i] == '\n') {
      if (!line.empty()) arguments.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(data[i]);
    }
  }

  lumaweld::Options parsed;
  try {
    lumaweld::parse_options(parsed, arguments);
  } catch (const lumaweld::FatalError&) {
    return 0;  // refused: the run ends before any file
  }
  lumaweld::apply_derived_rules(parsed);
  check_accepted(parsed);
  lumaweld::print_active_options(parsed);

  // The pipeline on the frame after the arguments, with the accepted values given. Only
  // the values come from the arguments: the rest may start outside programs.
  const std::size_t frame_at = end ? text_size + 1 : size;
  const lumaweld::fuzz::FuzzFrame frame = lumaweld::fuzz::decode_fuzz_frame(data + frame_at, size - frame_at);
  lumaweld::Session session;
  session.options = frame.options;
  session.options.iso_pattern = parsed.iso_pattern;
  session.options.iso_difference_ev = parsed.iso_difference_ev;
  session.options.black_delta = parsed.black_delta;
  session.given = lumaweld::given_by_user(session.options);
  lumaweld::FileData ctx;
  lumaweld::ConsoleReport report(session.inputs);
  ctx.input_name = "fuzz.CR2";
  lumaweld::fuzz::load_fuzz_frame(frame, ctx);
  try {
    lumaweld::process_frame(session, ctx, report, lumaweld::SaveSetup{false});
  } catch (const lumaweld::FileFailure&) {
  } catch (const lumaweld::FatalError&) {
  } catch (const lumaweld::DebugExit&) {
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
