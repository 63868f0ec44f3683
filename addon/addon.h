// The JavaScript-thread side of read(): intake and completion.
#ifndef VOSKEL_ADDON_H_
#define VOSKEL_ADDON_H_

#define NAPI_VERSION 8
#include <node_api.h>

// Completion of the "voskel-read" work: settles the promise and frees the
// record and the work, whatever the status.
void read_complete(napi_env env, napi_status status, void* record);

// The JavaScript function read(path).
napi_value read_entry(napi_env env, napi_callback_info info);

#endif  // VOSKEL_ADDON_H_
