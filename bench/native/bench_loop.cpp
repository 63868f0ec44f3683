/*
 * Times repeated calls of ops->work on several threads and reduces their latencies to a median and
 * a 99th percentile. Without a completion step each thread keeps its own samples, which bench_main
 * merges after the joins. With one, readers push results into a ring under the shared lock, while
 * the thread that called bench_main drains it and returns a lane for each call it finishes. A
 * failure on either side sets one shared flag, which makes the exit code 1.
 */
#include "bench_loop.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

namespace {

constexpr int MAX_THREADS = 256;
constexpr int MAX_LANES = 4096;
constexpr size_t FIRST_SAMPLE_ROOM = 1024;

// Latencies of one thread's calls, in nanoseconds.
struct samples {
  uint64_t* values;
  size_t count;
  size_t room;
  uint64_t bytes;
};

struct finished_call {
  unsigned char* block;
  int64_t length;
  uint64_t start_ns;
};

// What the readers and the completion thread share; the lock guards every
// field below it.
struct shared_state {
  const char* path;
  const bench_ops* ops;
  uint64_t deadline_ns;
  pthread_mutex_t lock;
  pthread_cond_t room_free;   // a lane came back
  pthread_cond_t call_ready;  // a call finished, or a reader left
  int free_lanes;
  uint64_t started;
  int readers_left;
  finished_call* queue;  // ring of finished calls, one slot per lane
  int queue_size;
  int queue_head;
  int queue_count;
  bool failed;
};

struct reader {
  shared_state* shared;
  samples own;  // used only without a completion step
};

uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Room goes from 0 to 1024 and then doubles. When realloc fails, the old array stays valid and in
// place, so the owner can still free it.
bool add_sample(samples* s, uint64_t value, int64_t bytes) {
  if (s->count == s->room) {
    size_t room = s->room ? s->room * 2 : FIRST_SAMPLE_ROOM;
    void* grown = realloc(s->values, room * sizeof(uint64_t));
    if (grown == NULL) return false;
    s->values = static_cast<uint64_t*>(grown);
    s->room = room;
  }
  s->values[s->count++] = value;
  s->bytes += static_cast<uint64_t>(bytes);
  return true;
}

// Without a completion step: every thread makes at least one call, so that a
// slow file still yields a figure, and starts none after the deadline.
void* read_alone(void* argument) {
  reader* self = static_cast<reader*>(argument);
  shared_state* shared = self->shared;
  do {
    uint64_t start = now_ns();
    unsigned char* block = NULL;
    int64_t got = shared->ops->work(shared->path, &block);
    // The free counts towards the latency, as the end time is taken after it.
    free(block);
    uint64_t end = now_ns();
    // The sign is tested first, so a negative length never reaches the unsigned byte total.
    if (got < 0 || !add_sample(&self->own, end - start, got)) {
      pthread_mutex_lock(&shared->lock);
      shared->failed = true;
      pthread_mutex_unlock(&shared->lock);
      return NULL;
    }
  } while (now_ns() < shared->deadline_ns);
  return NULL;
}

// With a completion step: a reader takes a free lane, reads, and hands the
// block on; the lane comes back when the completion thread is done with it.
void* read_and_hand_on(void* argument) {
  reader* self = static_cast<reader*>(argument);
  shared_state* shared = self->shared;
  pthread_mutex_lock(&shared->lock);
  for (;;) {
    while (shared->free_lanes == 0) pthread_cond_wait(&shared->room_free, &shared->lock);
    // Unless the run has failed, the started count lets the first call through even when the
    // deadline has already passed, as with 0 milliseconds.
    if (shared->failed || (shared->started > 0 && now_ns() >= shared->deadline_ns)) {
      // Pass the wake-up on: another reader may be waiting for this lane.
      pthread_cond_signal(&shared->room_free);
      break;
    }
    shared->free_lanes--;
    shared->started++;
    pthread_mutex_unlock(&shared->lock);

    // The clock starts once a lane is held, so waiting for one is not measured, while time spent
    // in the ring is.
    finished_call call = {NULL, 0, now_ns()};
    call.length = shared->ops->work(shared->path, &call.block);

    pthread_mutex_lock(&shared->lock);
    // The slot is free without a check: each queued call holds a lane, and there are as many slots
    // as lanes. With 4 slots, head 3 and count 2, the slot is (3 + 2) % 4 = 1.
    int slot = (shared->queue_head + shared->queue_count) % shared->queue_size;
    shared->queue[slot] = call;
    shared->queue_count++;
    pthread_cond_signal(&shared->call_ready);
  }
  shared->readers_left--;
  // Needed even with nothing queued, since the last reader leaving is what ends the completion
  // thread's wait.
  pthread_cond_signal(&shared->call_ready);
  pthread_mutex_unlock(&shared->lock);
  return NULL;
}

// The completion thread: takes finished calls in turn until every reader has
// left and nothing is queued.
void complete_calls(shared_state* shared, samples* out) {
  pthread_mutex_lock(&shared->lock);
  for (;;) {
    while (shared->queue_count == 0 && shared->readers_left > 0) {
      pthread_cond_wait(&shared->call_ready, &shared->lock);
    }
    if (shared->queue_count == 0) break;
    finished_call call = shared->queue[shared->queue_head];
    shared->queue_head = (shared->queue_head + 1) % shared->queue_size;
    shared->queue_count--;
    pthread_mutex_unlock(&shared->lock);

    // The completion step must free the block it is given. It is skipped after a failed read, so
    // the next line frees whatever that read left.
    bool ok = call.length >= 0 && shared->ops->complete(call.block, call.length);
    if (call.length < 0) free(call.block);
    uint64_t end = now_ns();
    if (ok) ok = add_sample(out, end - call.start_ns, call.length);

    pthread_mutex_lock(&shared->lock);
    if (!ok) shared->failed = true;
    // The lane comes back on failure too; otherwise readers waiting for one could sleep on and the
    // joins would not return.
    shared->free_lanes++;
    pthread_cond_signal(&shared->room_free);
  }
  pthread_mutex_unlock(&shared->lock);
}

int compare_u64(const void* a, const void* b) {
  uint64_t x = *static_cast<const uint64_t*>(a);
  uint64_t y = *static_cast<const uint64_t*>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

double percentile_us(const uint64_t* sorted, size_t count, double fraction) {
  // Rounds to the nearest rank: for 200 samples at 0.99, 0.99 * 199 + 0.5 = 197.51 gives index
  // 197. The count must be at least 1, or count - 1 wraps around.
  size_t index = static_cast<size_t>(fraction * static_cast<double>(count - 1) + 0.5);
  return static_cast<double>(sorted[index]) / 1000.0;
}

}  // namespace

int bench_main(int argc, char** argv, const bench_ops* ops) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s <path> <threads> <lanes> <milliseconds>\n", argv[0]);
    return 2;
  }
  int threads = atoi(argv[2]);
  int lanes = atoi(argv[3]);
  long milliseconds = atol(argv[4]);
  if (threads < 1 || threads > MAX_THREADS || lanes < 1 || lanes > MAX_LANES ||
      milliseconds < 0) {
    fprintf(stderr, "%s: threads must be 1..%d, lanes 1..%d\n", argv[0], MAX_THREADS, MAX_LANES);
    return 2;
  }
  shared_state shared = {};
  shared.path = argv[1];
  shared.ops = ops;
  pthread_mutex_init(&shared.lock, NULL);
  pthread_cond_init(&shared.room_free, NULL);
  pthread_cond_init(&shared.call_ready, NULL);
  shared.free_lanes = lanes;
  shared.readers_left = threads;
  shared.queue_size = lanes;
  shared.queue = static_cast<finished_call*>(calloc(static_cast<size_t>(lanes), sizeof(finished_call)));
  if (shared.queue == NULL) return 1;

  reader readers[MAX_THREADS] = {};
  pthread_t ids[MAX_THREADS];
  samples completed = {};
  uint64_t start = now_ns();
  shared.deadline_ns = start + static_cast<uint64_t>(milliseconds) * 1000000u;
  int started = 0;
  for (; started < threads; started++) {
    readers[started].shared = &shared;
    void* (*body)(void*) = ops->complete ? read_and_hand_on : read_alone;
    if (pthread_create(&ids[started], NULL, body, &readers[started]) != 0) break;
  }
  pthread_mutex_lock(&shared.lock);
  if (started < threads) shared.failed = true;
  // Readers that were not created cannot count themselves out. With 8 asked for and 5 started, 3
  // are taken off here, or complete_calls would wait for them for good. The lock is needed because
  // the started ones are already running.
  shared.readers_left -= threads - started;
  pthread_mutex_unlock(&shared.lock);
  // Must run before the joins: readers may be waiting for lanes that only this loop gives back.
  if (ops->complete) complete_calls(&shared, &completed);
  for (int i = 0; i < started; i++) pthread_join(ids[i], NULL);
  double seconds = static_cast<double>(now_ns() - start) / 1e9;

  for (int i = 0; i < started; i++) {
    samples* own = &readers[i].own;
    for (size_t k = 0; k < own->count; k++) {
      // Bytes go in as 0 because samples keep no size per call; the thread's total is added once
      // after the loop.
      if (!add_sample(&completed, own->values[k], 0)) shared.failed = true;
    }
    completed.bytes += own->bytes;
    free(own->values);
  }
  int status = shared.failed ? 1 : 0;
  if (status == 0 && completed.count > 0) {
    qsort(completed.values, completed.count, sizeof(uint64_t), compare_u64);
    printf("{\"calls\":%zu,\"bytes\":%llu,\"seconds\":%.6f,\"p50_us\":%.3f,\"p99_us\":%.3f}\n",
           completed.count, static_cast<unsigned long long>(completed.bytes), seconds,
           percentile_us(completed.values, completed.count, 0.50),
           percentile_us(completed.values, completed.count, 0.99));
  } else {
    fprintf(stderr, "%s: a read of %s failed\n", argv[0], argv[1]);
    status = 1;
  }
  free(completed.values);
  free(shared.queue);
  pthread_cond_destroy(&shared.call_ready);
  pthread_cond_destroy(&shared.room_free);
  pthread_mutex_destroy(&shared.lock);
  return status;
}
