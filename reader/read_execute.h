// The worker half of a read() call: runs on a host worker thread, makes
// system calls only, and reports through the job alone. Nothing here knows
// of Node-API; the JavaScript thread's record carries a job and hands it in.
#ifndef VOSKEL_READ_EXECUTE_H_
#define VOSKEL_READ_EXECUTE_H_

#include <stdint.h>

// The part of a call that the worker reads and fills.
struct read_job {
  char16_t* path;       // NUL-terminated UTF-16, no NUL inside
  unsigned char* data;  // content buffer, NULL until the worker allocates it
  uint64_t length;      // valid bytes at data
  const char* message;  // NULL while nothing failed, else one of the codes below
  const char* code;     // NULL, or READ_CODE_ENOENT
};

// Every failure of a call is one of these literals, the intake's own refusal
// included, so that the whole set is in one place; a job points at them and
// never owns or copies them.
constexpr char VOSKEL_FILE_INVALID_REQUEST[] = "VOSKEL_FILE_INVALID_REQUEST";
constexpr char VOSKEL_FILE_OUT_OF_MEMORY[] = "VOSKEL_FILE_OUT_OF_MEMORY";
constexpr char VOSKEL_FILE_OPEN_FAILED[] = "VOSKEL_FILE_OPEN_FAILED";
constexpr char VOSKEL_FILE_UNSAFE[] = "VOSKEL_FILE_UNSAFE";
constexpr char VOSKEL_FILE_READ_FAILED[] = "VOSKEL_FILE_READ_FAILED";
constexpr char VOSKEL_FILE_TOO_LARGE[] = "VOSKEL_FILE_TOO_LARGE";
constexpr char READ_CODE_ENOENT[] = "ENOENT";

// Opens job->path guarded and reads the whole file into job->data, or
// records why not. The buffer, also after a failure, is the caller's to free.
void read_execute(read_job* job);

#endif  // VOSKEL_READ_EXECUTE_H_
