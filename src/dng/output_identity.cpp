/*
 * Decides whether the file at an output name came from this program, judging by its first TIFF
 * directory. is_lumaweld_output opens the file and gives the descriptor to a TiffReader, whose
 * header() has to run first: it sets the byte order that u16 and u32 apply to everything read
 * afterwards. The entries are then walked until a Software or XMP value matches. A file that can't
 * be opened or parsed counts as not ours.
 */
#include "dng/output_identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "dng/dng_writer.h"

namespace lumaweld {

namespace {

constexpr std::uint16_t TAG_XMP = 0x02BC;
constexpr std::uint16_t TAG_SOFTWARE = 0x0131;
// 4 MiB. The count comes from the file, so it is held against this limit before a buffer is sized
// by it.
constexpr std::uint32_t MAX_VALUE_BYTES = 4u << 20;

class TiffReader {
 public:
  explicit TiffReader(int fd) : fd_(fd) {}

  // pread may deliver less than asked, hence the loop; an error or the end of the file before n
  // bytes gives false, with `out` perhaps partly filled.
  bool read_at(std::uint64_t offset, void* out, std::size_t n) const {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      const ssize_t r = ::pread(fd_, p, n, static_cast<off_t>(offset));
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
      offset += static_cast<std::uint64_t>(r);
    }
    return true;
  }
  bool header(std::uint32_t& first_ifd) {
    unsigned char h[8];
    if (!read_at(0, h, 8)) return false;
    if (h[0] == 'I' && h[1] == 'I') {
      little_ = true;
    } else if (h[0] == 'M' && h[1] == 'M') {
      little_ = false;
    } else {
      return false;
    }
    // The magic number in the file's own byte order: 2A 00 after "II", 00 2A after "MM".
    if (u16(h + 2) != 42) return false;
    first_ifd = u32(h + 4);
    return true;
  }
  std::uint16_t u16(const unsigned char* p) const {
    return static_cast<std::uint16_t>(little_ ? p[0] | p[1] << 8 : p[0] << 8 | p[1]);
  }
  // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by
  // 24 would not fit.
  std::uint32_t u32(const unsigned char* p) const {
    return little_ ? static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24
                   : static_cast<std::uint32_t>(p[3]) | static_cast<std::uint32_t>(p[2]) << 8 |
                         static_cast<std::uint32_t>(p[1]) << 16 | static_cast<std::uint32_t>(p[0]) << 24;
  }

 private:
  int fd_;
  bool little_ = true;
};

// The bytes of a one-byte-per-count value (ASCII, BYTE, UNDEFINED) of a 12-byte entry.
bool entry_bytes(const TiffReader& tiff, const unsigned char* entry, std::string& out) {
  const std::uint16_t type = tiff.u16(entry + 2);
  if (type != 1 && type != 2 && type != 7) return false;
  const std::uint32_t count = tiff.u32(entry + 4);
  if (count > MAX_VALUE_BYTES) return false;
  out.assign(count, '\0');
  // A value of up to four bytes sits in the entry itself, at byte 8; a longer one has its file
  // offset there.
  if (count <= 4) {
    std::memcpy(out.data(), entry + 8, count);
    return true;
  }
  return tiff.read_at(tiff.u32(entry + 8), out.data(), count);
}

bool xmp_subject_is_ours(const std::string& xmp) {
  const std::size_t open = xmp.find("<dc:subject>");
  if (open == std::string::npos) return false;
  const std::size_t close = xmp.find("</dc:subject>", open);
  const std::size_t item = xmp.find("<rdf:li>Bisensa</rdf:li>", open);
  return item != std::string::npos && item < close;
}

}  // namespace

bool is_lumaweld_output(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  TiffReader tiff(fd);
  bool ours = false;
  std::uint32_t ifd = 0;
  unsigned char count_bytes[2];
  if (tiff.header(ifd) && tiff.read_at(ifd, count_bytes, 2)) {
    const std::uint16_t n = tiff.u16(count_bytes);
    // The 16-bit count bounds this buffer: at most 65535 * 12 = 786420 bytes.
    std::vector<unsigned char> entries(static_cast<std::size_t>(n) * 12);
    if (tiff.read_at(ifd + 2u, entries.data(), entries.size())) {
      // Only the first entry of each tag counts, as TIFF readers take a directory: a
      // directory of thousands of repeated entries, each naming megabytes, would otherwise
      // keep the run reading for minutes.
      bool software_seen = false, xmp_seen = false;
      for (std::uint16_t i = 0; i < n && !ours; ++i) {
        const unsigned char* e = entries.data() + static_cast<std::size_t>(i) * 12;
        const std::uint16_t tag = tiff.u16(e);
        std::string value;
        if (tag == TAG_SOFTWARE && !software_seen) {
          software_seen = true;
          // strcmp stops at the first NUL, so the terminator that an ASCII count includes doesn't
          // spoil the match.
          ours = entry_bytes(tiff, e, value) && std::strcmp(value.c_str(), DEFAULT_SOFTWARE_NAME) == 0;
        } else if (tag == TAG_XMP && !xmp_seen) {
          xmp_seen = true;
          ours = entry_bytes(tiff, e, value) && xmp_subject_is_ours(value);
        }
      }
    }
  }
  ::close(fd);
  return ours;
}

}  // namespace lumaweld
