// Program entry and the per-file pipeline.
#pragma once

#include <string>

#include "driver/file_context.h"
#include "driver/options.h"
#include "raw/raw_descriptor.h"

namespace lumaweld {

// Process-wide state: set up once, kept across files.
struct Session {
  Options options;
  RawDescriptor raw;
  std::string converter_path;  // Adobe DNG Converter, remembered once found
};

// Entry point: banner, options, files; returns the exit status (fatal errors and the
// debug exit are caught here and printed).
int run_program(int argc, char** argv);

// Runs the per-file pipeline. Returns when the file is finished, skipped or failed;
// throws FatalError / DebugExit otherwise.
void process_file(Session& session, const std::string& input_name);

std::string make_output_name(const std::string& input_name);

}  // namespace lumaweld
