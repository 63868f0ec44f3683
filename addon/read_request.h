// The JavaScript-thread side of read(): the record that carries one call from
// the intake to the worker and back, the intake and the completion.
#ifndef VOSKEL_READ_REQUEST_H_
#define VOSKEL_READ_REQUEST_H_

#define NAPI_VERSION 8
#include <node_api.h>

#include "read_execute.h"

// One per call, from calloc, so that every field starts as NULL or 0. The
// worker is handed only `job`, the part it reads and fills; the two handles
// belong to this thread.
struct read_request {
  napi_async_work work;
  napi_deferred deferred;
  read_job job;
};

// The JavaScript function read(path).
napi_value read_entry(napi_env env, napi_callback_info info);

// Completion of the "voskel-read" work: settles the promise and frees the
// record and the work, whatever the status.
void read_complete(napi_env env, napi_status status, void* record);

#endif  // VOSKEL_READ_REQUEST_H_
