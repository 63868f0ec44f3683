// The two sizes that govern the read buffer. The build chooses this file
// through the include path; the fuzzing build puts a scaled-down one first.
#ifndef VOSKEL_READ_LIMITS_H_
#define VOSKEL_READ_LIMITS_H_

#include <stdint.h>

// Largest file that is accepted, and the largest buffer ever allocated.
constexpr uint64_t MAX_FILE_BYTES = 0x20000000;  // 512 MiB
constexpr uint64_t INITIAL_CAPACITY = 0x10000;   // 64 KiB

#endif  // VOSKEL_READ_LIMITS_H_
