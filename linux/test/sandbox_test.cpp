// The layer where the system around it is odd or hostile: a link into a
// mount that never answers, a FUSE server that answers interrupted requests
// with EINTR under a storm of signals or answers every request of one kind
// with EINTR (always, or a given number of times in a row), a /proc that is
// not procfs, no /proc at all, and system-call filters that refuse statx,
// fstat or O_PATH opens. Each case runs in a child process (sandbox.h) and
// is compared with what the layer gives outside the sandbox.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <windows.h>

#include "fuse_server.h"
#include "sandbox.h"

#include <string>
#include <vector>

namespace {

class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_scratch();
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(write_file(at("plain"), "plain bytes"));
    ASSERT_TRUE(write_file(at("other"), "OTHER bytes"));
    ASSERT_EQ(symlink(at("plain").c_str(), at("link").c_str()), 0);
    ASSERT_EQ(mkdir(at("dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink(at("dir").c_str(), at("dirlink").c_str()), 0);
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  }
  void TearDown() override { ASSERT_TRUE(remove_scratch(dir)); }
  std::string at(const char* name) { return dir + "/" + name; }
  // File, missing, links, FIFO, directory, device.
  std::vector<std::string> table() {
    return {at("plain"), at("missing"), at("link"), at("dirlink"), at("fifo"),
            at("dir"),   "/dev/null",   "/dev/zero"};
  }
  std::string dir;
};

bool is_root() { return geteuid() == 0; }

bool fuse_here() { return access("/dev/fuse", R_OK | W_OK) == 0; }

long number_after(const std::string& report, const std::string& label) {
  size_t at = report.find(label);
  return at == std::string::npos ? -1 : atol(report.c_str() + at + label.size());
}

// --- A link whose target lookup never returns -------------------------------

std::string silent_mnt(const std::string& dir, int) {
  std::string problem = private_mounts();
  return problem.empty() ? silent_fuse(dir + "/mnt") : problem;
}

TEST_F(Sandbox, AFinalLinkIsRefusedWithoutLookingUpItsTarget) {
  if (!is_root()) GTEST_SKIP() << "mounting FUSE needs root";
  if (!fuse_here()) GTEST_SKIP() << "no /dev/fuse";
  ASSERT_EQ(mkdir(at("mnt").c_str(), 0755), 0);
  ASSERT_EQ(symlink(at("mnt/target").c_str(), at("hidden").c_str()), 0);
  ASSERT_EQ(symlink(at("mnt/dir").c_str(), at("hidden-dir").c_str()), 0);
  // Trailing separators would make the kernel follow the link.
  std::vector<std::string> paths = {at("hidden"), at("hidden-dir"), at("hidden") + "/",
                                    at("hidden") + "//", at("hidden-dir") + "/"};
  std::string want;
  for (const auto& path : paths) {
    want += path + ": " + handle_outcome(FILE_TYPE_DISK, FILE_ATTRIBUTE_REPARSE_POINT) + "\n";
  }
  std::string got = outcomes_in_child(silent_mnt, dir, 0, paths);
  if (unavailable_here(got)) GTEST_SKIP() << got;
  EXPECT_EQ(got, want);
}

// --- Interrupted requests answered with EINTR ------------------------------

constexpr int STORMED_READS = 100;

// Serves dir/mnt and reads mnt/file STORMED_READS times under a storm of
// signals. Reports how many reads gave the whole file, the outcome of each
// other one, and how many requests were answered with EINTR.
std::string reads_under_signals(const child_input& input) {
  std::string problem = private_mounts();
  fuse_counts* counts = nullptr;
  if (problem.empty()) problem = serve_fuse(input.dir + "/mnt", 0, &counts);
  signal_storm signals;
  if (problem.empty()) problem = start_signal_storm(&signals);
  if (!problem.empty()) return problem + "\n";
  int read_whole = 0;
  std::string others;
  for (int i = 0; i < STORMED_READS; i++) {
    std::string outcome = outcome_of(input.dir + "/mnt/file");
    if (outcome == content_outcome(FUSE_CONTENT)) {
      read_whole++;
    } else {
      others += outcome + "\n";
    }
  }
  stop_signal_storm(&signals);
  return "read whole: " + std::to_string(read_whole) + " of " + std::to_string(STORMED_READS) +
         "\n" + others + "signals: " + std::to_string(signals.sent) +
         "\ninterrupted requests: " + std::to_string(counts->interrupted) + "\n";
}

TEST_F(Sandbox, RequestsInterruptedBySignalsAreMadeAgain) {
  if (!is_root()) GTEST_SKIP() << "mounting FUSE needs root";
  if (!fuse_here()) GTEST_SKIP() << "no /dev/fuse";
  ASSERT_EQ(mkdir(at("mnt").c_str(), 0755), 0);
  std::string got = report_of_child(reads_under_signals, {NULL, dir, 0, {}, 0});
  if (unavailable_here(got)) GTEST_SKIP() << got;
  std::string all = "read whole: " + std::to_string(STORMED_READS) + " of " +
                    std::to_string(STORMED_READS) + "\n";
  EXPECT_EQ(got.rfind(all, 0), 0u) << got;
  // The storm must have interrupted requests, or nothing was tried.
  EXPECT_GT(number_after(got, "interrupted requests: "), 0) << got;
}

// --- Requests of one kind answered with EINTR, again and again -------------

long milliseconds_since(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// How many times a child reads the file: the bound holds for each call, so
// the second read fares as the first.
constexpr int EINTR_READS = 2;

// Reads mnt/file EINTR_READS times from a server that answers requests of
// opcode `arg` with EINTR, `count` in a row before it answers one as usual
// (0: every one), no signal involved; each read starts a new run. Reports
// each outcome, how many requests were so answered and how long the reads
// took.
std::string read_from_eintr_server(const child_input& input) {
  std::string problem = private_mounts();
  fuse_counts* counts = nullptr;
  if (problem.empty()) problem = serve_fuse(input.dir + "/mnt", static_cast<uint32_t>(input.arg), &counts);
  if (!problem.empty()) return problem + "\n";
  counts->run = input.count;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  std::string outcomes;
  for (int i = 0; i < EINTR_READS; i++) {
    counts->streak = 0;
    outcomes += outcome_of(input.dir + "/mnt/file") + "\n";
  }
  long took = milliseconds_since(start);
  return outcomes + "answered with EINTR: " + std::to_string(counts->refused) +
         "\nmilliseconds: " + std::to_string(took) + "\n";
}

// A call is made again after each of 99 interruptions in a row and then
// succeeds; the 100th in a row fails it, at once, and the count starts anew
// with every call.
TEST_F(Sandbox, ACallGivesUpAtTheHundredthInterruptionInARow) {
  if (!is_root()) GTEST_SKIP() << "mounting FUSE needs root";
  if (!fuse_here()) GTEST_SKIP() << "no /dev/fuse";
  ASSERT_EQ(mkdir(at("mnt").c_str(), 0755), 0);
  errno = EINTR;
  DWORD interrupted = GetLastError();
  // The reader rejects a failed open as VOSKEL_FILE_OPEN_FAILED (without
  // ENOENT) and a failed read as VOSKEL_FILE_READ_FAILED.
  ASSERT_NE(interrupted, ERROR_FILE_NOT_FOUND);
  ASSERT_NE(interrupted, ERROR_PATH_NOT_FOUND);
  struct {
    uint32_t opcode;
    const char* name;
    std::string failed;  // the outcome of a read whose call gives up
  } kinds[] = {
      {FUSE_READ, "READ",
       handle_outcome(FILE_TYPE_DISK, FILE_ATTRIBUTE_NORMAL) + " read error " + std::to_string(interrupted)},
      {FUSE_OPEN, "OPEN", open_error(interrupted)},
      // Both descriptors are identified, so each read makes two such calls.
      {FUSE_GETATTR, "GETATTR", open_error(interrupted)},
  };
  for (const auto& kind : kinds) {
    for (int count : {99, 100, 0}) {
      std::string name = std::string(kind.name) + (count ? " " + std::to_string(count) + " times" : " always");
      std::string got = report_of_child(read_from_eintr_server, {NULL, dir, static_cast<int>(kind.opcode), {}, count});
      if (unavailable_here(got)) GTEST_SKIP() << got;
      std::string outcome = count == 99 ? content_outcome(FUSE_CONTENT) : kind.failed;
      std::string want;
      for (int i = 0; i < EINTR_READS; i++) want += outcome + "\n";
      EXPECT_EQ(got.substr(0, want.size()), want) << name << "\n" << got;
      long answered = number_after(got, "answered with EINTR: ");
      // A call that gives up has made exactly 100 tries.
      if (count != 99) {
        EXPECT_EQ(answered, 100 * EINTR_READS) << name << "\n" << got;
      } else {
        EXPECT_GE(answered, 99 * EINTR_READS) << name << "\n" << got;
      }
    }
  }
}

// --- A /proc that is not procfs ---------------------------------------------

// A /proc whose self/fd entries all name dir/other, or /dev/zero when `arg`
// is 1.
std::string fake_proc_naming(const std::string& dir, int arg) {
  std::string problem = private_mounts();
  return problem.empty() ? fake_proc(arg == 1 ? "/dev/zero" : dir + "/other") : problem;
}

TEST_F(Sandbox, AReopenThatLandsOnAnotherInodeReadsNothing) {
  if (!is_root()) GTEST_SKIP() << "mounting over /proc needs root";
  for (int to_device : {0, 1}) {
    std::string got = outcomes_in_child(fake_proc_naming, dir, to_device, {at("plain")});
    if (unavailable_here(got)) GTEST_SKIP() << got;
    EXPECT_EQ(got, at("plain") + ": " + handle_outcome(FILE_TYPE_UNKNOWN, FILE_ATTRIBUTE_NORMAL) + "\n")
        << (to_device ? "entries name /dev/zero" : "entries name another file");
  }
  // Everything that is not a regular file never reaches the reopen.
  std::vector<std::string> others = {at("missing"), at("link"), at("fifo"), at("dir"), "/dev/null"};
  EXPECT_EQ(outcomes_in_child(fake_proc_naming, dir, 0, others), outcomes_of(others));
}

// --- No /proc at all --------------------------------------------------------

std::string without_proc(const std::string&, int) {
  std::string problem = private_mounts();
  return problem.empty() ? no_proc() : problem;
}

TEST_F(Sandbox, WithoutProcPlainFilesAreReadAndAllElseRefusedAsBefore) {
  if (!is_root()) GTEST_SKIP() << "unmounting /proc needs root";
  std::vector<std::string> paths = table();
  std::string outside = outcomes_of(paths);
  ASSERT_NE(outside.find("content \"plain bytes\""), std::string::npos) << outside;
  std::string got = outcomes_in_child(without_proc, dir, 0, paths);
  if (unavailable_here(got)) GTEST_SKIP() << got;
  EXPECT_EQ(got, outside);
}

// --- Filters that refuse statx, fstat or O_PATH ----------------------------

// Fails statx with errno `arg`, as container profiles written before statx
// and some emulators do.
std::string deny_statx(const std::string&, int arg) {
  std::string problem = refuse_call(SYS_statx, 0, arg);
  if (!problem.empty()) return problem;
  struct statx stx;
  long result = syscall(SYS_statx, AT_FDCWD, "/", 0, STATX_TYPE, &stx);
  if (result != -1 || errno != arg) return "the filter let statx through";
  return "";
}

// Fails fstat with errno `arg`, as a profile that allows only the newer
// calls may.
std::string deny_fstat(const std::string&, int arg) {
  std::string problem = refuse_call(SYS_fstat, 0, arg);
  if (!problem.empty()) return problem;
  struct stat st;
  long result = syscall(SYS_fstat, 0, &st);
  if (result != -1 || errno != arg) return "the filter let fstat through";
  return "";
}

// The layer identifies both of its descriptors the same way, statx where
// it answers and fstat where it is refused, so a filter that refuses either
// call changes no outcome: one that identified the reopened descriptor
// with fstat while statx answers would fail every plain file under the
// second.
TEST_F(Sandbox, WhenStatxOrFstatIsRefusedEveryTargetFaresAsWithIt) {
  std::vector<std::string> paths = table();
  std::string outside = outcomes_of(paths);
  ASSERT_NE(outside.find("content \"plain bytes\""), std::string::npos) << outside;
  struct {
    const char* name;
    sandbox_setup deny;
    std::vector<int> errors;
  } filters[] = {
      {"statx", deny_statx, {EPERM, ENOSYS, EACCES, EINVAL, EOPNOTSUPP}},
      {"fstat", deny_fstat, {EPERM, ENOSYS}},
  };
  for (const auto& filter : filters) {
    for (int error : filter.errors) {
      std::string got = outcomes_in_child(filter.deny, dir, error, paths);
      if (unavailable_here(got)) GTEST_SKIP() << got;
      EXPECT_EQ(got, outside) << filter.name << " refused with " << strerror(error);
    }
  }
}

// Fails every open with O_PATH with errno `arg`.
std::string deny_o_path(const std::string&, int arg) {
  std::string problem = refuse_call(SYS_openat, O_PATH, arg);
  if (!problem.empty()) return problem;
  long fd = syscall(SYS_openat, AT_FDCWD, "/", O_PATH | O_CLOEXEC);
  if (fd >= 0 || errno != arg) return "the filter let an O_PATH open through";
  fd = syscall(SYS_openat, AT_FDCWD, "/", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "the filter refused a plain open";
  close(static_cast<int>(fd));
  return "";
}

// The path-only open is what lets the layer classify a path without opening
// what it names; without it nothing is opened, a plain file included.
TEST_F(Sandbox, WhenOPathIsRefusedEveryOpenFails) {
  std::vector<std::string> paths = table();
  for (int error : {EPERM, ENOSYS, EINVAL}) {
    errno = error;
    std::string refused = open_error(GetLastError());
    std::string want;
    for (const auto& path : paths) want += path + ": " + refused + "\n";
    std::string got = outcomes_in_child(deny_o_path, dir, error, paths);
    if (unavailable_here(got)) GTEST_SKIP() << got;
    EXPECT_EQ(got, want) << strerror(error);
  }
}

}  // namespace
