/*
 * Loads reference vectors from disk and compares stage results with them. load_golden_frame joins
 * a folder's arguments, values and one stage image into a single record, and same_as_stage reads a
 * stage image as the expected result. Both rest on the same file readers, which throw when a file
 * cannot be opened or an image's size disagrees with its shape. An absent vector directory is no
 * error: it gives an empty path and an empty list.
 */
#include "golden.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace lumaweld::test {

std::string golden_dir() {
  const char* env = std::getenv("LUMAWELD_GOLDEN_DIR");
  // The environment variable wins over the compiled-in path of the same name. If it names
  // something that is not a directory, the result is "", with no second try at the compiled-in
  // path.
  std::string dir = env ? env : LUMAWELD_GOLDEN_DIR;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return fs::canonical(dir).string();
  return "";
}

std::vector<std::string> golden_pipeline_vectors() {
  std::vector<std::string> out;
  const std::string dir = golden_dir();
  if (dir.empty()) return out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_directory() && fs::exists(e.path() / "values.json")) out.push_back(e.path().string());
  // Directory iteration has no specified order, so sorting keeps the list the same from run to
  // run.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::uint8_t> read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string read_text_file(const std::string& path) {
  auto b = read_file_bytes(path);
  return std::string(b.begin(), b.end());
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_text_file(path));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> read_args(const std::string& vector_dir) {
  std::vector<std::string> args;
  for (const std::string& line : read_lines(vector_dir + "/args"))
    if (!line.empty()) args.push_back(line);
  return args;
}

double JsonValues::num(const std::string& key) const {
  auto it = numbers.find(key);
  if (it == numbers.end()) throw std::runtime_error("no number " + key);
  return it->second;
}

const std::vector<double>& JsonValues::array(const std::string& key) const {
  auto it = arrays.find(key);
  if (it == arrays.end()) throw std::runtime_error("no array " + key);
  return it->second;
}

namespace {
// A cursor over text held by reference, so the text must outlive the parser. Each call moves i
// past what it consumed and throws on input it cannot read.
struct Parser {
  const std::string& s;
  std::size_t i = 0;
  void ws() {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  }
  void expect(char c) {
    ws();
    if (i >= s.size() || s[i] != c) throw std::runtime_error(std::string("json: expected ") + c);
    ++i;
  }
  // The text between two quotes is taken as it stands, without interpreting escapes.
  std::string str() {
    expect('"');
    const std::size_t end = s.find('"', i);
    if (end == std::string::npos) throw std::runtime_error("json: unterminated string");
    std::string out = s.substr(i, end - i);
    i = end + 1;
    return out;
  }
  double number() {
    ws();
    // Booleans become 1 and 0 here so that flags can share the numbers map.
    if (s.compare(i, 4, "true") == 0) {
      i += 4;
      return 1;
    }
    if (s.compare(i, 5, "false") == 0) {
      i += 5;
      return 0;
    }
    std::size_t used = 0;
    // The 64-character window saves copying the rest of the text for each number; used then tells
    // how far to advance. std::stod throws when no number starts here.
    double v = std::stod(s.substr(i, 64), &used);  // strtod reads back the shortest repr exactly
    i += used;
    return v;
  }
};
}  // namespace

JsonValues read_json_values(const std::string& path) {
  const std::string text = read_text_file(path);
  Parser p{text};
  JsonValues out;
  p.expect('{');
  p.ws();
  // Indexing a const string at its size yields '\0', so these peeks need no end check: truncated
  // input matches none of the characters and fails in the next expect or number call.
  if (p.s[p.i] == '}') return out;
  for (;;) {
    std::string key = p.str();
    p.expect(':');
    p.ws();
    if (p.s[p.i] == '[') {
      ++p.i;
      std::vector<double> arr;
      p.ws();
      // An empty array has to be caught before the loop, which starts by reading a number.
      if (p.s[p.i] != ']') {
        for (;;) {
          arr.push_back(p.number());
          p.ws();
          if (p.s[p.i] == ',') {
            ++p.i;
            continue;
          }
          break;
        }
      }
      p.expect(']');
      // A repeated key replaces the earlier array.
      out.arrays[key] = arr;
    } else {
      out.numbers[key] = p.number();
    }
    p.ws();
    if (p.s[p.i] == ',') {
      ++p.i;
      continue;
    }
    p.expect('}');
    break;
  }
  return out;
}

Image16 read_stage_image(const std::string& vector_dir, const std::string& stage) {
  const JsonValues shapes = read_json_values(vector_dir + "/shapes.json");
  const auto& shape = shapes.array(stage);
  // Shapes list rows first while images take width first, so a shape of [480, 640] becomes
  // Image16(640, 480).
  const int rows = static_cast<int>(shape.at(0));
  const int cols = static_cast<int>(shape.at(1));
  const std::string path =
      stage == "output" ? vector_dir + "/output.u16" : vector_dir + "/stages/" + stage + ".u16";
  auto bytes = read_file_bytes(path);
  // The exact size check also keeps the byte indexing below within the buffer.
  if (bytes.size() != static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * 2)
    throw std::runtime_error("size mismatch in " + path);
  Image16 img(cols, rows);
  // The low byte comes first: bytes 0x34, 0x12 make 0x1234, whatever the host's byte order.
  for (std::size_t k = 0; k < img.size(); ++k)
    img.data()[k] = static_cast<std::uint16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
  return img;
}

Image<float> read_f32_image(const std::string& path, int width, int height) {
  auto bytes = read_file_bytes(path);
  if (bytes.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
    throw std::runtime_error("size mismatch in " + path);
  Image<float> img(width, height);
  std::memcpy(img.data(), bytes.data(), bytes.size());  // little-endian host
  return img;
}

bool GoldenFrame::has_arg(const std::string& arg) const {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

GoldenFrame load_golden_frame(const std::string& vector_dir, const std::string& stage) {
  GoldenFrame f;
  f.dir = vector_dir;
  f.args = read_args(vector_dir);
  f.values = read_json_values(vector_dir + "/values.json");
  f.pixels = read_stage_image(vector_dir, stage);
  // Taken only after pixels has received its image, because assigning another one would leave the
  // pointer behind.
  f.raw.buffer = f.pixels.data();
  f.raw.width = f.pixels.width();
  f.raw.height = f.pixels.height();
  // The pitch counts bytes, two for each sample.
  f.raw.pitch = 2 * f.raw.width;
  f.raw.black_level = f.num("black_level");
  f.raw.white_level = f.num("white_level");
  const std::vector<double>& rib = f.values.array("row_is_bright");
  // Only the first four entries are used; at() throws if the file has fewer.
  for (std::size_t i = 0; i < 4; ++i) f.row_is_bright[i] = static_cast<int>(rib.at(i));
  // Comes after the levels are set, since the tables are built from them.
  build_ev_tables(f.ev, f.raw.black_level, f.raw.white_level);
  return f;
}

// Returns -1 when the sizes differ, leaving the position outputs untouched. Otherwise it scans row
// by row, so the first mismatch is the leftmost one in the topmost differing row.
long count_differences(ConstView16 a, ConstView16 b, int* first_x, int* first_y) {
  if (a.width != b.width || a.height != b.height) return -1;
  long n = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      if (a.at(x, y) != b.at(x, y)) {
        if (n == 0 && first_x) *first_x = x;
        if (n == 0 && first_y) *first_y = y;
        ++n;
      }
  return n;
}

::testing::AssertionResult same_as_stage(ConstView16 got, const std::string& vector_dir,
                                         const std::string& stage) {
  const Image16 expected = read_stage_image(vector_dir, stage);
  int x = -1, y = -1;
  // The count has three meanings: 0 is a match, a negative value a size mismatch, a positive value
  // differing samples. Only in the last case do x and y hold a real position to read from.
  const long n = count_differences(got, expected.view(), &x, &y);
  if (n == 0) return ::testing::AssertionSuccess();
  ::testing::AssertionResult r = ::testing::AssertionFailure();
  r << stage << ": ";
  if (n < 0)
    r << got.width << " x " << got.height << " against " << expected.width() << " x " << expected.height();
  else
    r << n << " samples differ, the first at (" << x << ", " << y << "): got " << got.at(x, y)
      << ", expected " << expected.at(x, y);
  return r;
}

}  // namespace lumaweld::test
