/*
 * Runs work on the layer in a forked child whose mounts, /proc or system calls have been altered,
 * and brings back what happened as text. The child's function returns a string, which goes through
 * a pipe to the parent; a death by signal is added to it there. Setup helpers return an empty
 * string on success and otherwise say what failed, with the UNAVAILABLE prefix where the machine
 * does not offer what was asked. Mounts are to be made private before /proc is covered or removed,
 * and filters and mounts belong in the child, since they last as long as the process or its
 * namespace.
 */
#include "sandbox.h"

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
#include <sys/wait.h>
#include <time.h>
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

// More descriptors than a child ever has open.
constexpr int FAKE_PROC_ENTRIES = 1024;

// A storm stops by itself after this many signals, should its reads hang.
constexpr long STORM_LIMIT = 20000;

}  // namespace

// Reads errno, so it has to be called straight after the failing call, before a cleanup step can
// overwrite it.
std::string unavailable(const char* what) { return UNAVAILABLE + std::string(what) + ": " + strerror(errno); }

bool unavailable_here(const std::string& report) { return report.rfind(UNAVAILABLE, 0) == 0; }

// Widens byte by byte without decoding, so the input must be ASCII: where char is signed, a byte
// 0xC3 would become the unit 0xFFC3.
std::u16string wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string make_scratch() {
  char name[] = "/tmp/voskel-sandbox-XXXXXX";
  return mkdtemp(name) == nullptr ? "" : name;
}

bool remove_scratch(const std::string& dir) {
  std::string command = "rm -rf '" + dir + "'";
  return system(command.c_str()) == 0;
}

// A short write counts as failure. close stands first in the final condition so that the
// descriptor is released even then.
bool write_file(const std::string& path, const char* content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  ssize_t size = static_cast<ssize_t>(strlen(content));
  bool written = write(fd, content, size) == size;
  return close(fd) == 0 && written;
}

HANDLE open_as_reader(const std::string& path) { return read_open(wide(path).c_str()); }

std::string open_error(DWORD error) { return "open error " + std::to_string(error); }

std::string handle_outcome(DWORD type, DWORD attributes) {
  return "type " + std::to_string(type) + " attributes " + std::to_string(attributes);
}

// Must give the same text, character for character, as outcome_of builds for a regular file that
// was read, since reports are compared as strings.
std::string content_outcome(const char* content) {
  return handle_outcome(FILE_TYPE_DISK, FILE_ATTRIBUTE_NORMAL) + " content \"" + content + "\"";
}

std::string outcome_of(const std::string& path) {
  HANDLE h = open_as_reader(path);
  if (h == INVALID_HANDLE_VALUE) return open_error(GetLastError());
  DWORD type = GetFileType(h);
  FILE_ATTRIBUTE_TAG_INFO info = {};
  std::string out;
  if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) {
    out = handle_outcome(type, info.FileAttributes);
  } else {
    out = "type " + std::to_string(type) + " no attributes";
  }
  // Other types are not read, as a pipe without data could block. One read of at most 256 bytes is
  // made, so longer content appears cut off.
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

// The parent reads to end of file before it waits: a child whose report overfills the pipe would
// otherwise block in write while the parent blocks in waitpid.
std::string report_of_child(child_main main, const child_input& input) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  pid_t pid = fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    close(fds[0]);
    alarm(CHILD_SECONDS);
    std::string report = main(input);
    size_t sent = 0;
    while (sent < report.size()) {
      ssize_t written = write(fds[1], report.data() + sent, report.size() - sent);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) _exit(1);
      sent += static_cast<size_t>(written);
    }
    // _exit skips the exit handlers and the stdio buffers inherited from the parent, whose pending
    // output would otherwise appear twice.
    _exit(0);
  }
  // While the parent held its own write end, the read loop below would not see end of file.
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

std::string outcomes_in_child(sandbox_setup setup, const std::string& dir, int arg,
                              const std::vector<std::string>& paths) {
  return report_of_child(
      [](const child_input& input) {
        std::string problem = input.setup(input.dir, input.arg);
        return problem.empty() ? outcomes_of(input.paths) : problem + "\n";
      },
      {setup, dir, arg, paths, 0});
}

std::string private_mounts() {
  if (unshare(CLONE_NEWNS) != 0) return unavailable("a mount namespace");
  // The new namespace copies the propagation type of each mount, so without this step later mounts
  // could spread back to the parent's namespace.
  if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) return unavailable("private mounts");
  return "";
}

std::string fake_proc(const std::string& target) {
  if (mount("none", "/proc", "tmpfs", 0, NULL) != 0) return unavailable("a tmpfs over /proc");
  if (mkdir("/proc/self", 0755) != 0 || mkdir("/proc/self/fd", 0755) != 0) return "mkdir /proc";
  // Whichever descriptor number below 1024 the layer looks up, its entry leads to `target`.
  for (int fd = 0; fd < FAKE_PROC_ENTRIES; fd++) {
    std::string entry = "/proc/self/fd/" + std::to_string(fd);
    if (symlink(target.c_str(), entry.c_str()) != 0) return "symlink " + entry;
  }
  return "";
}

std::string no_proc() {
  // A lazy unmount succeeds even while /proc is busy and takes mounts below it along.
  if (umount2("/proc", MNT_DETACH) != 0) return unavailable("unmounting /proc");
  if (access("/proc/self/fd", F_OK) == 0) return "/proc is still there";
  return "";
}

// Fails system call `nr` with `error` when its third argument has a bit of `flag` set, or on every
// call when `flag` is 0. Jump offsets count from the next instruction: a foreign architecture at
// index 1 skips 5 and lands on index 7, which allows the call. Adding an instruction means
// recounting them.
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
  // Without privileges the kernel accepts a filter only after this. Neither setting can be undone.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return unavailable("no_new_privs");
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return unavailable("seccomp");
  return "";
}

namespace {

// A handler is needed although it does nothing: an ignored signal would interrupt no call, and the
// default action would end the process.
void no_op(int) {}

// Sends about one signal per millisecond, so the limit of 20000 is reached after 20 seconds at the
// earliest.
void* storm(void* arg) {
  signal_storm* s = static_cast<signal_storm*>(arg);
  for (s->sent = 0; s->sent < STORM_LIMIT && !s->done; s->sent++) {
    pthread_kill(s->target, SIGUSR1);
    timespec pause = {0, 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  return NULL;
}

}  // namespace

std::string start_signal_storm(signal_storm* s) {
  struct sigaction action = {};
  action.sa_handler = no_op;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the call itself sees each signal
  if (sigaction(SIGUSR1, &action, NULL) != 0) return "no handler";
  // The storm's thread starts with the signal blocked, so that only the
  // target takes it.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, NULL);
  // The fields are set before the thread is created, because it reads them as soon as it runs.
  s->target = pthread_self();
  s->done = false;
  s->sent = 0;
  bool started = pthread_create(&s->thread, NULL, storm, s) == 0;
  pthread_sigmask(SIG_UNBLOCK, &usr1, NULL);
  return started ? "" : "no storm thread";
}

// Call this only after a successful start. Once the join returns, the thread no longer uses `s`,
// so its storage may go.
void stop_signal_storm(signal_storm* s) {
  s->done = true;
  pthread_join(s->thread, NULL);
}
