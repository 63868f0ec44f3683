// Completion of a read: turns what the worker left in the record into the
// settlement of the caller's promise, then frees the work and the record.
#include <stdlib.h>

#include "read_request.h"

namespace {

// Rejects with an Error whose message is the record's code literal. When the
// Error cannot be built (the environment is going away), the promise is
// rejected with what could be built, or left to the host; no value that was
// not created is passed on.
void reject(napi_env env, read_request* req) {
  const read_job* job = &req->job;
  napi_value message = NULL;
  napi_value code = NULL;
  napi_value error = NULL;
  if (napi_create_string_utf8(env, job->message, NAPI_AUTO_LENGTH, &message) !=
      napi_ok) {
    return;
  }
  if (job->code != NULL &&
      napi_create_string_utf8(env, job->code, NAPI_AUTO_LENGTH, &code) != napi_ok) {
    code = NULL;
  }
  if (napi_create_error(env, code, message, &error) != napi_ok) error = message;
  napi_reject_deferred(env, req->deferred, error);
}

// A host that throws while failing a Buffer copy (Node.js 24 and 26 throw
// ERR_MEMORY_ALLOCATION_FAILED) leaves the exception pending: every later
// settlement would then fail, the promise would never settle, and the host
// would raise the exception as uncaught once this completion returns. The
// failure is reported as the rejection instead, so the exception is dropped.
// Where it cannot be cleared, the rejection that follows fails like any other
// and the record is freed all the same.
void clear_pending_exception(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return;
  napi_value ignored = NULL;
  napi_get_and_clear_last_exception(env, &ignored);
}

}  // namespace

void read_complete(napi_env env, napi_status status, void* record) {
  read_request* req = static_cast<read_request*>(record);
  read_job* job = &req->job;
  if (status != napi_ok) {
    if (job->message == NULL) job->message = VOSKEL_FILE_READ_FAILED;
  } else if (job->message == NULL) {
    napi_value buffer;
    if (napi_create_buffer_copy(env, job->length, job->data, NULL, &buffer) ==
        napi_ok) {
      napi_resolve_deferred(env, req->deferred, buffer);
    } else {
      clear_pending_exception(env);
      job->message = VOSKEL_FILE_OUT_OF_MEMORY;
    }
  }
  if (job->message != NULL) reject(env, req);

  napi_delete_async_work(env, req->work);
  free(job->data);
  free(job->path);
  free(req);
}
