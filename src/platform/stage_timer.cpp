#include "platform/stage_timer.h"

namespace lumaweld {

namespace {
StageTimer g_timer = nullptr;
void* g_user = nullptr;
}  // namespace

void set_stage_timer(StageTimer timer, void* user) {
  g_timer = timer;
  g_user = user;
}

void StageClock::start(const char* stage, bool outside_program) {
  stop();
  if (g_timer == nullptr) return;
  stage_ = stage;
  outside_ = outside_program;
  begin_ = std::chrono::steady_clock::now();
}

void StageClock::stop() {
  if (stage_ == nullptr) return;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count();
  const char* stage = stage_;
  stage_ = nullptr;
  if (g_timer != nullptr) g_timer(g_user, stage, outside_, seconds);
}

}  // namespace lumaweld
