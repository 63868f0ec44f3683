// What the layer's sandbox tests share: each case runs in a child process
// that sets up a sandbox for itself (mount namespaces, system-call filters)
// and reports on the layer as a string, so that a case that hangs or
// crashes fails the test instead of the test binary.
#ifndef VOSKEL_POSIX_TEST_CHILD_H_
#define VOSKEL_POSIX_TEST_CHILD_H_

#include <stdint.h>

#include <windows.h>

#include <string>

// A report that starts with this says the system does not allow the
// sandbox; the test skips with it.
constexpr char UNAVAILABLE[] = "unavailable here: ";

// UNAVAILABLE, `what` and the text of errno.
std::string unavailable(const char* what);

bool unavailable_here(const std::string& report);

std::u16string wide(const std::string& ascii);

// Gives the calling child a mount namespace of its own, so that its mounts
// never reach the test run. Returns "" when it has one, else why not (an
// UNAVAILABLE report).
std::string private_mounts();

// Opens `path` with the reader's own open (reader/read_open.h).
HANDLE open_as_reader(const std::string& path);

// Runs `main(arg)` in a forked child bounded by an alarm and returns what
// it reported, with a line added when a signal ended it.
std::string report_of_child(std::string (*main)(const void* arg), const void* arg);

// Installs a seccomp filter that fails system call `nr` with `error` and
// allows every other call; with a `flag`, only the calls whose third
// argument (the flags of openat) has that bit. Returns "" when it is in
// place, else why not (an UNAVAILABLE report).
std::string refuse_call(long nr, uint32_t flag, int error);

#endif  // VOSKEL_POSIX_TEST_CHILD_H_
