// The loop shared by the two native reference programs: a number of threads
// read one file over and over until a deadline, and the program prints what
// they measured as one JSON line for the JavaScript driver.
#ifndef VOSKEL_BENCH_LOOP_H_
#define VOSKEL_BENCH_LOOP_H_

#include <stdint.h>

// One whole-file read of path into a fresh block, freed again before it
// returns. Returns the number of bytes read, or -1 on a failure.
typedef int64_t (*read_once_fn)(const char* path);

// Parses "<path> <threads> <milliseconds>", runs read_once on that many
// threads for that long, and prints {"calls", "bytes", "seconds", "p50_us",
// "p99_us"}. Returns the process exit code.
int bench_main(int argc, char** argv, read_once_fn read_once);

#endif  // VOSKEL_BENCH_LOOP_H_
