// The run's files in order, several in flight at once (driver/file_scheduler.h): each
// read, processed and saved by the pipeline's own steps, printed and written as one file
// after the other would be.
#pragma once

#include <string>
#include <vector>

#include "driver/pipeline.h"
#include "driver/file_scheduler.h"

namespace lumaweld {

// Runs every file of `names` through the pipeline in order; throws FatalError / DebugExit,
// after printing every report up to the file that ends the run. `before_pipelines` runs
// first, beside the first reads.
FileCounts process_files(Session& session, const std::vector<std::string>& names,
                         const BeforePipelines& before_pipelines = {});

}  // namespace lumaweld
