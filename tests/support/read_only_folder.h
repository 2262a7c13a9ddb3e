// A folder that takes no new file, as a card mounted read-only does: a tmpfs remounted
// read-only when the tests run as root (root writes into any folder regardless of its
// permissions), a folder without write permission otherwise. Put back on destruction.
#pragma once

#include <map>
#include <string>

namespace lumaweld::test {

class ReadOnlyFolder {
 public:
  // Makes `path` (a folder that does not exist yet) holding `files` (name -> bytes).
  ReadOnlyFolder(const std::string& path, const std::map<std::string, std::string>& files);
  ~ReadOnlyFolder();
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  // "" when the folder is read-only as promised, else why it could not be made so.
  const std::string& failure() const { return failure_; }
  // What a write into it reports.
  const char* reason() const { return mounted_ ? "Read-only file system" : "Permission denied"; }
  // Unmounts it (or restores its permissions) now; the files stay readable.
  void release();

 private:
  std::string path_;
  std::map<std::string, std::string> files_;
  bool mounted_ = false;
  bool released_ = false;
  std::string failure_;
};

}  // namespace lumaweld::test
