/*
 * Keeps one console sink for all callers, made on the first call.
 */
#include "report_sinks.h"

#include "driver/console_report.h"
#include "platform/protected_files.h"

namespace lumaweld::test {

Report& console() {
  static const ProtectedFiles no_inputs;
  static ConsoleReport report(no_inputs);
  return report;
}

}  // namespace lumaweld::test
