// The POSIX layer where the system around it is odd or hostile: a link into
// a mount that never answers, a FUSE server that answers interrupted
// requests with EINTR under a storm of signals or answers every request of
// one kind with EINTR (always, or a given number of times in a row), a /proc
// that is not procfs, no /proc at all, and system-call filters that refuse
// statx, fstat or O_PATH opens. Each case runs in a child process, bounded
// by an alarm, that sets up its sandbox and reports what the layer gives for
// each path of a table; the parent compares that with what the layer gives
// outside the sandbox.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <windows.h>

#include "child.h"

#include <atomic>
#include <new>
#include <string>
#include <vector>

namespace {

// What the layer gives for a path, as the reader would see it: the error of
// a failed open, or the handle's type and attributes, and the content when
// the reader would read it.
std::string outcome_of(const std::string& path) {
  HANDLE h = open_as_reader(path);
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

// What a child is given: its sandbox, the scratch directory, the sandbox's
// argument, the paths of the table, and a count some cases take.
struct child_input {
  sandbox_setup setup;
  std::string dir;
  int arg;
  std::vector<std::string> paths;
  int count;
};

// What a child does, and reports.
typedef std::string (*child_main)(const child_input& input);

// Sets up the sandbox, then reports on the table.
std::string table_in_sandbox(const child_input& input) {
  std::string report = input.setup(input.dir, input.arg);
  return report.empty() ? outcomes_of(input.paths) : report + "\n";
}

// Runs `main` in a child and returns its report, or why there is none.
std::string report_of_case(child_main main, const child_input& input) {
  struct call {
    child_main main;
    const child_input* input;
  } c = {main, &input};
  return report_of_child(
      [](const void* arg) {
        const call* c = static_cast<const call*>(arg);
        return c->main(*c->input);
      },
      &c);
}

// Runs the table in a child inside its sandbox.
std::string outcomes_in_child(sandbox_setup setup, const std::string& dir, int arg,
                              const std::vector<std::string>& paths) {
  return report_of_case(table_in_sandbox, {setup, dir, arg, paths, 0});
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

// Mounts a FUSE file system called `name` on `mnt` through a new /dev/fuse
// descriptor opened with `flags` besides O_RDWR. Returns the descriptor,
// whose holder serves the mount (or keeps it silent), or -1 with `problem`
// saying why there is none.
int mount_fuse(const std::string& mnt, const char* name, int flags, std::string* problem) {
  int fuse = open("/dev/fuse", O_RDWR | flags);
  if (fuse < 0) {
    *problem = unavailable("/dev/fuse");
    return -1;
  }
  std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
  if (mount(name, mnt.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    close(fuse);
    *problem = unavailable("a FUSE mount");
    return -1;
  }
  return fuse;
}

// A FUSE mount on dir/mnt whose server never reads a request: every lookup
// in it waits until the child dies. The child keeps /dev/fuse open and so
// keeps the mount silent.
std::string silent_fuse(const std::string& dir, int) {
  std::string problem = private_mounts();
  if (!problem.empty()) return problem;
  std::string mnt = dir + "/mnt";
  if (mount_fuse(mnt, "voskel-silent", 0, &problem) < 0) return problem;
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
  // Trailing separators would make the kernel follow the link.
  std::vector<std::string> paths = {at("hidden"), at("hidden-dir"), at("hidden") + "/",
                                    at("hidden") + "//", at("hidden-dir") + "/"};
  std::string reparse = " type " + std::to_string(FILE_TYPE_DISK) + " attributes " +
                        std::to_string(FILE_ATTRIBUTE_REPARSE_POINT) + "\n";
  std::string want;
  for (const auto& path : paths) want += path + ":" + reparse;
  std::string got = outcomes_in_child(silent_fuse, dir, 0, paths);
  if (unavailable_here(got)) GTEST_SKIP() << got;
  EXPECT_EQ(got, want);
}

// --- Interrupted requests answered with EINTR ------------------------------

// A FUSE server of one file, mnt/file, that holds each request a moment
// before it answers, so that a signal can arrive while the caller waits; the
// kernel then sends an INTERRUPT, and the server answers the request it
// holds with EINTR, as servers may. Entries and attributes are never cached
// and reads go straight to the server, so every read of the file makes a
// LOOKUP, GETATTRs, an OPEN and a READ that can each be interrupted.
constexpr char FUSE_CONTENT[] = "bytes from the FUSE server\n";
constexpr uint64_t FUSE_FILE_NODE = 2;
constexpr long HOLD_NANOSECONDS = 100 * 1000;

// What the server counts, in memory it shares with the reader.
struct fuse_counts {
  std::atomic<long> interrupted;  // requests answered with EINTR after an INTERRUPT
  std::atomic<long> refused;      // requests answered with EINTR for their opcode
  // How many requests of that opcode in a row are answered with EINTR
  // before one is answered as usual (0: all of them), and how many the
  // current run has had; the reader sets both.
  std::atomic<long> run;
  std::atomic<long> streak;
};
static_assert(std::atomic<long>::is_always_lock_free, "the counts are shared by two processes");

struct fuse_server {
  int fuse;
  uint32_t always_eintr;  // an opcode whose requests are answered with EINTR (see fuse_counts), or 0
  fuse_counts* counts;
  std::vector<char> held;  // the request being held, empty when none is
};

void reply(int fuse, uint64_t unique, int error, const void* data, size_t size) {
  fuse_out_header out = {};
  if (error != 0) size = 0;
  out.len = static_cast<uint32_t>(sizeof out + size);
  out.error = -error;
  out.unique = unique;
  iovec parts[2] = {{&out, sizeof out}, {const_cast<void*>(data), size}};
  // A request the kernel has already given up is no longer known to it.
  ssize_t written = writev(fuse, parts, size ? 2 : 1);
  (void)written;
}

void attributes_of_node(uint64_t node, fuse_attr* attr) {
  *attr = {};
  attr->ino = node;
  attr->nlink = 1;
  attr->blksize = 4096;
  if (node == FUSE_FILE_NODE) {
    attr->mode = S_IFREG | 0444;
    attr->size = sizeof FUSE_CONTENT - 1;
  } else {
    attr->mode = S_IFDIR | 0755;
    attr->nlink = 2;
  }
}

// Answers a request as the server does when nothing interrupts it.
void answer(int fuse, const std::vector<char>& request) {
  const fuse_in_header* in = reinterpret_cast<const fuse_in_header*>(request.data());
  const char* body = request.data() + sizeof *in;
  switch (in->opcode) {
    case FUSE_INIT: {
      const fuse_init_in* init = reinterpret_cast<const fuse_init_in*>(body);
      fuse_init_out out = {};
      out.major = FUSE_KERNEL_VERSION;
      out.minor = FUSE_KERNEL_MINOR_VERSION;
      out.max_readahead = init->max_readahead;
      out.max_write = 4096;
      reply(fuse, in->unique, 0, &out, sizeof out);
      return;
    }
    case FUSE_LOOKUP: {
      if (in->nodeid != FUSE_ROOT_ID || strcmp(body, "file") != 0) {
        reply(fuse, in->unique, ENOENT, NULL, 0);
        return;
      }
      fuse_entry_out out = {};
      out.nodeid = FUSE_FILE_NODE;
      out.generation = 1;
      attributes_of_node(FUSE_FILE_NODE, &out.attr);
      reply(fuse, in->unique, 0, &out, sizeof out);
      return;
    }
    case FUSE_GETATTR: {
      fuse_attr_out out = {};
      attributes_of_node(in->nodeid, &out.attr);
      reply(fuse, in->unique, 0, &out, sizeof out);
      return;
    }
    case FUSE_OPEN: {
      fuse_open_out out = {};
      out.fh = 1;
      out.open_flags = FOPEN_DIRECT_IO;
      reply(fuse, in->unique, 0, &out, sizeof out);
      return;
    }
    case FUSE_READ: {
      const fuse_read_in* read_in = reinterpret_cast<const fuse_read_in*>(body);
      uint64_t length = sizeof FUSE_CONTENT - 1;
      uint64_t from = read_in->offset < length ? read_in->offset : length;
      uint64_t count = length - from < read_in->size ? length - from : read_in->size;
      reply(fuse, in->unique, 0, FUSE_CONTENT + from, count);
      return;
    }
    case FUSE_FLUSH:
    case FUSE_RELEASE:
      reply(fuse, in->unique, 0, NULL, 0);
      return;
    default:
      reply(fuse, in->unique, ENOSYS, NULL, 0);
      return;
  }
}

void answer_held(fuse_server* server) {
  if (server->held.empty()) return;
  answer(server->fuse, server->held);
  server->held.clear();
}

void serve_fuse(fuse_server* server) {
  std::vector<char> buf(FUSE_MIN_READ_BUFFER + 65536);
  for (;;) {
    // The request held so far is answered once it has been held long enough
    // and nothing came to interrupt it.
    if (!server->held.empty()) {
      pollfd ready = {server->fuse, POLLIN, 0};
      timespec hold = {0, HOLD_NANOSECONDS};
      if (ppoll(&ready, 1, &hold, NULL) == 0) {
        answer_held(server);
        continue;
      }
    }
    ssize_t got = read(server->fuse, buf.data(), buf.size());
    if (got < 0 && (errno == EINTR || errno == ENOENT)) continue;
    if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // unmounted
    const fuse_in_header* in = reinterpret_cast<const fuse_in_header*>(buf.data());
    if (in->opcode == FUSE_INTERRUPT) {
      const fuse_interrupt_in* interrupt = reinterpret_cast<const fuse_interrupt_in*>(in + 1);
      const fuse_in_header* held = reinterpret_cast<const fuse_in_header*>(server->held.data());
      if (!server->held.empty() && held->unique == interrupt->unique) {
        reply(server->fuse, held->unique, EINTR, NULL, 0);
        server->held.clear();
        server->counts->interrupted++;
      }
      continue;
    }
    if (in->opcode == FUSE_FORGET || in->opcode == FUSE_BATCH_FORGET) continue;  // no answer
    answer_held(server);
    if (in->opcode == server->always_eintr) {
      fuse_counts* counts = server->counts;
      // Counted before the answer, so that the reader, woken by it, sees
      // the count.
      if (counts->run == 0 || counts->streak < counts->run) {
        counts->refused++;
        counts->streak++;
        reply(server->fuse, in->unique, EINTR, NULL, 0);
        continue;
      }
      counts->streak = 0;
    }
    server->held.assign(buf.data(), buf.data() + got);
  }
}

// Mounts a FUSE server on dir/mnt that answers every request with opcode
// `always_eintr` with EINTR, and the rest as usual after holding each a
// moment. Returns an empty string when it serves, else what went wrong.
//
// The server is a process of its own, forked before the caller starts any
// thread, and dies with the caller: a caller that hangs in the layer is
// ended by its alarm, and as it dies it closes its FUSE files, whose flush
// waits for the server's answer. A server thread of the same process would
// be gone by then, and the process would never finish dying.
std::string serve_on_mnt(const std::string& dir, uint32_t always_eintr, fuse_counts** counts) {
  std::string problem = private_mounts();
  if (!problem.empty()) return problem;
  void* shared = mmap(NULL, sizeof(fuse_counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return "no shared memory";
  *counts = new (shared) fuse_counts();
  int fuse = mount_fuse(dir + "/mnt", "voskel-eintr", O_CLOEXEC, &problem);
  if (fuse < 0) return problem;
  pid_t caller = getpid();
  pid_t pid = fork();
  if (pid < 0) return "no server process";
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != caller) _exit(0);
    fuse_server server = {fuse, always_eintr, *counts, {}};
    serve_fuse(&server);
    _exit(0);
  }
  // The server alone holds the device: should it die, requests fail at
  // once instead of waiting.
  close(fuse);
  return "";
}

// Sends the reading thread a signal that does nothing, about every 1 ms,
// until the reads are done (or a bounded number of times).
struct signal_storm {
  pthread_t reader;
  std::atomic<bool> done;
  long sent;
};

constexpr long STORM_LIMIT = 20000;

void* storm(void* arg) {
  signal_storm* s = static_cast<signal_storm*>(arg);
  for (s->sent = 0; s->sent < STORM_LIMIT && !s->done; s->sent++) {
    pthread_kill(s->reader, SIGUSR1);
    timespec pause = {0, 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  return NULL;
}

void no_op(int) {}

constexpr int STORMED_READS = 100;

// Mounts the server on dir/mnt and reads mnt/file STORMED_READS times under
// the storm. Reports how many reads gave the whole file, the outcome of each
// other one, and how many requests were answered with EINTR.
std::string reads_under_signals(const child_input& input) {
  // Only this thread takes the signal, and without SA_RESTART: the storm
  // thread starts with it blocked.
  struct sigaction action = {};
  action.sa_handler = no_op;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGUSR1, &action, NULL);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, NULL);
  fuse_counts* counts;
  std::string problem = serve_on_mnt(input.dir, 0, &counts);
  if (!problem.empty()) return problem + "\n";
  pthread_t storm_thread;
  signal_storm signals;
  signals.reader = pthread_self();
  signals.done = false;
  if (pthread_create(&storm_thread, NULL, storm, &signals) != 0) return "no storm thread\n";
  pthread_sigmask(SIG_UNBLOCK, &usr1, NULL);

  std::string file = input.dir + "/mnt/file";
  std::string whole = "type " + std::to_string(FILE_TYPE_DISK) + " attributes " +
                      std::to_string(FILE_ATTRIBUTE_NORMAL) + " content \"" + FUSE_CONTENT + "\"";
  int read_whole = 0;
  std::string others;
  for (int i = 0; i < STORMED_READS; i++) {
    std::string outcome = outcome_of(file);
    if (outcome == whole) {
      read_whole++;
    } else {
      others += outcome + "\n";
    }
  }
  signals.done = true;
  pthread_join(storm_thread, NULL);
  return "read whole: " + std::to_string(read_whole) + " of " + std::to_string(STORMED_READS) +
         "\n" + others + "signals: " + std::to_string(signals.sent) +
         "\ninterrupted requests: " + std::to_string(counts->interrupted) + "\n";
}

TEST_F(Sandbox, RequestsInterruptedBySignalsAreMadeAgain) {
  if (!is_root()) GTEST_SKIP() << "mounting FUSE needs root";
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  ASSERT_EQ(mkdir(at("mnt").c_str(), 0755), 0);
  std::string got = report_of_case(reads_under_signals, {NULL, dir, 0, {}, 0});
  if (unavailable_here(got)) GTEST_SKIP() << got;
  std::string all = "read whole: " + std::to_string(STORMED_READS) + " of " +
                    std::to_string(STORMED_READS) + "\n";
  EXPECT_EQ(got.rfind(all, 0), 0u) << got;
  // The storm must have interrupted requests, or nothing was tried.
  long interrupted = 0;
  size_t at_count = got.find("interrupted requests: ");
  ASSERT_NE(at_count, std::string::npos) << got;
  interrupted = atol(got.c_str() + at_count + strlen("interrupted requests: "));
  EXPECT_GT(interrupted, 0) << got;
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
  fuse_counts* counts;
  std::string problem = serve_on_mnt(input.dir, static_cast<uint32_t>(input.arg), &counts);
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

long number_after(const std::string& report, const std::string& label) {
  size_t at = report.find(label);
  return at == std::string::npos ? -1 : atol(report.c_str() + at + label.size());
}

// A call is made again after each of 99 interruptions in a row and then
// succeeds; the 100th in a row fails it, at once, and the count starts anew
// with every call.
TEST_F(Sandbox, ACallGivesUpAtTheHundredthInterruptionInARow) {
  if (!is_root()) GTEST_SKIP() << "mounting FUSE needs root";
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  ASSERT_EQ(mkdir(at("mnt").c_str(), 0755), 0);
  errno = EINTR;
  std::string interrupted = std::to_string(GetLastError());
  // The reader rejects a failed open as VOSKEL_FILE_OPEN_FAILED (without
  // ENOENT) and a failed read as VOSKEL_FILE_READ_FAILED.
  ASSERT_NE(interrupted, std::to_string(ERROR_FILE_NOT_FOUND));
  ASSERT_NE(interrupted, std::to_string(ERROR_PATH_NOT_FOUND));
  std::string disk = "type " + std::to_string(FILE_TYPE_DISK) + " attributes " +
                     std::to_string(FILE_ATTRIBUTE_NORMAL);
  std::string whole = disk + " content \"" + FUSE_CONTENT + "\"";
  struct {
    uint32_t opcode;
    const char* name;
    std::string failed;  // the outcome of a read whose call gives up
  } kinds[] = {
      {FUSE_READ, "READ", disk + " read error " + interrupted},
      {FUSE_OPEN, "OPEN", "open error " + interrupted},
      // Both descriptors are identified, so each read makes two such calls.
      {FUSE_GETATTR, "GETATTR", "open error " + interrupted},
  };
  for (const auto& kind : kinds) {
    for (int count : {99, 100, 0}) {
      std::string name = std::string(kind.name) + (count ? " " + std::to_string(count) + " times" : " always");
      std::string got = report_of_case(read_from_eintr_server, {NULL, dir, static_cast<int>(kind.opcode), {}, count});
      if (unavailable_here(got)) GTEST_SKIP() << got;
      std::string outcome = count == 99 ? whole : kind.failed;
      std::string want;
      for (int i = 0; i < EINTR_READS; i++) want += outcome + "\n";
      EXPECT_EQ(got.substr(0, want.size()), want) << name << "\n" << got;
      long answered = number_after(got, "answered with EINTR: ");
      // A call that gives up has made exactly 100 tries.
      if (count != 99) EXPECT_EQ(answered, 100 * EINTR_READS) << name << "\n" << got;
      if (count == 99) EXPECT_GE(answered, 99 * EINTR_READS) << name << "\n" << got;
    }
  }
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
    std::string refused = " open error " + std::to_string(GetLastError()) + "\n";
    std::string want;
    for (const auto& path : paths) want += path + ":" + refused;
    std::string got = outcomes_in_child(deny_o_path, dir, error, paths);
    if (unavailable_here(got)) GTEST_SKIP() << got;
    EXPECT_EQ(got, want) << strerror(error);
  }
}

}  // namespace
