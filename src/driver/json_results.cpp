/*
 * Turns one file's record, or the whole run's, into a JSON object on a single line. file_json_line
 * and summary_json_line build the object, values_of and settings_of fill the nested parts, and the
 * text goes out through dump. An optional that was not set leaves its key out, while a figure that
 * was set but is not finite appears as null. The objects are ordered_json, so the order of the
 * assignments is the order of the keys in the output.
 */
#include "driver/json_results.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "analysis/interlace.h"

namespace lumaweld {

namespace {

using Json = nlohmann::ordered_json;

// Indent -1 keeps the object on one line, and line breaks inside strings are escaped. The replace
// handler matters because the default one throws on invalid UTF-8, which names and messages may
// hold.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Building a Json from a string checks nothing; it is the plain dump(), with its strict default
// handler, that throws type_error on a bad byte. The helper above would never throw here.
bool valid_utf8(const std::string& text) {
  try {
    (void)Json(text).dump();
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

// A name under `key`, and its exact bytes under key + "_bytes" when it is not valid UTF-8
// (dump() replaces each invalid byte then).
void put_name(Json& j, const std::string& key, const std::string& name) {
  j[key] = name;
  if (!valid_utf8(name)) j[key + "_bytes"] = base64(name);
}

// Each inner pair starts with a string, which makes the library read the braces as an object and
// not as an array. A null value still carries its unit.
Json with_unit(Json value, const char* unit) { return Json{{"value", std::move(value)}, {"unit", unit}}; }

// A figure the report prints; not finite (a noise-free border) it is null, as JSON has no infinity.
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

Json values_of(const FileSummary& s) {
  Json v = Json::object();
  if (s.sizes) {
    v["full_size"] = {{"width", s.sizes->full_width}, {"height", s.sizes->full_height}, {"unit", "pixels"}};
    v["active_area"] = {
        {"width", s.sizes->active_width}, {"height", s.sizes->active_height}, {"unit", "pixels"}};
  }
  if (s.white_level) v["white_level"] = with_unit(*s.white_level, "14-bit");
  // Three cases: no key when the borders were never judged, null when they were judged unusable,
  // and the widths otherwise.
  if (s.borders_usable) {
    v["black_borders"] = *s.borders_usable
                             ? Json{{"left", s.left_border}, {"top", s.top_border}, {"unit", "pixels"}}
                             : Json(nullptr);
  }
  if (s.black_level) v["black_level"] = with_unit(*s.black_level, "14-bit");
  if (s.row_is_bright) {
    v["iso_pattern"] = {{"value", iso_pattern_name(s.row_is_bright->data())},
                        {"row_phase", bayer_phase_name(s.bayer_row_shift)}};
  }
  if (s.noise_levels) {
    Json levels = Json::array();
    for (double n : *s.noise_levels) levels.push_back(number(n));
    v["noise_levels"] = with_unit(levels, "14-bit");
  }
  if (s.match) {
    const ExposureMatch& m = *s.match;
    v["exposure_line"] = {{"slope", number(m.a)}, {"intercept", number(m.b)}, {"unit", "16-bit"}};
    v["iso_difference"] = {
        {"value", number(m.iso_difference_ev)}, {"unit", "EV"}, {"ratio", number(m.iso_ratio)}};
    // Dividing by 4 drops two bits, from 16-bit to 14-bit scale: a delta of 64 is given as 16.
    v["black_delta"] = with_unit(number(m.black_delta / 4), "14-bit");
    v["dynamic_range"] = {{"dark", number(m.dr_min_noise_ev)},
                          {"bright", number(m.dr_max_noise_ev)},
                          {"combined", number(m.iso_difference_ev + m.dr_max_noise_ev)},
                          {"unit", "EV"}};
  }
  if (s.bad_pixels) {
    v["hot_pixels"] = with_unit(s.bad_pixels->hot, "pixels");
    v["cold_pixels"] = with_unit(s.bad_pixels->cold, "pixels");
  }
  if (s.edges) {
    // The shares of each exposure's pixels the edge search looked at, as the report gives them.
    auto share = [](long searched, long skipped) {
      // With nothing counted the share is 0, which avoids 0/0. With 30 searched and 90 skipped it
      // is 25.
      const long n = searched + skipped;
      return n ? 100.0 * static_cast<double>(searched) / static_cast<double>(n) : 0.0;
    };
    v["semi_overexposed"] = with_unit(share(s.edges->searched_bright, s.edges->skipped_bright), "%");
    v["deep_shadows"] = with_unit(share(s.edges->searched_dark, s.edges->skipped_dark), "%");
  }
  if (s.iso_overlap) v["iso_overlap"] = with_unit(number(*s.iso_overlap), "EV");
  // The match is needed too, as its raw_range enters the range below.
  if (s.output_noise && s.ideal_noise && s.match) {
    v["output_noise"] = {
        {"value", number(*s.output_noise)}, {"ideal", number(*s.ideal_noise)}, {"unit", "16-bit"}};
    // A raw range of 16384 and a noise of 4 give 14 - 2 = 12 EV. Zero noise gives infinity, hence
    // null.
    v["dynamic_range_output"] =
        with_unit(number(std::log2(s.match->raw_range) - std::log2(*s.output_noise)), "EV");
  }
  if (s.black_adjust) v["black_adjust"] = with_unit(*s.black_adjust, "16-bit");
  return v;
}

const char* outcome_name(FileOutcome o) {
  switch (o) {
    case FileOutcome::converted:
      return "converted";
    case FileOutcome::skipped:
      return "skipped";
    case FileOutcome::failed:
      break;
  }
  return "failed";
}

// The values come from `given`; `options` only tells whether the user set them. Without both
// pointers the object stays empty and the summary omits it.
Json settings_of(const RunSettings& settings) {
  Json s = Json::object();
  if (!settings.options || !settings.given) return s;
  const Options& o = *settings.options;
  const GivenValues& g = *settings.given;
  auto from = [](bool by_user) { return by_user ? "user" : "same-settings"; };
  if (g.row_is_bright) {
    s["iso_pattern"] = {{"value", iso_pattern_name(g.row_is_bright->data())},
                        {"from", from(o.iso_pattern.has_value())}};
  }
  if (g.bayer_row_shift) {
    // A pattern given by the user without a row phase does not make the phase the user's.
    const bool by_user = o.iso_pattern && o.iso_pattern->bayer_row_shift;
    s["row_phase"] = {{"value", bayer_phase_name(*g.bayer_row_shift)}, {"from", from(by_user)}};
  }
  if (g.line.slope) {
    // A slope of 0.125 gives 3 EV; a slope of zero or below gives null.
    s["iso_difference"] = {{"value", number(-std::log2(*g.line.slope))},
                           {"unit", "EV"},
                           {"from", from(o.iso_difference_ev.has_value())}};
  }
  if (g.line.black_delta) {
    s["black_delta"] = {{"value", number(*g.line.black_delta / 4)},
                        {"unit", "14-bit"},
                        {"from", from(o.black_delta.has_value())}};
  }
  if (o.same_settings != SameSettings::off) {
    s["same_settings"] =
        o.same_settings == SameSettings::every_file ? Json("all") : Json(o.same_settings_files);
  }
  return s;
}

}  // namespace

std::string base64(const std::string& text) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Going through unsigned char stops a negative char from being sign-extended over the
  // neighbouring bytes in the OR.
  auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(text[k])); };
  // Written as i + 2 < size because size() - 2 would wrap around on texts shorter than two bytes.
  for (; i + 2 < text.size(); i += 3) {
    const unsigned n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    // "Man" is 0x4D616E, whose 6-bit groups 19, 22, 5, 46 give "TWFu".
    for (int s = 18; s >= 0; s -= 6) out += digits[(n >> s) & 63];
  }
  // One byte left over gives two digits and two pads: "M" becomes "TQ==".
  if (i + 1 == text.size()) {
    const unsigned n = byte(i) << 16;
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == text.size()) {
    const unsigned n = byte(i) << 16 | byte(i + 1) << 8;
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += digits[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string file_json_line(const FileRecord& record) {
  const FileResult& r = record.result;
  Json j;
  j["type"] = "file";
  j["index"] = record.index;
  put_name(j, "input", r.input);
  if (r.output.empty()) {
    j["output"] = nullptr;
  } else {
    put_name(j, "output", r.output);
  }
  j["outcome"] = outcome_name(r.outcome);
  // Invalid bytes in the reason or the warnings are only replaced; the exact bytes are kept for
  // the two names alone.
  j["reason"] = r.outcome == FileOutcome::converted ? Json(nullptr) : Json(record.reason);
  j["warnings"] = record.warnings;
  j["values"] = values_of(r.values);
  return dump(j);
}

std::string summary_json_line(const RunRecord& record) {
  Json j;
  j["type"] = "summary";
  j["converted"] = record.converted;
  j["skipped"] = record.skipped;
  j["failed"] = record.failed;
  j["exit_status"] = record.exit_status;
  if (!record.error.empty()) j["error"] = record.error;
  const Json settings = settings_of(record.settings);
  if (!settings.empty()) j["settings"] = settings;
  return dump(j);
}

}  // namespace lumaweld
