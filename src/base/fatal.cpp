/*
 * Each helper only throws, so control leaves through the exception and never returns.
 */
#include "base/fatal.h"

namespace lumaweld {

void fail(const std::string& detail) { throw FatalError(detail); }

void fail_file(const std::string& detail) { throw FileFailure(detail); }

void debug_exit() { throw DebugExit(); }

}  // namespace lumaweld
