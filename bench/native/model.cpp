// The addon's work without the addon: the same plain open as the limit, then
// a buffer that starts at 64 KiB and doubles up to 512 MiB, each read asking
// for all the room that is left, the one-byte probe at the top, and one copy
// into a fresh block of the content's length, as the completion makes the
// caller's Buffer. The reads run on a few threads, as on the host's pool, and
// the copies on one thread, as in the completion on the host's main thread.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bench_loop.h"
#include "read_limits.h"

namespace {

constexpr uint64_t LAST_DOUBLING = MAX_FILE_BYTES / 2 + 1;

// Returns the content's length, or -1 on a failure or an oversized file.
int64_t fill(int fd, unsigned char** data) {
  uint64_t capacity = INITIAL_CAPACITY;
  uint64_t length = 0;
  *data = static_cast<unsigned char*>(malloc(capacity));
  if (*data == NULL) return -1;
  for (;;) {
    ssize_t got = read(fd, *data + length, capacity - length);
    if (got < 0) return -1;
    if (got == 0) return static_cast<int64_t>(length);
    length += static_cast<uint64_t>(got);
    if (length < capacity) continue;
    if (capacity == MAX_FILE_BYTES) {
      unsigned char probe;
      return read(fd, &probe, 1) == 0 ? static_cast<int64_t>(length) : -1;
    }
    uint64_t grown_capacity = capacity >= LAST_DOUBLING ? MAX_FILE_BYTES : capacity * 2;
    void* grown = realloc(*data, grown_capacity);
    if (grown == NULL) return -1;
    *data = static_cast<unsigned char*>(grown);
    capacity = grown_capacity;
  }
}

int64_t read_growing(const char* path, unsigned char** block) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int64_t length = fill(fd, block);
  close(fd);
  return length;
}

// On the completion thread, as the completion makes the caller's Buffer: one
// copy into a fresh block, and the native block freed straight away.
bool copy_out(unsigned char* block, int64_t length) {
  unsigned char* copy = static_cast<unsigned char*>(malloc(length ? static_cast<size_t>(length) : 1));
  if (copy != NULL) {
    memcpy(copy, block, static_cast<size_t>(length));
    // The copy is never read; without this the compiler may drop it whole.
    __asm__ __volatile__("" : : "r"(copy) : "memory");
  }
  free(block);
  free(copy);
  return copy != NULL;
}

}  // namespace

int main(int argc, char** argv) {
  bench_ops ops = {read_growing, copy_out};
  return bench_main(argc, argv, &ops);
}
