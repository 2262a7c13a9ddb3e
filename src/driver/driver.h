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

// What process_frame leaves out. Without outside programs (the fuzz runs) the output is
// still saved, but the metadata copy and the compression do not run.
struct FrameRun {
  bool outside_programs = true;
};

// Steps 3 (loading the descriptor) to 34 on the frame in ctx.frame, with the sizes and
// borders of ctx as the identify run left them and ctx.input_name set. process_file calls
// it after reading; it returns and throws as process_file does.
void process_frame(Session& session, FileContext& ctx, const FrameRun& run = {});

// The smallest frame the stages after the pre-check handle inside their buffers; a
// smaller one that passes the pre-check is skipped. Every stage keeps its reads inside
// frames down to 5 x 5 (each loop's margins cover its neighbourhood, the demosaic folds
// its reflections into small windows), and the pre-check needs that size itself (rows 2
// and 4, columns 2 to width - 3), so today the guard only states the bound the stages
// rely on.
constexpr int MIN_FRAME_WIDTH = 5;
constexpr int MIN_FRAME_HEIGHT = 5;
inline bool frame_size_supported(int width, int height) {
  return width >= MIN_FRAME_WIDTH && height >= MIN_FRAME_HEIGHT;
}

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
