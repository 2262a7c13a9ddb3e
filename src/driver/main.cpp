// The lumaweld executable: everything but this entry point lives in lumaweld_core.
#include "driver/driver.h"

int main(int argc, char** argv) { return lumaweld::run_program(argc, argv); }
