// The reader's one open of a path, in a header of its own so that the layer's
// tests open paths exactly as the reader does.
#ifndef VOSKEL_READ_OPEN_H_
#define VOSKEL_READ_OPEN_H_

#include <windows.h>

// Opens `path` for reading, sharing everything, without following a reparse
// point in its final component. A path may name a pipe, and a pipe's server
// could otherwise act with the caller's identity before the handle is
// refused: the anonymous quality of service gives it none. Files ignore it.
inline HANDLE read_open(LPCWSTR path) {
  return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     NULL, OPEN_EXISTING,
                     FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT |
                         SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS,
                     NULL);
}

#endif  // VOSKEL_READ_OPEN_H_
