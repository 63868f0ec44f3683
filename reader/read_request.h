// The record that carries one read() call from the JavaScript thread to the
// worker and back. It lives beside the worker, which fills it, and the
// JavaScript-thread half includes it from here, so includes run one way. The
// worker never pulls in the Node-API header: the record names the two
// Node-API handle types by their tags only.
#ifndef VOSKEL_READ_REQUEST_H_
#define VOSKEL_READ_REQUEST_H_

#include <stdint.h>

struct napi_async_work__;
struct napi_deferred__;

struct read_request {
  napi_async_work__* work;
  napi_deferred__* deferred;
  char16_t* path;       // NUL-terminated UTF-16, no NUL inside
  unsigned char* data;  // content buffer, NULL until the worker allocates it
  uint64_t length;      // valid bytes at data
  const char* message;  // NULL while nothing failed, else one of the codes below
  const char* code;     // NULL, or READ_CODE_ENOENT
};

// Every failure is one of these literals; the record points at them and never
// owns or copies them.
constexpr char VOSKEL_FILE_INVALID_REQUEST[] = "VOSKEL_FILE_INVALID_REQUEST";
constexpr char VOSKEL_FILE_OUT_OF_MEMORY[] = "VOSKEL_FILE_OUT_OF_MEMORY";
constexpr char VOSKEL_FILE_OPEN_FAILED[] = "VOSKEL_FILE_OPEN_FAILED";
constexpr char VOSKEL_FILE_UNSAFE[] = "VOSKEL_FILE_UNSAFE";
constexpr char VOSKEL_FILE_READ_FAILED[] = "VOSKEL_FILE_READ_FAILED";
constexpr char VOSKEL_FILE_TOO_LARGE[] = "VOSKEL_FILE_TOO_LARGE";
constexpr char READ_CODE_ENOENT[] = "ENOENT";

#endif  // VOSKEL_READ_REQUEST_H_
