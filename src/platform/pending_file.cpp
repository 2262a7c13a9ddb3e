/*
 * Writes an output under a temporary name and renames it into place on commit, or writes straight
 * into an existing path, where commit only closes. A PendingFile goes through create_beside or
 * open_in_place, then write_all, then commit; close, sibling and replace_with come in between when
 * another program rewrites the file. Temporary paths are registered with the interrupt cleanup
 * before they are created. The stale sweep parses the same names back, so the code that builds
 * names and the code that reads them must change together.
 */
#include "platform/pending_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/interrupt.h"

namespace lumaweld {

namespace {

// create_beside appends the first; the sweep accepts only these, so a new sibling suffix must be
// added here to be swept.
constexpr const char* FILE_SUFFIXES[] = {".DNG", ".DNG_exiftool_tmp", ".c.DNG"};
constexpr const char* FOLDER_SUFFIX = ".meta";

// The host name with every character but letters, digits and '.' made '_', so that the
// '-' between the parts of a temporary name cannot be part of it.
const std::string& host_tag() {
  static const std::string tag = [] {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::string("host");
    std::string t = name;
    for (char& c : t)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.')) c = '_';
    return t;
  }();
  return tag;
}

// "HOST-PID-N": unique within the run, and among runs on machines of distinct names.
std::string unique_stem() {
  static std::atomic<unsigned> serial{0};
  return host_tag() + "-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
}

// The pid of a temporary name of this machine: PREFIX HOST-PID-N SUFFIX; -1 for any
// other name.
long stale_candidate_pid(const std::string& name, const std::string& prefix, bool folder) {
  // With host tag "box", ".lumaweld-box-412-7.DNG" gives pid 412, serial 7 and the rest ".DNG".
  // Each number stops at 12 digits, which keeps the value in range; a longer one leaves a digit
  // where '-' or the suffix must be, and the name is refused.
  const std::string head = prefix + host_tag() + "-";
  if (name.compare(0, head.size(), head) != 0) return -1;
  std::size_t at = head.size();
  auto digits = [&](long& value) {
    const std::size_t from = at;
    value = 0;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9' && at - from < 12)
      value = value * 10 + (name[at++] - '0');
    return at > from;
  };
  long pid = 0, serial = 0;
  if (!digits(pid) || at >= name.size() || name[at++] != '-' || !digits(serial)) return -1;
  const std::string rest = name.substr(at);
  if (folder) return rest == FOLDER_SUFFIX ? pid : -1;
  for (const char* s : FILE_SUFFIXES)
    if (rest == s) return pid;
  return -1;
}

bool process_gone(long pid) {
  // Zero and negative pids mean process groups to kill(), and -1 is also the answer for a foreign
  // name.
  if (pid <= 0 || pid == static_cast<long>(::getpid())) return false;
  // Signal 0 only probes. EPERM means the process lives under another user, so only ESRCH counts
  // as gone.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// A lock held on the file by a live run (on any machine, where the file system passes
// locks on) says it is not stale.
bool unlocked(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // A file that cannot be opened counts as locked and is kept.
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

void remove_stale_in(const std::string& folder, const std::string& prefix, bool folders) {
  DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!d) return;
  // Names are collected first, so that removals do not disturb the directory being read.
  std::set<std::string> names;
  while (dirent* e = ::readdir(d)) names.insert(e->d_name);
  ::closedir(d);
  const std::string dir = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  for (const std::string& name : names) {
    if (!process_gone(stale_candidate_pid(name, prefix, folders))) continue;
    const std::string path = dir + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (!folders) {
      if (S_ISREG(st.st_mode) && unlocked(path)) ::unlink(path.c_str());
      continue;
    }
    if (!S_ISDIR(st.st_mode) || !unlocked(path)) continue;
    // A private folder holds only the link that names a source file.
    if (DIR* inner = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(inner)) {
        const std::string n = e->d_name;
        // Without AT_REMOVEDIR this removes a link itself, never its target, and no subfolder; a
        // folder still holding one survives the rmdir.
        if (n != "." && n != "..") ::unlinkat(dirfd(inner), n.c_str(), 0);
      }
      ::closedir(inner);
    }
    ::rmdir(path.c_str());
  }
}

}  // namespace

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    forget_temp_path(path_);
  }
}

bool PendingFile::create_beside(const std::string& final_name) {
  const std::string dir = directory_of(final_name);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = dir + ".lumaweld-" + unique_stem() + FILE_SUFFIXES[0];
    // Registered first, so that no moment exists in which the file is there unknown to
    // the cleanup.
    register_temp_path(candidate);
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::flock(fd, LOCK_EX | LOCK_NB);
      fd_ = fd;
      path_ = std::move(candidate);
      return true;
    }
    // Saved because forgetting the path may change errno, which the caller reads.
    const int err = errno;
    forget_temp_path(candidate);
    errno = err;
    // Only a name already taken is worth another serial number; other errors would repeat.
    if (err != EEXIST) return false;
  }
  return false;
}

bool PendingFile::open_in_place(const std::string& name) {
  // No O_CREAT: the name must exist. path_ stays empty, so the destructor unlinks nothing.
  const int fd = ::open(name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  fd_ = fd;
  in_place_ = true;
  return true;
}

void PendingFile::copy_mode(mode_t mode) {
  // The mask drops the file type bits of a stat mode; fchmod, unlike open, ignores the umask.
  if (fd_ >= 0) ::fchmod(fd_, mode & 07777);
}

bool PendingFile::write_all(const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    // A write may take only part of the data, so the loop goes on from where it stopped.
    const ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool PendingFile::close() {
  if (fd_ < 0) return true;
  const int fd = fd_;
  // Cleared before closing, so that the destructor cannot close the same number again after a
  // failure.
  fd_ = -1;
  return ::close(fd) == 0;
}

std::string PendingFile::sibling(const char* suffix) const {
  // The last ".DNG" is the one cut, so a folder called "a.DNG" keeps its name: "a.DNG/x.DNG" with
  // ".c.DNG" gives "a.DNG/x.c.DNG".
  const std::size_t dot = path_.rfind(".DNG");
  std::string name = (dot == std::string::npos ? path_ : path_.substr(0, dot)) + suffix;
  register_temp_path(name);
  return name;
}

// The descriptor is left alone, so call close first: later writes would still go to the removed
// file. `other` must already be registered, as sibling does.
void PendingFile::replace_with(const std::string& other) {
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    forget_temp_path(path_);
  }
  path_ = other;
}

bool PendingFile::commit(const std::string& final_name, bool no_replace) {
  // Closing comes before the rename, so that an error reported only at close keeps the file from
  // taking its final name.
  if (!close()) return false;
  if (in_place_) return true;
  if (!rename_temp_path(path_, final_name, no_replace)) return false;
  // The rename has already forgotten the path; emptying it keeps the destructor from unlinking it.
  path_.clear();
  return true;
}

std::string temp_folder_base() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

std::string make_private_folder() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = temp_folder_base() + "/lumaweld-" + unique_stem() + FOLDER_SUFFIX;
    register_temp_path(path, true);
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    const int err = errno;
    forget_temp_path(path);
    if (err != EEXIST) return "";
  }
  return "";
}

void remove_stale_temp_files(const std::string& folder) {
  static std::mutex mutex;
  static std::set<std::string> seen;
  std::lock_guard<std::mutex> lock(mutex);
  // The "f:" and "t:" marks keep the two sweeps apart, so one folder can be searched for both
  // files and private folders.
  if (seen.insert("f:" + folder).second) remove_stale_in(folder, ".lumaweld-", false);
  const std::string base = temp_folder_base();
  if (seen.insert("t:" + base).second) remove_stale_in(base, "lumaweld-", true);
}

std::string directory_of(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

}  // namespace lumaweld
