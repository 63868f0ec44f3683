// The worker half of a read() call: runs on a host worker thread, makes
// system calls only, and reports through the record alone.
#ifndef VOSKEL_READ_EXECUTE_H_
#define VOSKEL_READ_EXECUTE_H_

#include <stdint.h>

struct napi_env__;

// Largest file that is accepted, and the largest buffer ever allocated.
constexpr uint64_t MAX_FILE_BYTES = 0x20000000;  // 512 MiB
constexpr uint64_t INITIAL_CAPACITY = 0x10000;   // 64 KiB

// Matches napi_async_execute_callback. `record` is a read_request*.
void read_execute(napi_env__* env, void* record);

#endif  // VOSKEL_READ_EXECUTE_H_
