// The loop shared by the two native reference programs: threads read one file
// over and over until a deadline, and the program prints what was measured as
// one JSON line for the JavaScript driver.
#ifndef VOSKEL_BENCH_LOOP_H_
#define VOSKEL_BENCH_LOOP_H_

#include <stdint.h>

struct bench_ops {
  // On a reading thread: reads path into a block of its own. Returns the
  // number of bytes read and the block, or -1 on a failure.
  int64_t (*work)(const char* path, unsigned char** block);
  // NULL: the reading thread frees the block itself. Otherwise it runs on the
  // one completion thread, which takes finished blocks in turn, as the host's
  // main thread takes finished calls, and must free the block. Returns false
  // on a failure.
  bool (*complete)(unsigned char* block, int64_t length);
};

// Parses "<path> <threads> <lanes> <milliseconds>" and runs ops for that long.
// With a completion step, at most <lanes> calls are in flight between the
// readers and the completion thread. Prints {"calls", "bytes", "seconds",
// "p50_us", "p99_us"}; a call's latency runs from the start of its read to
// the end of its completion. Returns the process exit code.
int bench_main(int argc, char** argv, const bench_ops* ops);

#endif  // VOSKEL_BENCH_LOOP_H_
