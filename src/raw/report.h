// The report and debug sink of one file. Stages say what they measured, warn, and hand
// over debug images and plot scripts through it; they never print or write files
// themselves. The driver's sink prints and writes; a test's sink records.
#pragma once

#include <string>
#include <string_view>

#include "raw/raw_descriptor.h"

namespace lumaweld {

// How handing over a file went, for the stage's own warning lines.
enum class FileWrite {
  written,
  refused,      // the name belongs to an input of the run; the sink has said so
  not_created,  // the file could not be opened
  not_written,  // opened, but the write or the close failed
};

class Report {
 public:
  virtual ~Report() = default;

  // Report text in printf's format, exactly as printed (lines end in "\n").
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual void text(std::string_view text) = 0;
  // Warnings meant for the error stream (an outside program's diagnostics, a file not written).
  void eprintf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual void error_text(std::string_view text) = 0;

  // The descriptor's current view saved as the debug DNG `name`.
  virtual void debug_image(const std::string& name, const RawDescriptor& raw) = 0;
  // The same, then developed by dcraw beside it for a quick look.
  virtual void developed_debug_image(const std::string& name, const RawDescriptor& raw) = 0;
  // A plot script written as `name`; once written, the plotting program runs on it.
  virtual FileWrite plot_script(const std::string& name, const std::string& script) = 0;

  // Where the debug file or plot script `name` goes, as the stage's warnings name it.
  virtual std::string path_of(const std::string& name) const { return name; }
};

}  // namespace lumaweld
