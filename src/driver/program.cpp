#include "driver/program.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "base/parallel.h"
#include "build_info_values.h"
#include "driver/build_info.h"
#include "driver/file_outcome.h"
#include "driver/file_sequence.h"
#include "driver/run_output.h"
#include "driver/session.h"
#include "driver/shared_measurement.h"
#include "platform/output_folder.h"
#include "platform/process.h"

namespace lumaweld {

namespace {

// LUMAWELD_TIMEOUT: the outside programs' time limit in seconds, 0 for none.
void apply_time_limit_setting() {
  const char* text = std::getenv("LUMAWELD_TIMEOUT");
  if (text == nullptr) {
    set_child_time_limit(DEFAULT_CHILD_TIME_LIMIT);
    return;
  }
  int seconds = 0;
  if (!parse_time_limit(text, seconds))
    fail(std::string("LUMAWELD_TIMEOUT must be a whole number of seconds (0: no limit), not \"") + text +
         "\"");
  set_child_time_limit(seconds);
}

// --version: the package's version, then its licence.
void print_version() {
  std::printf("lumaweld %s\n", LUMAWELD_VERSION);
  std::printf("License: %s\n", build_info("License"));
}

}  // namespace

int run_program(int argc, char** argv, const StageTiming& timing) {
  std::optional<RunOutput> output;
  // A fatal error ends the run: the writers first (the file it ended, the summary), then
  // the error itself.
  auto stop = [&](const std::string& detail) {
    if (output) output->run_stops(detail);
    std::fflush(stdout);
  };
  try {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const CommandLine line = split_command_line(arguments);
    auto banner = [] {
      std::printf("lumaweld: a post processing tool for Bisensa images\n\n");
      const char* last_update = build_info("Last update");
      std::printf("Last update: %s\n", last_update ? last_update : "");
    };
    if (argc <= 1 || line.help) {
      banner();
      print_help(argc > 0 ? argv[0] : "lumaweld");
      std::fflush(stdout);
      return 0;
    }
    if (line.version) {
      print_version();
      std::fflush(stdout);
      return 0;
    }
    if (!line.quiet_output) banner();

    Session session;
    apply_time_limit_setting();
    session.timing = timing;
    parse_options(session.options, line.options, line.quiet_output ? stderr : stdout);
    apply_derived_rules(session.options);
    // No save of this run may replace a file it was asked to read.
    // A name that begins with "-" (after "--") is read as "./NAME": the outside programs
    // would take it for an option.
    std::vector<std::string> files = line.files;
    for (std::string& name : files)
      if (name[0] == '-') name = "./" + name;
    for (const std::string& name : files) session.inputs.add(name);
    output.emplace(session.options, session.inputs);
    const RunConsoleScope console(*output);
    session.events = &*output;
    if (output->report_shown()) print_active_options(session.options);
    session.given = given_by_user(session.options);

    // An output folder that takes no new file would fail every file: say so before any work.
    const std::string& out_dir = session.options.out_dir;
    if (!out_dir.empty()) {
      const std::string why = folder_unwritable(out_dir);
      if (!why.empty()) fail("--out-dir=" + out_dir + ": " + why + " (nothing converted)");
    }

    // exiftool starts at once: Perl's start-up goes on beside the first decode.
    if (!files.empty()) session.exiftool.start();
    // The shared measurement runs while the first files are read; the files it reads are
    // not read again.
    const bool measuring = session.options.same_settings != SameSettings::off && !files.empty();
    if (measuring) {
      expect_shared_measurement(session, files.size());
      session.warm_up.hold();  // its copy waits for the pass: the pass waits for exiftool's answers
    }
    const FileCounts counts = process_files(session, files, [&] {
      if (measuring) {
        measure_shared_settings(session, files);
        session.warm_up.release();
        // On one core the warm-up could only take its time from the pipeline: it ends first.
        if (thread_count() == 1) session.warm_up.finish();
      }
      output->set_settings(session.options, session.given);
      output->run_begins(line.files);
    });
    const int converted = counts[FileOutcome::converted];
    const int skipped = counts[FileOutcome::skipped];
    const int failed = counts[FileOutcome::failed];
    session.warm_up.finish();
    session.exiftool.finish();
    output->files_done();
    if (converted + skipped + failed > 1 && output->summary_shown())
      std::printf("\nSummary         : %d converted, %d skipped, %d failed\n", converted, skipped, failed);
    std::fflush(stdout);
    const int status = failed > 0 ? 1 : 0;
    output->run_ends(counts, status);
    return status;
  } catch (const FatalError& e) {
    stop(e.detail());
    std::fprintf(stderr, "Error: %s\n", e.detail().c_str());
    std::fflush(stderr);
    return 1;
  } catch (const DebugExit&) {
    stop("debug exit");
    std::fprintf(output ? output->messages() : stdout, "debug exit\n");
    std::fflush(stdout);
    return 1;
  } catch (const std::bad_alloc&) {
    stop("malloc");
    std::fprintf(stderr, "Error: %s\n", "malloc");
    std::fflush(stderr);
    return 1;
  } catch (const std::exception& e) {
    // Anything else a stage throws ends the run like a fatal error, not as a crash.
    stop(e.what());
    std::fprintf(stderr, "Error: %s\n", e.what());
    std::fflush(stderr);
    return 1;
  }
}

}  // namespace lumaweld
