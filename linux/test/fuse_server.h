// FUSE mounts for the layer's sandbox tests, served by a process of their
// own: one that never answers, and one that answers late or with EINTR.
// Only in a child with private mounts (sandbox.h), and as root.
#ifndef VOSKEL_LINUX_TEST_FUSE_SERVER_H_
#define VOSKEL_LINUX_TEST_FUSE_SERVER_H_

#include <stdint.h>

#include <atomic>
#include <string>

// Mounts on `mnt` a FUSE file system whose server never reads a request:
// every lookup in it waits until the calling child dies. Returns "" once a
// lookup there has been seen not to return, else why not.
std::string silent_fuse(const std::string& mnt);

// The content of the one file, `mnt`/file, that serve_fuse serves.
constexpr char FUSE_CONTENT[] = "bytes from the FUSE server\n";

// What the server counts, in memory it shares with the caller.
struct fuse_counts {
  std::atomic<long> interrupted;  // requests answered with EINTR after an INTERRUPT
  std::atomic<long> refused;      // requests answered with EINTR for their opcode
  // How many requests of that opcode in a row are answered with EINTR
  // before one is answered as usual (0: all of them), and how many the
  // current run has had; the caller sets both.
  std::atomic<long> run;
  std::atomic<long> streak;
};
static_assert(std::atomic<long>::is_always_lock_free, "the counts are shared by two processes");

// Mounts on `mnt` a FUSE server of one file that holds each request a
// moment before it answers, so that a signal can arrive while the caller
// waits; the kernel then sends an INTERRUPT, and the server answers the
// request it holds with EINTR, as servers may. Requests with opcode
// `always_eintr` (0: none) are answered with EINTR at once, as
// `counts->run` says. Entries and attributes are never cached and reads go
// straight to the server, so every read of the file makes a LOOKUP,
// GETATTRs, an OPEN and a READ that can each be interrupted.
//
// The server is a process of its own, to be forked before the caller
// starts any thread, and it dies with the caller. Returns "" when it
// serves, with `counts` set, else what went wrong.
std::string serve_fuse(const std::string& mnt, uint32_t always_eintr, fuse_counts** counts);

#endif  // VOSKEL_LINUX_TEST_FUSE_SERVER_H_
