// What an interrupted run must not leave behind: the children it started and its
// temporary files and folders. SIGINT, SIGTERM, SIGHUP and SIGPIPE are taken by one
// thread of their own, which ends every registered child with its process group, removes
// every registered temporary path and exits with status 128 + the signal (141 for a
// reader of the report that went away). The registry is process-wide because signals
// are; everything that changes it holds its lock, so the cleanup never sees a child half
// started or a file half renamed.
#pragma once

#include <functional>
#include <string>

namespace lumaweld {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and every thread started after
// it) and starts the thread that waits for them. SIGPIPE, which the kernel sends to the
// thread that wrote, is passed on to that thread, and the writer stops there. A standard
// descriptor (0, 1, 2) that is closed gets /dev/null opened read-only in its place: writes
// to it still fail as on a closed descriptor, but no file of the run can take its number
// and receive the report. Call once, before any other thread starts; later calls do
// nothing.
void install_interrupt_handling();

// Runs `spawn` (several threads at once may); a returned pid > 0 is registered as a child
// whose process group the cleanup ends, and the cleanup waits for the starts under way.
// Once the cleanup has begun, nothing is started: the calling thread waits for the exit.
// Returns what `spawn` returned.
int spawn_registered(const std::function<int()>& spawn);

// The child has ended but is not yet reaped (so its pid cannot have been reused): forget it.
void forget_child(int pid);

// Sends SIGKILL to the child's process group if the child is still registered.
bool end_child_group(int pid);

// A temporary file (or folder) that the cleanup removes; folders after files.
void register_temp_path(const std::string& path, bool folder = false);
void forget_temp_path(const std::string& path);

// rename(from, to), and `from` forgotten, as one step for the cleanup. With no_replace
// an existing `to` is never replaced (errno EEXIST). Returns whether it was renamed.
bool rename_temp_path(const std::string& from, const std::string& to, bool no_replace);

// The same for a file `name` inside a folder held open as the descriptor `folder`: the
// cleanup removes it through the descriptor, so a folder renamed or moved meanwhile keeps
// nothing. The descriptor stays open while any name in it is registered.
void register_temp_name(int folder, const std::string& name);
void forget_temp_name(int folder, const std::string& name);
// renameat(folder, name, AT_FDCWD, to), and `name` forgotten, as one step.
bool rename_temp_name(int folder, const std::string& name, const std::string& to, bool no_replace);

// The registered `name` in `folder` is a finished output: from now on the cleanup flushes it
// and renames it to `to` (as rename_temp_name would) instead of removing it, so that an
// interrupt never drops an output whose work is done. Forgetting or renaming `name` ends this.
void ready_to_commit(int folder, const std::string& name, const std::string& to, bool no_replace);

}  // namespace lumaweld
