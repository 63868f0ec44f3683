// The promise the layer exists for: the bytes it hands out are those of the
// inode that its path-only open located, however the reopen that follows
// goes astray. Each case runs in a child process with a mount namespace of
// its own and reports what the layer gives:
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
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include "child.h"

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

// What the layer gives for a path, as the reader would see it: the handle's
// type, and the content when it is a disk file that the reader would read.
std::string outcome_of(const std::string& path) {
  HANDLE h = open_as_reader(path);
  if (h == INVALID_HANDLE_VALUE) return "open error " + std::to_string(GetLastError());
  DWORD type = GetFileType(h);
  std::string out = type == FILE_TYPE_DISK ? "disk file" : "refused";
  if (type == FILE_TYPE_DISK) {
    char buf[256];
    DWORD got = 0;
    if (ReadFile(h, buf, sizeof buf, &got, NULL)) out += " \"" + std::string(buf, got) + "\"";
  }
  CloseHandle(h);
  return out;
}

// Runs `main(dir)` in a child with private mounts and returns its report.
std::string report_in_namespace(std::string (*main)(const std::string& dir), const std::string& dir) {
  struct call {
    std::string (*main)(const std::string& dir);
    const std::string* dir;
  } c = {main, &dir};
  return report_of_child(
      [](const void* arg) {
        const call* c = static_cast<const call*>(arg);
        std::string problem = private_mounts();
        return problem.empty() ? c->main(*c->dir) : problem;
      },
      &c);
}

bool write_file(const std::string& path, const char* content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  ssize_t size = static_cast<ssize_t>(strlen(content));
  bool written = write(fd, content, size) == size;
  return close(fd) == 0 && written;
}

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    char name[] = "/tmp/voskel-identity-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
  }
  void TearDown() override {
    if (dir.empty()) return;
    std::string command = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  // The report of `main` in a child with private mounts, given a directory
  // of its own named `name`, or what failed in making that directory.
  std::string report_of_case(const char* name, std::string (*main)(const std::string& dir)) {
    std::string case_dir = dir + "/" + name;
    if (mkdir(case_dir.c_str(), 0755) != 0) return "mkdir " + case_dir;
    return report_in_namespace(main, case_dir);
  }
  std::string dir;
};

// --- The same inode number on another file system --------------------------

// A seccomp filter that fails statx with EPERM, as container profiles older
// than statx do, so that the layer identifies descriptors with fstat.
std::string refuse_statx() { return refuse_call(SYS_statx, 0, EPERM); }

// Two fresh tmpfs mounts each give their first file the same inode number,
// on devices that differ only in the minor number; /proc is then a tmpfs
// whose self/fd entries all name the second file. The layer identifies the
// two descriptors with statx, or with fstat where `without_statx`.
std::string reopen_onto_another_file_system(const std::string& dir, bool without_statx) {
  std::string here = dir + "/here", there = dir + "/there";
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
  if (mount("none", "/proc", "tmpfs", 0, NULL) != 0) return unavailable("a tmpfs over /proc");
  if (mkdir("/proc/self", 0755) != 0 || mkdir("/proc/self/fd", 0755) != 0) return "mkdir /proc";
  for (int fd = 0; fd < 1024; fd++) {
    std::string entry = "/proc/self/fd/" + std::to_string(fd);
    if (symlink(other.c_str(), entry.c_str()) != 0) return "symlink " + entry;
  }
  if (without_statx) {
    std::string problem = refuse_statx();
    if (!problem.empty()) return problem;
  }
  return outcome_of(located);
}

std::string with_statx(const std::string& dir) { return reopen_onto_another_file_system(dir, false); }

std::string with_fstat(const std::string& dir) { return reopen_onto_another_file_system(dir, true); }

TEST_F(Identity, AReopenOntoTheSameInodeNumberOfAnotherFileSystemIsRefused) {
  struct { const char* name; std::string (*reopen)(const std::string& dir); } cases[] = {
      {"statx", with_statx},
      {"fstat", with_fstat},
  };
  for (const auto& c : cases) {
    std::string report = report_of_case(c.name, c.reopen);
    if (unavailable_here(report)) GTEST_SKIP() << report;
    EXPECT_EQ(report, "refused") << "identified with " << c.name;
  }
}

// --- A link swapped in between the two opens, without /proc ----------------

// The reopen of dir/swapped meets a link to `target` (see syscall() above).
// The report adds that the target was opened, which inotify tells without a
// race, and that the swap did not happen, which would leave nothing proved.
std::string swap_behind(const std::string& dir, const std::string& target) {
  if (umount2("/proc", MNT_DETACH) != 0) return unavailable("unmounting /proc");
  if (access("/proc/self/fd", F_OK) == 0) return "/proc is still there";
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

std::string swap_to_fifo(const std::string& dir) {
  std::string fifo = dir + "/fifo";
  if (mkfifo(fifo.c_str(), 0600) != 0) return "mkfifo";
  return swap_behind(dir, fifo);
}

std::string swap_to_file_outside(const std::string& dir) {
  std::string outside = dir + "/outside";
  if (!write_file(outside, "OUTSIDE bytes")) return "write";
  return swap_behind(dir, outside);
}

TEST_F(Identity, WithoutProcALinkSwappedInBeforeTheReopenIsNeverFollowed) {
  struct { const char* name; std::string (*swap)(const std::string& dir); } cases[] = {
      {"fifo", swap_to_fifo},
      {"outside", swap_to_file_outside},
  };
  for (const auto& c : cases) {
    std::string report = report_of_case(c.name, c.swap);
    if (unavailable_here(report)) GTEST_SKIP() << report;
    EXPECT_EQ(report, "refused") << "behind the link: " << c.name;
  }
}

}  // namespace
