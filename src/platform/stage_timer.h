// Per-stage wall-clock timing for the benchmarks. Silent and nearly free unless a
// callback is given; normal runs give none.
#pragma once

#include <chrono>

namespace lumaweld {

// Receives one call per finished stage: its name, whether the stage is an outside
// program's run (dcraw, exiftool, ...), and its wall time.
using StageTimer = void (*)(void* user, const char* stage, bool outside_program, double seconds);

struct StageTiming {
  StageTimer timer = nullptr;
  void* user = nullptr;
};

// Times consecutive stages of one file: start() ends the running stage and begins the
// next; the destructor (or stop()) ends the last one.
class StageClock {
 public:
  explicit StageClock(const StageTiming& timing) : timing_(timing) {}
  StageClock(const StageClock&) = delete;
  StageClock& operator=(const StageClock&) = delete;
  ~StageClock() { stop(); }

  void start(const char* stage, bool outside_program = false);
  void stop();

 private:
  StageTiming timing_;
  const char* stage_ = nullptr;
  bool outside_ = false;
  std::chrono::steady_clock::time_point begin_;
};

}  // namespace lumaweld
