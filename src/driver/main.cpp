// The lumaweld executable: everything but this entry point lives in lumaweld_core.
#include <unistd.h>

#include <cstdio>

#include "driver/program.h"
#include "platform/interrupt.h"

int main(int argc, char** argv) {
  // A log or a pipe keeps every line printed before a crash or a kill.
  if (!::isatty(STDOUT_FILENO)) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  // Before any other thread exists, so that the signals reach only the cleanup.
  lumaweld::install_interrupt_handling();
  return lumaweld::run_program(argc, argv);
}
