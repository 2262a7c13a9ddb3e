/*
 * Makes a folder refuse writes, through its permissions for an ordinary user or a read-only mount
 * for root. The constructor keeps a failure as text for the test to check, and release(), which
 * the destructor also calls, undoes the change.
 */
#include "read_only_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "run_program.h"

namespace lumaweld::test {

namespace {

void write_files(const std::string& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [name, bytes] : files) std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
}

}  // namespace

ReadOnlyFolder::ReadOnlyFolder(const std::string& path, const std::map<std::string, std::string>& files)
    : path_(path), files_(files) {
  ::mkdir(path.c_str(), 0755);
  if (::geteuid() != 0) {
    write_files(path, files);
    if (::chmod(path.c_str(), 0555) != 0) failure_ = "cannot take the write permission of " + path;
    return;
  }
  if (run_command({"mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", path}).exit_status != 0) {
    failure_ = "running as root but cannot mount a tmpfs here: no read-only folder to show";
    released_ = true;
    return;
  }
  mounted_ = true;
  // Written between the two mounts: the first hides whatever the folder held below it, and the
  // second would refuse new files.
  write_files(path, files);
  if (run_command({"mount", "-o", "remount,ro", path}).exit_status != 0) {
    failure_ = "cannot remount the tmpfs read-only";
    release();
  }
}

ReadOnlyFolder::~ReadOnlyFolder() { release(); }

void ReadOnlyFolder::release() {
  if (released_) return;
  // Set first, so the destructor does nothing after an explicit release.
  released_ = true;
  if (mounted_) {
    run_command({"umount", path_});
    write_files(path_, files_);  // the same files, now in the folder below the mount
  } else {
    ::chmod(path_.c_str(), 0755);
  }
}

}  // namespace lumaweld::test
