// Writing the descriptor's frame as a DNG: the one way any DNG is written.
#pragma once

#include <cstdint>
#include <string>

#include "dng/dng_writer.h"
#include "platform/pending_file.h"
#include "raw/raw_descriptor.h"
#include "raw/report.h"

namespace lumaweld {
class ProtectedFiles;
}

namespace lumaweld {

// How the raw image is stored: the samples as they are, or as lossless JPEG tiles.
enum class RawEncoding { uncompressed, lossless_jpeg };

// Whether `name` reaches one of `inputs`; if so the report says the file is not written.
bool refuse_to_replace(Report& report, const ProtectedFiles& inputs, const std::string& name);

// Returns 1 when the file could be written, 0 when not (a warning in the report says why).
// Leaves the frame's samples as they were. A name that reaches one of `inputs` is not
// written. A debug file carries the default metadata (and so the default white balance).
// Like an output it is flushed to the disk unless `flush` says otherwise.
int save_raw_dng(Report& report, const RawDescriptor& raw, const std::string& file_name,
                 const ProtectedFiles& inputs, RawEncoding encoding = RawEncoding::uncompressed,
                 Flush flush = Flush::to_disk);

// Fills the 384 x 252 RGB preview (3 bytes a pixel) from the frame, on a log tone curve.
void render_preview(const RawDescriptor& raw, std::uint8_t* preview);

// Reports "Output file     : %s\n" and writes the output DNG with `meta` (the shot's
// white balance) into a new temporary file beside `output_name` (the caller finishes it
// and moves it there). Returns "" or why it could not be written.
std::string write_output_dng(Report& report, const RawDescriptor& raw, const std::string& output_name,
                             const DngMetadata& meta, PendingFile& file,
                             RawEncoding encoding = RawEncoding::uncompressed);

}  // namespace lumaweld
