/*
 * Builds the metadata block that precedes the pixels of a little-endian DNG and allocates the
 * preview buffer that goes with it. The descriptor and the metadata are turned into three lists of
 * tag entries, for the preview, the raw image and the exposure data. The lists are measured to get
 * a padded header size, patched with the offsets that depend on that size, and then serialized in
 * two passes: first the directories, then the values too long to fit inside them. The stored
 * offsets hold only if the caller writes header, preview and raw data back to back in that order.
 * Failure is reported as an empty optional.
 */
#include "dng/dng_writer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

namespace lumaweld {

namespace {

// Shifting, rather than copying memory, gives the low byte first on a host of either byte order:
// 0x0142 becomes 42 01 00 00.
void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_le16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// A negative number wraps modulo 2^32, so -1 becomes FF FF FF FF, the two's complement form that
// the signed TIFF types use.
std::uint32_t bits(int v) { return static_cast<std::uint32_t>(v); }

// Bytes in one element of a TIFF type. Together with the count this decides whether a value fits
// in its directory entry or moves to the data area, so a new wider type must be listed here or it
// would be counted as one byte.
std::size_t type_size(std::uint16_t type) {
  switch (type) {
    case TIFF_SHORT:
    case TIFF_SSHORT:
      return 2;
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_FLOAT:
      return 4;
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
    case TIFF_DOUBLE:
      return 8;
    default:  // BYTE, ASCII, SBYTE, UNDEFINED
      return 1;
  }
}

// Length of a text including its terminating NUL, which TIFF counts too; an empty field gives 1.
// The search stops one short of the field's end, so the result never exceeds field_size and
// text_bytes can copy that many bytes from the same field. field_size must be at least 1.
std::uint32_t text_count(const char* field, std::size_t field_size) {
  return static_cast<std::uint32_t>(strnlen(field, field_size - 1) + 1);
}

// For data of at most four bytes held in `value`. Written low byte first, a lone SHORT lands in
// the first two bytes of the field, where TIFF expects it. Entries given 0 for an offset are
// filled in later by set_value.
IfdEntry inline_entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
  IfdEntry e;
  e.tag = tag;
  e.type = type;
  e.count = count;
  e.value = value;
  return e;
}

// The entry owns its bytes. Their number need not equal type size times count: build_header cuts
// or zero-fills longer data to the declared size, and puts data declared as four bytes or fewer
// straight into the entry.
IfdEntry ref_entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                   std::vector<std::uint8_t> bytes) {
  IfdEntry e;
  e.tag = tag;
  e.type = type;
  e.count = count;
  e.is_reference = true;
  e.referenced = std::move(bytes);
  return e;
}

// Copies exactly n bytes, NULs included, so `field` must have that many readable; for "Canon" the
// 6 takes in the terminator.
std::vector<std::uint8_t> text_bytes(const char* field, std::size_t n) {
  return std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(field),
                                   reinterpret_cast<const std::uint8_t*>(field) + n);
}

std::vector<std::uint8_t> int_bytes(std::initializer_list<std::uint32_t> values) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t v : values) put_le32(out, v);
  return out;
}

// Two bytes only; build_header zeroes the other half of the value field.
std::vector<std::uint8_t> short_bytes(std::uint16_t v) {
  std::vector<std::uint8_t> out;
  put_le16(out, v);
  return out;
}

std::vector<std::uint8_t> rational_bytes(std::initializer_list<URational> values) {
  std::vector<std::uint8_t> out;
  for (const URational& r : values) {
    put_le32(out, r.num);
    put_le32(out, r.den);
  }
  return out;
}

std::vector<std::uint8_t> srational_bytes(const SRational* values, std::size_t n) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < n; ++i) {
    put_le32(out, bits(values[i].num));
    put_le32(out, bits(values[i].den));
  }
  return out;
}

// Four characters or bytes left-justified in a little-endian value field.
constexpr std::uint32_t inline_bytes(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  // The first argument becomes the lowest byte and so comes first in the file: '0', '2', '2', '1'
  // give 0x31323230, which write_le32 puts out as 30 32 32 31.
  return static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b) << 8 |
         static_cast<std::uint32_t>(c) << 16 | static_cast<std::uint32_t>(d) << 24;
}

// The opcode list with the Bayer phase of `cfa_pattern`; an unknown layout keeps the
// metadata's own phase.
std::array<std::uint8_t, 28> opcode_list_for(const DngMetadata& meta, std::uint32_t cfa_pattern) {
  std::array<std::uint8_t, 28> list;
  std::memcpy(list.data(), meta.opcode_list, list.size());
  int phase;
  // The phase is named by the top-left pixel: 0 is green in a red row, 1 red, 2 blue, 3 green in a
  // blue row.
  switch (cfa_pattern) {
    case CFA_RGGB:
      phase = 1;
      break;
    case CFA_GRBG:
      phase = 0;
      break;
    case CFA_GBRG:
      phase = 3;
      break;
    case CFA_BGGR:
      phase = 2;
      break;
    default:
      return list;
  }
  // Opcode lists are big-endian whatever the byte order of the file, so the phase goes in the last
  // of these four bytes, unlike the other numbers written here.
  list[24] = 0;
  list[25] = 0;
  list[26] = 0;
  list[27] = static_cast<std::uint8_t>(phase);
  return list;
}

// Goes through append_header_bytes, so it advances the header's offset and is clipped at the
// buffer's end.
void write_le16(DngHeader& h, std::uint16_t v) {
  const std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
  append_header_bytes(h, b, 2);
}

void write_le32(DngHeader& h, std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                             static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  append_header_bytes(h, b, 4);
}

// Changes every entry with the tag and does nothing if there is none; build_header relies on that
// when a tiled raw directory has no strip offset. Only `value` is touched, so this has an effect
// in the file only for inline entries.
void set_value(std::vector<IfdEntry>& ifd, std::uint16_t tag, std::uint32_t value) {
  for (IfdEntry& e : ifd)
    if (e.tag == tag) e.value = value;
}

// The strip tags of the raw directory replaced by the tile tags, Compression 7.
void describe_tiles(std::vector<IfdEntry>& raw_ifd, const DngTileLayout& tiles) {
  // An image is described by strips or by tiles, not both, so offsets, rows per strip and byte
  // counts of the strip go.
  std::erase_if(raw_ifd,
                [](const IfdEntry& e) { return e.tag == 0x0111 || e.tag == 0x0116 || e.tag == 0x0117; });
  set_value(raw_ifd, 0x0103, 7);  // Compression: lossless JPEG
  const auto n = static_cast<std::uint32_t>(tiles.byte_counts.size());
  std::vector<std::uint8_t> counts;
  for (std::uint32_t c : tiles.byte_counts) put_le32(counts, c);
  raw_ifd.push_back(inline_entry(0x0142, TIFF_LONG, 1, bits(tiles.tile_width)));
  raw_ifd.push_back(inline_entry(0x0143, TIFF_LONG, 1, bits(tiles.tile_length)));
  // The offsets depend on the header size, which depends on this entry's length. Zeros of the
  // final length stand in until build_header knows the size.
  raw_ifd.push_back(ref_entry(0x0144, TIFF_LONG, n, std::vector<std::uint8_t>(4 * std::size_t{n})));
  raw_ifd.push_back(ref_entry(0x0145, TIFF_LONG, n, std::move(counts)));
  // TIFF wants tags in ascending order, and the tile tags were appended behind much higher ones.
  std::stable_sort(raw_ifd.begin(), raw_ifd.end(),
                   [](const IfdEntry& a, const IfdEntry& b) { return a.tag < b.tag; });
}

// Declared ahead because build_dng_header calls it before its definition below.
std::optional<DngHeaderBuild> build_header(const RawDescriptor& raw, const DngMetadata& meta,
                                           const DngTileLayout* tiles);

}  // namespace

// strncpy zero-fills what the name leaves over, but neither call writes the last byte of its
// array.
DngMetadata::DngMetadata() {
  std::strncpy(camera_name, DEFAULT_CAMERA_NAME, sizeof camera_name - 1);
  std::strncpy(software_name, DEFAULT_SOFTWARE_NAME, sizeof software_name - 1);
}

// The size the entry declares, not the length of `referenced`: three RATIONALs give 24. Measuring
// and writing both use this figure, which keeps the offsets in step with the data.
std::size_t IfdEntry::data_size() const { return type_size(type) * count; }

// Offsets that depend on the finished layout stay 0 here. Nothing sorts the lists except
// describe_tiles for the raw one, so a new entry has to be placed in ascending tag order by hand.
DngDirectories fill_dng_directories(const RawDescriptor& raw, const DngMetadata& meta,
                                    const DngTileLayout* tiles) {
  const std::array<std::uint8_t, 28> opcode_list = opcode_list_for(meta, raw.cfa_pattern);
  const auto preview_w = static_cast<std::uint32_t>(PREVIEW_WIDTH);
  const auto preview_h = static_cast<std::uint32_t>(PREVIEW_HEIGHT);
  const std::uint32_t camera_count = text_count(meta.camera_name, sizeof meta.camera_name);

  DngDirectories d;
  d.main_ifd = {
      inline_entry(0x00FE, TIFF_LONG, 1, 1),  // NewSubFileType: reduced-resolution image
      inline_entry(0x0100, TIFF_LONG, 1, preview_w),
      inline_entry(0x0101, TIFF_LONG, 1, preview_h),
      ref_entry(0x0102, TIFF_SHORT, 3, {8, 0, 8, 0, 8, 0}),
      inline_entry(0x0103, TIFF_SHORT, 1, 1),  // Compression: none
      inline_entry(0x0106, TIFF_SHORT, 1, 2),  // PhotometricInterpretation: RGB
      ref_entry(0x010E, TIFF_ASCII, 64, text_bytes(meta.image_description, 64)),
      ref_entry(0x010F, TIFF_ASCII, 6, text_bytes("Canon", 6)),
      ref_entry(0x0110, TIFF_ASCII, camera_count, text_bytes(meta.camera_name, camera_count)),
      inline_entry(0x0111, TIFF_LONG, 1, 0),   // StripOffsets: the header size
      inline_entry(0x0112, TIFF_SHORT, 1, 1),  // Orientation
      inline_entry(0x0115, TIFF_SHORT, 1, 3),  // SamplesPerPixel
      inline_entry(0x0116, TIFF_SHORT, 1, preview_h),
      inline_entry(0x0117, TIFF_LONG, 1, static_cast<std::uint32_t>(PREVIEW_DATA_SIZE)),
      inline_entry(0x011C, TIFF_SHORT, 1, 1),  // PlanarConfiguration: chunky
  };
  // These counts follow the text, so the header's size varies with the metadata.
  const std::uint32_t software_count = text_count(meta.software_name, sizeof meta.software_name);
  const std::uint32_t artist_count = text_count(meta.artist, sizeof meta.artist);
  const std::uint32_t copyright_count = text_count(meta.copyright, sizeof meta.copyright);
  auto& m = d.main_ifd;
  m.push_back(ref_entry(0x0131, TIFF_ASCII, software_count, text_bytes(meta.software_name, software_count)));
  // Nineteen characters of "YYYY:MM:DD HH:MM:SS" and the NUL.
  m.push_back(ref_entry(0x0132, TIFF_ASCII, 20, text_bytes(meta.date_time, 20)));
  m.push_back(ref_entry(0x013B, TIFF_ASCII, artist_count, text_bytes(meta.artist, artist_count)));
  m.push_back(inline_entry(0x014A, TIFF_LONG, 1, 0));  // SubIFDs: RAW_IFD
  m.push_back(ref_entry(0x8298, TIFF_ASCII, copyright_count, text_bytes(meta.copyright, copyright_count)));
  m.push_back(inline_entry(0x8769, TIFF_LONG, 1, 0));                         // ExifIFD: EXIF_IFD
  m.push_back(inline_entry(0x9216, TIFF_BYTE, 4, inline_bytes(1, 0, 0, 0)));  // TIFF/EPStandardID
  m.push_back(ref_entry(0xA431, TIFF_ASCII, 64, text_bytes(meta.body_serial_number, 64)));
  m.push_back(ref_entry(0xA434, TIFF_ASCII, 64, text_bytes(meta.lens_model, 64)));
  m.push_back(inline_entry(0xC612, TIFF_BYTE, 4, inline_bytes(1, 3, 0, 0)));  // DNGVersion
  m.push_back(inline_entry(0xC613, TIFF_BYTE, 4, inline_bytes(1, 3, 0, 0)));  // DNGBackwardVersion
  m.push_back(ref_entry(0xC614, TIFF_ASCII, camera_count, text_bytes(meta.camera_name, camera_count)));
  m.push_back(ref_entry(0xC621, TIFF_SRATIONAL, 9, srational_bytes(raw.color_matrix, 9)));
  m.push_back(ref_entry(0xC627, TIFF_RATIONAL, 3, rational_bytes({{1, 1}, {1, 1}, {1, 1}})));
  m.push_back(ref_entry(0xC628, TIFF_RATIONAL, 3,
                        rational_bytes({{meta.as_shot_neutral.numerator[0], NEUTRAL_DENOMINATOR},
                                        {meta.as_shot_neutral.numerator[1], NEUTRAL_DENOMINATOR},
                                        {meta.as_shot_neutral.numerator[2], NEUTRAL_DENOMINATOR}})));
  m.push_back(ref_entry(0xC62A, TIFF_SRATIONAL, 1, srational_bytes(&raw.exposure_bias, 1)));
  m.push_back(ref_entry(0xC62B, TIFF_RATIONAL, 1, rational_bytes({{1, 1}})));  // BaselineNoise
  m.push_back(ref_entry(0xC62C, TIFF_RATIONAL, 1, rational_bytes({{4, 3}})));  // BaselineSharpness
  m.push_back(ref_entry(0xC62E, TIFF_RATIONAL, 1, rational_bytes({{1, 1}})));  // LinearResponseLimit
  m.push_back(inline_entry(0xC65A, TIFF_SHORT, 1, 21));                        // CalibrationIlluminant1: D65
  m.push_back(inline_entry(0xC65B, TIFF_SHORT, 1, 21));                        // CalibrationIlluminant2: D65
  m.push_back(ref_entry(0xC764, TIFF_SRATIONAL, 1, srational_bytes(&meta.frame_rate, 1)));

  // SHORT values taken from 32-bit descriptor fields carry the field's four bytes.
  d.raw_ifd = {
      inline_entry(0x00FE, TIFF_LONG, 1, 0),  // NewSubFileType: main image
      ref_entry(0x0100, TIFF_LONG, 1, int_bytes({bits(raw.width)})),
      ref_entry(0x0101, TIFF_LONG, 1, int_bytes({bits(raw.height)})),
      ref_entry(0x0102, TIFF_SHORT, 1, int_bytes({bits(raw.bits_per_pixel)})),
      inline_entry(0x0103, TIFF_SHORT, 1, 1),      // Compression: none
      inline_entry(0x0106, TIFF_SHORT, 1, 32803),  // PhotometricInterpretation: CFA
      inline_entry(0x0111, TIFF_LONG, 1, 0),       // StripOffsets: header + preview
      inline_entry(0x0115, TIFF_SHORT, 1, 1),      // SamplesPerPixel
      ref_entry(0x0116, TIFF_SHORT, 1, int_bytes({bits(raw.height)})),
      ref_entry(0x0117, TIFF_LONG, 1, int_bytes({bits(raw.frame_size)})),
      ref_entry(0x011A, TIFF_RATIONAL, 1, rational_bytes({{180, 1}})),
      ref_entry(0x011B, TIFF_RATIONAL, 1, rational_bytes({{180, 1}})),
      inline_entry(0x011C, TIFF_SHORT, 1, 1),              // PlanarConfiguration: chunky
      inline_entry(0x0128, TIFF_SHORT, 1, 2),              // ResolutionUnit: inch
      inline_entry(0x828D, TIFF_SHORT, 2, 2u | 2u << 16),  // CFARepeatPatternDim 2, 2
      ref_entry(0x828E, TIFF_BYTE, 4, int_bytes({raw.cfa_pattern})),
      ref_entry(0xC61A, TIFF_LONG, 1, int_bytes({bits(raw.black_level)})),
      ref_entry(0xC61D, TIFF_LONG, 1, int_bytes({bits(raw.white_level)})),
      ref_entry(0xC61F, TIFF_LONG, 2, int_bytes({bits(raw.crop.x), bits(raw.crop.y)})),
      ref_entry(0xC620, TIFF_LONG, 2, int_bytes({bits(raw.crop.width), bits(raw.crop.height)})),
      ref_entry(0xC68D, TIFF_LONG, 4,
                int_bytes({bits(raw.active_area.y1), bits(raw.active_area.x1), bits(raw.active_area.y2),
                           bits(raw.active_area.x2)})),
      ref_entry(0xC740, TIFF_UNDEFINED, 28,
                text_bytes(reinterpret_cast<const char*>(opcode_list.data()), 28)),
  };
  // Three entries go and four come, 22 becoming 23, so this has to happen before anything measures
  // the directories.
  if (tiles) describe_tiles(d.raw_ifd, *tiles);

  std::vector<std::uint8_t> date_time_original = text_bytes(meta.date_time, 20);
  // Four bytes still fit in the entry itself, so this text takes no room in the data area.
  std::vector<std::uint8_t> sub_sec = text_bytes(meta.sub_sec_time, 4);
  d.exif_ifd = {
      ref_entry(0x829A, TIFF_RATIONAL, 1, rational_bytes({meta.exposure_time})),
      ref_entry(0x829D, TIFF_RATIONAL, 1, rational_bytes({meta.f_number})),
      inline_entry(0x8822, TIFF_SHORT, 1, 0),  // ExposureProgram
      ref_entry(0x8827, TIFF_SHORT, 1, short_bytes(meta.iso)),
      inline_entry(0x9000, TIFF_UNDEFINED, 4, inline_bytes('0', '2', '2', '1')),  // ExifVersion
      ref_entry(0x9003, TIFF_ASCII, 20, date_time_original),
      ref_entry(0x9201, TIFF_SRATIONAL, 1, srational_bytes(&meta.shutter_speed_value, 1)),
      ref_entry(0x9202, TIFF_RATIONAL, 1, rational_bytes({meta.aperture_value})),
      ref_entry(0x9204, TIFF_SRATIONAL, 1, srational_bytes(&meta.exposure_bias_value, 1)),
      ref_entry(0x9205, TIFF_RATIONAL, 1, rational_bytes({meta.max_aperture_value})),
      inline_entry(0x9207, TIFF_SHORT, 1, 0),  // MeteringMode
      inline_entry(0x9209, TIFF_SHORT, 1, 0),  // Flash
      ref_entry(0x920A, TIFF_RATIONAL, 1, rational_bytes({meta.focal_length})),
      ref_entry(0x9290, TIFF_ASCII, 4, sub_sec),
      ref_entry(0x9291, TIFF_ASCII, 4, sub_sec),
      ref_entry(0xA405, TIFF_SHORT, 1, short_bytes(meta.focal_length_35mm)),
  };
  return d;
}

// Bytes used before padding: 8 for the TIFF header, then for each directory a 2-byte count, 12
// bytes an entry and a 4-byte link. It must mirror what build_header writes; if this came out too
// small, append_header_bytes would silently drop the end of the data.
std::size_t dng_header_total(const DngDirectories& dirs) {
  std::size_t total = 8;
  for (const auto* ifd : {&dirs.main_ifd, &dirs.raw_ifd, &dirs.exif_ifd}) {
    total += 2 + 4;
    for (const IfdEntry& e : *ifd) {
      total += 12;
      const std::size_t n = e.data_size();
      // Longer values take an even number of bytes so that each starts on an even offset: 13
      // counts as 14, 14 stays 14.
      if (n > 4) total += (n + 1) & ~static_cast<std::size_t>(1);
    }
  }
  return total;
}

// Goes to the next multiple of 512 even from an exact one: 1000 gives 1024, but 1024 gives 1536.
// At least one byte of padding therefore remains.
std::size_t dng_header_size(std::size_t total) { return total / 512 * 512 + 512; }

void append_header_bytes(DngHeader& header, const void* bytes, std::size_t n) {
  // The subtraction cannot wrap as long as offset stays at or below size, which this clipping
  // maintains.
  if (n > header.size - header.offset) n = header.size - header.offset;  // never past the buffer
  std::memcpy(header.buffer.get() + header.offset, bytes, n);
  header.offset += n;
}

std::optional<DngHeaderBuild> build_dng_header(const RawDescriptor& raw, const DngTileLayout* tiles) {
  return build_dng_header(raw, DngMetadata{}, tiles);
}

// The vectors used on the way may throw when memory runs out; that becomes the same empty result
// as a failed buffer allocation or a tile offset that is too large. Other exceptions pass through.
std::optional<DngHeaderBuild> build_dng_header(const RawDescriptor& raw, const DngMetadata& meta,
                                               const DngTileLayout* tiles) {
  try {
    return build_header(raw, meta, tiles);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

namespace {

std::optional<DngHeaderBuild> build_header(const RawDescriptor& raw, const DngMetadata& meta,
                                           const DngTileLayout* tiles) {
  DngHeaderBuild build;
  DngDirectories dirs = fill_dng_directories(raw, meta, tiles);
  const std::size_t size = dng_header_size(dng_header_total(dirs));
  if (tiles) {
    // Tiles follow the preview back to back; every offset must fit the 32-bit field.
    std::vector<std::uint8_t> offsets;
    // 64 bits wide, so that the sum below can exceed the 32-bit limit and be caught instead of
    // wrapping.
    std::uint64_t at = size + PREVIEW_DATA_SIZE;
    for (std::uint32_t c : tiles->byte_counts) {
      // Tests the tile's end, not just its start. Tiles of 100 and 60 bytes get the offsets `at`
      // and `at` + 100.
      if (at + c > UINT32_MAX) return std::nullopt;
      put_le32(offsets, static_cast<std::uint32_t>(at));
      at += c;
    }
    // The new array is as long as the zeros it replaces, one offset for each byte count, so the
    // size computed above still holds.
    for (IfdEntry& e : dirs.raw_ifd)
      if (e.tag == 0x0144) e.referenced = std::move(offsets);
  }

  build.header.buffer.reset(new (std::nothrow) std::uint8_t[size]);
  if (!build.header.buffer) return std::nullopt;
  build.header.size = size;
  // The parentheses zero the preview, which stays black until the caller renders into it.
  build.preview.reset(new (std::nothrow) std::uint8_t[PREVIEW_DATA_SIZE]());
  if (!build.preview) return std::nullopt;  // releases the header buffer

  // RAW_IFD_OFFSET and EXIF_IFD_OFFSET for the strip layout; the tile tags make the raw
  // directory one entry longer.
  const auto raw_ifd_offset = static_cast<std::uint32_t>(MAIN_IFD_OFFSET + 2 + dirs.main_ifd.size() * 12 + 4);
  // Directories lie end to end, each 2 + 12 per entry + 4 bytes long. With the first at 8 and 37
  // entries, the raw one starts at 458; its 22 entries put this one at 728, or at 740 with tiles.
  const auto exif_ifd_offset = static_cast<std::uint32_t>(raw_ifd_offset + 2 + dirs.raw_ifd.size() * 12 + 4);
  set_value(dirs.main_ifd, 0x014A, raw_ifd_offset);
  set_value(dirs.main_ifd, 0x8769, exif_ifd_offset);
  set_value(dirs.main_ifd, 0x0111, static_cast<std::uint32_t>(size));
  // Has no effect with tiles, whose directory no longer has this tag.
  set_value(dirs.raw_ifd, 0x0111, static_cast<std::uint32_t>(size + PREVIEW_DATA_SIZE));

  DngHeader& h = build.header;
  const std::uint8_t tiff_header[4] = {'I', 'I', 42, 0};
  append_header_bytes(h, tiff_header, 4);
  write_le32(h, MAIN_IFD_OFFSET);

  // Both passes below and the offsets above depend on this order; changing it means changing all
  // of them.
  const std::vector<IfdEntry>* ifds[3] = {&dirs.main_ifd, &dirs.raw_ifd, &dirs.exif_ifd};
  // The data area follows the last directory.
  std::size_t data_offset = 8;
  // For the strip layout this ends at 926, right behind the 16 exposure entries.
  for (const auto* ifd : ifds) data_offset += 2 + ifd->size() * 12 + 4;

  for (const auto* ifd : ifds) {
    write_le16(h, static_cast<std::uint16_t>(ifd->size()));
    for (const IfdEntry& e : *ifd) {
      write_le16(h, e.tag);
      write_le16(h, e.type);
      write_le32(h, e.count);
      const std::size_t n = e.data_size();
      // Only the position is written now; the bytes follow in the second pass. A 13-byte text at
      // 926 moves the next value to 940.
      if (n > 4) {
        write_le32(h, static_cast<std::uint32_t>(data_offset));
        data_offset += (n + 1) & ~static_cast<std::size_t>(1);
      } else if (e.is_reference) {
        // Short data sits at the front of the field with zeros behind it. A SHORT made by
        // int_bytes brings all four of its bytes.
        std::uint8_t field[4] = {0, 0, 0, 0};
        std::memcpy(field, e.referenced.data(), e.referenced.size() < 4 ? e.referenced.size() : 4);
        append_header_bytes(h, field, 4);
      } else {
        write_le32(h, e.value);
      }
    }
    write_le32(h, 0);  // the directories are not chained
  }

  // Visits the entries in the same order and with the same even rounding as the first pass, which
  // is what makes each value land at the offset already written for it.
  for (const auto* ifd : ifds) {
    for (const IfdEntry& e : *ifd) {
      const std::size_t n = e.data_size();
      if (n <= 4) continue;
      std::vector<std::uint8_t> bytes = e.referenced;
      // Brings the bytes to the declared size, since the offsets were computed from that and not
      // from the vector's length.
      bytes.resize(n, 0);
      if (n % 2) bytes.push_back(0);
      append_header_bytes(h, bytes.data(), bytes.size());
    }
  }

  // The buffer was allocated without being cleared, so the padding has to be zeroed here to give
  // the same file each time.
  std::memset(h.buffer.get() + h.offset, 0, h.size - h.offset);
  // Marks the header as full; a later append would add nothing.
  h.offset = h.size;
  return build;
}

}  // namespace

}  // namespace lumaweld
