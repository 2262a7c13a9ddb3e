// Report sinks for tests: the driver's own (prints, writes files in the current
// directory) and one that records everything a stage hands over, without a process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "raw/report.h"

namespace lumaweld::test {

// The driver's sink with no protected input: report text on standard output, debug
// images and plot scripts as files.
Report& console();

class RecordingReport : public Report {
 public:
  struct DebugImage {
    std::string name;
    bool developed = false;
    int width = 0, height = 0;
    int black_level = 0, white_level = 0;
    std::vector<std::uint16_t> samples;  // the descriptor's view, row by row
  };

  void text(std::string_view text) override { out.append(text); }
  void error_text(std::string_view text) override { err.append(text); }
  void debug_image(const std::string& name, const RawDescriptor& raw) override { keep(name, raw, false); }
  void developed_debug_image(const std::string& name, const RawDescriptor& raw) override {
    keep(name, raw, true);
  }
  FileWrite plot_script(const std::string& name, const std::string& script) override {
    scripts.emplace_back(name, script);
    return script_result;
  }

  std::vector<std::string> image_names() const {
    std::vector<std::string> names;
    for (const DebugImage& i : images) names.push_back(i.name);
    return names;
  }

  std::string out, err;
  std::vector<DebugImage> images;
  std::vector<std::pair<std::string, std::string>> scripts;
  FileWrite script_result = FileWrite::written;  // what plot_script answers

 private:
  void keep(const std::string& name, const RawDescriptor& raw, bool developed) {
    DebugImage i{name, developed, raw.width, raw.height, raw.black_level, raw.white_level, {}};
    const ConstView16 frame = frame_view(raw);
    if (frame.data)
      i.samples.assign(frame.data, frame.data + static_cast<std::size_t>(raw.width) * raw.height);
    images.push_back(std::move(i));
  }
};

}  // namespace lumaweld::test
