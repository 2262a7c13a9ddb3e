// Camera identification (model id and bit depth through exiftool) and the colour matrix
// tables.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/exiftool.h"
#include "raw/raw_descriptor.h"
#include "raw/report.h"

namespace lumaweld {

struct CameraModelEntry {
  std::uint16_t model_id;
  char model_name[20];
};

struct CameraMatrixEntry {
  char model_name[20];
  std::int16_t coefficients[9];  // 1/10000 units, row by row
};

constexpr unsigned DEFAULT_MODEL_ID = 645;  // 0x285, EOS 5D Mark III

extern const std::array<CameraModelEntry, 34> CAMERA_MODELS;
extern const std::array<CameraMatrixEntry, 35> CAMERA_MATRICES;

// Reads the decimal model id as "%u" would: leading white space, an optional sign, then
// digits. Returns false when no digit follows.
bool parse_model_id(const std::string& text, unsigned& id);

struct CameraIdentity {
  unsigned model_id = DEFAULT_MODEL_ID;  // low 12 bits only
  int raw_bits = RAW_BITS;               // bit depth of the samples dcraw delivers
};

// Asks one of the run's exiftools for the Canon model id and bit depth of `file` (a name
// exiftool reads as the input): returns the query's ticket, so that the decode can go on
// meanwhile.
ExifToolPool::Ticket ask_camera_model(ExifToolPool& exiftool, const ExifToolPath& file);
// The answer to that query; falls back to DEFAULT_MODEL_ID with a warning when no model
// id comes back.
CameraIdentity camera_model_reply(Report& report, const ExifToolPool::Ticket& query, const ExifToolPath& file);

// Reports the camera line and copies the model's colour matrix into the descriptor.
// Returns false (after reporting why) when the id or the model has no table row.
bool apply_camera_matrix(Report& report, unsigned model_id, RawDescriptor& raw);

}  // namespace lumaweld
