// The console a run prints through: while one is set, ConsoleReport hands it every piece
// of a file's report and error text instead of writing it itself, so that the run's
// writers see each file's report (its warnings, the line that ends it), hold it back in
// --quiet and with --json=-, and take the progress line off the terminal before any text
// reaches it. Process-wide on purpose, like the streams it stands for; unset (the
// default, and in the stage tests) the report is printed directly.
#pragma once

#include <string_view>

namespace lumaweld {

class RunConsole {
 public:
  virtual ~RunConsole() = default;
  virtual void report_text(std::string_view text) = 0;
  virtual void error_text(std::string_view text) = 0;
  // An outside program is about to run with our standard streams: no progress line.
  virtual void before_child() = 0;
};

RunConsole* run_console();

// Sets the run's console for the scope's lifetime (before the run's threads start).
class RunConsoleScope {
 public:
  explicit RunConsoleScope(RunConsole& console);
  ~RunConsoleScope();
  RunConsoleScope(const RunConsoleScope&) = delete;
  RunConsoleScope& operator=(const RunConsoleScope&) = delete;

 private:
  RunConsole* previous_;
};

}  // namespace lumaweld
