// Guarded open and bounded whole-file read, on a host worker thread.
//
// The safety decision is made on the handle that is then read, never on a
// separate look at the path, so the object that was checked is the object
// whose bytes are returned.
#include "read_execute.h"

#include <stdlib.h>
#include <windows.h>

#include "read_limits.h"
#include "read_open.h"

namespace {

// Directory or reparse point: whatever the reparse tag, such a handle is not
// read.
constexpr DWORD UNSAFE_ATTRIBUTES =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;

// Growth never passes MAX_FILE_BYTES.
constexpr uint64_t LAST_DOUBLING = MAX_FILE_BYTES / 2 + 1;

bool is_safe(HANDLE file) {
  if (GetFileType(file) != FILE_TYPE_DISK) return false;
  FILE_ATTRIBUTE_TAG_INFO info = {};
  if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &info,
                                    sizeof info)) {
    return false;
  }
  return (info.FileAttributes & UNSAFE_ATTRIBUTES) == 0;
}

// Opens the job's path without following a reparse point in its final
// component. Returns INVALID_HANDLE_VALUE after recording the failure.
HANDLE guarded_open(read_job* job) {
  HANDLE file = read_open(reinterpret_cast<LPCWSTR>(job->path));
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    job->message = VOSKEL_FILE_OPEN_FAILED;
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      job->code = READ_CODE_ENOENT;
    }
    return INVALID_HANDLE_VALUE;
  }
  if (!is_safe(file)) {
    job->message = VOSKEL_FILE_UNSAFE;
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

// Reads from the current position to the end into one growing buffer. The
// file's size is never asked for: the content ends where a read first
// receives nothing.
void fill_buffer(read_job* job, HANDLE file) {
  uint64_t capacity = INITIAL_CAPACITY;
  job->data = static_cast<unsigned char*>(malloc(INITIAL_CAPACITY));
  if (job->data == NULL) {
    job->message = VOSKEL_FILE_OUT_OF_MEMORY;
    return;
  }
  for (;;) {
    DWORD received = 0;
    if (!ReadFile(file, job->data + job->length,
                  static_cast<DWORD>(capacity - job->length), &received,
                  NULL)) {
      job->message = VOSKEL_FILE_READ_FAILED;
      return;
    }
    if (received == 0) return;  // end of file
    job->length += received;
    if (job->length < capacity) continue;  // a short read is not the end

    if (capacity == MAX_FILE_BYTES) {
      // Full at the limit: one more byte tells an exact fit from a file that
      // is too large. The byte never enters the buffer.
      unsigned char probe = 0;
      DWORD probed = 0;
      if (!ReadFile(file, &probe, 1, &probed, NULL)) {
        job->message = VOSKEL_FILE_READ_FAILED;
      }
      if (probed != 0) job->message = VOSKEL_FILE_TOO_LARGE;
      return;
    }
    uint64_t grown_capacity =
        capacity >= LAST_DOUBLING ? MAX_FILE_BYTES : capacity * 2;
    void* grown = realloc(job->data, grown_capacity);
    if (grown == NULL) {
      // The old block stays in the job, for the caller to free.
      job->message = VOSKEL_FILE_OUT_OF_MEMORY;
      return;
    }
    job->data = static_cast<unsigned char*>(grown);
    capacity = grown_capacity;
  }
}

// Takes over the handle from guarded_open and closes it on every way out.
void bounded_read(read_job* job, HANDLE file) {
  fill_buffer(job, file);
  CloseHandle(file);
}

}  // namespace

void read_execute(read_job* job) {
  HANDLE file = guarded_open(job);
  if (file != INVALID_HANDLE_VALUE) bounded_read(job, file);
}
