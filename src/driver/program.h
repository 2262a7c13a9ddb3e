// The program: banner, options, the run's files.
#pragma once

#include "platform/stage_timer.h"

namespace lumaweld {

// Entry point: returns the exit status (fatal errors and the debug exit are caught here
// and printed).
int run_program(int argc, char** argv, const StageTiming& timing = {});

}  // namespace lumaweld
