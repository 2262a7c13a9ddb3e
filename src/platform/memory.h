// What the machine has to spare, for deciding how much work may overlap.
#pragma once

#include <cstdint>
#include <string>

namespace lumaweld {

// The memory the run could take now without swapping or meeting a limit of its own, in
// bytes: the tightest of the machine's MemAvailable (/proc/meminfo) and the room left
// under every memory limit of the control groups the process is in (a container's, a
// systemd unit's MemoryMax, and those of the groups above it). The room under a limit is
// the limit less the usage, with the group's inactive file cache counted as free: the
// kernel drops that before it reaches the limit, as it does for MemAvailable. cgroup v2
// (memory.max, memory.current) and v1 (memory.limit_in_bytes, memory.usage_in_bytes)
// both count, wherever /proc/self/mountinfo shows them. -1 when nothing is known.
std::int64_t available_memory_bytes();

// The same with every file read below `root` ("" = the machine itself): root +
// "/proc/meminfo", root + "/proc/self/cgroup", the mount points as mountinfo names them.
std::int64_t available_memory_bytes(const std::string& root);

}  // namespace lumaweld
