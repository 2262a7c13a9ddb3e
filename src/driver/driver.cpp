// Placeholder entry until the pipeline lands.
#include "driver/driver.h"

namespace lumaweld {
int run_program(int, char**) { return 0; }
}  // namespace lumaweld
