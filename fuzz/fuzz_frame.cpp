/*
 * Maps bytes to a small frame with options and back, and manages the temporary folder a fuzz run
 * works in. decode_fuzz_frame refuses no input, because modulo operations bring sizes and borders
 * into range; load_fuzz_frame then copies its result into the pipeline's FileData.
 * encode_fuzz_frame writes the same byte positions, so the two must change together.
 * enter_scratch_folder keeps its path in a static pointer, since an exit handler takes no
 * argument.
 */
#include "fuzz_frame.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/parallel.h"

namespace lumaweld::fuzz {

namespace {

std::uint8_t byte_at(const std::uint8_t* data, std::size_t size, std::size_t i) { return i < size ? data[i] : 0; }

}  // namespace

Options decode_options(unsigned bits) {
  Options o;
  o.interpolation = (bits & 1u) ? Interpolation::mean23 : Interpolation::amaze_edge;
  static const ChromaSmoothing cs_sizes[4] = {ChromaSmoothing::window2, ChromaSmoothing::off,
                                              ChromaSmoothing::window3, ChromaSmoothing::window5};
  o.chroma_smoothing = cs_sizes[(bits >> 1) & 3u];
  static const BadPixels bad_modes[4] = {BadPixels::normal, BadPixels::off, BadPixels::aggressive,
                                         BadPixels::normal};
  o.bad_pixels = bad_modes[(bits >> 3) & 3u];
  o.black_bad_pix = (bits >> 5) & 1u;
  o.use_fullres = !((bits >> 6) & 1u);
  o.use_alias_map = !((bits >> 7) & 1u);
  o.use_stripe_fix = !((bits >> 8) & 1u);
  // The debug dumps write several DNGs each (slow): only with bit 15 set.
  if ((bits >> 15) & 1u) {
    o.debug_black = (bits >> 9) & 1u;
    o.debug_blend = (bits >> 10) & 1u;
    o.debug_alias = (bits >> 11) & 1u;
    o.debug_amaze = (bits >> 12) & 1u;
  }
  apply_derived_rules(o);
  return o;
}

FuzzFrame decode_fuzz_frame(const std::uint8_t* data, std::size_t size) {
  FuzzFrame f;
  f.width = 1 + byte_at(data, size, 0) % MAX_FUZZ_SIDE;
  f.height = 1 + byte_at(data, size, 1) % MAX_FUZZ_SIDE;
  // The border can reach past the frame: with width 10, byte 12 gives 12 % 14 - 2 = 10, which
  // leaves an active width of 0 in load_fuzz_frame.
  f.left_border = byte_at(data, size, 2) % (f.width + 4) - 2;
  f.top_border = byte_at(data, size, 3) % (f.height + 4) - 2;
  f.options = decode_options(static_cast<unsigned>(byte_at(data, size, 4)) |
                             static_cast<unsigned>(byte_at(data, size, 5)) << 8);
  const std::uint8_t mode = byte_at(data, size, 6);

  const std::uint8_t* body = size > FUZZ_HEADER_SIZE ? data + FUZZ_HEADER_SIZE : nullptr;
  const std::size_t body_size = size > FUZZ_HEADER_SIZE ? size - FUZZ_HEADER_SIZE : 0;
  const std::size_t n = static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height);
  // Sized before the early return, so a header-only input still has width x height samples. That
  // return also keeps the % body_size below from dividing by zero.
  f.samples.assign(n, 0);
  if (body_size == 0) return f;

  if ((mode & 1u) == 0) {
    for (std::size_t i = 0; i < n; ++i) {
      // With an odd body length the pairs shift on each pass: 3 bytes give the pairs (0, 1), (2,
      // 0), (1, 2).
      const std::size_t j = (2 * i) % body_size;
      f.samples[i] = static_cast<std::uint16_t>(body[j] | body[(j + 1) % body_size] << 8);
    }
    return f;
  }
  // Interlaced rows over the whole valid level range: the black level B (0 .. 4000) and
  // the clip level W (B + 1 .. 16383) come from the first four sample bytes; borders sit
  // near B, dark rows a little above it, bright rows up to well past W, clipped there,
  // so that most such frames pass the pre-check and reach the later stages.
  const int black = (body[0] | body[1 % body_size] << 8) % 4001;
  // The divisor is at least 16383 - 4000 = 12383, so it is never 0.
  const int white = black + 1 + (body[2 % body_size] | body[3 % body_size] << 8) % (16383 - black);
  // Bit k makes the rows with y % 4 == k bright, so 12 selects rows 2 and 3. Bright rows shift by
  // 3 .. 10 and dark rows by 1, a gain ratio of 4 to 512 before clipping.
  const unsigned bright_phases = (mode >> 1) & 15u;
  const int bright_shift = 3 + ((mode >> 5) & 7);
  for (int y = 0; y < f.height; ++y) {
    const bool bright = (bright_phases >> (y % 4)) & 1u;
    for (int x = 0; x < f.width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(f.width) + static_cast<std::size_t>(x);
      const int b = body[i % body_size];
      int v;
      if (x < f.left_border || y < f.top_border) {
        // Spreads -8 .. 7 around black. For black below 8 the clamp stops a negative value from
        // becoming a large one in the 16-bit cast.
        v = std::max(black + (b & 15) - 8, 0);
      } else {
        v = std::min(black + (bright ? b << bright_shift : b << 1), white);
      }
      f.samples[i] = static_cast<std::uint16_t>(v);
    }
  }
  return f;
}

void load_fuzz_frame(const FuzzFrame& f, FileData& ctx) {
  ctx.full_width = f.width;
  ctx.full_height = f.height;
  ctx.active_width = f.width - f.left_border;
  ctx.active_height = f.height - f.top_border;
  ctx.left_border = f.left_border;
  ctx.top_border = f.top_border;
  ctx.frame.allocate(f.width, f.height, 1);
  std::copy(f.samples.begin(), f.samples.end(), ctx.frame.data());
}

// Reads back unchanged only for sides of 1 .. 72 and borders of -2 .. side + 1: a width of 100
// would return as 99 % 72 + 1 = 28.
std::vector<std::uint8_t> encode_fuzz_frame(int width, int height, int left_border, int top_border,
                                            unsigned option_bits, const std::vector<std::uint16_t>& samples) {
  std::vector<std::uint8_t> out;
  out.push_back(static_cast<std::uint8_t>(width - 1));
  out.push_back(static_cast<std::uint8_t>(height - 1));
  out.push_back(static_cast<std::uint8_t>(left_border + 2));
  out.push_back(static_cast<std::uint8_t>(top_border + 2));
  out.push_back(static_cast<std::uint8_t>(option_bits & 0xffu));
  out.push_back(static_cast<std::uint8_t>((option_bits >> 8) & 0xffu));
  out.push_back(0);
  for (std::uint16_t s : samples) {
    out.push_back(static_cast<std::uint8_t>(s & 0xffu));
    out.push_back(static_cast<std::uint8_t>(s >> 8));
  }
  return out;
}

// dir must be an absolute path, since rmdir runs after the change to "/". A subfolder is not
// unlinked and would make rmdir fail unreported.
void remove_folder(const char* dir) {
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") ::unlink((std::string(dir) + "/" + name).c_str());
    }
    ::closedir(d);
  }
  (void)!::chdir("/");
  ::rmdir(dir);
}

namespace {
// Points at the caller's buffer without copying it, so that buffer must live until exit.
const char* scratch_folder = nullptr;
void remove_scratch_folder() { remove_folder(scratch_folder); }
}  // namespace

void enter_scratch_folder(char* tmpl) {
  if (!::mkdtemp(tmpl) || ::chdir(tmpl) != 0) std::abort();
  scratch_folder = tmpl;
  // Exit handlers do not run after abort, so a crashed run leaves its folder behind.
  std::atexit(remove_scratch_folder);
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  set_thread_count(1);
}

}  // namespace lumaweld::fuzz
