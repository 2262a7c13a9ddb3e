#include "dng/dng_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "dng/dng_writer.h"
#include "dng/lossless_jpeg.h"
#include "platform/pending_file.h"
#include "platform/protected_files.h"

namespace lumaweld {

namespace {

// Opens the file a save writes: a new file beside the final name, moved over it when
// complete, so that an interrupted save never leaves a truncated file under the name. A
// symbolic link is followed (its target is replaced, the link stays); an existing
// non-regular file such as a device is written in place, never replaced.
bool open_for_save(PendingFile& file, const std::string& file_name, std::string& final_name) {
  final_name = file_name;
  struct stat st;
  if (::lstat(file_name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* resolved = ::realpath(file_name.c_str(), nullptr)) {
      final_name = resolved;
      std::free(resolved);
    }
  }
  const bool exists = ::stat(final_name.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return file.open_in_place(final_name);
  // A file we may not write stays as it is, as it would if it were opened for writing.
  if (exists && S_ISREG(st.st_mode) && ::access(final_name.c_str(), W_OK) != 0) return false;
  if (!file.create_beside(final_name)) return false;
  if (exists && S_ISREG(st.st_mode)) file.copy_mode(st.st_mode);
  return true;
}

// Writes `bytes` bytes of samples as 16-bit little-endian numbers; the frame is only read.
bool write_samples(PendingFile& file, const std::uint16_t* samples, std::size_t bytes) {
  if constexpr (std::endian::native == std::endian::little) {
    return file.write_all(samples, bytes);
  } else {
    std::uint8_t chunk[65536];
    const std::uint8_t* src = reinterpret_cast<const std::uint8_t*>(samples);
    while (bytes > 0) {
      const std::size_t n = bytes < sizeof chunk ? bytes : sizeof chunk;
      for (std::size_t i = 0; i + 1 < n; i += 2) {
        chunk[i] = src[i + 1];
        chunk[i + 1] = src[i];
      }
      if (n % 2) chunk[n - 1] = src[n];  // an odd count ends in the low byte of a sample
      if (!file.write_all(chunk, n)) return false;
      src += n;
      bytes -= n;
    }
    return true;
  }
}

struct EncodedRaw {
  DngTiles tiles;
  DngTileLayout layout;
};

// The view's rows as lossless JPEG tiles; nothing when memory runs out.
std::optional<EncodedRaw> encode_raw(const RawDescriptor& raw) {
  try {
    EncodedRaw e;
    e.tiles = encode_frame_tiles(frame_view(raw));
    e.layout.tile_width = e.tiles.tile_width;
    e.layout.tile_length = e.tiles.tile_length;
    for (const std::vector<std::uint8_t>& t : e.tiles.data) {
      if (t.size() > UINT32_MAX) return std::nullopt;
      e.layout.byte_counts.push_back(static_cast<std::uint32_t>(t.size()));
    }
    return e;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

bool write_tiles(PendingFile& file, const DngTiles& tiles) {
  for (const std::vector<std::uint8_t>& t : tiles.data)
    if (!file.write_all(t.data(), t.size())) return false;
  return true;
}

void warn_not_written(Report& report, const std::string& file_name, int err) {
  report.eprintf("**WARNING** couldn't write %s: %s\n", file_name.c_str(), std::strerror(err));
}

std::uint8_t tone(const RawDescriptor& raw, int s, int offset) {
  int d = s - raw.black_level;
  if (d < 1) d = 1;
  const float L = std::log2(static_cast<float>(d));
  const float M = std::log2(static_cast<float>(raw.white_level - raw.black_level));
  if (!(M > 5.0f)) return 0;  // white at most 32 above black: the curve has no range
  const double t = 255.0 * (static_cast<double>(L) + offset - 5) / (static_cast<double>(M) - 5);
  if (!(t > 0)) return 0;
  if (t >= 255) return 255;
  return static_cast<std::uint8_t>(t);  // truncated toward zero
}

}  // namespace

void render_preview(const RawDescriptor& raw, std::uint8_t* preview) {
  constexpr int PW = PREVIEW_WIDTH;
  constexpr int PH = PREVIEW_HEIGHT;
  const int dx = raw.cfa_pattern == CFA_GRBG ? 1 : 0;
  const int dy = raw.cfa_pattern == CFA_GBRG ? 1 : 0;
  // Positions come from the descriptor's crop; one outside the view reads as black.
  const ConstView16 frame = frame_view(raw);
  auto sample = [&frame](int x, int y) -> int {
    if (x < 0 || y < 0 || x >= frame.width || y >= frame.height) return 0;
    return frame.at(x, y);
  };
  for (int i = 0; i < PH; ++i) {
    const int y = raw.active_area.y1 + ((i * raw.crop.height / PH + raw.crop.y) & ~1) + dy;
    for (int j = 0; j < PW; ++j) {
      const int x = raw.active_area.x1 + ((j * raw.crop.width / PW + raw.crop.x) & ~1) + dx;
      std::uint8_t* px = preview + (static_cast<std::size_t>(i) * PW + static_cast<std::size_t>(j)) * 3;
      px[0] = tone(raw, sample(x, y), 0);
      px[1] = tone(raw, sample(x + 1, y), -1);
      px[2] = tone(raw, sample(x + 1, y + 1), 0);
    }
  }
}

namespace {

// Header, preview and samples into `file`; errno tells why when it returns false.
bool write_dng(const RawDescriptor& raw, const DngMetadata& meta, PendingFile& file, RawEncoding encoding) {
  std::optional<EncodedRaw> encoded;
  if (encoding == RawEncoding::lossless_jpeg) {
    encoded = encode_raw(raw);
    if (!encoded) {
      errno = ENOMEM;
      return false;
    }
  }
  std::optional<DngHeaderBuild> build = build_dng_header(raw, meta, encoded ? &encoded->layout : nullptr);
  if (!build) {
    errno = ENOMEM;
    return false;
  }
  render_preview(raw, build->preview.get());
  const ConstView16 frame = frame_view(raw);
  const std::size_t sample_bytes =
      frame.data != nullptr && raw.frame_size > 0 ? static_cast<std::size_t>(raw.frame_size) : 0;
  return file.write_all(build->header.buffer.get(), build->header.size) &&
         file.write_all(build->preview.get(), PREVIEW_DATA_SIZE) &&
         (encoded ? write_tiles(file, encoded->tiles) : write_samples(file, frame.data, sample_bytes));
}

}  // namespace

bool refuse_to_replace(Report& report, const ProtectedFiles& inputs, const std::string& name) {
  if (!inputs.contains(name)) return false;
  report.printf("**WARNING** %s is a file named on the command line; not overwriting it\n", name.c_str());
  return true;
}

int save_raw_dng(Report& report, const RawDescriptor& raw, const std::string& file_name,
                 const ProtectedFiles& inputs, RawEncoding encoding, Flush flush) {
  if (refuse_to_replace(report, inputs, file_name)) return 0;
  PendingFile file;
  std::string final_name;
  if (!open_for_save(file, file_name, final_name)) {
    warn_not_written(report, file_name, errno);
    return 0;
  }
  if (!write_dng(raw, DngMetadata{}, file, encoding) || !file.commit(final_name, false, flush)) {
    warn_not_written(report, file_name, errno);
    return 0;
  }
  return 1;
}

std::string write_output_dng(Report& report, const RawDescriptor& raw, const std::string& output_name,
                             const DngMetadata& meta, PendingFile& file, RawEncoding encoding) {
  report.printf("Output file     : %s\n", output_name.c_str());
  if (!file.create_beside(output_name) || !write_dng(raw, meta, file, encoding) || !file.close())
    return std::strerror(errno);
  return std::string();
}

}  // namespace lumaweld
