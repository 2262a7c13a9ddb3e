/*
 * Measures one stage at a time on the steady clock and hands its wall time to the callback when it
 * ends.
 */
#include "platform/stage_timer.h"

namespace lumaweld {

void StageClock::start(const char* stage, bool outside_program) {
  stop();
  if (timing_.timer == nullptr) return;
  stage_ = stage;
  outside_ = outside_program;
  begin_ = std::chrono::steady_clock::now();
}

void StageClock::stop() {
  if (stage_ == nullptr) return;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count();
  const char* stage = stage_;
  // Cleared so that a later stop(), the destructor's included, reports nothing.
  stage_ = nullptr;
  timing_.timer(timing_.user, stage, outside_, seconds);
}

}  // namespace lumaweld
