#include "counting_heap.h"

#include <stdint.h>

// Test-only state: the heap has to remember what it handed out.
namespace {

constexpr size_t MAX_LIVE = 4096;
bool armed = false;
int fail_at = 0;
int attempts = 0;
void* live[MAX_LIVE];
size_t live_count = 0;

// Counts one allocation; true when this one is to fail.
bool next_fails() {
  if (!armed) return false;
  attempts++;
  return attempts == fail_at;
}

void track(void* block) {
  if (!armed || block == nullptr) return;
  if (live_count < MAX_LIVE) live[live_count++] = block;
}

// Forgets a block if it was handed out while armed, whether or not the heap
// is still armed: a block of ours freed later must not stay counted.
void untrack(void* block) {
  for (size_t i = 0; i < live_count; i++) {
    if (live[i] == block) {
      live[i] = live[--live_count];
      return;
    }
  }
}

}  // namespace

void heap_arm(int fail_nth) {
  armed = true;
  fail_at = fail_nth;
  attempts = 0;
  live_count = 0;
}

void heap_disarm() { armed = false; }
int heap_allocations() { return attempts; }
size_t heap_live_blocks() { return live_count; }

extern "C" {

void* __real_calloc(size_t count, size_t size);
void* __real_malloc(size_t size);
void* __real_realloc(void* block, size_t size);
void __real_free(void* block);

void* __wrap_calloc(size_t count, size_t size) {
  if (next_fails()) return nullptr;
  void* block = __real_calloc(count, size);
  track(block);
  return block;
}

void* __wrap_malloc(size_t size) {
  if (next_fails()) return nullptr;
  void* block = __real_malloc(size);
  track(block);
  return block;
}

void* __wrap_realloc(void* block, size_t size) {
  if (next_fails()) return nullptr;  // the old block stays as it was
  void* grown = __real_realloc(block, size);
  if (grown != nullptr && block != nullptr) untrack(block);
  track(grown);
  return grown;
}

void __wrap_free(void* block) {
  if (block != nullptr) untrack(block);
  __real_free(block);
}

}  // extern "C"
