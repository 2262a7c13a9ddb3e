#include "platform/memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace lumaweld {

namespace {

constexpr std::int64_t UNKNOWN = -1;
// cgroup v1 shows "no limit" as the largest page count in bytes (9223372036854771712).
constexpr std::int64_t V1_NO_LIMIT = std::int64_t{1} << 62;

// Opened close-on-exec: a child started meanwhile by another thread inherits nothing.
bool read_text(const std::string& path, std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  text.clear();
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return true;
}

// A whole non-negative number (trailing white space allowed); false for "max" and the like.
bool parse_bytes(const std::string& text, std::int64_t& value) {
  const char* p = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(p, &end, 10);
  if (end == p || errno != 0 || v < 0) return false;
  while (*end == ' ' || *end == '\n' || *end == '\t') ++end;
  if (*end != '\0') return false;
  value = v;
  return true;
}

bool read_bytes(const std::string& path, std::int64_t& value) {
  std::string text;
  return read_text(path, text) && parse_bytes(text, value);
}

// The value of `key` in a "key value" listing (memory.stat, /proc/meminfo with a colon).
bool listed_value(const std::string& text, const std::string& key, std::int64_t& value) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, key.size(), key) != 0 || line.size() == key.size()) continue;
    const char next = line[key.size()];
    if (next != ' ' && next != '\t' && next != ':') continue;
    std::istringstream rest(line.substr(key.size() + (next == ':' ? 1 : 0)));
    long long v = 0;
    if (rest >> v && v >= 0) {
      value = v;
      return true;
    }
  }
  return false;
}

std::int64_t mem_available(const std::string& root) {
  std::string text;
  std::int64_t kib = 0;
  if (!read_text(root + "/proc/meminfo", text) || !listed_value(text, "MemAvailable", kib)) return UNKNOWN;
  return kib * 1024;
}

// mountinfo escapes blanks and backslashes in paths as \ooo.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto octal = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '7'; };
    if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3) && s[i + 1] <= '3') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool has_option(const std::string& options, const std::string& name) {
  std::istringstream list(options);
  std::string o;
  while (std::getline(list, o, ','))
    if (o == name) return true;
  return false;
}

// A mounted cgroup hierarchy: its mount point and the group of the hierarchy it shows.
struct Hierarchy {
  std::string mount_point, mount_root;
};

// The folders of the groups from the process's own up to the top one the mount shows.
std::vector<std::string> group_folders(const std::string& root, const Hierarchy& h, const std::string& group) {
  std::string relative;
  const std::string& r = h.mount_root;
  if (r == "/") {
    relative = group;
  } else if (group == r || (group.compare(0, r.size(), r) == 0 && group[r.size()] == '/')) {
    relative = group.substr(r.size());
  }  // else the mount shows another part of the hierarchy: its top group is the best known
  while (relative.size() > 1 && relative.back() == '/') relative.pop_back();
  if (relative == "/") relative.clear();
  std::vector<std::string> folders;
  for (;;) {
    folders.push_back(root + h.mount_point + relative);
    if (relative.empty()) break;
    relative.resize(relative.rfind('/'));
  }
  return folders;
}

// The room left under the group's limit; UNKNOWN when it has none.
std::int64_t room_in_group(const std::string& folder, bool v2) {
  std::int64_t limit = 0, usage = 0, inactive = 0;
  std::string stat;
  read_text(folder + "/memory.stat", stat);
  if (v2) {
    if (!read_bytes(folder + "/memory.max", limit) || !read_bytes(folder + "/memory.current", usage))
      return UNKNOWN;
    listed_value(stat, "inactive_file", inactive);
  } else {
    if (!read_bytes(folder + "/memory.limit_in_bytes", limit) || !read_bytes(folder + "/memory.usage_in_bytes", usage))
      return UNKNOWN;
    // The limits of the groups above, where the mount does not show them.
    std::int64_t above = 0;
    if (listed_value(stat, "hierarchical_memory_limit", above)) limit = std::min(limit, above);
    if (limit >= V1_NO_LIMIT) return UNKNOWN;
    if (!listed_value(stat, "total_inactive_file", inactive)) listed_value(stat, "inactive_file", inactive);
  }
  return std::max<std::int64_t>(0, limit - std::max<std::int64_t>(0, usage - inactive));
}

}  // namespace

std::int64_t available_memory_bytes() { return available_memory_bytes(""); }

std::int64_t available_memory_bytes(const std::string& root) {
  std::int64_t best = mem_available(root);
  auto take = [&](std::int64_t room) {
    if (room != UNKNOWN && (best == UNKNOWN || room < best)) best = room;
  };

  // The process's group in each hierarchy: "0::PATH" for v2, "N:...memory...:PATH" for v1.
  std::string cgroups, mounts;
  if (!read_text(root + "/proc/self/cgroup", cgroups) || !read_text(root + "/proc/self/mountinfo", mounts))
    return best;
  std::string v2_group, v1_group;
  bool in_v2 = false, in_v1 = false;
  {
    std::istringstream lines(cgroups);
    std::string line;
    while (std::getline(lines, line)) {
      const std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
      if (b == std::string::npos) continue;
      const std::string id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
      if (id == "0" && controllers.empty()) {
        v2_group = line.substr(b + 1);
        in_v2 = true;
      } else if (has_option(controllers, "memory")) {
        v1_group = line.substr(b + 1);
        in_v1 = true;
      }
    }
  }

  std::istringstream lines(mounts);
  std::string line;
  while (std::getline(lines, line)) {
    // ID PARENT MAJ:MIN ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream head(line.substr(0, dash)), tail(line.substr(dash + 3));
    std::string id, parent, dev, mount_root, mount_point, type, source, super_options;
    if (!(head >> id >> parent >> dev >> mount_root >> mount_point) || !(tail >> type >> source)) continue;
    tail >> super_options;
    const Hierarchy h{unescape(mount_point), unescape(mount_root)};
    if (type == "cgroup2" && in_v2) {
      for (const std::string& folder : group_folders(root, h, v2_group)) take(room_in_group(folder, true));
    } else if (type == "cgroup" && in_v1 && has_option(super_options, "memory")) {
      for (const std::string& folder : group_folders(root, h, v1_group)) take(room_in_group(folder, false));
    }
  }
  return best;
}

}  // namespace lumaweld
