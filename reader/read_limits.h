// The two sizes that govern the read buffer. A build defines
// VOSKEL_FUZZ_LIMITS, and the fuzz target's build alone does, to get the
// scaled-down pair: the same shape (a first buffer that doubles up to a cap),
// small enough that a fuzz input reaches the cap, the probe and every growth.
// Its cap is not a power-of-two multiple of its first size, so the last
// growth is clamped.
#ifndef VOSKEL_READ_LIMITS_H_
#define VOSKEL_READ_LIMITS_H_

#include <stdint.h>

#ifdef VOSKEL_FUZZ_LIMITS
constexpr uint64_t MAX_FILE_BYTES = 1000;
constexpr uint64_t INITIAL_CAPACITY = 16;
#else
// Largest file that is accepted, and the largest buffer ever allocated.
constexpr uint64_t MAX_FILE_BYTES = 0x20000000;  // 512 MiB
constexpr uint64_t INITIAL_CAPACITY = 0x10000;   // 64 KiB
#endif

#endif  // VOSKEL_READ_LIMITS_H_
