// What the layer's sandbox tests share. Each case runs in a child process
// that sets up a sandbox for itself (a mount namespace, a /proc that is not
// procfs or none, a system-call filter, a FUSE mount) and reports what the
// layer gives as a string, so that a case that hangs or crashes fails its
// test instead of the test binary, and nothing it mounts reaches the run.
#ifndef VOSKEL_LINUX_TEST_SANDBOX_H_
#define VOSKEL_LINUX_TEST_SANDBOX_H_

#include <pthread.h>
#include <stdint.h>

#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

// --- Reports --------------------------------------------------------------

// A report that starts with this says the system does not allow the
// sandbox; the test skips with it.
constexpr char UNAVAILABLE[] = "unavailable here: ";

// UNAVAILABLE, `what` and the text of errno.
std::string unavailable(const char* what);

bool unavailable_here(const std::string& report);

// --- Files ----------------------------------------------------------------

std::u16string wide(const std::string& ascii);

// A new directory under /tmp, or "" when none could be made.
std::string make_scratch();

// Removes `dir` and all below it; false when that failed.
bool remove_scratch(const std::string& dir);

bool write_file(const std::string& path, const char* content);

// --- What the layer gives -------------------------------------------------

// Opens `path` with the reader's own open (reader/read_open.h).
HANDLE open_as_reader(const std::string& path);

// What the layer gives for a path, as the reader would see it: the error of
// a failed open, or the handle's type and attributes, and the content when
// the reader would read it, in the forms below.
std::string outcome_of(const std::string& path);

// One line for each path: the path, ": " and its outcome.
std::string outcomes_of(const std::vector<std::string>& paths);

// The outcome of an open that failed with `error` (a Win32 error).
std::string open_error(DWORD error);

// The outcome of a handle that is not read: its type and attributes.
std::string handle_outcome(DWORD type, DWORD attributes);

// The outcome of a disk file read whole.
std::string content_outcome(const char* content);

// --- Children -------------------------------------------------------------

// The sandbox a child sets up for itself in the scratch directory `dir`,
// given an argument of its own. Returns "" when it is in place, else what
// went wrong (an UNAVAILABLE report where the system does not allow it).
typedef std::string (*sandbox_setup)(const std::string& dir, int arg);

// What a child is given: its sandbox (or none), the scratch directory, the
// sandbox's argument, the paths of a table, and a count some cases take.
struct child_input {
  sandbox_setup setup;
  std::string dir;
  int arg;
  std::vector<std::string> paths;
  int count;
};

// What a child does, and reports.
typedef std::string (*child_main)(const child_input& input);

// Runs `main(input)` in a forked child bounded by an alarm and returns what
// it reported, with a line added when a signal ended it.
std::string report_of_child(child_main main, const child_input& input);

// The outcomes of `paths` in a child inside the sandbox that `setup` makes,
// or the setup's own report when it failed.
std::string outcomes_in_child(sandbox_setup setup, const std::string& dir, int arg,
                              const std::vector<std::string>& paths);

// --- Sandboxes ------------------------------------------------------------
// Each returns "" when it is in place, else why not.

// Gives the calling child a mount namespace of its own, so that its mounts
// never reach the test run.
std::string private_mounts();

// A tmpfs over /proc whose self/fd entries all name `target`. Only in a
// child with private mounts.
std::string fake_proc(const std::string& target);

// No /proc at all. Only in a child with private mounts.
std::string no_proc();

// Installs a seccomp filter that fails system call `nr` with `error` and
// allows every other call; with a `flag`, only the calls whose third
// argument (the flags of openat) has that bit.
std::string refuse_call(long nr, uint32_t flag, int error);

// --- Signals --------------------------------------------------------------

// A signal that does nothing (SIGUSR1, without SA_RESTART) sent to one
// thread about every millisecond, so that its calls that wait are
// interrupted.
struct signal_storm {
  pthread_t target;
  pthread_t thread;
  std::atomic<bool> done;
  long sent;  // how many signals were sent, once stopped
};

// Starts a storm at the calling thread, which alone takes the signal.
// Returns "" when it runs.
std::string start_signal_storm(signal_storm* storm);

void stop_signal_storm(signal_storm* storm);

#endif  // VOSKEL_LINUX_TEST_SANDBOX_H_
