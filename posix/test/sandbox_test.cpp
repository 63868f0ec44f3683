// The POSIX layer where the system around it is odd or hostile: a link into
// a mount that never answers, a /proc that is not procfs, no /proc at all,
// and a system-call filter that refuses statx. Each case runs in a child
// process, bounded by an alarm, that sets up its sandbox and reports what the
// layer gives for each path of a table; the parent compares that with what
// the layer gives outside the sandbox.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

constexpr unsigned CHILD_SECONDS = 10;

std::u16string wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// What the layer gives for a path, as the reader would see it: the error of
// a failed open, or the handle's type and attributes, and the content when
// the reader would read it.
std::string outcome_of(const std::string& path) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                         OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT,
                         NULL);
  if (h == INVALID_HANDLE_VALUE) return "open error " + std::to_string(GetLastError());
  DWORD type = GetFileType(h);
  FILE_ATTRIBUTE_TAG_INFO info = {};
  std::string out = "type " + std::to_string(type);
  if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) {
    out += " attributes " + std::to_string(info.FileAttributes);
  } else {
    out += " no attributes";
  }
  if (type == FILE_TYPE_DISK && info.FileAttributes == FILE_ATTRIBUTE_NORMAL) {
    char buf[256];
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, NULL)) {
      out += " read error " + std::to_string(GetLastError());
    } else {
      out += " content \"" + std::string(buf, got) + "\"";
    }
  }
  CloseHandle(h);
  return out;
}

std::string outcomes_of(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& path : paths) out += path + ": " + outcome_of(path) + "\n";
  return out;
}

// The sandbox a child sets up for itself before it looks at the paths.
// Returns an empty string when it is in place, else what went wrong; what
// this system does not allow starts with UNAVAILABLE and skips the test.
typedef std::string (*sandbox_setup)(const std::string& dir, int arg);

constexpr char UNAVAILABLE[] = "unavailable here: ";

std::string unavailable(const char* what) { return UNAVAILABLE + std::string(what) + ": " + strerror(errno); }

bool unavailable_here(const std::string& report) { return report.rfind(UNAVAILABLE, 0) == 0; }

// Runs the table in a child inside its sandbox. The child's report, or why
// there is none: a child that hangs is ended by its alarm.
std::string outcomes_in_child(sandbox_setup setup, const std::string& dir, int arg,
                              const std::vector<std::string>& paths) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  pid_t pid = fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    close(fds[0]);
    alarm(CHILD_SECONDS);
    std::string report = setup(dir, arg);
    report = report.empty() ? outcomes_of(paths) : report + "\n";
    ssize_t written = write(fds[1], report.data(), report.size());
    _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string report;
  char buf[4096];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, got);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) {
    report += WTERMSIG(status) == SIGALRM ? "child hung: ended by its alarm\n"
                                          : "child killed by signal " + std::to_string(WTERMSIG(status)) + "\n";
  }
  return report;
}

// A mount namespace of the child's own, so that its mounts never reach the
// test run.
std::string private_mounts() {
  if (unshare(CLONE_NEWNS) != 0) return unavailable("a mount namespace");
  if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) return unavailable("private mounts");
  return "";
}

void make_file(const std::string& path, const char* content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, content, strlen(content)), static_cast<ssize_t>(strlen(content)));
  close(fd);
}

class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/voskel-sandbox-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
    make_file(at("plain"), "plain bytes");
    make_file(at("other"), "OTHER bytes");
    ASSERT_EQ(symlink(at("plain").c_str(), at("link").c_str()), 0);
    ASSERT_EQ(mkdir(at("dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink(at("dir").c_str(), at("dirlink").c_str()), 0);
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  std::string at(const char* name) { return dir + "/" + name; }
  // File, missing, links, FIFO, directory, device.
  std::vector<std::string> table() {
    return {at("plain"), at("missing"), at("link"), at("dirlink"), at("fifo"),
            at("dir"),   "/dev/null",   "/dev/zero"};
  }
  std::string dir;
};

bool is_root() { return geteuid() == 0; }

// --- A link whose target lookup never returns -------------------------------

// A FUSE mount on dir/mnt whose server never reads a request: every lookup
// in it waits until the child dies. The child keeps /dev/fuse open and so
// keeps the mount silent.
std::string silent_fuse(const std::string& dir, int) {
  std::string problem = private_mounts();
  if (!problem.empty()) return problem;
  int fuse = open("/dev/fuse", O_RDWR);
  if (fuse < 0) return unavailable("/dev/fuse");
  std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
  std::string mnt = dir + "/mnt";
  if (mount("voskel-silent", mnt.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return unavailable("a FUSE mount");
  }
  // Make sure that a lookup there really never returns: a grandchild that
  // tries one is still waiting when its own alarm ends it.
  pid_t probe = fork();
  if (probe == 0) {
    alarm(1);
    struct stat st;
    stat((mnt + "/target").c_str(), &st);
    _exit(0);
  }
  int status = 0;
  waitpid(probe, &status, 0);
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGALRM) return "the FUSE mount answered a lookup";
  return "";
}

TEST_F(Sandbox, AFinalLinkIsRefusedWithoutLookingUpItsTarget) {
  if (!is_root()) GTEST_SKIP() << "mounting FUSE needs root";
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  ASSERT_EQ(mkdir(at("mnt").c_str(), 0755), 0);
  ASSERT_EQ(symlink(at("mnt/target").c_str(), at("hidden").c_str()), 0);
  ASSERT_EQ(symlink(at("mnt/dir").c_str(), at("hidden-dir").c_str()), 0);
  std::vector<std::string> paths = {at("hidden"), at("hidden-dir")};
  std::string reparse = " type " + std::to_string(FILE_TYPE_DISK) + " attributes " +
                        std::to_string(FILE_ATTRIBUTE_REPARSE_POINT) + "\n";
  std::string got = outcomes_in_child(silent_fuse, dir, 0, paths);
  if (unavailable_here(got)) GTEST_SKIP() << got;
  EXPECT_EQ(got, at("hidden") + ":" + reparse + at("hidden-dir") + ":" + reparse);
}

// --- A /proc that is not procfs ---------------------------------------------

// A tmpfs over /proc whose self/fd entries all name `dir/other`, or
// /dev/zero when `arg` is 1.
std::string fake_proc(const std::string& dir, int arg) {
  std::string problem = private_mounts();
  if (!problem.empty()) return problem;
  if (mount("none", "/proc", "tmpfs", 0, NULL) != 0) return unavailable("a tmpfs over /proc");
  if (mkdir("/proc/self", 0755) != 0 || mkdir("/proc/self/fd", 0755) != 0) return "mkdir";
  std::string target = arg == 1 ? "/dev/zero" : dir + "/other";
  for (int fd = 0; fd < 1024; fd++) {
    std::string entry = "/proc/self/fd/" + std::to_string(fd);
    if (symlink(target.c_str(), entry.c_str()) != 0) return "symlink " + entry;
  }
  return "";
}

TEST_F(Sandbox, AReopenThatLandsOnAnotherInodeReadsNothing) {
  if (!is_root()) GTEST_SKIP() << "mounting over /proc needs root";
  std::string refused = " type " + std::to_string(FILE_TYPE_UNKNOWN) + " attributes " +
                        std::to_string(FILE_ATTRIBUTE_NORMAL) + "\n";
  for (int to_device : {0, 1}) {
    std::string got = outcomes_in_child(fake_proc, dir, to_device, {at("plain")});
    if (unavailable_here(got)) GTEST_SKIP() << got;
    EXPECT_EQ(got, at("plain") + ":" + refused)
        << (to_device ? "entries name /dev/zero" : "entries name another file");
  }
  // Everything that is not a regular file never reaches the reopen.
  std::vector<std::string> others = {at("missing"), at("link"), at("fifo"), at("dir"), "/dev/null"};
  EXPECT_EQ(outcomes_in_child(fake_proc, dir, 0, others), outcomes_of(others));
}

// --- No /proc at all --------------------------------------------------------

std::string no_proc(const std::string&, int) {
  std::string problem = private_mounts();
  if (!problem.empty()) return problem;
  if (umount2("/proc", MNT_DETACH) != 0) return unavailable("unmounting /proc");
  if (access("/proc/self/fd", F_OK) == 0) return "/proc is still there";
  return "";
}

TEST_F(Sandbox, WithoutProcPlainFilesAreReadAndAllElseRefusedAsBefore) {
  if (!is_root()) GTEST_SKIP() << "unmounting /proc needs root";
  std::vector<std::string> paths = table();
  std::string outside = outcomes_of(paths);
  ASSERT_NE(outside.find("content \"plain bytes\""), std::string::npos) << outside;
  std::string got = outcomes_in_child(no_proc, dir, 0, paths);
  if (unavailable_here(got)) GTEST_SKIP() << got;
  EXPECT_EQ(got, outside);
}

// --- A filter that refuses statx --------------------------------------------

#if defined(__x86_64__)
constexpr uint32_t THIS_AUDIT_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t THIS_AUDIT_ARCH = AUDIT_ARCH_AARCH64;
#endif

// A seccomp filter that fails statx with errno `arg` and allows the rest, as
// container profiles written before statx did.
std::string deny_statx(const std::string&, int arg) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, THIS_AUDIT_ARCH, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_statx, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(arg) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return unavailable("no_new_privs");
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return unavailable("seccomp");
  struct statx stx;
  long result = syscall(SYS_statx, AT_FDCWD, "/", 0, STATX_TYPE, &stx);
  if (result != -1 || errno != arg) return "the filter let statx through";
  return "";
}

TEST_F(Sandbox, WhenStatxIsRefusedEveryTargetFaresAsWithIt) {
  std::vector<std::string> paths = table();
  std::string outside = outcomes_of(paths);
  for (int error : {EPERM, ENOSYS, EACCES}) {
    std::string got = outcomes_in_child(deny_statx, dir, error, paths);
    if (unavailable_here(got)) GTEST_SKIP() << got;
    EXPECT_EQ(got, outside) << strerror(error);
  }
}

}  // namespace
