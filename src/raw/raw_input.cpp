#include "raw/raw_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/huge_pages.h"
#include "base/parallel.h"
#include "platform/process.h"
#include "raw/camera.h"

extern char** environ;

namespace lumaweld {

namespace {

constexpr std::int64_t SATURATE = INT64_MAX / 16;

bool is_c_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int clamp_to_int(std::int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// "%d": leading white space, optional sign, at least one digit.
bool scan_int(const char*& p, int& out) {
  while (is_c_space(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  const char* q = p;
  if (*q == '+' || *q == '-') negative = *q++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*q))) return false;
  std::int64_t v = 0;
  while (std::isdigit(static_cast<unsigned char>(*q))) {
    if (v < SATURATE) v = v * 10 + (*q - '0');
    ++q;
  }
  out = clamp_to_int(negative ? -v : v);
  p = q;
  return true;
}

// Bytes that can be held by the descriptor (frame_size is an int) and by this machine.
bool frame_fits_in_memory(std::int64_t width, std::int64_t height) {
  if (width < 0 || height < 0) return false;
  const std::int64_t image_bytes = 2 * width * height;  // both below 2^31: no overflow
  if (image_bytes > INT_MAX) return false;
  const std::int64_t total_bytes = 2 * width * (height + 1);
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page_size > 0 && total_bytes > static_cast<std::int64_t>(pages) * page_size) return false;
  return true;
}

// Not being able to start dcraw at all ends the run: no file could be read.
void start_dcraw(ChildProcess& dcraw, const std::vector<std::string>& argv, const std::string& name,
                 bool capture_stderr = false, const std::vector<std::string>* environment = nullptr,
                 bool limit_from_reading = false) {
  ChildProcess::Setup setup;
  setup.capture_stdout = true;
  setup.capture_stderr = capture_stderr;
  setup.environment = environment;
  setup.time_limit_from_reading = limit_from_reading;
  if (dcraw.start(argv, setup)) return;
  if (!findable("dcraw")) fail("dcraw not found in PATH (Debian package dcraw)");
  fail(name);
}

}  // namespace

int scan_size_line(const char* line, const char* prefix, int& a, int& b) {
  const std::size_t n = std::strlen(prefix);
  if (std::strncmp(line, prefix, n) != 0) return 0;
  const char* p = line + n;
  if (!scan_int(p, a)) return 0;
  // " x " in a scanf format: any white space, the letter, any white space.
  while (is_c_space(static_cast<unsigned char>(*p))) ++p;
  if (*p != 'x') return 1;
  ++p;
  if (!scan_int(p, b)) return 1;
  return 2;
}

IdentifyOutput read_identify_output(std::FILE* out) {
  IdentifyOutput result;
  RawSizes& sizes = result.sizes;
  char line[100];
  while (std::fgets(line, sizeof line, out)) {
    if (std::strncmp(line, "Full size: ", 11) == 0) {
      if (scan_size_line(line, "Full size: ", sizes.full_width, sizes.full_height) != 2) fail_file("sscanf");
    } else if (std::strncmp(line, "Output size: ", 13) == 0) {
      if (scan_size_line(line, "Output size: ", sizes.active_width, sizes.active_height) != 2)
        fail_file("sscanf");
    } else if (const std::optional<AsShotNeutral> neutral = parse_multipliers_line(line)) {
      result.as_shot_neutral = neutral;
    }
  }
  return result;
}

void check_input_readable(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) fail_file(name + ": " + std::strerror(errno));
  struct stat st;
  const bool directory = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  if (directory) fail_file(name + ": " + std::strerror(EISDIR));
}

RawInputRuns::RawInputRuns(const std::string& input_name, ExifToolPool& tool,
                           std::function<void(const RawSizes&)> wait_before_decode)
    : name(input_name),
      exiftool(tool),
      before_decode(std::move(wait_before_decode)),
      query_file(input_name, ExifToolPath::Use::file) {
  std::fflush(stdout);
  // Its diagnostics are passed on through the file's report, after the run.
  start_dcraw(identify, {"dcraw", "-v", "-i", "-t", "0", name}, name, true);
  if (!before_decode) start_decode();
  camera_query = ask_camera_model(exiftool, query_file);
}

void RawInputRuns::start_decode() {
  if (decode_started) return;
  decode_started = true;
  // Its diagnostics are held back until the identify run's are out, as when one ran
  // after the other. dcraw holds the whole frame in one malloc'd block; in huge pages it
  // decodes faster.
  const std::vector<std::string> env =
      environment_with_malloc_huge_pages(environ, malloc_huge_page_tunable_known());
  // Its time limit counts from when its frame is read: until then it may only wait on
  // its full pipe, as long as the camera query takes (behind an earlier file's metadata
  // copy that hangs, that copy's whole limit), which one file after the other, with
  // exiftool idle, never waits.
  start_dcraw(decode, {"dcraw", "-4", "-E", "-c", "-t", "0", name}, name, true, &env, true);
}

RawInputRuns::~RawInputRuns() {
  // A query left unanswered by a file that ended early is not waited for.
  ExifToolPool::forget(camera_query);
}

namespace {

// read_identify_output on text already read.
IdentifyOutput parse_identify_output(std::string& text) {
  if (text.empty()) return IdentifyOutput{};
  std::FILE* stream = ::fmemopen(text.data(), text.size(), "r");
  if (!stream) fail("malloc");
  try {
    IdentifyOutput identified = read_identify_output(stream);
    std::fclose(stream);
    return identified;
  } catch (...) {
    std::fclose(stream);
    throw;
  }
}

}  // namespace

RawIdentity identify_raw_file(Report& report, RawInputRuns& runs, RawDescriptor& raw) {
  const std::string& name = runs.name;
  ChildProcess& dcraw = runs.identify;
  // The identify run is short and read to its end first: what it says on standard error
  // comes before the camera query's lines, as when it wrote to the terminal while
  // exiftool was asked; its output is read after them.
  std::string text;
  if (std::FILE* out = dcraw.stdout_stream()) {
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, out)) > 0;) text.append(chunk, n);
  }
  std::string errors;
  const ExitInfo status = dcraw.wait_collecting_stderr(&errors);
  if (!errors.empty()) report.eprintf("%s", errors.c_str());
  // A decode that waits for the sizes may start now, beside the camera query; a size
  // line that does not parse ends the file below, in its place.
  if (runs.before_decode) {
    RawSizes known;
    try {
      known = parse_identify_output(text).sizes;
    } catch (const ReportedError&) {
      known = RawSizes{};
    }
    runs.before_decode(known);
    runs.start_decode();
  }

  RawIdentity identity;
  const CameraIdentity camera = camera_model_reply(report, runs.camera_query, runs.query_file);
  runs.camera_query = ExifToolPool::Ticket{};
  if (!apply_camera_matrix(report, camera.model_id, raw)) fail_file("RAW INFO INJECTION FAILED");
  identity.raw_bits = camera.raw_bits;

  const IdentifyOutput identified = parse_identify_output(text);
  const RawSizes& sizes = identified.sizes;
  // A failed identify run shows in the sizes and then in the extract run's checks.
  if (status.timed_out) fail_file(name + ": " + time_limit_message("dcraw"));

  report.printf("Full size       : %d x %d\n", sizes.full_width, sizes.full_height);
  report.printf("Active area     : %d x %d\n", sizes.active_width, sizes.active_height);
  identity.sizes = sizes;
  identity.as_shot_neutral = identified.as_shot_neutral.value_or(DEFAULT_AS_SHOT_NEUTRAL);
  return identity;
}

int RawSizes::left_border() const {
  return clamp_to_int(static_cast<std::int64_t>(full_width) - active_width);
}

int RawSizes::top_border() const {
  return clamp_to_int(static_cast<std::int64_t>(full_height) - active_height);
}

PgmHeader parse_pgm_header(std::FILE* stream) {
  PgmHeader header;
  if (std::fgetc(stream) != 'P') return header;
  if (std::fgetc(stream) != '5') return header;

  std::int64_t numbers[3] = {0, 0, 0};
  int index = 0;
  bool in_number = false;
  bool in_comment = false;
  while (index < 3) {
    const int c = std::fgetc(stream);
    if (c == EOF) return header;
    if (c == '#') {
      in_comment = true;
      continue;
    }
    if (in_comment) {
      if (c != '\n') continue;
      // The newline that ends a comment is an ordinary character again.
      in_comment = false;
    }
    if (c >= '0' && c <= '9') {
      if (numbers[index] < SATURATE) numbers[index] = numbers[index] * 10 + (c - '0');
      in_number = true;
    } else if (in_number) {
      if (!is_c_space(c)) return header;
      in_number = false;
      ++index;
    }
  }
  header.valid = true;
  header.width = numbers[0];
  header.height = numbers[1];
  header.max_value = numbers[2];
  return header;
}

namespace {

// Waits for the decode run and passes on what it said on standard error.
ExitInfo finish_decode(Report& report, ChildProcess& dcraw) {
  std::string errors;
  const ExitInfo status = dcraw.wait_collecting_stderr(&errors);
  if (!errors.empty()) report.eprintf("%s", errors.c_str());
  return status;
}

}  // namespace

Image16 read_raw_frame(Report& report, RawInputRuns& runs, const RawSizes& sizes) {
  const std::string& name = runs.name;
  runs.start_decode();
  ChildProcess& dcraw = runs.decode;
  dcraw.arm_time_limit();
  Image16 frame;
  std::FILE* stream = dcraw.stdout_stream();
  if (!stream) fail(name);
  // A stream cut short by the time limit is reported as that, not as its symptom.
  auto fail_stream = [&](const char* detail) {
    if (finish_decode(report, dcraw).timed_out) fail_file(name + ": " + time_limit_message("dcraw"));
    fail_file(detail);
  };

  const PgmHeader header = parse_pgm_header(stream);
  if (!header.valid) fail_stream("dcraw output is not a valid PGM file\n");
  if (header.width != sizes.full_width) fail_stream("pgm width");
  if (header.height != sizes.full_height) fail_stream("pgm height");

  if (!frame_fits_in_memory(header.width, header.height)) fail("malloc");
  const int width = static_cast<int>(header.width);
  const int height = static_cast<int>(header.height);
  try {
    frame.allocate(width, height, 1);
  } catch (const std::bad_alloc&) {
    fail("malloc");
  }

  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  auto* bytes = reinterpret_cast<unsigned char*>(frame.data());
  if (std::fread(bytes, 1, count * 2, stream) != count * 2) fail_stream("fread");
  const ExitInfo status = finish_decode(report, dcraw);
  if (status.timed_out) fail_file(name + ": " + time_limit_message("dcraw"));
  if (status.signaled) fail_file(name + ": dcraw was ended by signal " + std::to_string(status.signal));
  if (!status.ok()) fail_file(name + ": dcraw exited with status " + std::to_string(status.exit_status));

  // Most significant byte first in the stream; native order in memory. Row by row in
  // parallel: the frame is only ready once this is done.
  std::uint16_t* samples = frame.data();
  const std::size_t row = static_cast<std::size_t>(width);
  parallel_rows(0, height, [&](int lo, int hi) {
    const std::size_t end = static_cast<std::size_t>(hi) * row;
    for (std::size_t i = static_cast<std::size_t>(lo) * row; i < end; ++i)
      samples[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  });
  return frame;
}

void load_raw_descriptor(RawDescriptor& raw, Image16& frame, int left_border, int top_border) {
  raw.width = frame.width();
  raw.height = frame.height();
  raw.buffer = frame.data();
  raw.view_row = 0;
  raw.pitch = 2 * raw.width;
  raw.frame_size = raw.pitch * raw.height;
  raw.active_area = ActiveArea{top_border, left_border, raw.height, raw.width};
  raw.crop = CropWindow{0, 0, raw.width - left_border, raw.height - top_border};
  raw.black_level = DEFAULT_BLACK_LEVEL;
  raw.white_level = DEFAULT_WHITE_LEVEL;
}

bool check_interlaced(const RawDescriptor& raw) {
  constexpr int TABLE_SIZE = 1 << RAW_BITS;
  std::vector<double> log2_table(TABLE_SIZE);
  for (int v = 0; v < TABLE_SIZE; ++v) {
    log2_table[static_cast<std::size_t>(v)] =
        std::log2(static_cast<double>(std::max(v - raw.black_level, 1)));
  }
  if (raw.height - 2 <= 2) return false;

  const int near_black = raw.black_level + 32;
  // Samples at or above the white level are skipped; anything the table cannot index is
  // skipped the same way.
  const int too_bright = std::min(raw.white_level, TABLE_SIZE);
  // Adds the terms of row y to sum, column by column.
  const ConstView16 frame = frame_view(raw);
  auto add_row = [&](int y, double& sum, std::int64_t& count) {
    const std::uint16_t* row = frame.row(y);
    const std::uint16_t* row_below = frame.row(y + 2);
    for (int x = 2; x <= raw.width - 3; ++x) {
      const int a = row[x];
      const int b = row_below[x];
      if (a <= near_black && b <= near_black) continue;
      if (a >= too_bright || b >= too_bright) continue;
      sum += std::fabs(log2_table[static_cast<std::size_t>(b)] - log2_table[static_cast<std::size_t>(a)]);
      ++count;
    }
  };
  const int y_end = raw.height - 2;  // rows 2 ... height - 3

  // The decision is that of one running sum over the rows in order. Summed in blocks the
  // total rounds differently, but both lie within 2 n u of the exact sum of the n
  // non-negative terms (u = 2^-53); a mean farther than that from 0.5 decides alike, and
  // only a mean within the bound is summed again in order.
  std::vector<double> block_sum(static_cast<std::size_t>(thread_count()), 0.0);
  std::vector<std::int64_t> block_count(block_sum.size(), 0);
  parallel_blocks(2, y_end, 0, [&](int lo, int hi, int worker) {
    double sum = 0;
    std::int64_t count = 0;
    for (int y = lo; y < hi; ++y) add_row(y, sum, count);
    block_sum[static_cast<std::size_t>(worker)] += sum;
    block_count[static_cast<std::size_t>(worker)] += count;
  });
  double sum = 0;
  std::int64_t count = 0;
  for (std::size_t w = 0; w < block_sum.size(); ++w) {
    sum += block_sum[w];
    count += block_count[w];
  }
  if (count == 0) return false;
  const double slack = 8.0 * static_cast<double>(count) * 0x1p-53 + 0x1p-40;
  const double mean = sum / static_cast<double>(count);
  if (mean > 0.5 * (1.0 + slack)) return true;
  if (mean < 0.5 * (1.0 - slack)) return false;
  sum = 0;
  count = 0;
  for (int y = 2; y < y_end; ++y) add_row(y, sum, count);
  return sum / static_cast<double>(count) > 0.5;
}

}  // namespace lumaweld
