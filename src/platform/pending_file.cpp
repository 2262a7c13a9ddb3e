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

// A file's flush: EINVAL says the file (a device, a pipe) or its file system keeps no data
// of its own to flush, which is no failure.
bool flushed(int rc) { return rc == 0 || errno == EINVAL; }

// The directory for the *at calls; for fsync it must be open for reading, which a
// folder without read permission refuses (then its names are still reachable).
int open_folder(const std::string& dir, bool& flushable) {
  const char* path = dir.empty() ? "." : dir.c_str();
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  flushable = fd >= 0;
  if (fd < 0 && errno == EACCES) fd = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

bool same_folder(int fd, const std::string& dir) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::stat(dir.empty() ? "." : dir.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (folder_ < 0) return;
  for (const char* suffix : FILE_SUFFIXES) ::unlinkat(folder_, (stem_ + suffix).c_str(), 0);
  forget_names();
  ::close(folder_);
}

void PendingFile::forget_names() {
  for (const char* suffix : FILE_SUFFIXES) forget_temp_name(folder_, stem_ + suffix);
}

bool PendingFile::create_beside(const std::string& final_name) {
  dir_ = directory_of(final_name);
  folder_ = open_folder(dir_, folder_flushable_);
  if (folder_ < 0) return false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    stem_ = ".lumaweld-" + unique_stem();
    // Registered first, so that no moment exists in which a file is there unknown to the
    // cleanup; exiftool's and the converter's names beside it as well.
    for (const char* suffix : FILE_SUFFIXES) register_temp_name(folder_, stem_ + suffix);
    const std::string candidate = stem_ + FILE_SUFFIXES[0];
    const int fd = ::openat(folder_, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::flock(fd, LOCK_EX | LOCK_NB);
      fd_ = fd;
      name_ = candidate;
      path_ = dir_ + name_;
      return true;
    }
    const int err = errno;
    forget_names();
    errno = err;
    if (err != EEXIST) break;
  }
  const int err = errno;
  ::close(folder_);
  folder_ = -1;
  errno = err;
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

std::string PendingFile::sibling(const char* suffix) const { return dir_ + stem_ + suffix; }

void PendingFile::replace_with(const std::string& other) {
  if (folder_ < 0 || other.compare(0, dir_.size(), dir_) != 0) return;
  if (!name_.empty()) ::unlinkat(folder_, name_.c_str(), 0);
  name_ = other.substr(dir_.size());
  path_ = other;
}

void PendingFile::remove_siblings() {
  if (folder_ < 0) return;
  for (const char* suffix : FILE_SUFFIXES) {
    const std::string name = stem_ + suffix;
    if (name != name_) ::unlinkat(folder_, name.c_str(), 0);
  }
}

bool PendingFile::flush_data() {
  if (fd_ >= 0) {
    const bool ok = flushed(::fdatasync(fd_));
    const int err = errno;
    if (!close() || !ok) {
      if (!ok) errno = err;
      return false;
    }
    return true;
  }
  if (in_place_) return true;
  // The file an outside program made (exiftool's copy, the converter's), by its name here.
  const int fd = ::openat(folder_, name_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool ok = flushed(::fdatasync(fd));
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

bool PendingFile::flush_folders(const std::string& final_name) {
  // The name's folder is the held one unless that was moved away and another put at its
  // path: then both changed.
  const std::string final_dir = directory_of(final_name);
  if (!same_folder(folder_, final_dir)) {
    bool flushable = false;
    const int fd = open_folder(final_dir, flushable);
    const bool ok = fd < 0 || !flushable || flushed(::fsync(fd));
    const int err = errno;
    if (fd >= 0) ::close(fd);
    errno = err;
    if (!ok) return false;
  }
  return !folder_flushable_ || flushed(::fsync(folder_));
}

bool PendingFile::commit(const std::string& final_name, bool no_replace, Flush flush) {
  const bool to_disk = flush == Flush::to_disk;
  // The data before the name: a rename that reached the disk first would leave the name
  // holding a file whose blocks never got there.
  if (to_disk ? !flush_data() : !close()) return false;
  if (in_place_) return true;
  if (!rename_temp_name(folder_, name_, final_name, no_replace)) return false;
  name_.clear();
  committed_ = true;
  // Then the folder, so that the rename itself is kept.
  return !to_disk || flush_folders(final_name);
}

void PendingFile::ready(const std::string& final_name, bool no_replace) {
  if (in_place_ || name_.empty()) return;
  ready_to_commit(folder_, name_, final_name, no_replace);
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
