// The driver's report and debug sink: report text to standard output (through the run's
// console while a run has one, run_console.h), debug images as DNG files in the output
// folder (the current directory without one), dcraw on the developed ones, octave on
// plot scripts.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "raw/report.h"

namespace lumaweld {

class ProtectedFiles;

class ConsoleReport : public Report {
 public:
  // Nothing of the run's inputs is replaced: every file name is checked against `inputs`.
  // Debug files and plot scripts go into `folder` ("": the current directory).
  explicit ConsoleReport(const ProtectedFiles& inputs, std::string folder = "")
      : inputs_(inputs), folder_(std::move(folder)) {}

  void text(std::string_view text) override;
  void error_text(std::string_view text) override;
  void debug_image(const std::string& name, const RawDescriptor& raw) override;
  void developed_debug_image(const std::string& name, const RawDescriptor& raw) override;
  FileWrite plot_script(const std::string& name, const std::string& script) override;
  std::string path_of(const std::string& name) const override;

 private:
  const ProtectedFiles& inputs_;
  std::string folder_;
};

// A sink that says nothing and writes nothing: a file measured before its turn, whose own
// turn reports whatever the measurement would have said.
class QuietReport final : public Report {
 public:
  void text(std::string_view) override {}
  void error_text(std::string_view) override {}
  void debug_image(const std::string&, const RawDescriptor&) override {}
  void developed_debug_image(const std::string&, const RawDescriptor&) override {}
  FileWrite plot_script(const std::string&, const std::string&) override { return FileWrite::refused; }
};

}  // namespace lumaweld
