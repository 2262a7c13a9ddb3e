// Files written under a temporary name beside their final name and moved there in one
// rename when complete, so that a name only ever holds a complete file.
//
// Temporary names carry this machine's name and the process id:
//   .lumaweld-HOST-PID-N.DNG         a file being written (N counts within the run)
//   .lumaweld-HOST-PID-N.DNG_exiftool_tmp, .lumaweld-HOST-PID-N.c.DNG
//                                    what exiftool and the converter write beside it
//   lumaweld-HOST-PID-N.meta         a private folder under $TMPDIR (or /tmp)
// While a run lives they are registered with the interrupt cleanup, the files by the folder
// held open; after a run killed outright, a later run removes them
// (remove_stale_temp_files) when they are certainly stale: written on this machine, by a
// process that no longer exists, and not locked.
// Leftovers of another machine sharing the folder are never touched.
#pragma once

#include <sys/types.h>

#include <string>

namespace lumaweld {

// Whether a commit flushes the file and its folder to the disk: every file that is kept
// is; a scratch file removed soon after need not be.
enum class Flush { to_disk, skipped };

class PendingFile {
 public:
  PendingFile() = default;
  // Closes the file and removes the temporary one (and what outside programs left beside
  // it) unless committed.
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Creates a fresh temporary file in the directory of `final_name` (so the rename stays
  // on one file system). The directory is held open from here on: the temporary names are
  // removed through it, wherever it is moved meanwhile. Returns false with errno set when
  // the directory takes no new file.
  bool create_beside(const std::string& final_name);
  // Opens an existing file that is not a regular file (a device) to write into it as it is.
  bool open_in_place(const std::string& name);

  void copy_mode(mode_t mode);
  bool write_all(const void* data, std::size_t n);
  // Closes the file; it stays under its temporary name. Returns false with errno set when
  // the data could not be written out.
  bool close();

  const std::string& temp_path() const { return path_; }
  // A further temporary name beside this one (".c.DNG"), not yet created; like
  // ".DNG_exiftool_tmp", it is registered for the cleanup from the start.
  std::string sibling(const char* suffix) const;
  // `other` (a sibling written by an outside program) becomes the pending file; the
  // previous temporary file is removed.
  void replace_with(const std::string& other);
  // Removes what outside programs left beside the pending file (exiftool's
  // "_exiftool_tmp", the converter's file), keeping the pending file.
  void remove_siblings();

  // Flushes the file to the disk, moves it to `final_name` and flushes the folder, so that
  // after a power loss the name holds the new file or what it held before, whole. With
  // no_replace an existing file there is kept (errno EEXIST). Returns false with errno set
  // when any of the three failed; committed() tells whether the rename was done (only the
  // folder's flush failed) or the temporary file stays until destruction.
  bool commit(const std::string& final_name, bool no_replace = false, Flush flush = Flush::to_disk);
  // The file is complete: an interrupt before commit moves it to `final_name` (as commit
  // would) instead of removing it.
  void ready(const std::string& final_name, bool no_replace = false);
  bool committed() const { return committed_; }

 private:
  void forget_names();
  bool flush_data();  // and closes the file
  bool flush_folders(const std::string& final_name);
  int fd_ = -1;
  int folder_ = -1;       // the directory of the temporary names, held open
  bool folder_flushable_ = false;  // opened for reading (fsync), not only for the *at calls
  std::string dir_;       // the directory part of the paths given, with its slash
  std::string stem_;      // ".lumaweld-HOST-PID-N": the names of this file are stem + suffix
  std::string name_;      // the pending file in folder_; empty when in place or committed
  std::string path_;      // dir_ + name_
  bool in_place_ = false;
  bool committed_ = false;
};

// The folder for private temporary folders: $TMPDIR when set, else /tmp.
std::string temp_folder_base();

// Creates a private folder lumaweld-HOST-PID-N.meta under temp_folder_base(), registered
// for the cleanup. Returns "" when it cannot be made.
std::string make_private_folder();

// Removes the certainly stale temporary files of earlier runs from `folder` ("" = the
// current directory) and their private folders from temp_folder_base(). Each folder is
// looked at once per run.
void remove_stale_temp_files(const std::string& folder);

// The directory part of `name` with its slash ("" for a plain name).
std::string directory_of(const std::string& name);

}  // namespace lumaweld
