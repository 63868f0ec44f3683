/*
 * Runs a test case in a forked child and carries its report back to the parent through a pipe. The
 * mount and filter setups change the process that calls them, so a case calls them inside its
 * child. A setup that fails returns a report with a fixed prefix, which tells it from a failure of
 * the case itself.
 */
#include "child.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "read_open.h"

namespace {

// Long enough for the slowest case under a loaded machine, short enough
// that a hang fails the run quickly.
constexpr unsigned CHILD_SECONDS = 10;

#if defined(__x86_64__)
constexpr uint32_t THIS_AUDIT_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t THIS_AUDIT_ARCH = AUDIT_ARCH_AARCH64;
#endif

}  // namespace

std::string unavailable(const char* what) { return UNAVAILABLE + std::string(what) + ": " + strerror(errno); }

// Searching backwards from position 0 can match only at the start, so this is a prefix test.
bool unavailable_here(const std::string& report) { return report.rfind(UNAVAILABLE, 0) == 0; }

std::u16string wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string private_mounts() {
  if (unshare(CLONE_NEWNS) != 0) return unavailable("a mount namespace");
  // A new namespace starts with copies of the mounts that may still propagate to the old one; this
  // cuts that link for the whole tree.
  if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) return unavailable("private mounts");
  return "";
}

HANDLE open_as_reader(const std::string& path) { return read_open(wide(path).c_str()); }

std::string report_of_child(std::string (*main)(const void* arg), const void* arg) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  pid_t pid = fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    close(fds[0]);
    // Nothing here handles SIGALRM, so its default action ends a hung child and the parent finds
    // the signal in the status.
    alarm(CHILD_SECONDS);
    std::string report = main(arg);
    size_t sent = 0;
    while (sent < report.size()) {
      ssize_t written = write(fds[1], report.data() + sent, report.size() - sent);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) _exit(1);
      sent += static_cast<size_t>(written);
    }
    // Unlike exit, _exit does not flush stdio buffers or run exit handlers inherited from the
    // parent.
    _exit(0);
  }
  // While the parent held a write end, its read loop would never see the end of the pipe.
  close(fds[1]);
  std::string report;
  char buf[4096];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, got);
  close(fds[0]);
  int status = 0;
  // Waiting comes after draining the pipe: a child with a report larger than the pipe holds would
  // block in write and never exit.
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) {
    report += WTERMSIG(status) == SIGALRM ? "child hung: ended by its alarm\n"
                                          : "child killed by signal " + std::to_string(WTERMSIG(status)) + "\n";
  }
  return report;
}

// Call numbers differ between architectures, so the filter compares the architecture first. Each
// failed comparison jumps to the final allow: from the second instruction, skipping 5 lands on the
// eighth.
std::string refuse_call(long nr, uint32_t flag, int error) {
  // Both targets are little-endian, so the argument's low 32 bits come
  // first.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, THIS_AUDIT_ARCH, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      // Without a flag, "at least 0", which every call is.
      BPF_JUMP(BPF_JMP | (flag ? BPF_JSET : BPF_JGE) | BPF_K, flag, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  // Without this, the kernel lets only a privileged process install a filter.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return unavailable("no_new_privs");
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return unavailable("seccomp");
  return "";
}
