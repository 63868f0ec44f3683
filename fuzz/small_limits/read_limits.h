// Scaled-down buffer sizes for fuzzing the read loop: the same shape as the
// real ones (a first buffer that doubles up to a cap), small enough that a
// fuzz input reaches the cap, the probe and every growth. The cap is not a
// power-of-two multiple of the first size, so the last growth is clamped.
#ifndef VOSKEL_READ_LIMITS_H_
#define VOSKEL_READ_LIMITS_H_

#include <stdint.h>

constexpr uint64_t MAX_FILE_BYTES = 1000;
constexpr uint64_t INITIAL_CAPACITY = 16;

#endif  // VOSKEL_READ_LIMITS_H_
