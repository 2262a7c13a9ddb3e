// --same-settings: the run's one measurement, made before the first file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "driver/session.h"

namespace lumaweld {

// Before any file is read: the sampled files' turns are to wait for the measuring pass's
// reads of them (session.kept_reads).
void expect_shared_measurement(Session& session, std::size_t files);
// Measures the sampled files of the run (measure_file, driver/pipeline.h), prints the
// "Same settings" line and puts the combined values into session.given (which holds the
// user's values before).
void measure_shared_settings(Session& session, const std::vector<std::string>& files);

}  // namespace lumaweld
