/*
 * Keeps exiftool running as a child that reads its arguments line by line from standard input, and
 * matches what it prints to numbered commands by markers. submit queues a command and returns its
 * ticket; collect and queued read the pipes and cut complete answers off the front of two buffers,
 * in the order of submission. When a command gets no answer, the process is ended and the commands
 * behind it go to a new one. ExifToolPath gives files names that fit on an argument line, through
 * a symbolic link where needed, and ExifToolPool spreads the commands over several processes. The
 * mutex of ExifTool is recursive because its methods call one another with it held.
 */
#include "platform/exiftool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <vector>

#include "base/parallel.h"
#include "platform/interrupt.h"
#include "platform/pending_file.h"
#include "platform/process.h"

namespace lumaweld {

namespace {

using Clock = std::chrono::steady_clock;

// Sets the descriptor to -1, so closing it a second time does nothing; close_all in start and
// end_process rely on that.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes all of `text`; a socket, so an exiftool that died gives EPIPE, not SIGPIPE.
bool send_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The token is random so that text printed from a file's metadata is very unlikely to look like a
// marker.
std::string make_token() {
  std::random_device device;
  std::mt19937_64 bits((static_cast<std::uint64_t>(device()) << 32) ^ device() ^
                       static_cast<std::uint64_t>(::getpid()));
  // Room for the longest text: 9 characters, a process id of up to 10 digits, a dash, 16 hex
  // digits and the closing zero make 37.
  char text[40];
  std::snprintf(text, sizeof text, "lumaweld-%d-%016llx", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(bits()));
  return text;
}

// An absolute form of `path` (the link must not depend on the folder it is in).
std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::vector<char> cwd(4096);
  // The empty string reports the failure, and make_link refuses it as a target.
  if (!::getcwd(cwd.data(), cwd.size())) return "";
  return std::string(cwd.data()) + "/" + path;
}

// The extension of `name` when it is short and alphanumeric (exiftool takes the file
// type from it first), else none.
std::string plain_extension(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  // A dot in a folder name does not count: "a.b/shot" has no extension, while "a.b/shot.CR2" gives
  // ".CR2".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  const std::string ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 8) return "";
  for (char c : ext)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return "";
  return "." + ext;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  // The search goes on behind the inserted text, so a replacement that contains `from` is not
  // replaced again without end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

// Tries the path as it is, then with "./" in front, then a link; Use::source goes straight to the
// link. name_ stays empty when none of these works.
ExifToolPath::ExifToolPath(const std::string& path, Use use) : path_(path) {
  if (use != Use::source) {
    if (ExifTool::line_safe(path)) {
      name_ = path;
      return;
    }
    // A relative name such as "#1.jpg" fails for its first character alone, which "./" cures; a
    // line break inside the name still fails.
    if (!path.empty() && path[0] != '/' && ExifTool::line_safe("./" + path)) {
      name_ = "./" + path;
      return;
    }
  }
  if (use == Use::target) {
    const std::size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The slash stays on the folder, so that "/a.jpg" gives "/" and not an empty name.
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    if (!ExifTool::line_safe(base)) return;  // our own pending names always are
    // Linking the folder instead of the file lets exiftool create or replace the file by name in
    // the real folder.
    if (make_link(absolute(folder), "folder")) name_ = link_ + "/" + base;
    return;
  }
  if (make_link(absolute(path), "source" + plain_extension(path))) name_ = link_;
}

bool ExifToolPath::make_link(const std::string& target, const std::string& link_name) {
  if (target.empty()) return false;
  folder_ = make_private_folder();
  if (folder_.empty()) return false;
  const std::string link = folder_ + "/" + link_name;
  // Registered before it exists and forgotten after it is removed, so the link is on record for as
  // long as it is on disk.
  register_temp_path(link);
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    forget_temp_path(link);
    return false;
  }
  // Set on success alone: the destructor unlinks link_ if it is not empty, and removes folder_
  // even when the link failed.
  link_ = link;
  return true;
}

ExifToolPath::~ExifToolPath() {
  if (!link_.empty()) {
    ::unlink(link_.c_str());
    forget_temp_path(link_);
  }
  // The link has to be gone by now, as rmdir removes empty folders only.
  if (!folder_.empty()) {
    ::rmdir(folder_.c_str());
    forget_temp_path(folder_);
  }
}

std::string ExifToolPath::to_user(std::string text) const { return to_user(std::move(text), path_); }

std::string ExifToolPath::to_user(std::string text, const std::string& shown_as) const {
  // Puts the user's path back where exiftool's messages show the substitute name; replace_all
  // leaves the text alone if name_ is empty.
  if (name_ != shown_as) replace_all(text, name_, shown_as);
  return text;
}

ExifTool::~ExifTool() { finish(); }

// exiftool reads one argument per line, drops leading white space and takes a line beginning with
// '#' as a comment, so such arguments would arrive changed, split or not at all.
bool ExifTool::line_safe(const std::string& arg) {
  if (arg.empty()) return false;  // a blank line is skipped
  if (arg.find_first_of("\n\r") != std::string::npos) return false;
  const char first = arg[0];
  return first != '#' && first != ' ' && first != '\t' && first != '\f' && first != '\v';
}

bool ExifTool::start() {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (pid_ > 0) return true;
  // Kept when the process is replaced: the text of a queued command contains the token, and
  // take_reply would not find the markers of a resent command under a new one.
  if (token_.empty()) token_ = make_token();
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  // Close-on-exec keeps these ends out of other programs started meanwhile; one holding a write
  // end would hide the end of exiftool's output.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(err, O_CLOEXEC) != 0) {
    close_all();
    return false;
  }
  const std::vector<std::string> argv = {"exiftool", "-stay_open", "True", "-@", "-"};
  const int pid = starter_ ? starter_->spawn(argv, in[1], out[1], err[1]) : spawn_linked_child(argv, in[1], out[1], err[1]);
  // The child's ends must be closed here too, or read_some would not see end of file once exiftool
  // is gone.
  close_fd(in[1]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (pid <= 0) {
    close_all();
    return false;
  }
  pid_ = pid;
  in_fd_ = in[0];
  out_fd_ = out[0];
  err_fd_ = err[0];
  ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  out_open_ = err_open_ = true;
  // Half an answer left from a former process must not run into the output of this one.
  out_buf_.clear();
  err_buf_.clear();
  last_answer_ = Clock::now();
  return true;
}

long ExifTool::submit(const std::vector<std::string>& args) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Checked before anything is sent, since a bad line in the middle would upset the commands after
  // it as well.
  for (const std::string& a : args)
    if (!line_safe(a)) return -1;
  if (!start()) return -1;
  const long ticket = next_ticket_++;
  // The brace is left open on purpose: for token T and ticket 7, standard output gets "{T-7}" and
  // standard error "{T-7 0}" when the status is 0.
  const std::string mark = "{" + token_ + "-" + std::to_string(ticket);
  std::string text;
  for (const std::string& a : args) text += a + "\n";
  // After the command: the marker on standard output, the marker and the command's exit
  // status on standard error, then exiftool's own "{readyN}".
  text += "-echo3\n" + mark + "}\n-echo4\n" + mark + " ${status}}\n-execute" + std::to_string(ticket) + "\n";
  // This command is not queued yet, so its caller gets -1, while end_process stores lost replies
  // for those queued before it.
  if (!send_all(in_fd_, text)) {
    end_process(true);
    return -1;
  }
  pending_.push_back(Pending{ticket, Clock::now(), std::move(text)});
  count_pending();
  return ticket;
}

// Returns false, with both buffers untouched, until the markers have arrived on both streams; it
// can be tried again after more has been read.
bool ExifTool::take_reply(const Pending& p, Reply& reply) {
  const std::string id = std::to_string(p.ticket);
  const std::string out_mark = "{" + token_ + "-" + id + "}\n{ready" + id + "}\n";
  const std::size_t out_at = out_buf_.find(out_mark);
  if (out_at == std::string::npos) return false;
  const std::string err_mark = "{" + token_ + "-" + id + " ";
  const std::size_t err_at = err_buf_.find(err_mark);
  if (err_at == std::string::npos) return false;
  const std::size_t close_at = err_buf_.find("}\n", err_at + err_mark.size());
  if (close_at == std::string::npos) return false;
  const std::string status = err_buf_.substr(err_at + err_mark.size(), close_at - err_at - err_mark.size());
  reply.started = true;
  // Fewer than six digits also keeps std::stoi within range; other text, such as a "${status}"
  // left unexpanded, gives -1.
  reply.answered =
      !status.empty() && status.find_first_not_of("0123456789") == std::string::npos && status.size() < 6;
  reply.status = reply.answered ? std::stoi(status) : -1;
  // Earlier answers have been cut off already, so whatever stands before the marker belongs to
  // this command.
  reply.out = out_buf_.substr(0, out_at);
  reply.err = err_buf_.substr(0, err_at);
  out_buf_.erase(0, out_at + out_mark.size());
  err_buf_.erase(0, close_at + 2);
  return true;
}

// False means that nothing more can come: both streams are closed or poll failed. True does not
// promise new data, as a timeout or a signal gives it too; a timeout of -1 waits without limit.
bool ExifTool::read_some(int timeout_ms) {
  pollfd fds[2];
  nfds_t n = 0;
  if (out_open_) fds[n++] = pollfd{out_fd_, POLLIN, 0};
  if (err_open_) fds[n++] = pollfd{err_fd_, POLLIN, 0};
  if (n == 0) return false;
  const int ready = ::poll(fds, n, timeout_ms);
  if (ready < 0 && errno != EINTR) return false;
  for (nfds_t i = 0; i < n && ready > 0; ++i) {
    if (fds[i].revents == 0) continue;
    const bool is_out = fds[i].fd == out_fd_;
    std::string& buf = is_out ? out_buf_ : err_buf_;
    char chunk[65536];
    // Reads until the pipe is empty, which relies on start having made the descriptors
    // non-blocking.
    for (;;) {
      const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        buf.append(chunk, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) (is_out ? out_open_ : err_open_) = false;
      break;
    }
  }
  return out_open_ || err_open_;
}

// The first command gets no answer: past its limit (exiftool is ended) or because exiftool
// ended by itself. What it printed so far belongs to that command.
void ExifTool::give_up_on_front(bool timed_out) {
  Reply reply;
  reply.started = true;
  reply.timed_out = timed_out;
  reply.out = out_buf_;
  reply.err = err_buf_;
  store(pending_.front().ticket, std::move(reply));
  pending_.pop_front();
  count_pending();
  // The commands behind it never began: a new process runs them.
  std::deque<Pending> behind;
  // Set aside because end_process answers whatever is in pending_ as lost. One command leaves the
  // queue at each call, so collect comes to an end even if every new process fails.
  behind.swap(pending_);
  end_process(timed_out);
  pending_.swap(behind);
  resend_pending();
}

void ExifTool::resend_pending() {
  if (pending_.empty()) return;
  std::deque<Pending> queued;
  queued.swap(pending_);
  count_pending();
  if (start()) {
    while (!queued.empty() && send_all(in_fd_, queued.front().text)) {
      // The time limit starts afresh, or the wait in the old process would count against the
      // command.
      queued.front().submitted = Clock::now();
      pending_.push_back(std::move(queued.front()));
      queued.pop_front();
    }
    count_pending();
  }
  for (const Pending& p : queued) {
    Reply lost;
    lost.started = true;
    store(p.ticket, std::move(lost));
  }
  // Sent only in part: what was sent was never answered either.
  if (!queued.empty()) end_process(true);
}

void ExifTool::store(long ticket, Reply reply) {
  // For a ticket given to forget earlier, the reply is dropped and the mark with it.
  if (unwanted_.erase(ticket) == 0) replies_[ticket] = std::move(reply);
}

// Moves the replies that are complete, from the front, to their tickets.
bool ExifTool::take_answered() {
  bool any = false;
  while (!pending_.empty()) {
    Reply reply;
    if (!take_reply(pending_.front(), reply)) break;
    const long ticket = pending_.front().ticket;
    pending_.pop_front();
    count_pending();
    // The next command can have begun no earlier than this; collect measures its limit from here.
    last_answer_ = Clock::now();
    store(ticket, std::move(reply));
    any = true;
  }
  return any;
}

std::size_t ExifTool::queued() {
  // collect holds the mutex while it waits, so this does not block on it and falls back on the
  // atomic count, which may be slightly behind.
  std::unique_lock<std::recursive_mutex> lock(mutex_, std::try_to_lock);
  if (lock.owns_lock() && pid_ > 0 && !pending_.empty()) {
    // Takes in answers that already lie in the pipes; without this, finished commands would still
    // count as queued.
    read_some(0);
    take_answered();
  }
  return pending_count_.load();
}

ExifTool::Reply ExifTool::collect(long ticket) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (ticket < 0) return Reply{};
  // Tickets rise along the queue, so this runs until the wanted command is off it; answers to
  // earlier ones are stored for their own callers.
  while (!pending_.empty() && pending_.front().ticket <= ticket) {
    if (take_answered()) continue;
    const Pending& front = pending_.front();
    // Each command has the whole limit from when exiftool could begin it.
    const int limit = child_time_limit();
    int wait_ms = -1;
    if (limit > 0) {
      // Submitted at 0 s behind a command answered at 8 s, with a limit of 10 s, a command has
      // until 18 s.
      const Clock::time_point begun = std::max(front.submitted, last_answer_);
      const auto left = begun + std::chrono::seconds(limit) - Clock::now();
      wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
      if (wait_ms <= 0) {
        // Collected late (its caller waited on another process): an answer may be there unread.
        read_some(0);
        if (!take_answered()) give_up_on_front(true);
        continue;
      }
    }
    if (!read_some(wait_ms)) give_up_on_front(false);
  }
  const auto it = replies_.find(ticket);
  // A ticket that is unknown or was collected before gets an empty reply, since a reply is handed
  // out once.
  if (it == replies_.end()) return Reply{};
  Reply reply = std::move(it->second);
  replies_.erase(it);
  return reply;
}

void ExifTool::forget(long ticket) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (ticket < 0) return;
  if (replies_.erase(ticket) == 0) unwanted_.insert(ticket);
}

void ExifTool::end_process(bool kill_now) {
  if (pid_ <= 0) return;
  close_fd(in_fd_);
  if (kill_now) end_child_group(pid_);
  // Closed before the child is reaped, so that a child still writing cannot hang on a full pipe
  // nobody reads.
  close_fd(out_fd_);
  close_fd(err_fd_);
  out_open_ = err_open_ = false;
  reap_child(pid_);
  pid_ = -1;
  // Commands still queued were never answered.
  for (const Pending& p : pending_) {
    Reply lost;
    lost.started = true;
    store(p.ticket, std::move(lost));
  }
  pending_.clear();
  count_pending();
  out_buf_.clear();
  err_buf_.clear();
}

void ExifTool::finish() {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  request_end();
  const int limit = child_time_limit();
  finish(limit > 0 ? Clock::now() + std::chrono::seconds(limit) : Clock::time_point::max());
}

void ExifTool::request_end() {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A closed input means the request was made already, which lets finish call this again after the
  // pool has.
  if (pid_ <= 0 || in_fd_ < 0) return;
  // The commands queued are done first; then exiftool ends by itself.
  if (!send_all(in_fd_, "-stay_open\nFalse\n")) {
    end_process(true);
    return;
  }
  // From here on a submit fails in send_all, which ends the process at once, so commands must be
  // submitted before.
  close_fd(in_fd_);
}

void ExifTool::finish(Clock::time_point deadline) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (pid_ <= 0) return;
  request_end();
  // request_end may have ended the process itself when its send failed.
  if (pid_ <= 0) return;
  for (;;) {
    int wait_ms = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        end_process(true);
        return;
      }
      // Capped to fit an int; 2^30 ms is about 12 days, after which the loop simply waits again.
      wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    // The output is read to its end and dropped, so that exiftool is not stuck on a full pipe
    // before it can exit.
    if (!read_some(wait_ms)) break;
  }
  end_process(false);
  // Replies not collected by now are lost.
  replies_.clear();
  unwanted_.clear();
}

int ExifToolPool::default_cap() {
  // A quarter of the threads, from 1 to 4: 6 threads give 1, 8 give 2, 16 or more give 4.
  return std::min(4, std::max(1, default_thread_count() / 4));
}

ExifToolPool::ExifToolPool(int cap) : cap_(std::max(1, cap)), starter_(std::make_unique<LinkedChildStarter>()) {
  tools_.reserve(static_cast<std::size_t>(cap_));
}

ExifToolPool::~ExifToolPool() { finish(); }

ExifTool& ExifToolPool::add() {
  // Held by pointer, so references handed out stay valid as the list grows. The caller must hold
  // mutex_.
  tools_.push_back(std::make_unique<ExifTool>(starter_.get()));
  return *tools_.back();
}

bool ExifToolPool::start() { return first().start(); }

ExifTool& ExifToolPool::first() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return tools_.empty() ? add() : *tools_.front();
}

// Prefers an idle process, then a new one while below cap_, then the one with the fewest commands,
// the earlier on a tie. Nothing is reserved: a second lease before a submit can return the same
// process.
ExifTool& ExifToolPool::lease() {
  const std::lock_guard<std::mutex> lock(mutex_);
  ExifTool* least = nullptr;
  std::size_t fewest = 0;
  for (const auto& tool : tools_) {
    const std::size_t n = tool->queued();
    if (n == 0) return *tool;
    if (least == nullptr || n < fewest) {
      least = tool.get();
      fewest = n;
    }
  }
  if (least == nullptr || static_cast<int>(tools_.size()) < cap_) return add();
  return *least;
}

std::vector<ExifTool*> ExifToolPool::processes() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ExifTool*> made;
  for (const auto& tool : tools_) made.push_back(tool.get());
  return made;
}

int ExifToolPool::size() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(tools_.size());
}

int ExifToolPool::running() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& tool : tools_) n += tool->running() ? 1 : 0;
  return n;
}

void ExifToolPool::finish() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Asked together before the first wait, so they wind down side by side and share one deadline:
  // four processes under a 10 s limit get about 10 s in all, not 40.
  for (const auto& tool : tools_) tool->request_end();
  const int limit = child_time_limit();
  const Clock::time_point deadline =
      limit > 0 ? Clock::now() + std::chrono::seconds(limit) : Clock::time_point::max();
  for (const auto& tool : tools_) tool->finish(deadline);
}

}  // namespace lumaweld
