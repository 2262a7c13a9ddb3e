// The memory a run may still take, read from a fixture file tree standing in for /proc and
// /sys/fs/cgroup: the tightest of MemAvailable and the room under each cgroup limit of the
// process (its own group and those above it, v2 and v1, wherever mountinfo mounts them).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

// Typed as 64 bits so that products with it stay exact: the 60000 MiB used below is 62914560000
// bytes, past what 32 bits hold.
constexpr std::int64_t MiB = 1024 * 1024;

// Writes `files` (path below the root -> contents), making the folders on the way.
void write_tree(const std::string& root, const std::map<std::string, std::string>& files) {
  // Each file makes its own parent folders, so the map's order does not matter. The root itself
  // must exist already; an empty map leaves it empty, which is how the case with nothing readable
  // is built.
  for (const auto& [path, text] : files) {
    // The search starts at 1 to pass over the leading slash, and stops at the last one, so the
    // file's own name never becomes a folder: "/proc/self/cgroup" makes /proc, then /proc/self. A
    // folder shared with an earlier file is already there, and its mkdir simply fails with EEXIST.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
      ::mkdir((root + path.substr(0, slash)).c_str(), 0755);
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // anything reads the tree.
    std::ofstream(root + path) << text;
  }
}

// Takes MiB but writes kB, the unit of /proc/meminfo: 8000 becomes 8192000 kB.
std::string meminfo(std::int64_t available_mib) {
  // MemTotal and MemFree are fixed and match no case's MemAvailable (1000 MiB is 1024000 kB, not
  // 1000000), so a figure taken from the wrong line fails the test.
  return "MemTotal:       65536000 kB\nMemFree:         1000000 kB\nMemAvailable:   " +
         std::to_string(available_mib * 1024) + " kB\nBuffers:          100 kB\n";
}

// A byte count with its newline, as the cgroup files hold it: 2048 gives "2147483648\n".
std::string bytes(std::int64_t mib) { return std::to_string(mib * MiB) + "\n"; }

// The fourth field is the group the mount shows as its root, the fifth the mount point. With "/"
// as root, the group path from /proc/self/cgroup is appended whole to /sys/fs/cgroup.
const char* V2_MOUNT = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// Only the last of the three lines carries the memory controller, named in its final options; the
// tmpfs and cpu mounts are there to be passed over.
const char* V1_MOUNTS =
    "36 27 0:32 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
    "40 36 0:36 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";

struct Case {
  const char* what;
  std::map<std::string, std::string> files;
  // In MiB, scaled to bytes when compared. 0 is a real answer, a group with no room left, and must
  // stay distinct from -1.
  std::int64_t expected_mib;  // -1: unknown
};

// The room under a limit is limit minus usage plus the inactive file cache: 2048 - 500 + 100 =
// 1648 MiB for the v2 unit. In v1 the cache figure is total_inactive_file (200), not inactive_file
// (50), giving 3000 - 1200 + 200 = 2000. The smallest room on the way up wins, as with the slice's
// 1024 - 900 = 124.
TEST(MemoryBudget, TightestOfMemAvailableAndEveryCgroupLimit) {
  const std::string v2 = "/sys/fs/cgroup";
  // The mount point of V2_MOUNT followed by the group path the cases put in /proc/self/cgroup; the
  // three strings must agree, or the limit files lie where no lookup goes.
  const std::string unit = v2 + "/system.slice/job.service";
  // Must equal the mount point on the memory line of V1_MOUNTS.
  const std::string v1 = "/sys/fs/cgroup/memory";
  // Except where a case is about MemAvailable itself, it is 8000 MiB, well above the room under
  // any limit. A result of 8000 therefore means that no limit was applied, and a smaller one that
  // it came from a cgroup.
  const std::vector<Case> cases = {
      {"no cgroup information: MemAvailable", {{"/proc/meminfo", meminfo(8000)}}, 8000},
      {"nothing readable", {}, -1},
      {"v2 unit with MemoryMax below the machine's free memory",
       {{"/proc/meminfo", meminfo(8000)},
        {"/proc/self/cgroup", "0::/system.slice/job.service\n"},
        {"/proc/self/mountinfo", V2_MOUNT},
        {unit + "/memory.max", bytes(2048)},
        {unit + "/memory.current", bytes(500)},
        {unit + "/memory.stat", "anon 400\ninactive_file " + std::to_string(100 * MiB) + "\nactive_file 5\n"}},
       2048 - 500 + 100},
      {"v2 limit above the machine's free memory",
       {{"/proc/meminfo", meminfo(1000)},
        {"/proc/self/cgroup", "0::/system.slice/job.service\n"},
        {"/proc/self/mountinfo", V2_MOUNT},
        {unit + "/memory.max", bytes(4096)},
        {unit + "/memory.current", bytes(100)}},
       1000},
      {"v2 'max' in the own group, a tighter limit on the slice above",
       {{"/proc/meminfo", meminfo(8000)},
        {"/proc/self/cgroup", "0::/system.slice/job.service\n"},
        {"/proc/self/mountinfo", V2_MOUNT},
        {unit + "/memory.max", "max\n"},
        {unit + "/memory.current", bytes(300)},
        {v2 + "/system.slice/memory.max", bytes(1024)},
        {v2 + "/system.slice/memory.current", bytes(900)}},
       124},
      {"v2 usage above the limit: no room, never a negative figure",
       {{"/proc/meminfo", meminfo(8000)},
        {"/proc/self/cgroup", "0::/system.slice/job.service\n"},
        {"/proc/self/mountinfo", V2_MOUNT},
        {unit + "/memory.max", bytes(100)},
        {unit + "/memory.current", bytes(150)}},
       0},
      {"v2 in a container: its group is the root of the mount",
       {{"/proc/meminfo", meminfo(8000)},
        {"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", "500 400 0:26 / /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
        {v2 + "/memory.max", bytes(512)},
        {v2 + "/memory.current", bytes(12)}},
       500},
      {"v1 memory controller, limited",
       {{"/proc/meminfo", meminfo(8000)},
        {"/proc/self/cgroup", "9:pids:/\n4:memory:/jobs/a\n1:cpu,cpuacct:/\n0::/\n"},
        {"/proc/self/mountinfo", V1_MOUNTS},
        {v1 + "/jobs/a/memory.limit_in_bytes", bytes(3000)},
        {v1 + "/jobs/a/memory.usage_in_bytes", bytes(1200)},
        {v1 + "/jobs/a/memory.stat",
         "cache 1\ninactive_file " + std::to_string(50 * MiB) + "\ntotal_inactive_file " +
             std::to_string(200 * MiB) + "\nhierarchical_memory_limit 9223372036854771712\n"}},
       3000 - 1200 + 200},
      {"v1 unlimited (the largest page count), a limit on the group above",
       {{"/proc/meminfo", meminfo(8000)},
        {"/proc/self/cgroup", "4:memory:/jobs/a\n"},
        {"/proc/self/mountinfo", V1_MOUNTS},
        {v1 + "/jobs/a/memory.limit_in_bytes", "9223372036854771712\n"},
        {v1 + "/jobs/a/memory.usage_in_bytes", bytes(1200)},
        {v1 + "/jobs/memory.limit_in_bytes", bytes(2000)},
        {v1 + "/jobs/memory.usage_in_bytes", bytes(1900)},
        {v1 + "/memory.limit_in_bytes", "9223372036854771712\n"},
        {v1 + "/memory.usage_in_bytes", bytes(60000)}},
       100},
      {"v1 in a container: the mount shows the container's own group, whose path it names",
       {{"/proc/meminfo", meminfo(8000)},
        {"/proc/self/cgroup", "4:memory:/docker/abc\n"},
        {"/proc/self/mountinfo", "600 500 0:36 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n"},
        {v1 + "/memory.limit_in_bytes", bytes(1024)},
        {v1 + "/memory.usage_in_bytes", bytes(24)},
        {v1 + "/memory.stat", "hierarchical_memory_limit " + std::to_string(4096 * MiB) + "\n"}},
       1000},
      {"v1 limit of the groups above only in hierarchical_memory_limit",
       {{"/proc/meminfo", meminfo(8000)},
        {"/proc/self/cgroup", "4:memory:/docker/abc\n"},
        {"/proc/self/mountinfo", "600 500 0:36 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n"},
        {v1 + "/memory.limit_in_bytes", "9223372036854771712\n"},
        {v1 + "/memory.usage_in_bytes", bytes(24)},
        {v1 + "/memory.stat", "hierarchical_memory_limit " + std::to_string(1024 * MiB) + "\n"}},
       1000},
      {"hybrid: the v2 mount without the memory controller, the v1 one with it",
       {{"/proc/meminfo", meminfo(8000)},
        {"/proc/self/cgroup", "4:memory:/jobs/a\n0::/\n"},
        {"/proc/self/mountinfo", std::string(V1_MOUNTS) +
                                     "46 36 0:41 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/unified/cgroup.controllers", "\n"},
        {v1 + "/jobs/a/memory.limit_in_bytes", bytes(700)},
        {v1 + "/jobs/a/memory.usage_in_bytes", bytes(200)}},
       500},
      {"a mount point with a blank, escaped in mountinfo",
       {{"/proc/meminfo", meminfo(8000)},
        {"/proc/self/cgroup", "0::/g\n"},
        {"/proc/self/mountinfo", "30 25 0:26 / /cg\\040root rw - cgroup2 cgroup2 rw\n"},
        {"/cg root/g/memory.max", bytes(64)},
        {"/cg root/g/memory.current", bytes(32)}},
       32},
      {"the memory controller's files missing: no limit known there",
       {{"/proc/meminfo", meminfo(8000)},
        {"/proc/self/cgroup", "0::/system.slice/job.service\n"},
        {"/proc/self/mountinfo", V2_MOUNT},
        {unit + "/cgroup.procs", "1\n"}},
       8000},
      {"a limit file that holds no number is no limit",
       {{"/proc/meminfo", meminfo(8000)},
        {"/proc/self/cgroup", "0::/system.slice/job.service\n"},
        {"/proc/self/mountinfo", V2_MOUNT},
        {unit + "/memory.max", "12abc\n"},
        {unit + "/memory.current", bytes(32)}},
       8000},
      {"cgroup limit without MemAvailable",
       {{"/proc/self/cgroup", "0::/system.slice/job.service\n"},
        {"/proc/self/mountinfo", V2_MOUNT},
        {unit + "/memory.max", bytes(64)},
        {unit + "/memory.current", bytes(0)}},
       64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, so no limit file of an earlier case can affect a later one.
    test::TempDir dir;
    write_tree(dir.path(), c.files);
    // The mount points in the fixture's mountinfo do not include the root, so it has to be put
    // before them as well as before the /proc paths.
    const std::int64_t got = available_memory_bytes(dir.path());
    // The unknown marker is compared as it is; scaling it would expect -1048576.
    EXPECT_EQ(got, c.expected_mib < 0 ? -1 : c.expected_mib * MiB) << got / MiB << " MiB";
  }
}

// The machine's own figure is never above MemAvailable.
TEST(MemoryBudget, TheMachineItselfStaysWithinMemAvailable) {
  std::ifstream in("/proc/meminfo");
  std::string key;
  // Stays -1 if the file cannot be opened or has no MemAvailable line, since extraction from a
  // failed stream leaves the variable alone; the assertion below then ends the test.
  long long kib = -1;
  while (in >> key && key != "MemAvailable:") in.ignore(1 << 10, '\n');
  in >> kib;
  ASSERT_GT(kib, 0);
  const std::int64_t got = available_memory_bytes();
  // MemAvailable was just read, so -1 would be wrong here, while 0 is allowed: the test may run in
  // a group that is at its limit.
  EXPECT_GE(got, 0);
  // MemAvailable moves between the two reads: allow for a little more.
  EXPECT_LE(got, kib * 1024 + 256 * MiB);
}

}  // namespace
}  // namespace lumaweld
