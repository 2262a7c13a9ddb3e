// Frames of 10 or 12 bits (video exports) brought to the 14-bit scale every level of the
// pipeline is given in.
#pragma once

#include <string>
#include <vector>

#include "raw/raw_descriptor.h"
#include "raw/report.h"

namespace lumaweld {

// One tag of exiftool's "-args -G1" listing: "-GROUP:NAME=VALUE".
struct ExifTag {
  std::string group, name, value;
};

// The tags of exiftool's listing, in its order; lines of any other form are left out.
std::vector<ExifTag> parse_exiftool_args(const std::string& output);

// Bit depth of the samples dcraw delivers: the BitsPerSample (10 or 12) of the CFA image's
// directory, or, in 16-bit words, what its WhiteLevel needs when that is below 4096.
// Anything else, a CR2 included (no CFA directory), is RAW_BITS.
int raw_bits_from_tags(const std::vector<ExifTag>& tags);

// Shifts every sample of the view left to the 14-bit scale and reports the bit depth;
// nothing at all for a 14-bit frame.
void shift_to_14bit(Report& report, View16 frame, int bits);

}  // namespace lumaweld
