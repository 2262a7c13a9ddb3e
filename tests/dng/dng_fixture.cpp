/*
 * Builds a frame with predictable samples for the DNG tests, decodes little-endian fields and
 * directories from written bytes, and runs external programs while capturing their output. The
 * byte readers use checked access, so a truncated file throws instead of being read past its end.
 */
#include "dng_fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "analysis/interlace.h"

extern char** environ;

namespace lumaweld::test {

// Both multipliers are odd, so modulo 65536 no value repeats within a row or column of up to 65536
// samples, and a shifted row or column shows up in a comparison. Sample (1, 0) is 31153 and (0, 1)
// is 40503.
TestFrame::TestFrame(int width, int height, int left, int top) : LoadedFrame(width, height, left, top) {
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.at(x, y) = static_cast<std::uint16_t>(
          (static_cast<unsigned>(x) * 2654435761u ^ static_cast<unsigned>(y) * 40503u) & 0xFFFF);
  raw.black_level = 2048 * 4;
  raw.white_level = 15000 * 4;
  const int m[9] = {6847, -614, -1014, -4669, 12737, 2139, -1197, 2488, 6846};
  for (int i = 0; i < 9; ++i) raw.color_matrix[i] = {m[i], 10000};
}

void TestFrame::shift_view() { shift_bayer_view(raw); }

std::vector<std::uint16_t> TestFrame::samples_copy() const {
  return std::vector<std::uint16_t>(image.data(), image.data() + image.size());
}

std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8);
}

// Each byte is widened to unsigned before shifting, because a top byte of 128 or more would not
// fit a signed int after a shift by 24.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b.at(at)) | static_cast<std::uint32_t>(b.at(at + 1)) << 8 |
         static_cast<std::uint32_t>(b.at(at + 2)) << 16 | static_cast<std::uint32_t>(b.at(at + 3)) << 24;
}

// A directory is a 16-bit count, 12-byte entries and the offset of the next directory. At offset 8
// with 3 entries, they start at 10, 22 and 34, and the link is at 46. The value is the raw last
// four bytes, whether data or an offset.
std::vector<ReadEntry> read_ifd(const std::vector<std::uint8_t>& file, std::size_t at,
                                std::uint32_t* next_ifd) {
  std::vector<ReadEntry> entries;
  const std::uint16_t n = le16(file, at);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t p = at + 2 + i * 12;
    entries.push_back({le16(file, p), le16(file, p + 2), le32(file, p + 4), le32(file, p + 8)});
  }
  if (next_ifd) *next_ifd = le32(file, at + 2 + n * 12u);
  return entries;
}

// Returns the first match as a pointer into `ifd`, valid only while that vector lives unchanged,
// or null.
const ReadEntry* find_tag(const std::vector<ReadEntry>& ifd, std::uint16_t tag) {
  for (const ReadEntry& e : ifd)
    if (e.tag == tag) return &e;
  return nullptr;
}

namespace {

std::string drain(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

}  // namespace

int run_capture(const std::vector<std::string>& argv, std::string* out, std::string* err) {
  // Standard error goes to a file so that the two streams cannot block each other.
  char err_path[] = "/tmp/lumaweld-test-stderr-XXXXXX";
  const int err_fd = mkstemp(err_path);
  if (err_fd < 0) return -1;
  // The open descriptor keeps the file usable, and nothing is left in /tmp afterwards.
  unlink(err_path);
  int out_pipe[2];
  if (pipe(out_pipe) != 0) return -1;
  std::vector<char*> args;
  // The pointers borrow the strings in `argv`, which must hold at least the program name.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Without closing the parent's write end, drain would never see end of file.
  close(out_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_fd);
    return -1;
  }
  // Reading comes before waiting, since a child blocked on a full pipe would never exit.
  std::string o = drain(out_pipe[0]);
  close(out_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = std::move(o);
  if (err) {
    // The child wrote through the same file offset, which now stands at the end.
    lseek(err_fd, 0, SEEK_SET);
    *err = drain(err_fd);
  }
  close(err_fd);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace lumaweld::test
