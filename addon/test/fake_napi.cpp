/*
 * Stands in for the host side of Node-API: the functions the addon calls are defined here over a
 * plain fake_host that a test creates and inspects. Handles are the addresses of objects the host
 * owns, cast to the opaque Node-API types. Each Node-API function first goes through enter, which
 * logs the call and may make it fail. Handles that functions look up are compared with the host's
 * own lists, and wrong use is added to misuses while the test runs on. Queued work is only marked;
 * the test runs the callbacks itself.
 */
#include "fake_napi.h"

#include <string.h>

namespace {

// The env is the host pointer itself, the reverse of fake_env, so no state is shared between two
// hosts.
fake_host* host_of(napi_env env) { return reinterpret_cast<fake_host*>(env); }

// Counts one call; false when it is to fail.
bool enter(fake_host* host, const char* name) {
  // A failing call is counted and named too, so call n is always call_names[n - 1] as long as both
  // are reset together.
  host->calls++;
  host->call_names.push_back(name);
  // Calls are numbered from 1, and 0 fails none. With fail_call 3, only call 3 fails; with
  // fail_later_too as well, calls 3, 4, 5 and so on fail.
  bool fails = host->fail_call != 0 &&
               (host->calls == host->fail_call ||
                (host->fail_later_too && host->calls > host->fail_call));
  // Tells a test that raises fail_call step by step when to stop. An accepted intake makes seven
  // calls, so with fail_call 8 this stays false and the loop ends.
  if (fails) host->failed_any = true;
  return !fails;
}

void misuse(fake_host* host, const std::string& what) { host->misuses.push_back(what); }

// Finds a handle by comparing addresses, never by following it, so a stray or NULL handle becomes
// a recorded misuse and not a crash.
fake_value* value_of(fake_host* host, napi_value value, const char* use) {
  for (auto& v : host->values) {
    if (reinterpret_cast<napi_value>(v.get()) == value) return v.get();
  }
  misuse(host, std::string(use) + ": a value the host never made");
  return nullptr;
}

fake_work* work_of(fake_host* host, napi_async_work work, const char* use) {
  for (auto& w : host->works) {
    if (reinterpret_cast<napi_async_work>(w.get()) == work) return w.get();
  }
  misuse(host, std::string(use) + ": a work the host never made");
  return nullptr;
}

fake_deferred* deferred_checked(fake_host* host, napi_deferred deferred, const char* use) {
  for (auto& d : host->deferreds) {
    if (reinterpret_cast<napi_deferred>(d.get()) == deferred) {
      // The deferred is still returned, so a second settlement also shows as a count of 2.
      if (d->settlements > 0) misuse(host, std::string(use) + ": settled twice");
      return d.get();
    }
  }
  misuse(host, std::string(use) + ": a deferred the host never made");
  return nullptr;
}

napi_value as_napi(fake_value* value) { return reinterpret_cast<napi_value>(value); }

napi_status settle(fake_host* host, napi_deferred deferred, napi_value value, bool resolve) {
  const char* use = resolve ? "resolve_deferred" : "reject_deferred";
  if (!enter(host, use)) return napi_generic_failure;
  // A pending exception blocks the settlement before the handles are looked at, and the count
  // stays as it was. The completion therefore has to clear the exception before it rejects.
  if (host->exception_pending) return napi_pending_exception;
  fake_deferred* d = deferred_checked(host, deferred, use);
  // Both lookups run before either result is tested, so one call can report a bad deferred and a
  // bad value together.
  fake_value* v = value_of(host, value, use);
  if (d == nullptr || v == nullptr) return napi_invalid_arg;
  d->settlements++;
  d->resolved = resolve;
  d->value = v;
  return napi_ok;
}

std::string utf8_argument(const char* text, size_t length) {
  return length == NAPI_AUTO_LENGTH ? std::string(text) : std::string(text, length);
}

}  // namespace

napi_env fake_env(fake_host* host) { return reinterpret_cast<napi_env>(host); }

fake_value* fake_make(fake_host* host, fake_kind kind) {
  // Each value is allocated on its own, because its address is the handle: growth of the vector
  // moves the owning pointers but not the values.
  host->values.push_back(std::make_unique<fake_value>());
  host->values.back()->kind = kind;
  return host->values.back().get();
}

fake_value* fake_string(fake_host* host, const std::u16string& text) {
  fake_value* value = fake_make(host, FAKE_STRING);
  // Only the UTF-16 text is set here, while napi_create_string_utf8 fills only the narrow text.
  // Neither is converted to the other.
  value->text16 = text;
  return value;
}

fake_deferred* fake_deferred_of(napi_deferred deferred) {
  return reinterpret_cast<fake_deferred*>(deferred);
}

int fake_queued(const fake_host& host) {
  int queued = 0;
  // Nothing here resets queued, so a work still counts after it has been run and deleted.
  for (const auto& w : host.works) queued += w->queued ? 1 : 0;
  return queued;
}

extern "C" {

napi_status NAPI_CDECL napi_get_undefined(napi_env env, napi_value* result) {
  fake_host* host = host_of(env);
  if (!enter(host, "get_undefined")) return napi_generic_failure;
  *result = as_napi(fake_make(host, FAKE_UNDEFINED));
  return napi_ok;
}

napi_status NAPI_CDECL napi_create_string_utf8(napi_env env, const char* str, size_t length,
                                               napi_value* result) {
  fake_host* host = host_of(env);
  if (!enter(host, "create_string_utf8")) return napi_generic_failure;
  if (str == nullptr || result == nullptr) return napi_invalid_arg;
  fake_value* value = fake_make(host, FAKE_STRING);
  value->text = utf8_argument(str, length);
  *result = as_napi(value);
  return napi_ok;
}

napi_status NAPI_CDECL napi_create_function(napi_env env, const char* utf8name, size_t length,
                                            napi_callback cb, void* data, napi_value* result) {
  fake_host* host = host_of(env);
  if (!enter(host, "create_function")) return napi_generic_failure;
  // A misuse does not change the status: the call goes on and returns napi_ok, so only the misuses
  // list shows it.
  if (data != nullptr) misuse(host, "create_function: data");
  fake_value* value = fake_make(host, FAKE_FUNCTION);
  value->text = utf8_argument(utf8name, length);
  value->callback = cb;
  *result = as_napi(value);
  return napi_ok;
}

napi_status NAPI_CDECL napi_set_named_property(napi_env env, napi_value object,
                                               const char* utf8name, napi_value value) {
  fake_host* host = host_of(env);
  if (!enter(host, "set_named_property")) return napi_generic_failure;
  fake_value* target = value_of(host, object, "set_named_property");
  fake_value* set = value_of(host, value, "set_named_property");
  if (target == nullptr || set == nullptr) return napi_invalid_arg;
  target->property = utf8name;
  target->property_value = set;
  return napi_ok;
}

napi_status NAPI_CDECL napi_create_error(napi_env env, napi_value code, napi_value msg,
                                         napi_value* result) {
  fake_host* host = host_of(env);
  if (!enter(host, "create_error")) return napi_generic_failure;
  fake_value* error = fake_make(host, FAKE_ERROR);
  // An error code is optional and is looked up only when given. The message is always looked up,
  // so a NULL message is a misuse.
  if (code != nullptr) error->code = value_of(host, code, "create_error code");
  error->message = value_of(host, msg, "create_error message");
  *result = as_napi(error);
  return napi_ok;
}

napi_status NAPI_CDECL napi_get_value_string_utf16(napi_env env, napi_value value, char16_t* buf,
                                                   size_t bufsize, size_t* result) {
  fake_host* host = host_of(env);
  if (!enter(host, "get_value_string_utf16")) return napi_generic_failure;
  fake_value* string = value_of(host, value, "get_value_string_utf16");
  if (string == nullptr) return napi_invalid_arg;
  if (string->kind != FAKE_STRING) return napi_string_expected;
  // Without a buffer the call only measures: the length is in UTF-16 units and leaves out the
  // terminator, so the caller must allocate one unit more.
  if (buf == nullptr) {
    *result = string->text16.size();
    return napi_ok;
  }
  // bufsize includes the terminator. For a text of 5 units, a bufsize of 6 copies 5 and ends at
  // index 5; a bufsize of 4 copies 3. Inner NULs are copied like any other unit.
  size_t copied = bufsize == 0 ? 0 : std::min(bufsize - 1, string->text16.size());
  memcpy(buf, string->text16.data(), copied * sizeof(char16_t));
  if (bufsize != 0) buf[copied] = 0;
  if (result != nullptr) *result = copied;
  return napi_ok;
}

napi_status NAPI_CDECL napi_get_cb_info(napi_env env, napi_callback_info, size_t* argc,
                                        napi_value* argv, napi_value* this_arg, void** data) {
  fake_host* host = host_of(env);
  if (!enter(host, "get_cb_info")) return napi_generic_failure;
  if (this_arg != nullptr || data != nullptr) misuse(host, "get_cb_info: receiver or data");
  // On entry argc is the capacity of argv, and afterwards the number of arguments passed. With
  // capacity 1 and two arguments, one is written and argc becomes 2, which is how the intake
  // notices the extra one. With none, argv[0] is undefined and argc is 0.
  for (size_t i = 0; i < *argc; i++) {
    argv[i] = as_napi(i < host->args.size() ? host->args[i] : fake_make(host, FAKE_UNDEFINED));
  }
  *argc = host->args.size();
  return napi_ok;
}

napi_status NAPI_CDECL napi_throw_error(napi_env env, const char* code, const char* msg) {
  fake_host* host = host_of(env);
  if (!enter(host, "throw_error")) return napi_generic_failure;
  if (code != nullptr) misuse(host, "throw_error: a code");
  // The throw is only recorded. It does not set exception_pending, so later calls are not blocked
  // by it.
  host->thrown.push_back(msg);
  return napi_ok;
}

napi_status NAPI_CDECL napi_create_promise(napi_env env, napi_deferred* deferred,
                                           napi_value* promise) {
  fake_host* host = host_of(env);
  if (!enter(host, "create_promise")) return napi_generic_failure;
  // The promise value holds no link to its deferred; the outcome is read from the deferred.
  host->deferreds.push_back(std::make_unique<fake_deferred>());
  *deferred = reinterpret_cast<napi_deferred>(host->deferreds.back().get());
  *promise = as_napi(fake_make(host, FAKE_PROMISE));
  return napi_ok;
}

napi_status NAPI_CDECL napi_resolve_deferred(napi_env env, napi_deferred deferred,
                                             napi_value resolution) {
  return settle(host_of(env), deferred, resolution, true);
}

napi_status NAPI_CDECL napi_reject_deferred(napi_env env, napi_deferred deferred,
                                            napi_value rejection) {
  return settle(host_of(env), deferred, rejection, false);
}

napi_status NAPI_CDECL napi_create_buffer_copy(napi_env env, size_t length, const void* data,
                                               void** result_data, napi_value* result) {
  fake_host* host = host_of(env);
  if (!enter(host, "create_buffer_copy")) {
    // An injected failure takes one of two forms: a bare error status, or an exception left
    // pending that makes later settlements fail until it is cleared.
    if (!host->failed_copy_throws) return napi_generic_failure;
    host->exception_pending = true;
    return napi_pending_exception;
  }
  if (host->exception_pending) return napi_pending_exception;
  if (result_data != nullptr) misuse(host, "create_buffer_copy: data pointer asked for");
  // Empty content may come with a NULL pointer and gives an empty buffer; a NULL pointer with a
  // length is refused.
  if (length != 0 && data == nullptr) return napi_invalid_arg;
  fake_value* buffer = fake_make(host, FAKE_BUFFER);
  if (length != 0) buffer->text.assign(static_cast<const char*>(data), length);
  *result = as_napi(buffer);
  return napi_ok;
}

napi_status NAPI_CDECL napi_is_exception_pending(napi_env env, bool* result) {
  fake_host* host = host_of(env);
  if (!enter(host, "is_exception_pending")) return napi_generic_failure;
  *result = host->exception_pending;
  return napi_ok;
}

napi_status NAPI_CDECL napi_get_and_clear_last_exception(napi_env env, napi_value* result) {
  fake_host* host = host_of(env);
  if (!enter(host, "get_and_clear_last_exception")) return napi_generic_failure;
  *result = as_napi(fake_make(host, host->exception_pending ? FAKE_ERROR : FAKE_UNDEFINED));
  host->exception_pending = false;
  return napi_ok;
}

napi_status NAPI_CDECL napi_create_async_work(napi_env env, napi_value async_resource,
                                              napi_value async_resource_name,
                                              napi_async_execute_callback execute,
                                              napi_async_complete_callback complete, void* data,
                                              napi_async_work* result) {
  fake_host* host = host_of(env);
  if (!enter(host, "create_async_work")) return napi_generic_failure;
  if (async_resource != nullptr) misuse(host, "create_async_work: a resource object");
  fake_value* name = value_of(host, async_resource_name, "create_async_work name");
  // On refusal no work is created, so the caller has nothing to delete.
  if (name == nullptr || execute == nullptr) return napi_invalid_arg;
  host->works.push_back(std::make_unique<fake_work>());
  fake_work* work = host->works.back().get();
  work->execute = execute;
  work->complete = complete;
  // The record is only borrowed: the fake hands it back to the callbacks and never frees it.
  work->data = data;
  work->name = name;
  *result = reinterpret_cast<napi_async_work>(work);
  return napi_ok;
}

napi_status NAPI_CDECL napi_delete_async_work(napi_env env, napi_async_work work) {
  fake_host* host = host_of(env);
  if (!enter(host, "delete_async_work")) return napi_generic_failure;
  fake_work* w = work_of(host, work, "delete_async_work");
  if (w == nullptr) return napi_invalid_arg;
  // The work stays in the host's list after deletion, so a second deletion can be detected and the
  // count read after the completion has returned. An injected failure returns earlier and leaves
  // the count unchanged, though the call's name is still logged.
  w->deletions++;
  if (w->deletions > 1) misuse(host, "delete_async_work: deleted twice");
  return napi_ok;
}

napi_status NAPI_CDECL napi_queue_async_work(node_api_basic_env env, napi_async_work work) {
  fake_host* host = host_of(env);
  if (!enter(host, "queue_async_work")) return napi_generic_failure;
  fake_work* w = work_of(host, work, "queue_async_work");
  if (w == nullptr) return napi_invalid_arg;
  // No callback runs here, so the intake returns before its work is executed, as with a real
  // thread pool.
  w->queued = true;
  return napi_ok;
}

}  // extern "C"
