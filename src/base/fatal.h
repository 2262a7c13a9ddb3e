// Fatal errors, the failure of one file and the debug exit, raised as exceptions so the
// driver can run in-process.
#pragma once

#include <stdexcept>
#include <string>

namespace lumaweld {

// An error reported as "Error: " + detail + "\n" on standard error.
class ReportedError : public std::runtime_error {
 public:
  explicit ReportedError(std::string detail) : std::runtime_error(detail), detail_(std::move(detail)) {}
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

// Ends the run: exit status 1 (printed by the entry point).
class FatalError : public ReportedError {
 public:
  using ReportedError::ReportedError;
};

// Ends one input file: the run goes on with the next file and ends with status 1
// (printed by the driver around each file).
class FileFailure : public ReportedError {
 public:
  using ReportedError::ReportedError;
};

// "debug exit" on standard output, exit status 1 (printed by the entry point).
class DebugExit : public std::exception {
 public:
  const char* what() const noexcept override { return "debug exit"; }
};

[[noreturn]] void fail(const std::string& detail);
[[noreturn]] void fail_file(const std::string& detail);
[[noreturn]] void debug_exit();

}  // namespace lumaweld
