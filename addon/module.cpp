// Registration with the host and the intake of read(path).
#include <stdlib.h>

#include "read_request.h"

namespace {

// The worker callback: the reader is handed its own part of the record and
// nothing of Node-API.
void execute(napi_env env, void* record) {
  (void)env;  // the worker makes no Node-API call
  read_execute(&static_cast<read_request*>(record)->job);
}

}  // namespace

napi_value read_entry(napi_env env, napi_callback_info info) {
  read_request* req = static_cast<read_request*>(calloc(1, sizeof(read_request)));
  if (req == NULL) {
    napi_throw_error(env, NULL, VOSKEL_FILE_OUT_OF_MEMORY);
    return NULL;
  }
  size_t argc = 1;
  napi_value argument = NULL;
  size_t length = 0;
  size_t copied = 0;
  napi_value promise = NULL;
  napi_value name = NULL;

  if (napi_get_cb_info(env, info, &argc, &argument, NULL, NULL) != napi_ok ||
      argc != 1) {
    goto fail;
  }
  // Never converted: anything but a non-empty string is refused.
  if (napi_get_value_string_utf16(env, argument, NULL, 0, &length) != napi_ok ||
      length == 0) {
    goto fail;
  }
  req->job.path = static_cast<char16_t*>(calloc(length + 1, sizeof(char16_t)));
  if (req->job.path == NULL) goto fail;
  if (napi_get_value_string_utf16(env, argument, req->job.path, length + 1,
                                  &copied) != napi_ok) {
    goto fail;
  }
  // A NUL would end the path early at the system's open and name another
  // file than the caller wrote.
  for (size_t i = 0; i < copied; i++) {
    if (req->job.path[i] == 0) goto fail;
  }
  if (napi_create_promise(env, &req->deferred, &promise) != napi_ok) goto fail;
  if (napi_create_string_utf8(env, "voskel-read", NAPI_AUTO_LENGTH, &name) !=
      napi_ok) {
    goto fail;
  }
  if (napi_create_async_work(env, NULL, name, execute, read_complete, req,
                             &req->work) != napi_ok) {
    goto fail;
  }
  if (napi_queue_async_work(env, req->work) != napi_ok) {
    napi_delete_async_work(env, req->work);
    goto fail;
  }
  return promise;  // the record now belongs to the queued work

fail:
  // A promise made before the failure reaches nobody; resolving it releases
  // its deferred, and nobody can observe the value.
  if (req->deferred != NULL) {
    napi_value undefined;
    if (napi_get_undefined(env, &undefined) == napi_ok) {
      napi_resolve_deferred(env, req->deferred, undefined);
    }
  }
  free(req->job.path);
  free(req);
  napi_throw_error(env, NULL, VOSKEL_FILE_INVALID_REQUEST);
  return NULL;
}

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) {
  return NAPI_VERSION;
}

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env,
                                                      napi_value exports) {
  napi_value fn;
  if (napi_create_function(env, "read", NAPI_AUTO_LENGTH, read_entry, NULL,
                           &fn) != napi_ok) {
    return NULL;
  }
  if (napi_set_named_property(env, exports, "read", fn) != napi_ok) return NULL;
  return exports;
}

}  // extern "C"
