// Reading the reference vectors: raw uint16 arrays, the flat values file, shapes, args.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/image.h"
#include "raw/ev_tables.h"
#include "raw/raw_descriptor.h"

namespace lumaweld::test {

// Directory of the reference vectors, or "" when absent (a user's clone has none).
std::string golden_dir();
// The pipeline vector folders (full paths), sorted; empty when absent.
std::vector<std::string> golden_pipeline_vectors();

std::vector<std::uint8_t> read_file_bytes(const std::string& path);
std::string read_text_file(const std::string& path);
std::vector<std::string> read_lines(const std::string& path);

// The vector's program arguments: the non-empty lines of its "args" file.
std::vector<std::string> read_args(const std::string& vector_dir);

// A flat JSON object of numbers, booleans and arrays of numbers (the values and shapes files).
struct JsonValues {
  std::map<std::string, std::vector<double>> arrays;
  std::map<std::string, double> numbers;  // booleans as 0/1
  double num(const std::string& key) const;
  const std::vector<double>& array(const std::string& key) const;
  bool has(const std::string& key) const { return numbers.count(key) || arrays.count(key); }
};
JsonValues read_json_values(const std::string& path);

// A vector's stage image (uint16 little-endian) with its shape from shapes.json.
Image16 read_stage_image(const std::string& vector_dir, const std::string& stage);
Image<float> read_f32_image(const std::string& path, int width, int height);

// A pipeline vector's working frame as one stage hands it on: the stage image as the frame
// of a raw record (width, height, pitch, the vector's 16-bit black and white level), with
// the vector's arguments, values, row pattern and EV tables at its levels. Movable only:
// raw.buffer points into pixels.
struct GoldenFrame {
  std::string dir;
  std::vector<std::string> args;  // read_args
  JsonValues values;
  Image16 pixels;
  RawDescriptor raw;
  int row_is_bright[4] = {0, 0, 0, 0};
  EvTables ev;

  bool has_arg(const std::string& arg) const;
  int num(const std::string& key) const { return static_cast<int>(values.num(key)); }
};
GoldenFrame load_golden_frame(const std::string& vector_dir, const std::string& stage);

// Counts samples that differ; fills the first mismatch position.
long count_differences(ConstView16 a, ConstView16 b, int* first_x = nullptr, int* first_y = nullptr);

// Whether `got` equals the vector's `stage` image sample for sample (sizes included); the
// failure names the stage, how many samples differ and the first of them.
::testing::AssertionResult same_as_stage(ConstView16 got, const std::string& vector_dir,
                                         const std::string& stage);

}  // namespace lumaweld::test
