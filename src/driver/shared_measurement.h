// --same-settings: the run's one measurement, made before the first file.
#pragma once

#include <string>
#include <vector>

#include "driver/session.h"

namespace lumaweld {

// Measures the sampled files of the run (measure_file, driver/pipeline.h), prints the
// "Same settings" line and puts the combined values into session.given (which holds the
// user's values before).
void measure_shared_settings(Session& session, const std::vector<std::string>& files);

}  // namespace lumaweld
