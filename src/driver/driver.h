// Program entry and the per-file pipeline.
#pragma once

#include <cstddef>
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

constexpr std::size_t OUTPUT_NAME_SIZE = 1000;

// The input name with its last three characters replaced by "DNG" ("shot.CR2" ->
// "shot.DNG"). Never the input name itself, nor a name in another directory: a file name
// (the part after the last '/') shorter than three characters gets ".DNG" appended, and a
// name that already ends in "DNG" gets derived_output_name.
// Returns "" for a name of OUTPUT_NAME_SIZE characters or more (it would have to be cut
// to another path); such a file is skipped.
std::string make_output_name(const std::string& input_name);

// "x.DNG" -> "x.lumaweld.DNG", "xDNG" -> "x.lumaweld.DNG": the name for an output that
// would otherwise replace `name`.
std::string derived_output_name(const std::string& name);

// make_output_name, then derived names until the output is not the input file under
// another name (a link); "" when no name can be formed.
std::string choose_output_name(const std::string& input_name);

// The build facts: key/value rows ending with an empty row.
struct BuildInfoRow {
  const char* key;
  const char* value;
};
extern const BuildInfoRow BUILD_INFO[];
// Value of the first row whose key equals `key`, or nullptr.
const char* build_info(const char* key);

}  // namespace lumaweld
