// Getting one file's raw frame into memory through dcraw: the sizes and the shot's white
// balance, the 16-bit PGM stream, the descriptor, and the cheap test whether the frame
// looks interlaced at all.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "base/image.h"
#include "platform/exiftool.h"
#include "platform/process.h"
#include "raw/raw_descriptor.h"
#include "raw/report.h"
#include "raw/white_balance.h"

namespace lumaweld {

// Frame sizes from dcraw's identify output. Values outside the int range are clamped to
// it (they then fail the PGM comparison or the allocation, never wrap).
struct RawSizes {
  int full_width = 0, full_height = 0;
  int active_width = 0, active_height = 0;

  // The masked borders: what the full size has beyond the active area (clamped to int).
  int left_border() const;
  int top_border() const;
};

// Scans one identify line that begins with `prefix` as "PREFIX%d x %d\n" would.
// Returns how many numbers were read (0, 1 or 2).
int scan_size_line(const char* line, const char* prefix, int& a, int& b);

struct IdentifyOutput {
  RawSizes sizes;
  std::optional<AsShotNeutral> as_shot_neutral;  // from "Camera multipliers: "
};

// Reads identify output to its end, 99 characters a line at most: the last "Full size: "
// and "Output size: " lines give the sizes (0 when absent); a size line without two
// numbers is the fatal "sscanf". The last usable "Camera multipliers: " line gives the
// shot's white balance.
IdentifyOutput read_identify_output(std::FILE* out);

// Ends the file ("NAME: reason") when the input cannot be opened for reading or is a folder.
void check_input_readable(const std::string& name);

// What the identify runs tell about one file.
struct RawIdentity {
  RawSizes sizes;
  int raw_bits = RAW_BITS;                                  // bit depth of the samples dcraw delivers
  AsShotNeutral as_shot_neutral = DEFAULT_AS_SHOT_NEUTRAL;  // the shot's white balance
};

// The outside runs that read one input, started together so that dcraw's decode
// ("dcraw -4 -E -c -t 0 NAME") goes on while dcraw's identify run ("dcraw -v -i -t 0
// NAME") and the camera query are answered. With before_decode set the decode waits
// until identify_raw_file has the identify run's sizes and before_decode has returned
// (it may hold the decode back, or throw to give the file up). The decode's time limit
// counts from when read_raw_frame begins to read it. Not being able to start
// dcraw ends the run.
struct RawInputRuns {
  RawInputRuns(const std::string& name, ExifToolPool& exiftool,
               std::function<void(const RawSizes&)> before_decode = nullptr);
  ~RawInputRuns();
  RawInputRuns(const RawInputRuns&) = delete;
  RawInputRuns& operator=(const RawInputRuns&) = delete;
  void start_decode();

  std::string name;
  ExifToolPool& exiftool;
  ChildProcess identify, decode;
  bool decode_started = false;
  std::function<void(const RawSizes&)> before_decode;
  ExifToolPath query_file;  // the name exiftool reads the input by
  ExifToolPool::Ticket camera_query;
};

// Identifies the camera (colour matrix into `raw`, bit depth), reads the identify run,
// reports the size lines and returns the sizes, the bit depth and the shot's white
// balance (the default one when dcraw gives none).
RawIdentity identify_raw_file(Report& report, RawInputRuns& runs, RawDescriptor& raw);

struct PgmHeader {
  bool valid = false;
  // 64-bit and saturating, so that a header of any length cannot overflow.
  std::int64_t width = 0, height = 0, max_value = 0;
};

// Reads "P5", then width, height and maximum value; consumes exactly the one whitespace
// character after the third number.
PgmHeader parse_pgm_header(std::FILE* stream);

// Reads the decode run's frame and returns the frame allocation (full_width x
// (full_height + 1) samples, native order, spare row zero); dcraw's diagnostics go to
// the report's error stream.
Image16 read_raw_frame(Report& report, RawInputRuns& runs, const RawSizes& sizes);

// Points the descriptor at `frame` and sets geometry, crop, active area and the default
// levels.
void load_raw_descriptor(RawDescriptor& raw, Image16& frame, int left_border, int top_border);

// Mean absolute log2 difference between samples two rows apart, above 0.5 EV.
bool check_interlaced(const RawDescriptor& raw);

}  // namespace lumaweld
