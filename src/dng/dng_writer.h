// The TIFF/DNG container header: TIFF header, three IFDs and their out-of-line values,
// built in one buffer in front of an 8-bit RGB preview and the raw CFA samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "raw/raw_descriptor.h"
#include "raw/white_balance.h"

namespace lumaweld {

constexpr int PREVIEW_WIDTH = 384;
constexpr int PREVIEW_HEIGHT = 252;
constexpr std::size_t PREVIEW_DATA_SIZE =
    static_cast<std::size_t>(PREVIEW_WIDTH) * PREVIEW_HEIGHT * 3;  // 290304

constexpr const char* DEFAULT_CAMERA_NAME = "Canikon";
constexpr const char* DEFAULT_SOFTWARE_NAME = "Vespera";

constexpr std::uint32_t MAIN_IFD_OFFSET = 8;
constexpr std::uint32_t RAW_IFD_OFFSET = 458;   // 8 + 2 + 37 * 12 + 4
constexpr std::uint32_t EXIF_IFD_OFFSET = 728;  // 458 + 2 + 22 * 12 + 4; 740 with tiles (23 entries)

enum TiffType : std::uint16_t {
  TIFF_BYTE = 1,
  TIFF_ASCII = 2,
  TIFF_SHORT = 3,
  TIFF_LONG = 4,
  TIFF_RATIONAL = 5,
  TIFF_SBYTE = 6,
  TIFF_UNDEFINED = 7,
  TIFF_SSHORT = 8,
  TIFF_SLONG = 9,
  TIFF_SRATIONAL = 10,
  TIFF_FLOAT = 11,
  TIFF_DOUBLE = 12,
};

struct URational {
  std::uint32_t num = 0;
  std::uint32_t den = 0;
};

// Tag values that do not come from the descriptor. Each save is given its own; the opcode
// list's Bayer phase is set from the descriptor's pattern in the header it builds.
struct DngMetadata {
  char camera_name[32] = {};
  char software_name[32] = {};
  char image_description[64] = {};
  char body_serial_number[64] = {};
  char lens_model[64] = {};
  char artist[64] = {};
  char copyright[64] = {};
  char date_time[20] = {};
  char sub_sec_time[4] = {};
  std::uint16_t iso = 0;
  std::uint16_t focal_length_35mm = 0;
  URational focal_length{0, 1000};
  URational f_number{0, 10};
  URational exposure_time{0, 1000000};
  SRational shutter_speed_value{0, 96};
  SRational exposure_bias_value{0, 96};
  URational aperture_value{0, 96};
  URational max_aperture_value{0, 96};
  SRational frame_rate{25000, 1000};
  // The shot's white balance for an output; the default one for a debug file.
  AsShotNeutral as_shot_neutral = DEFAULT_AS_SHOT_NEUTRAL;
  // FixBadPixelsConstant (samples equal to 0 are bad), big-endian as DNG defines opcode lists.
  std::uint8_t opcode_list[28] = {0, 0, 0, 1, 0, 0, 0, 4, 1, 3, 0, 0, 0, 0,
                                  0, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};

  DngMetadata();
};

// One directory entry. A value is either an inline constant or a reference, whose bytes
// (little-endian, the opcode list big-endian) are taken from the descriptor or the
// metadata when the directories are filled.
struct IfdEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::uint32_t value = 0;  // the inline constant
  bool is_reference = false;
  std::vector<std::uint8_t> referenced;  // the bytes at the reference
  bool indirect() const { return is_reference && data_size() <= 4; }
  std::size_t data_size() const;
};

struct DngDirectories {
  std::vector<IfdEntry> main_ifd, raw_ifd, exif_ifd;
};

// The raw image stored as lossless JPEG tiles (Compression 7) instead of one strip of
// samples: the tile size and each tile's byte count, row by row.
struct DngTileLayout {
  int tile_width = 0;
  int tile_length = 0;
  std::vector<std::uint32_t> byte_counts;
};

// Fills the three directories from the descriptor and the metadata (the opcode list with
// the Bayer phase of cfa_pattern, the text counts). The offsets that depend on the header
// size (StripOffsets, TileOffsets) are left 0. With `tiles` the raw directory describes
// tiles in place of the strip tags.
DngDirectories fill_dng_directories(const RawDescriptor& raw, const DngMetadata& meta,
                                    const DngTileLayout* tiles = nullptr);

// Header bytes before rounding: TIFF header, directories, out-of-line values (each even).
std::size_t dng_header_total(const DngDirectories& dirs);
// The total rounded down to a multiple of 512, plus 512.
std::size_t dng_header_size(std::size_t total);

struct DngHeader {
  std::unique_ptr<std::uint8_t[]> buffer;
  std::size_t size = 0;    // the header size: bytes allocated and written
  std::size_t offset = 0;  // running write offset
};

// A built header and its preview buffer (PREVIEW_DATA_SIZE bytes, zeroed).
struct DngHeaderBuild {
  DngHeader header;
  std::unique_ptr<std::uint8_t[]> preview;
};

// Builds the whole header for the descriptor of this moment; nothing when an allocation fails.
std::optional<DngHeaderBuild> build_dng_header(const RawDescriptor& raw, const DngMetadata& meta,
                                               const DngTileLayout* tiles = nullptr);
// The same with the default metadata.
std::optional<DngHeaderBuild> build_dng_header(const RawDescriptor& raw, const DngTileLayout* tiles = nullptr);

// Copies n bytes at the running offset and advances it (never past the header size).
void append_header_bytes(DngHeader& header, const void* bytes, std::size_t n);

}  // namespace lumaweld
