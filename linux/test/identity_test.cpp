// The promise the layer exists for: the bytes it hands out are those of the
// inode that its path-only open located, however the reopen that follows
// goes astray. Each case runs in a child process with a mount namespace of
// its own (sandbox.h) and reports what the layer gives:
// - a /proc that is not procfs, whose descriptor entries name a file of
//   another file system with the same inode number, so that only the device
//   tells the two apart, whether the layer asks statx or, under a filter
//   that refuses statx, fstat;
// - no /proc, and the final component swapped for a symbolic link between
//   the two opens, made from inside this binary at that very instant.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <windows.h>

#include "sandbox.h"

#include <string>

namespace {

// The name of the file that is swapped for a link, and the suffix of the
// link that takes its place.
constexpr char SWAPPED[] = "/swapped";
constexpr char SWAP_LINK_SUFFIX[] = ".link";

bool ends_with(const char* text, const char* end) {
  size_t length = strlen(text);
  size_t end_length = strlen(end);
  return length >= end_length && strcmp(text + length - end_length, end) == 0;
}

}  // namespace

// The layer's opens are the raw openat system call, and in this binary its
// syscall() is this one. An open of a path ending in SWAPPED that is not
// path-only is the reopen, the second of the two: just before the kernel
// sees it, the link prepared beside the file is renamed over it, as another
// process could do at that instant. Everything else goes to the C library
// as it came; the arguments a call did not pass are read as the C library's
// own syscall() reads them, from the registers that would hold them.
extern "C" long syscall(long number, ...) noexcept {
  va_list list;
  va_start(list, number);
  long a[6];
  for (long& arg : a) arg = va_arg(list, long);
  va_end(list);
  if (number == SYS_openat && !(a[2] & O_PATH)) {
    const char* path = reinterpret_cast<const char*>(a[1]);
    if (ends_with(path, SWAPPED)) {
      std::string link = std::string(path) + SWAP_LINK_SUFFIX;
      if (rename(link.c_str(), path) != 0) abort();
    }
  }
  auto next = reinterpret_cast<long (*)(long, ...)>(dlsym(RTLD_NEXT, "syscall"));
  return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

namespace {

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    dir = make_scratch();
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override {
    if (!dir.empty()) {
      ASSERT_TRUE(remove_scratch(dir));
    }
  }
  // The report of `main` in a child given `arg` and a directory of its own
  // named `name`, or what failed in making that directory.
  std::string report_of_case(const char* name, child_main main, int arg) {
    std::string case_dir = dir + "/" + name;
    if (mkdir(case_dir.c_str(), 0755) != 0) return "mkdir " + case_dir;
    return report_of_child(main, {NULL, case_dir, arg, {}, 0});
  }
  std::string dir;
};

// What the layer gives for a regular file that it located but will not read.
std::string not_read() { return handle_outcome(FILE_TYPE_UNKNOWN, FILE_ATTRIBUTE_NORMAL); }

// --- The same inode number on another file system --------------------------

// Two fresh tmpfs mounts each give their first file the same inode number,
// on devices that differ only in the minor number; /proc is then a tmpfs
// whose self/fd entries all name the second file. The layer identifies the
// two descriptors with statx, or with fstat where `arg` is 1: a filter then
// fails statx with EPERM, as container profiles older than statx do.
std::string reopen_onto_another_file_system(const child_input& input) {
  std::string problem = private_mounts();
  if (!problem.empty()) return problem;
  std::string here = input.dir + "/here", there = input.dir + "/there";
  if (mkdir(here.c_str(), 0755) != 0 || mkdir(there.c_str(), 0755) != 0) return "mkdir";
  if (mount("none", here.c_str(), "tmpfs", 0, "size=64k") != 0 ||
      mount("none", there.c_str(), "tmpfs", 0, "size=64k") != 0) {
    return unavailable("tmpfs mounts");
  }
  std::string located = here + "/file", other = there + "/file";
  if (!write_file(located, "located bytes") || !write_file(other, "OTHER bytes")) return "write";
  struct stat a, b;
  if (stat(located.c_str(), &a) != 0 || stat(other.c_str(), &b) != 0) return "stat";
  if (a.st_ino != b.st_ino || a.st_dev == b.st_dev || major(a.st_dev) != major(b.st_dev)) {
    return UNAVAILABLE + std::string("two tmpfs files with the same inode number and major");
  }
  problem = fake_proc(other);
  if (problem.empty() && input.arg == 1) problem = refuse_call(SYS_statx, 0, EPERM);
  return problem.empty() ? outcome_of(located) : problem;
}

TEST_F(Identity, AReopenOntoTheSameInodeNumberOfAnotherFileSystemIsRefused) {
  struct { const char* name; int without_statx; } cases[] = {
      {"statx", 0},
      {"fstat", 1},
  };
  for (const auto& c : cases) {
    std::string report = report_of_case(c.name, reopen_onto_another_file_system, c.without_statx);
    if (unavailable_here(report)) GTEST_SKIP() << report;
    EXPECT_EQ(report, not_read()) << "identified with " << c.name;
  }
}

// --- A link swapped in between the two opens, without /proc ----------------

// The reopen of dir/swapped meets a link to `target` (see syscall() above).
// The report adds that the target was opened, which inotify tells without a
// race, and that the swap did not happen, which would leave nothing proved.
std::string swap_behind(const std::string& dir, const std::string& target) {
  std::string problem = private_mounts();
  if (problem.empty()) problem = no_proc();
  if (!problem.empty()) return problem;
  std::string swapped = dir + SWAPPED;
  if (!write_file(swapped, "located bytes")) return "write";
  if (symlink(target.c_str(), (swapped + SWAP_LINK_SUFFIX).c_str()) != 0) return "symlink";
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, target.c_str(), IN_OPEN) < 0) return unavailable("inotify");
  std::string report = outcome_of(swapped);
  char events[4096];
  if (read(watch, events, sizeof events) > 0) report += ", and the link's target was opened";
  struct stat st;
  if (lstat(swapped.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) report += ", but no swap was made";
  return report;
}

std::string swap_to_fifo(const child_input& input) {
  std::string fifo = input.dir + "/fifo";
  if (mkfifo(fifo.c_str(), 0600) != 0) return "mkfifo";
  return swap_behind(input.dir, fifo);
}

std::string swap_to_file_outside(const child_input& input) {
  std::string outside = input.dir + "/outside";
  if (!write_file(outside, "OUTSIDE bytes")) return "write";
  return swap_behind(input.dir, outside);
}

TEST_F(Identity, WithoutProcALinkSwappedInBeforeTheReopenIsNeverFollowed) {
  struct { const char* name; child_main swap; } cases[] = {
      {"fifo", swap_to_fifo},
      {"outside", swap_to_file_outside},
  };
  for (const auto& c : cases) {
    std::string report = report_of_case(c.name, c.swap, 0);
    if (unavailable_here(report)) GTEST_SKIP() << report;
    EXPECT_EQ(report, not_read()) << "behind the link: " << c.name;
  }
}

}  // namespace
