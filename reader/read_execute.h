// The worker half of a read() call: runs on a host worker thread, makes
// system calls only, and reports through the record alone.
#ifndef VOSKEL_READ_EXECUTE_H_
#define VOSKEL_READ_EXECUTE_H_

struct napi_env__;

// Matches napi_async_execute_callback. `record` is a read_request*.
void read_execute(napi_env__* env, void* record);

#endif  // VOSKEL_READ_EXECUTE_H_
