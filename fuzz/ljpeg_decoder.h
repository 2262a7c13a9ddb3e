// A strict decoder of lossless JPEG (process 14: SOF3, Huffman-coded differences), written
// from the JPEG standard for the fuzz runs: it checks every marker, length and code of
// the stream the encoder writes, rather than reading it as forgivingly as a raw reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumaweld::fuzz {

struct DecodedJpeg {
  int precision = 0;
  int width = 0;  // samples per line of each component
  int height = 0;
  int components = 0;
  // Row-major, the components of a line interleaved: components * width values a row.
  std::vector<std::uint16_t> samples;
};

// Decodes one image; returns "" or what is wrong with the stream.
std::string decode_lossless_jpeg(const std::uint8_t* data, std::size_t size, DecodedJpeg& out);

}  // namespace lumaweld::fuzz
