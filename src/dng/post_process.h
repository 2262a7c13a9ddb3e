// Finishing the output DNG with outside programs: the metadata copy by exiftool and
// the recompression by Adobe DNG Converter.
#pragma once

#include <string>

namespace lumaweld {

constexpr std::size_t CONVERTER_PATH_MAX = 999;

// Where the converter is looked for, in this order; a directory ending in a backslash is
// a Windows directory, translated by winepath.
constexpr const char* CONVERTER_DIRS[] = {
    "./",
    ".\\",
    "/Applications/Adobe DNG Converter.app/Contents/MacOS/",
    "C:\\Program Files\\Adobe\\",
    "C:\\Program Files (x86)\\Adobe\\",
};

// Copies the input's metadata into the output DNG, tags it as a Bisensa image and fills
// UniqueCameraModel from Model. A failed copy prints the warning and nothing else.
void copy_metadata(const std::string& input_path, const std::string& output_path);
// The same, with the private directory that passes the source to exiftool made under
// `private_base` ("/tmp" above).
void copy_metadata(const std::string& input_path, const std::string& output_path,
                   const std::string& private_base);

// Looks for the converter in CONVERTER_DIRS; on success `converter_path` holds it,
// otherwise it is left empty. Returns whether it was found.
bool find_converter(std::string& converter_path);

// Recompresses the output DNG in place. `converter_path` is the run's memory of where
// the converter is: searched when empty, kept once found.
void compress_dng(const std::string& output_path, bool lossy, std::string& converter_path);

}  // namespace lumaweld
