#include "bench_loop.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

namespace {

constexpr int MAX_THREADS = 256;
constexpr size_t FIRST_SAMPLE_ROOM = 1024;

struct lane {
  const char* path;
  read_once_fn read_once;
  uint64_t deadline_ns;
  uint64_t* samples;  // latency of each call, in nanoseconds
  size_t count;
  size_t room;
  uint64_t bytes;
  bool failed;
};

uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Every lane makes at least one call, so that a slow file still yields a
// figure; after that it stops starting calls at the deadline.
void* run_lane(void* argument) {
  lane* self = static_cast<lane*>(argument);
  do {
    if (self->count == self->room) {
      size_t room = self->room ? self->room * 2 : FIRST_SAMPLE_ROOM;
      void* grown = realloc(self->samples, room * sizeof(uint64_t));
      if (grown == NULL) {
        self->failed = true;
        return NULL;
      }
      self->samples = static_cast<uint64_t*>(grown);
      self->room = room;
    }
    uint64_t start = now_ns();
    int64_t got = self->read_once(self->path);
    uint64_t end = now_ns();
    if (got < 0) {
      self->failed = true;
      return NULL;
    }
    self->samples[self->count++] = end - start;
    self->bytes += static_cast<uint64_t>(got);
  } while (now_ns() < self->deadline_ns);
  return NULL;
}

int compare_u64(const void* a, const void* b) {
  uint64_t x = *static_cast<const uint64_t*>(a);
  uint64_t y = *static_cast<const uint64_t*>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

double percentile_us(const uint64_t* sorted, size_t count, double fraction) {
  size_t index = static_cast<size_t>(fraction * static_cast<double>(count - 1) + 0.5);
  return static_cast<double>(sorted[index]) / 1000.0;
}

}  // namespace

int bench_main(int argc, char** argv, read_once_fn read_once) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <path> <threads> <milliseconds>\n", argv[0]);
    return 2;
  }
  int threads = atoi(argv[2]);
  long milliseconds = atol(argv[3]);
  if (threads < 1 || threads > MAX_THREADS || milliseconds < 0) {
    fprintf(stderr, "%s: threads must be 1..%d\n", argv[0], MAX_THREADS);
    return 2;
  }
  lane lanes[MAX_THREADS] = {};
  pthread_t ids[MAX_THREADS];
  uint64_t start = now_ns();
  uint64_t deadline = start + static_cast<uint64_t>(milliseconds) * 1000000u;
  int started = 0;
  int status = 0;
  for (; started < threads; started++) {
    lanes[started].path = argv[1];
    lanes[started].read_once = read_once;
    lanes[started].deadline_ns = deadline;
    if (pthread_create(&ids[started], NULL, run_lane, &lanes[started]) != 0) {
      status = 1;
      break;
    }
  }
  for (int i = 0; i < started; i++) pthread_join(ids[i], NULL);
  double seconds = static_cast<double>(now_ns() - start) / 1e9;

  size_t total = 0;
  uint64_t bytes = 0;
  for (int i = 0; i < started; i++) {
    if (lanes[i].failed) status = 1;
    total += lanes[i].count;
    bytes += lanes[i].bytes;
  }
  uint64_t* all = static_cast<uint64_t*>(malloc((total ? total : 1) * sizeof(uint64_t)));
  if (all == NULL) status = 1;
  if (status == 0 && total > 0) {
    size_t used = 0;
    for (int i = 0; i < started; i++) {
      for (size_t k = 0; k < lanes[i].count; k++) all[used++] = lanes[i].samples[k];
    }
    qsort(all, total, sizeof(uint64_t), compare_u64);
    printf("{\"calls\":%zu,\"bytes\":%llu,\"seconds\":%.6f,\"p50_us\":%.3f,\"p99_us\":%.3f}\n",
           total, static_cast<unsigned long long>(bytes), seconds,
           percentile_us(all, total, 0.50), percentile_us(all, total, 0.99));
  } else {
    fprintf(stderr, "%s: a read of %s failed\n", argv[0], argv[1]);
    status = 1;
  }
  free(all);
  for (int i = 0; i < started; i++) free(lanes[i].samples);
  return status;
}
