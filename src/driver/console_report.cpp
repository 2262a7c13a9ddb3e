/*
 * Sends report text to the run's console while one is registered and to the standard streams
 * otherwise, and writes debug images and plot scripts into the report's folder. RunConsoleScope
 * registers the console for its own lifetime, and each method looks it up anew. Before dcraw or
 * octave starts, the console is told through before_child.
 */
#include "driver/console_report.h"

#include <cstdio>

#include "dng/dng_save.h"
#include "driver/run_console.h"
#include "platform/output_folder.h"
#include "platform/process.h"
#include "platform/protected_files.h"

namespace lumaweld {

namespace {
RunConsole* the_console = nullptr;
}  // namespace

RunConsole* run_console() { return the_console; }

// The console registered before is kept and put back at the end, so scopes can nest but must end
// in reverse order.
RunConsoleScope::RunConsoleScope(RunConsole& console) : previous_(the_console) { the_console = &console; }
RunConsoleScope::~RunConsoleScope() { the_console = previous_; }

void ConsoleReport::text(std::string_view text) {
  if (RunConsole* console = run_console()) return console->report_text(text);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void ConsoleReport::error_text(std::string_view text) {
  if (RunConsole* console = run_console()) return console->error_text(text);
  // stdout is buffered: flushing it first keeps earlier report text ahead of the error when both
  // reach the same terminal.
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string ConsoleReport::path_of(const std::string& name) const { return file_in_folder(folder_, name); }

void ConsoleReport::debug_image(const std::string& name, const RawDescriptor& raw) {
  save_raw_dng(*this, raw, path_of(name), inputs_);
}

void ConsoleReport::developed_debug_image(const std::string& name, const RawDescriptor& raw) {
  const std::string path = path_of(name);
  save_raw_dng(*this, raw, path, inputs_);
  // Text still buffered here would otherwise appear after dcraw's own output.
  std::fflush(stdout);
  if (RunConsole* console = run_console()) console->before_child();
  // dcraw writes its picture beside the file.
  run_process({"dcraw", "-d", "-r", "1", "1", "1", "1", path});
}

FileWrite ConsoleReport::plot_script(const std::string& name, const std::string& script) {
  const std::string path = path_of(name);
  // Checked before the open, since mode "w" empties an existing file at once.
  if (refuse_to_replace(*this, inputs_, path)) return FileWrite::refused;
  std::FILE* f = std::fopen(path.c_str(), "we");
  if (!f) return FileWrite::not_created;
  std::fwrite(script.data(), 1, script.size(), f);
  // A short write (a full disk) leaves a script octave cannot run: no plot then.
  const bool write_error = std::ferror(f) != 0;
  // fclose writes out what is still buffered, so a full disk may show only here; it comes first in
  // the condition so that the file is closed after an earlier error too.
  if (std::fclose(f) != 0 || write_error) return FileWrite::not_written;
  if (RunConsole* console = run_console()) console->before_child();
  if (!run_octave_script(path)) printf("octave not found; plot script %s left for later\n", path.c_str());
  return FileWrite::written;
}

}  // namespace lumaweld
