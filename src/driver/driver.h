// Program entry and the per-file pipeline.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "blend/final_blend.h"
#include "dng/post_process.h"
#include "driver/file_context.h"
#include "driver/kept_reads.h"
#include "driver/options.h"
#include "driver/shared_settings.h"
#include "platform/exiftool.h"
#include "platform/pending_file.h"
#include "platform/protected_files.h"
#include "platform/stage_timer.h"
#include "raw/ev_tables.h"
#include "raw/raw_input.h"
#include "raw/report.h"

namespace lumaweld {

// The outputs a run has written (device, inode). Saves end on several threads at once.
class WrittenOutputs {
 public:
  void add(dev_t device, ino_t inode) {
    const std::lock_guard<std::mutex> lock(mutex_);
    files_.emplace_back(device, inode);
  }
  std::vector<std::pair<dev_t, ino_t>> snapshot() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return files_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<dev_t, ino_t>> files_;
};
class RunEvents;

// The run's state: set up once, kept across files. Nothing about one file lives here.
struct Session {
  Options options;
  ProtectedFiles inputs;       // the files named on the command line: never written
  std::string converter_path;  // Adobe DNG Converter, remembered once found
  std::mutex converter_mutex;  // held while it runs
  // The outputs this run has written: no later input of the run takes one.
  WrittenOutputs outputs_written;
  StageTiming timing;  // per-stage times for the benchmarks; none normally
  EvTableCache ev_tables;  // the last levels' tables, for the next file with the same levels
  // What every file uses in place of its own measurement: the user's values, and with
  // --same-settings the run's shared measurement for the rest.
  GivenValues given;
  // The run's exiftools (camera queries and metadata copies), and the warm-up of the
  // first: declared in this order so that the warm-up is done before they end.
  ExifToolPool exiftool;
  MetadataWarmUp warm_up;
  // Told each file's end (run_events.h): the quiet lines, the JSON, the progress line.
  RunEvents* events = nullptr;
  // The measuring pass's reads, for the sampled files' own turns.
  KeptReads kept_reads;
};

// How one file ended. The run's exit status is 1 when any file failed.
enum class FileOutcome {
  converted,  // its output written, metadata copied
  skipped,    // as specified: not interlaced, ISO blending didn't work, too small, name too long
  failed,     // not readable or decodable, output not written, or the metadata copy failed
};

// Entry point: banner, options, files; returns the exit status (fatal errors and the
// debug exit are caught here and printed).
int run_program(int argc, char** argv, const StageTiming& timing = {});

// Where an output goes. Candidates in order: make_output_name (output_name_in_folder
// when an output folder is given), then derived_output_name of it, then numbered ones
// ("x.lumaweld.2.DNG", ...). A candidate is passed over when it is an input of the run
// (under any name), an output this run wrote for another input, or a regular file this
// program did not write (kept as it is). A missing name or a symbolic link is taken (the
// rename replaces the link, never its target); so is an earlier output of this program,
// which is replaced. A directory or other non-regular file is taken as blocked: nothing
// is written into it.
struct OutputTarget {
  std::string name;       // "" when no name can be formed
  bool replaces = false;  // something is at the name and the rename replaces it
  std::string blocked;    // why nothing may be written at the name, or ""
  bool held = false;      // `name` is held by an earlier file of the run: ask again once it is written
};

// The final blend's inputs: the file's images and curves, the options' choices.
FinalBlendInputs final_blend_inputs(const FileContext& ctx, const Options& options, int black_level);

// How read_input reads. The first file of a run starts exiftool's warm-up; a file read
// ahead (beside another file's pipeline) waits in before_decode, once dcraw's identify
// run has given the sizes, until its decode may begin.
struct ReadSetup {
  bool warm_up = true;
  std::function<void(const RawSizes&)> before_decode;
};

// The start of a file's run: the "Input file" line, the name checks, dcraw's identify
// run, the camera query and the decode into ctx.frame, for ctx.input_name. Returns how
// the file ended when it ends here (a failure of the file reported), nothing when the
// frame is loaded; throws FatalError / DebugExit for what ends the run. With `kept`, the
// measuring pass's read of the file takes the place of dcraw's and exiftool's runs (its
// report said again).
std::optional<FileOutcome> read_input(Session& session, FileContext& ctx, Report& report,
                                      const ReadSetup& setup = {}, std::unique_ptr<KeptRead> kept = {});

// An output whose pixels are on its pending file while exiftool copies the metadata:
// what the save still has to do (the copy's reply, the compression, the rename).
struct UnfinishedOutput {
  std::string input_name;
  OutputTarget target;
  Compression compression = Compression::none;
  PendingFile file;
  std::unique_ptr<MetadataCopy> copy;  // declared after the file, so it ends first
};

// What process_frame leaves out or hands back. Without outside programs (the fuzz runs)
// the output is still saved, but the metadata copy and the compression do not run.
// choose_target, when set, chooses the output name in place of choose_output_target (the
// run's files in flight choose theirs in command-line order). With `unfinished` set, the
// save stops once the metadata copy is queued and leaves the rest there for finish_output.
struct FrameRun {
  FrameRun() = default;
  explicit FrameRun(bool with_outside_programs) : outside_programs(with_outside_programs) {}
  bool outside_programs = true;
  std::function<OutputTarget(const std::string& input_name)> choose_target;
  std::unique_ptr<UnfinishedOutput>* unfinished = nullptr;
};

// The end of a save: the metadata copy's reply, the compression and the rename into the
// output name, reported to `report`. Returns how the file ended.
FileOutcome finish_output(Session& session, Report& report, UnfinishedOutput& output);

// The pipeline from loading the descriptor to the end of the file, on the frame in
// ctx.frame, with the sizes and borders of ctx as the identify run left them and
// ctx.input_name set; everything it reports goes to `report`. Called after read_input;
// throws FileFailure for a failure of the file, FatalError / DebugExit for what ends the
// run.
FileOutcome process_frame(Session& session, FileContext& ctx, Report& report, const FrameRun& run = {});

// process_frame with a failure of the file reported ("Error: " + detail) as its outcome.
FileOutcome process_read_frame(Session& session, FileContext& ctx, Report& report, const FrameRun& run = {});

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

// --same-settings: what one file's own measurement finds, up to the exposure line, with
// session.given held (the user's values), reporting nothing and writing nothing (throws
// FileFailure when it cannot be read, FatalError as its conversion would). `setup` as for
// read_input (the measuring pass holds decodes back by their frames' sizes). With
// `keep_as`, the read goes to session.kept_reads for that file's turn as soon as it is
// made (what it reported, the frame untouched) and the measurement works on a copy.
FrameMeasurement measure_file(Session& session, const std::string& input_name, const ReadSetup& setup = {},
                              std::optional<std::size_t> keep_as = {});
// Before any file is read: the sampled files' turns are to wait for the measuring pass's
// reads of them (session.kept_reads).
void expect_shared_measurement(Session& session, std::size_t files);
// Measures the sampled files of the run, prints the "Same settings" line and puts the
// combined values into session.given (which holds the user's values before).
void measure_shared_settings(Session& session, const std::vector<std::string>& files);

constexpr std::size_t OUTPUT_NAME_SIZE = 1000;

// The input name with its last three characters replaced by "DNG" ("shot.CR2" ->
// "shot.DNG"). Never the input name itself, nor a name in another directory: a file name
// (the part after the last '/') shorter than three characters gets ".DNG" appended, and a
// name that already ends in "DNG" gets derived_output_name.
// Returns "" for a name of OUTPUT_NAME_SIZE characters or more (it would have to be cut
// to another path); such a file is skipped.
std::string make_output_name(const std::string& input_name);

// The output name inside `folder` (--out-dir): the input's file name (the part after its
// last '/') put into the folder, its last three characters replaced by "DNG" (".DNG"
// appended to a file name shorter than three). "" when that is OUTPUT_NAME_SIZE
// characters or more. An input in that folder keeps its name here; choose_output_target
// passes over it like over every input.
std::string output_name_in_folder(const std::string& folder, const std::string& input_name);

// "x.DNG" -> "x.lumaweld.DNG", "xDNG" -> "x.lumaweld.DNG": the name for an output that
// would otherwise replace `name`.
std::string derived_output_name(const std::string& name);

// `held` names candidates an earlier file of the run holds: the first one met comes back
// with `held` set, before any later candidate is looked at.
OutputTarget choose_output_target(const std::string& input_name, const ProtectedFiles& inputs,
                                  const std::vector<std::pair<dev_t, ino_t>>& outputs_written = {},
                                  const std::string& output_folder = "",
                                  const std::function<bool(const std::string&)>& held = {});
// The same for the run's session: its inputs, the outputs it wrote and its output folder.
OutputTarget choose_output_target(const std::string& input_name, const Session& session,
                                  const std::function<bool(const std::string&)>& held = {});
std::string choose_output_name(const std::string& input_name, const ProtectedFiles& inputs);

// The k-th candidate of choose_output_target for the primary name (k = 0: itself).
std::string output_name_candidate(const std::string& primary, int k);

// The build facts: key/value rows ending with an empty row.
struct BuildInfoRow {
  const char* key;
  const char* value;
};
extern const BuildInfoRow BUILD_INFO[];
// Value of the first row whose key equals `key`, or nullptr.
const char* build_info(const char* key);

}  // namespace lumaweld
