// The run's exiftools, in their stay-open mode: commands go to standard input one
// argument per line, and each reply is told apart by markers on both output streams, so
// Perl's start-up and the compiling of the writer are paid once per process, not once per
// file. One process runs its commands one after the other, but the caller may queue one
// and collect its reply later (the warm-up write runs while a frame is decoded). Commands
// may come from several threads (the next file's camera query while this file's metadata
// is copied); each reply goes to the ticket it belongs to. ExifToolPool holds a few such
// processes so that a copy does not wait behind another file's copy or query.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace lumaweld {

class LinkedChildStarter;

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

  // With a starter, exiftool is started from its thread (a thread that outlives every
  // caller), since a linked child ends with the thread that started it.
  explicit ExifTool(LinkedChildStarter* starter = nullptr) : starter_(starter) {}
  ~ExifTool();  // finish()
  ExifTool(const ExifTool&) = delete;
  ExifTool& operator=(const ExifTool&) = delete;

  // Starts exiftool unless it runs. Returns false when it cannot be started.
  bool start();
  bool running() const {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    return pid_ > 0;
  }
  int pid() const {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    return pid_;
  }
  // The commands sent and not yet answered. Never waits for a caller collecting: the
  // replies already there are taken in only when the process is free to look.
  std::size_t queued();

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
  // finish() in two halves, so that several processes end side by side: the end is asked
  // for, then waited for until `deadline` (time_point::max(): no limit).
  void request_end();
  void finish(std::chrono::steady_clock::time_point deadline);

 private:
  struct Pending {
    long ticket;
    std::chrono::steady_clock::time_point submitted;
    std::string text;  // what was sent, for a new process when this one ends before it
  };
  bool take_reply(const Pending& p, Reply& reply);
  bool take_answered();
  bool read_some(int timeout_ms);
  void give_up_on_front(bool timed_out);
  void end_process(bool kill_now);
  void resend_pending();
  void store(long ticket, Reply reply);
  void count_pending() { pending_count_.store(pending_.size()); }

  LinkedChildStarter* const starter_;
  mutable std::recursive_mutex mutex_;  // held by every public call
  std::atomic<std::size_t> pending_count_{0};  // pending_.size(), read without the lock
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

// A few stay-open exiftools, grown lazily: a command goes to a process with nothing
// queued, a new process is started only when every running one has work queued, up to
// `cap`, and past the cap to the one with the fewest commands queued. Each process keeps
// the guarantees of ExifTool: a hung command ends its own process only (a new one is
// started on demand) and every process ends at finish(). Processes are started from a
// thread of the pool's own, so they live on whichever thread asked for them.
class ExifToolPool {
 public:
  // A command's ticket: the process it went to and its number there.
  struct Ticket {
    ExifTool* tool = nullptr;
    long id = -1;
    bool queued() const { return tool != nullptr && id >= 0; }
  };
  using Reply = ExifTool::Reply;

  // min(4, max(1, cores / 4)) of the cores this process may run on: each exiftool at work
  // takes a core from the pipelines.
  static int default_cap();
  explicit ExifToolPool(int cap = default_cap());
  ~ExifToolPool();  // finish()
  ExifToolPool(const ExifToolPool&) = delete;
  ExifToolPool& operator=(const ExifToolPool&) = delete;

  static bool line_safe(const std::string& arg) { return ExifTool::line_safe(arg); }

  // Starts the first process unless it runs (Perl starts beside the first decode).
  bool start();
  // The process the next command goes to, as described above.
  ExifTool& lease();
  // The first process (the one the run's warm-up prepares).
  ExifTool& first();
  // The processes made so far.
  std::vector<ExifTool*> processes() const;

  Ticket submit(const std::vector<std::string>& args) { return submit(lease(), args); }
  static Ticket submit(ExifTool& tool, const std::vector<std::string>& args) {
    return Ticket{&tool, tool.submit(args)};
  }
  static Reply collect(const Ticket& t) { return t.tool ? t.tool->collect(t.id) : Reply{}; }
  static void forget(const Ticket& t) {
    if (t.tool) t.tool->forget(t.id);
  }
  Reply run(const std::vector<std::string>& args) { return collect(submit(args)); }

  int cap() const { return cap_; }
  // The processes made so far (each may have ended since), and those running now.
  int size() const;
  int running() const;

  // Ends every process side by side, each within the time limit.
  void finish();

 private:
  ExifTool& add();  // with mutex_ held
  const int cap_;
  std::unique_ptr<LinkedChildStarter> starter_;  // declared first: it outlives the processes
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<ExifTool>> tools_;  // never shrinks: tickets point into it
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
