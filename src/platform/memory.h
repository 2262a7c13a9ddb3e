// What the machine has to spare, for deciding how much work may overlap.
#pragma once

#include <cstdint>

namespace lumaweld {

// The memory the kernel could give to programs now without swapping (MemAvailable in
// /proc/meminfo), in bytes; -1 when unknown.
std::int64_t available_memory_bytes();

}  // namespace lumaweld
