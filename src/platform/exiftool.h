// One exiftool for the whole run, in its stay-open mode: commands go to its standard
// input one argument per line, and each reply is told apart by markers on both output
// streams, so Perl's start-up and the compiling of the writer are paid once per run, not
// once per file. Commands run one after the other in exiftool, but the caller may queue
// one and collect its reply later (the warm-up write runs while a frame is decoded).
// Commands may come from several threads (the next file's camera query while this
// file's metadata is copied); each reply goes to the ticket it belongs to.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace lumaweld {

class ExifTool {
 public:
  struct Reply {
    bool started = false;    // an exiftool took the command
    bool answered = false;   // its whole reply arrived, status included
    bool timed_out = false;  // it did not answer within the time limit (exiftool ended)
    int status = -1;         // the command's exit status as exiftool reports it
    std::string out, err;    // its standard output and error, markers removed
    bool ok() const { return answered && status == 0; }
  };

  ExifTool() = default;
  ~ExifTool();  // finish()
  ExifTool(const ExifTool&) = delete;
  ExifTool& operator=(const ExifTool&) = delete;

  // Starts exiftool unless it runs. Returns false when it cannot be started.
  bool start();
  bool running() const {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    return pid_ > 0;
  }
  int pid() const { return pid_; }

  // Whether `arg` reaches exiftool unchanged as one line of its argument file: no line
  // break in it, and no leading blank or '#' (removed or read as a comment there).
  static bool line_safe(const std::string& arg);

  // Queues a command (starting exiftool when needed). Returns its ticket, or -1 when no
  // exiftool can be started or an argument is not line_safe.
  long submit(const std::vector<std::string>& args);
  // Waits for the reply to `ticket`; replies to earlier tickets are kept for their own
  // collect (or dropped, see forget). A ticket of -1 gives a reply that never started.
  Reply collect(long ticket);
  // The reply to `ticket` is not wanted: it is read and dropped when it comes.
  void forget(long ticket);
  Reply run(const std::vector<std::string>& args) { return collect(submit(args)); }

  // Lets exiftool end after the commands queued; past the time limit it is ended with its
  // process group. The next submit starts a new one.
  void finish();

 private:
  struct Pending {
    long ticket;
    std::chrono::steady_clock::time_point submitted;
  };
  bool take_reply(const Pending& p, Reply& reply);
  bool read_some(int timeout_ms);
  void give_up_on_front(bool timed_out);
  void end_process(bool kill_now);
  void store(long ticket, Reply reply);

  mutable std::recursive_mutex mutex_;  // held by every public call
  int pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  bool out_open_ = false, err_open_ = false;
  std::string out_buf_, err_buf_;
  std::string token_;  // this process's part of the markers, unlikely in any file's output
  long next_ticket_ = 1;
  std::deque<Pending> pending_;
  std::chrono::steady_clock::time_point last_answer_;
  std::map<long, Reply> replies_;
  std::set<long> unwanted_;
};

// A name under which exiftool reads (or writes) the file `path` names, whatever
// characters `path` holds:
//  - source: always a symbolic link under a plain name in a private folder, since exiftool
//    reads the name after -tagsFromFile as a pattern (%f, %d, %e, %c expand, a lone "@" is
//    the target itself);
//  - file: the path itself when it is line_safe, "./" before a relative one that is not
//    only at its start, else a link as for a source;
//  - target (a file exiftool rewrites by writing a new one beside it and renaming it): a
//    link to its folder when needed, so that the new file lands beside the real one.
// Diagnostics that name the alias are put back in the user's terms with to_user.
class ExifToolPath {
 public:
  enum class Use { source, file, target };
  ExifToolPath(const std::string& path, Use use);
  ~ExifToolPath();
  ExifToolPath(const ExifToolPath&) = delete;
  ExifToolPath& operator=(const ExifToolPath&) = delete;

  bool ok() const { return !name_.empty(); }  // false: no private folder could be made
  const std::string& name() const { return name_; }
  // `text` with the alias's name replaced by `shown_as` (the user's name by default).
  std::string to_user(std::string text) const;
  std::string to_user(std::string text, const std::string& shown_as) const;

 private:
  bool make_link(const std::string& target, const std::string& link_name);
  std::string path_;
  std::string name_;
  std::string folder_, link_;
};

}  // namespace lumaweld
