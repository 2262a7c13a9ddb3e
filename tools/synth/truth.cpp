// The truth beside a generated frame: float planes, a 16-bit PGM and the parameters.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "synth.h"

namespace lumaweld::synth {

namespace {

// Turns a generated frame into reference files in one directory. write_truth drives the work: it
// encodes each output completely in memory, then hands the bytes to write_bytes, which creates or
// replaces the file and throws on failure. Files go out one after another, so an exception leaves
// the earlier ones on disk. params_json builds its text by hand, with esc and num making strings
// and doubles fit for JSON. The sample encoders shift bytes out explicitly, so the result doesn't
// depend on the host's byte order.
void write_bytes(const std::string& path, const void* data, std::size_t size,
                 const std::string& header = "") {
  std::FILE* fp = std::fopen(path.c_str(), "wb");
  if (!fp) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  bool ok = header.empty() || std::fwrite(header.data(), 1, header.size(), fp) == header.size();
  ok = ok && (size == 0 || std::fwrite(data, 1, size, fp) == size);
  // fclose comes first in the expression so the file is closed even after a failed write. Its
  // result counts too, since buffered data may only fail to reach the disk at this point.
  ok = (std::fclose(fp) == 0) && ok;
  if (!ok) throw std::runtime_error("cannot write " + path);
}

// Writes raw little-endian samples with no header, so a reader must take the dimensions from
// elsewhere, such as params.json. For example, 1.0f has the bits 0x3f800000 and is stored as 00 00
// 80 3f.
void write_f32(const std::string& path, const std::vector<float>& v) {
  std::vector<std::uint8_t> b(v.size() * 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint32_t u;
    std::memcpy(&u, &v[i], 4);
    for (int k = 0; k < 4; ++k)
      b[i * 4 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>((u >> (8 * k)) & 0xff);
  }
  write_bytes(path, b.data(), b.size());
}

// Bytes from 0x80 up pass through unchanged, which keeps UTF-8 text intact.
std::string esc(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      o += buf;
    } else {
      o += c;
    }
  }
  return o;
}

// Seventeen significant digits let a finite double be read back exactly; 0.1 becomes
// 0.10000000000000001.
std::string num(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

const char* defect_rows_name(DefectRows r) {
  switch (r) {
    case DefectRows::dark:
      return "dark";
    case DefectRows::bright:
      return "bright";
    default:
      return "any";
  }
}

}  // namespace

std::string params_json(const Frame& f) {
  const Params& p = f.params;
  std::string j = "{\n";
  // Inserts v verbatim, so the caller must pass finished JSON: text goes through str first,
  // numbers and nested values go in as they are. The call that ends the object must set last, or a
  // trailing comma makes the JSON invalid.
  auto field = [&j](const std::string& k, const std::string& v, bool last = false) {
    j += "  \"" + k + "\": " + v + (last ? "\n" : ",\n");
  };
  auto str = [](const std::string& s) { return "\"" + esc(s) + "\""; };
  auto boolean = [](bool b) { return std::string(b ? "true" : "false"); };
  field("seed", std::to_string(p.seed));
  field("full_width", std::to_string(f.width));
  field("full_height", std::to_string(f.height));
  field("left_border", std::to_string(f.left_border));
  field("top_border", std::to_string(f.top_border));
  field("active_width", std::to_string(f.active_width()));
  field("active_height", std::to_string(f.active_height()));
  field("late_start", boolean(p.late_start));
  field("row_shift", std::to_string(f.row_shift));
  field("black_level", std::to_string(p.black_level));
  field("white_level", std::to_string(p.white_level));
  field("no_clip", boolean(p.no_clip));
  field("interlaced", boolean(p.interlaced));
  field("pattern", str(row_pattern_name(p.pattern)));
  field("expected_pattern_report", str(f.expected_pattern_report()));
  field("iso_ratio", num(p.iso_ratio));
  field("highlight", num(p.highlight));
  field("scene_scale", num(f.scene_scale));
  field("dark_offset", num(p.dark_offset));
  field("dark_offset_in_borders", boolean(p.dark_offset_in_borders));
  field("noise", boolean(p.noise));
  field("dark_read_noise", num(p.dark_read_noise));
  field("bright_read_noise", num(p.bright_read_noise));
  field("gain", num(p.gain));
  field("row_drift", num(p.row_drift));
  field("column_pattern", num(p.column_pattern));
  field("stripes", num(p.stripes));
  field("hot_pixels", std::to_string(p.hot_pixels));
  field("cold_pixels", std::to_string(p.cold_pixels));
  field("defect_group", std::to_string(p.defect_group));
  field("defect_rows", str(defect_rows_name(p.defect_rows)));
  field("hot_level", num(p.hot_level));
  field("cold_level", num(p.cold_level));
  field("defect_min_level", num(p.defect_min_level));
  field("defect_max_level", num(p.defect_max_level));
  field("scene", str(scene_kind_name(p.scene)));
  field("detail", num(p.detail));
  field("flat_level", num(p.flat_level));
  field("two_row_ev", num(p.two_row_ev));
  field("red_gain", num(p.red_gain));
  field("blue_gain", num(p.blue_gain));
  field("frame", std::to_string(p.frame));
  field("brighten_ev", num(p.brighten_ev));
  {
    const Frame::Region& r = f.steady_region;
    field("steady_region", "{\"x0\": " + std::to_string(r.x0) + ", \"y0\": " + std::to_string(r.y0) +
                               ", \"x1\": " + std::to_string(r.x1) + ", \"y1\": " + std::to_string(r.y1) +
                               "}");
  }
  field("make", str(p.make));
  field("model", str(p.model));
  field("write_model_id", boolean(p.write_model_id));
  field("model_id", std::to_string(p.model_id));
  {
    std::string m = "[";
    for (int i = 0; i < 9; ++i) m += (i ? ", " : "") + std::to_string(p.color_matrix[i]);
    field("color_matrix", m + "]");
  }
  field("iso", std::to_string(p.iso));
  field("artist", str(p.artist));
  field("date_time", str(p.date_time));
  field("bits", std::to_string(p.bits));
  field("write_neutral", boolean(p.write_neutral));
  {
    // One character per row of the full height, borders included, so the string index equals the
    // frame's y.
    std::string rows;
    for (int y = 0; y < f.height; ++y) rows += f.bright_row(y) ? 'B' : 'd';
    field("row_exposure", str(rows));
  }
  std::string d = "[";
  for (std::size_t i = 0; i < f.defects.size(); ++i) {
    const Defect& e = f.defects[i];
    d += std::string(i ? ",\n    " : "\n    ") + "{\"x\": " + std::to_string(e.x) +
         ", \"y\": " + std::to_string(e.y) + ", \"kind\": \"" + (e.kind == DefectKind::hot ? "hot" : "cold") +
         "\", \"group\": " + std::to_string(e.group) + ", \"value\": " + std::to_string(e.value) + "}";
  }
  // An empty list closes as [] on the same line.
  d += f.defects.empty() ? "]" : "\n  ]";
  field("defects", d, true);
  j += "}\n";
  return j;
}

void write_truth(const Frame& f, const std::string& dir) {
  // Without the dot, an empty dir would turn the paths into /truth_cfa.f32 and the like, at the
  // filesystem root. The directory must already exist, because fopen doesn't create it.
  const std::string base = dir.empty() ? std::string(".") : dir;
  write_f32(base + "/truth_cfa.f32", f.truth_cfa);
  // The red plane decides for all three colours, so green and blue must be filled whenever red is.
  if (!f.truth_red.empty()) {
    write_f32(base + "/truth_red.f32", f.truth_red);
    write_f32(base + "/truth_green.f32", f.truth_green);
    write_f32(base + "/truth_blue.f32", f.truth_blue);
  }
  std::vector<std::uint8_t> pgm(f.truth_cfa.size() * 2);
  for (std::size_t i = 0; i < f.truth_cfa.size(); ++i) {
    // The PGM includes the black level, while the float plane is written without adding it. Adding
    // 0.5 before floor rounds to nearest: black level 512 and sample 100.6 give floor(613.1) =
    // 613.
    double v = std::floor(f.params.black_level + static_cast<double>(f.truth_cfa[i]) + 0.5);
    // Clamping must precede the cast, since converting an out-of-range double to uint16_t is
    // undefined.
    v = v < 0 ? 0 : (v > 65535 ? 65535 : v);
    const auto u = static_cast<std::uint16_t>(v);
    // PGM stores 16-bit samples high byte first, the reverse of the .f32 files: 613 is 0x0265,
    // written as 02 65.
    pgm[2 * i] = static_cast<std::uint8_t>(u >> 8);
    pgm[2 * i + 1] = static_cast<std::uint8_t>(u & 0xff);
  }
  write_bytes(base + "/truth.pgm", pgm.data(), pgm.size(),
              "P5\n" + std::to_string(f.width) + " " + std::to_string(f.height) + "\n65535\n");
  const std::string j = params_json(f);
  write_bytes(base + "/params.json", j.data(), j.size());
}

}  // namespace lumaweld::synth
