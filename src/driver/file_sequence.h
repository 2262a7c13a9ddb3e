// The run's files in order, overlapped where that changes nothing printed or written:
// while file k is in the pipeline, file k+1 is read (identify run, camera query, decode)
// by a thread of its own, and file k-1's metadata copy is finished by exiftool. Each
// file's report is held until the files before it are done (QueuedReport), so the run
// prints exactly what one file after the other prints; a fatal error ends the run at
// the same point of the report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/driver.h"

namespace lumaweld {

// How many files ended each way, indexed by FileOutcome.
struct FileCounts {
  int by_outcome[3] = {0, 0, 0};
  int operator[](FileOutcome o) const { return by_outcome[static_cast<int>(o)]; }
};

// Runs every file of `names` through the pipeline in order; throws FatalError / DebugExit,
// after printing every report up to the file that ends the run.
FileCounts process_files(Session& session, const std::vector<std::string>& names);

// The memory budget of reading ahead: whether the next frame (`next_pixels` samples) may
// be decoded while the current one (`current_pixels`) is in the pipeline on `workers`
// threads, with `available` bytes free on the machine (-1: unknown, never). The
// pipeline's own growth (PIPELINE_BYTES_PER_PIXEL a sample and a work block per worker)
// and the read (this program's copy of the frame and dcraw's, READ_BYTES_PER_PIXEL)
// must fit with READ_AHEAD_MARGIN to spare.
constexpr std::int64_t PIPELINE_BYTES_PER_PIXEL = 16;
constexpr std::int64_t WORK_BLOCK_BYTES = std::int64_t{32} << 20;
constexpr std::int64_t READ_BYTES_PER_PIXEL = 12;
constexpr std::int64_t READ_AHEAD_MARGIN = std::int64_t{256} << 20;
bool read_ahead_fits(std::int64_t available, std::int64_t current_pixels, std::int64_t next_pixels, int workers);

}  // namespace lumaweld
