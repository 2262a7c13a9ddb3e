// One file's steps: its read, its run through the stages up to the save, and the end of
// the save. The stage groups themselves are in pipeline.cpp.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "blend/final_blend.h"
#include "dng/post_process.h"
#include "driver/file_data.h"
#include "driver/file_outcome.h"
#include "driver/kept_reads.h"
#include "driver/options.h"
#include "driver/output_naming.h"
#include "driver/session.h"
#include "driver/shared_settings.h"
#include "platform/pending_file.h"
#include "raw/raw_input.h"
#include "raw/report.h"

namespace lumaweld {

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
std::optional<FileOutcome> read_input(Session& session, FileData& ctx, Report& report,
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

// How process_frame's save goes. Without outside programs (the fuzz runs) the output is
// still saved, but the metadata copy and the compression do not run. choose_target, when
// set, chooses the output name in place of choose_output_target (the run's files in flight
// choose theirs in command-line order). With `unfinished` set, the save stops once the
// metadata copy is queued and leaves the rest there for finish_output.
struct SaveSetup {
  SaveSetup() = default;
  explicit SaveSetup(bool with_outside_programs) : outside_programs(with_outside_programs) {}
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
FileOutcome process_frame(Session& session, FileData& ctx, Report& report, const SaveSetup& run = {});

// process_frame with a failure of the file reported ("Error: " + detail) as its outcome.
FileOutcome process_read_frame(Session& session, FileData& ctx, Report& report, const SaveSetup& run = {});

// The final blend's inputs: the file's images and curves, the options' choices.
FinalBlendInputs final_blend_inputs(const FileData& ctx, const Options& options, int black_level);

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

}  // namespace lumaweld
