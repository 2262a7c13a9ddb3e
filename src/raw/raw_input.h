// Getting one file's raw frame into memory through dcraw: the sizes, the 16-bit PGM
// stream, the descriptor, and the cheap test whether the frame looks interlaced at all.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "driver/file_context.h"
#include "raw/raw_descriptor.h"
#include "raw/white_balance.h"

namespace lumaweld {

// Frame sizes from dcraw's identify output. Values outside the int range are clamped to
// it (they then fail the PGM comparison or the allocation, never wrap).
struct RawSizes {
  int full_width = 0, full_height = 0;
  int active_width = 0, active_height = 0;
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

// Runs "dcraw -v -i -t 0 NAME", identifies the camera in between (colour matrix into
// `raw`, bit depth into `ctx`), prints the size lines and fills the sizes, the borders and
// the shot's white balance of `ctx`.
void identify_raw_file(const std::string& name, RawDescriptor& raw, FileContext& ctx);

struct PgmHeader {
  bool valid = false;
  // 64-bit and saturating, so that a header of any length cannot overflow.
  std::int64_t width = 0, height = 0, max_value = 0;
};

// Reads "P5", then width, height and maximum value; consumes exactly the one whitespace
// character after the third number.
PgmHeader parse_pgm_header(std::FILE* stream);

// Runs "dcraw -4 -E -c -t 0 NAME" and reads the frame into ctx.frame (full_width x
// (full_height + 1) samples, native order, spare row zero).
void read_raw_frame(const std::string& name, FileContext& ctx);

// Points the descriptor at ctx.frame and sets geometry, crop, active area and the
// default levels.
void load_raw_descriptor(RawDescriptor& raw, const FileContext& ctx);

// Mean absolute log2 difference between samples two rows apart, above 0.5 EV.
bool check_interlaced(const RawDescriptor& raw);

}  // namespace lumaweld
