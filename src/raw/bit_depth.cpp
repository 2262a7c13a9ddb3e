/*
 * Turns exiftool's text listing into tags, picks the raw image's bit depth from them and lifts
 * samples of fewer bits to the 14-bit scale. The directory holding the CFA image is found first;
 * its group name then selects which BitsPerSample and WhiteLevel count, since other directories
 * can carry tags of the same names. Whatever cannot be read ends as RAW_BITS, for which the shift
 * does nothing.
 */
#include "raw/bit_depth.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace lumaweld {

namespace {

constexpr const char* CFA_PHOTOMETRIC = "32803";

// The first number of a value ("12", or "8 8 8" for a preview); -1 when there is none.
long first_number(const std::string& value) {
  const char* start = value.c_str();
  char* end = nullptr;
  const long v = std::strtol(start, &end, 10);
  return end == start ? -1 : v;
}

const ExifTag* find_tag(const std::vector<ExifTag>& tags, const std::string& group, const char* name) {
  for (const ExifTag& t : tags)
    if (t.group == group && t.name == name) return &t;
  return nullptr;
}

}  // namespace

std::vector<ExifTag> parse_exiftool_args(const std::string& output) {
  std::vector<ExifTag> tags;
  std::size_t pos = 0;
  while (pos < output.size()) {
    std::size_t end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t colon = line.find(':');
    const std::size_t equals = line.find('=');
    // A first colon after the equals sign belongs to the value: "-Model=a:b" names no group and is
    // skipped.
    if (line.empty() || line[0] != '-' || colon == std::string::npos || equals == std::string::npos ||
        colon > equals)
      continue;
    tags.push_back(ExifTag{line.substr(1, colon - 1), line.substr(colon + 1, equals - colon - 1),
                           line.substr(equals + 1)});
  }
  return tags;
}

int raw_bits_from_tags(const std::vector<ExifTag>& tags) {
  const ExifTag* cfa = nullptr;
  for (const ExifTag& t : tags)
    if (t.name == "PhotometricInterpretation" && t.value == CFA_PHOTOMETRIC) {
      cfa = &t;
      break;
    }
  if (!cfa) return RAW_BITS;
  const ExifTag* bits_tag = find_tag(tags, cfa->group, "BitsPerSample");
  const long bits = bits_tag ? first_number(bits_tag->value) : -1;
  if (bits == 10 || bits == 12) return static_cast<int>(bits);
  if (bits == 16) {
    // 16-bit words may hold fewer significant bits: a WhiteLevel of 1023 gives 10 and 4095 gives
    // 12, while 4096, zero or a missing tag leaves RAW_BITS.
    const ExifTag* white_tag = find_tag(tags, cfa->group, "WhiteLevel");
    const long white = white_tag ? first_number(white_tag->value) : -1;
    if (white >= 1 && white <= 1023) return 10;
    if (white >= 1024 && white <= 4095) return 12;
  }
  return RAW_BITS;
}

void shift_to_14bit(Report& report, View16 frame, int bits) {
  if (bits >= RAW_BITS) return;
  // 10-bit samples move up by 4, so 1023 becomes 16368.
  const int shift = RAW_BITS - bits;
  report.printf("Bit depth       : %d (samples shifted to %d-bit)\n", bits, RAW_BITS);
  for (int y = 0; y < frame.height; ++y) {
    std::uint16_t* row = frame.row(y);
    // A sample above the frame's own range saturates instead of wrapping.
    for (int x = 0; x < frame.width; ++x)
      row[x] = static_cast<std::uint16_t>(std::min(row[x] << shift, 65535));
  }
}

}  // namespace lumaweld
