// What the machine can do at best: one open, the size asked once, one read
// straight into a block of exactly that size, one close.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench_loop.h"

namespace {

int64_t read_whole(const char* path, unsigned char** block) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int64_t result = -1;
  struct stat st;
  if (fstat(fd, &st) == 0) {
    size_t size = static_cast<size_t>(st.st_size);
    unsigned char* data = static_cast<unsigned char*>(malloc(size ? size : 1));
    *block = data;
    if (data != NULL) {
      // One call brings in the whole file from the page cache; the loop is
      // only there in case the kernel splits it.
      size_t length = 0;
      ssize_t got;
      do {
        got = read(fd, data + length, size - length);
        if (got > 0) length += static_cast<size_t>(got);
      } while (got > 0 && length < size);
      if (got >= 0) result = static_cast<int64_t>(length);
    }
  }
  close(fd);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  bench_ops ops = {read_whole, NULL};
  return bench_main(argc, argv, &ops);
}
