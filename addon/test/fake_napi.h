// A stand-in for the Node.js host's Node-API, linked into the addon's unit
// tests in place of the host. It implements only the calls the module makes,
// can fail any of them, records what was thrown, settled and queued, and
// counts every use of a value, deferred or work that it never handed out.
#ifndef VOSKEL_FAKE_NAPI_H_
#define VOSKEL_FAKE_NAPI_H_

#include <memory>
#include <string>
#include <vector>

#include "read_request.h"

enum fake_kind { FAKE_UNDEFINED, FAKE_NULL, FAKE_NUMBER, FAKE_STRING, FAKE_OBJECT,
                 FAKE_FUNCTION, FAKE_PROMISE, FAKE_ERROR, FAKE_BUFFER };

struct fake_value {
  fake_kind kind;
  std::u16string text16;  // an argument string
  std::string text;       // a created string, or a Buffer's bytes
  fake_value* code = nullptr;     // of an Error
  fake_value* message = nullptr;  // of an Error
  napi_callback callback = nullptr;  // of a function
  std::string property;   // the one property set on an object
  fake_value* property_value = nullptr;
};

struct fake_work {
  napi_async_execute_callback execute;
  napi_async_complete_callback complete;
  void* data;
  fake_value* name;
  bool queued = false;
  int deletions = 0;
};

struct fake_deferred {
  int settlements = 0;
  bool resolved = false;
  fake_value* value = nullptr;
};

struct fake_host {
  // Failure control: Node-API call number `fail_call` from now (1 = the next)
  // returns napi_generic_failure, and so does every later one when
  // `fail_later_too` is set (the environment is going away). 0 fails none.
  int fail_call = 0;
  bool fail_later_too = false;
  // A failed napi_create_buffer_copy throws as well, as Node.js 24 does: the
  // exception stays pending, and settling a promise fails, until it is
  // cleared.
  bool failed_copy_throws = false;
  bool exception_pending = false;

  // The arguments of the JavaScript call being made.
  std::vector<fake_value*> args;

  // What the host saw.
  int calls = 0;
  bool failed_any = false;
  std::vector<std::string> call_names;
  std::vector<std::unique_ptr<fake_value>> values;
  std::vector<std::unique_ptr<fake_work>> works;
  std::vector<std::unique_ptr<fake_deferred>> deferreds;
  std::vector<std::string> thrown;  // messages; codes are refused as misuse
  std::vector<std::string> misuses;
};

napi_env fake_env(fake_host* host);
fake_value* fake_make(fake_host* host, fake_kind kind);
fake_value* fake_string(fake_host* host, const std::u16string& text);
fake_deferred* fake_deferred_of(napi_deferred deferred);
int fake_queued(const fake_host& host);

#endif  // VOSKEL_FAKE_NAPI_H_
