// voskel_bench_peak PROGRAM [ARGUMENT...]
//
// Runs PROGRAM with its standard output on a pipe, copies that output to its
// own, and then prints one line more, as JSON: how the program ended, its
// peak resident set as the kernel keeps it for a child that was waited for
// (ru_maxrss), and the microseconds from the program's last output to its
// end. A process cannot time its own end nor see its memory after its last
// line of JavaScript, and that is where a runtime drains its thread pool on
// process.exit(); so npm run bench -- --memory runs bench/memory.js under
// this program, and memory.js writes its last line just before it exits.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

long long now_us() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

bool write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t put = write(fd, data, length);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    length -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: voskel_bench_peak PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    perror("voskel_bench_peak: pipe2");
    return 1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    perror("voskel_bench_peak: fork");
    return 1;
  }
  if (pid == 0) {
    // dup2 clears the close-on-exec flag of the copy only.
    if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(127);
    execvp(argv[1], argv + 1);
    fprintf(stderr, "voskel_bench_peak: cannot run %s: %s\n", argv[1], strerror(errno));
    _exit(127);
  }
  close(fds[1]);

  int result = 0;
  long long last = now_us();
  char buffer[65536];
  for (;;) {
    ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    last = now_us();
    if (!write_all(STDOUT_FILENO, buffer, static_cast<size_t>(got))) result = 1;
  }
  close(fds[0]);

  int status = 0;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      perror("voskel_bench_peak: wait4");
      return 1;
    }
  }
  long long end = now_us();
  printf("\n{\"exitCode\":%d,\"signal\":%d,\"maxRssKiB\":%ld,\"endUs\":%lld}\n",
         WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0,
         usage.ru_maxrss, end - last);
  if (fflush(stdout) != 0) result = 1;
  return result;
}
