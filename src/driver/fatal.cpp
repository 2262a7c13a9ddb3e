/*
 * Ends the work by throwing, so callers unwind instead of exiting.
 */
#include "driver/fatal.h"

namespace lumaweld {

void fail(const std::string& detail) { throw FatalError(detail); }

void debug_exit() { throw DebugExit(); }

}  // namespace lumaweld
