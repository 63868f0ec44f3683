// The floor under read() for the benchmark, as a Node-API module that never
// ships: the steps a call cannot go without, and nothing else.
//
//   empty()  -> a promise settled by an asynchronous work that does nothing:
//               the intake, the trip through the host's pool and back, the
//               settlement.
//   copy(n)  -> the same, and at completion one copy of n bytes into a new
//               Buffer, which the promise resolves to.
//
// The copy's source is one block per environment, grown on the JavaScript
// thread when a larger n is first asked for (while no copy is in flight) and
// written once so that its pages are real; the benchmark asks for each size
// before timing it.
#include <stdlib.h>
#include <string.h>

#define NAPI_VERSION 8
#include <node_api.h>

namespace {

struct source_block {
  unsigned char* data;
  size_t size;
  size_t in_flight;  // copies queued and not yet completed
};

struct floor_call {
  napi_async_work work;
  napi_deferred deferred;
  source_block* source;  // NULL for empty()
  size_t length;
};

void free_source(napi_env env, void* data, void* hint) {
  (void)env;
  (void)hint;
  source_block* source = static_cast<source_block*>(data);
  free(source->data);
  free(source);
}

void execute_nothing(napi_env env, void* data) {
  (void)env;
  (void)data;
}

void complete(napi_env env, napi_status status, void* data) {
  floor_call* call = static_cast<floor_call*>(data);
  napi_value value = NULL;
  bool made = false;
  if (status == napi_ok) {
    if (call->source == NULL) {
      made = napi_get_undefined(env, &value) == napi_ok;
    } else {
      made = napi_create_buffer_copy(env, call->length, call->source->data, NULL,
                                     &value) == napi_ok;
    }
  }
  if (call->source != NULL) call->source->in_flight--;
  if (made) {
    made = napi_resolve_deferred(env, call->deferred, value) == napi_ok;
  }
  if (!made && napi_get_undefined(env, &value) == napi_ok) {
    // Nothing in the benchmark expects a failure; a rejection ends its run.
    napi_reject_deferred(env, call->deferred, value);
  }
  if (napi_delete_async_work(env, call->work) != napi_ok) {
    // The work leaks; the record must not be freed under it.
    return;
  }
  free(call);
}

// Grows the environment's source block to at least n bytes.
source_block* source_for(napi_env env, size_t n) {
  void* data = NULL;
  if (napi_get_instance_data(env, &data) != napi_ok || data == NULL) return NULL;
  source_block* source = static_cast<source_block*>(data);
  if (source->size < n) {
    // A queued copy still reads the old block.
    if (source->in_flight > 0) return NULL;
    unsigned char* grown = static_cast<unsigned char*>(malloc(n));
    if (grown == NULL) return NULL;
    // Not zeros: nothing on the way may take a shortcut on them.
    for (size_t i = 0; i < n; i++) grown[i] = static_cast<unsigned char>(i * 131 + 7);
    free(source->data);
    source->data = grown;
    source->size = n;
  }
  return source;
}

napi_value queue(napi_env env, source_block* source, size_t length) {
  floor_call* call = static_cast<floor_call*>(calloc(1, sizeof(floor_call)));
  if (call == NULL) {
    napi_throw_error(env, NULL, "out of memory");
    return NULL;
  }
  call->source = source;
  call->length = length;
  napi_value promise = NULL;
  napi_value name = NULL;
  if (napi_create_promise(env, &call->deferred, &promise) != napi_ok ||
      napi_create_string_utf8(env, "voskel-floor", NAPI_AUTO_LENGTH, &name) != napi_ok ||
      napi_create_async_work(env, NULL, name, execute_nothing, complete, call,
                             &call->work) != napi_ok) {
    // A made promise is left to the collector with its deferred: this only
    // happens when the environment is going away.
    free(call);
    napi_throw_error(env, NULL, "cannot queue the work");
    return NULL;
  }
  if (napi_queue_async_work(env, call->work) != napi_ok) {
    napi_delete_async_work(env, call->work);
    free(call);
    napi_throw_error(env, NULL, "cannot queue the work");
    return NULL;
  }
  return promise;
}

napi_value empty_entry(napi_env env, napi_callback_info info) {
  (void)info;
  return queue(env, NULL, 0);
}

napi_value copy_entry(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argument = NULL;
  double n = 0;
  if (napi_get_cb_info(env, info, &argc, &argument, NULL, NULL) != napi_ok || argc != 1 ||
      napi_get_value_double(env, argument, &n) != napi_ok || !(n >= 0) || n > 1024.0 * 1024 * 1024) {
    napi_throw_error(env, NULL, "copy(n): n must be a byte count up to 1 GiB");
    return NULL;
  }
  size_t length = static_cast<size_t>(n);
  source_block* source = source_for(env, length ? length : 1);
  if (source == NULL) {
    napi_throw_error(env, NULL, "cannot make the source block");
    return NULL;
  }
  napi_value promise = queue(env, source, length);
  if (promise != NULL) source->in_flight++;
  return promise;
}

}  // namespace

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) {
  return NAPI_VERSION;
}

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  source_block* source = static_cast<source_block*>(calloc(1, sizeof(source_block)));
  if (source == NULL) return NULL;
  if (napi_set_instance_data(env, source, free_source, NULL) != napi_ok) {
    free(source);
    return NULL;
  }
  napi_value fn;
  if (napi_create_function(env, "empty", NAPI_AUTO_LENGTH, empty_entry, NULL, &fn) != napi_ok ||
      napi_set_named_property(env, exports, "empty", fn) != napi_ok ||
      napi_create_function(env, "copy", NAPI_AUTO_LENGTH, copy_entry, NULL, &fn) != napi_ok ||
      napi_set_named_property(env, exports, "copy", fn) != napi_ok) {
    return NULL;
  }
  return exports;
}

}  // extern "C"
