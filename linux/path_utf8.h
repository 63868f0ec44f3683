// The layer's conversion of a Win32-style wide path to the UTF-8 path that
// Linux's calls take.
#ifndef VOSKEL_LINUX_PATH_UTF8_H_
#define VOSKEL_LINUX_PATH_UTF8_H_

#include <stddef.h>

// Converts a NUL-terminated UTF-16 path to NUL-terminated UTF-8 in `out`,
// which holds `out_size` bytes (at least 1). Fails with errno EILSEQ on an
// unpaired surrogate, which names no file here, and with ENAMETOOLONG when
// the result and its terminator do not fit.
bool utf16_to_utf8(const char16_t* in, char* out, size_t out_size);

#endif  // VOSKEL_LINUX_PATH_UTF8_H_
