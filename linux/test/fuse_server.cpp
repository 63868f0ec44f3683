#include "fuse_server.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "sandbox.h"

namespace {

constexpr uint64_t FUSE_FILE_NODE = 2;
// How long the server holds a request before it answers.
constexpr long HOLD_NANOSECONDS = 100 * 1000;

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

void serve(fuse_server* server) {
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

}  // namespace

// The caller keeps /dev/fuse open and so keeps the mount silent.
std::string silent_fuse(const std::string& mnt) {
  std::string problem;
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

// The server is a process of its own: a caller that hangs in the layer is
// ended by its alarm, and as it dies it closes its FUSE files, whose flush
// waits for the server's answer. A server thread of the same process would
// be gone by then, and the process would never finish dying.
std::string serve_fuse(const std::string& mnt, uint32_t always_eintr, fuse_counts** counts) {
  std::string problem;
  void* shared = mmap(NULL, sizeof(fuse_counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return "no shared memory";
  *counts = new (shared) fuse_counts();
  int fuse = mount_fuse(mnt, "voskel-eintr", O_CLOEXEC, &problem);
  if (fuse < 0) return problem;
  pid_t caller = getpid();
  pid_t pid = fork();
  if (pid < 0) return "no server process";
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != caller) _exit(0);
    fuse_server server = {fuse, always_eintr, *counts, {}};
    serve(&server);
    _exit(0);
  }
  // The server alone holds the device: should it die, requests fail at
  // once instead of waiting.
  close(fuse);
  return "";
}
