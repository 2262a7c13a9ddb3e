// Writing the descriptor's frame as a DNG: the one way any DNG is written.
#pragma once

#include <string>

#include "raw/raw_descriptor.h"

namespace lumaweld {

// Returns 1 when the file could be opened, 0 when not. Leaves the frame's samples as they were.
int save_raw_dng(RawDescriptor& raw, const std::string& file_name);

// Prints "Output file     : %s\n" and saves the output DNG.
void write_output_dng(RawDescriptor& raw, const std::string& input_name, const std::string& output_name);

}  // namespace lumaweld
