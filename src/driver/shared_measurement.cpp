// The measuring pass behind --same-settings: the sampled files measured as their
// conversion would measure them (measure_file), before the first file, and combined.
#include <cstdio>

#include "base/fatal.h"
#include "driver/driver.h"
#include "platform/stage_timer.h"

namespace lumaweld {

void measure_shared_settings(Session& session, const std::vector<std::string>& files) {
  StageClock clock(session.timing);
  clock.start("same settings: measuring the run");
  const GivenValues user = session.given;
  const std::size_t wanted = session.options.same_settings == SameSettings::every_file
                                 ? files.size()
                                 : static_cast<std::size_t>(session.options.same_settings_files);
  const std::vector<std::size_t> picked = files_to_measure(files.size(), wanted);
  std::vector<FrameMeasurement> measured;
  for (std::size_t i : picked) {
    try {
      measured.push_back(measure_file(session, files[i]));
    } catch (const FileFailure&) {
      measured.emplace_back();  // its own turn reports it
    }
  }
  clock.stop();
  const SharedSettings shared = combine_measurements(measured);
  std::printf("%s", same_settings_line(user, shared, picked.size(), files.size()).c_str());
  session.given = shared_values(user, shared);
}

}  // namespace lumaweld
