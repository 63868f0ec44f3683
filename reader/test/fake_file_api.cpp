/*
 * Answers the reader's file calls from one scripted record and writes what it saw back into the
 * same record. A test registers the record with fake_use, then runs the code under test; open,
 * type, attribute, read and close calls all go through that shared pointer. The malloc and realloc
 * wrappers share a separate countdown and size log, which fake_fail_allocation resets. Nothing is
 * locked, so calls must not overlap.
 */
#include "fake_file_api.h"

#include <stdlib.h>
#include <string.h>

// Test-only state: the fake has to remember what it was told and saw.
namespace {
fake_file* current = nullptr;
int fail_countdown = 0;
size_t realloc_sizes[64];
size_t realloc_count = 0;
HANDLE const FAKE_HANDLE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x5eed));

// Mallocs and reallocs count down together. Armed with 2, the first call passes (2 to 1), the
// second fails (1 to 0), and later ones pass because 0 means disarmed.
bool allocation_fails() {
  if (fail_countdown == 0) return false;
  return --fail_countdown == 0;
}
}  // namespace

void fake_use(fake_file* file) { current = file; }

void fake_fail_allocation(int nth) {
  fail_countdown = nth;
  realloc_count = 0;
}
size_t fake_realloc_count() { return realloc_count; }
size_t fake_realloc_size(size_t index) { return realloc_sizes[index]; }

extern "C" {

void* __real_malloc(size_t size);
void* __real_realloc(void* block, size_t size);

void* __wrap_malloc(size_t size) {
  if (allocation_fails()) return nullptr;
  return __real_malloc(size);
}

void* __wrap_realloc(void* block, size_t size) {
  // The count keeps rising past the 64 stored sizes, so an index must be below both. A request is
  // logged even when it is then made to fail.
  if (realloc_count < sizeof realloc_sizes / sizeof realloc_sizes[0]) {
    realloc_sizes[realloc_count] = size;
  }
  realloc_count++;
  if (allocation_fails()) return nullptr;
  return __real_realloc(block, size);
}

HANDLE WINAPI CreateFileW(LPCWSTR file_name, DWORD desired_access, DWORD share_mode,
                          LPSECURITY_ATTRIBUTES, DWORD creation_disposition,
                          DWORD flags_and_attributes, HANDLE) {
  if (current == nullptr) return INVALID_HANDLE_VALUE;
  // Only the pointer is kept, so the path must outlive any check of it.
  current->opened_path = file_name;
  current->access = desired_access;
  current->share = share_mode;
  current->disposition = creation_disposition;
  current->flags = flags_and_attributes;
  if (current->open_error != 0) {
    current->last_error = current->open_error;
    return INVALID_HANDLE_VALUE;
  }
  current->opens++;
  return FAKE_HANDLE;
}

DWORD WINAPI GetLastError(void) { return current ? current->last_error : 0; }

DWORD WINAPI GetFileType(HANDLE file) {
  return file == FAKE_HANDLE ? current->type : FILE_TYPE_UNKNOWN;
}

BOOL WINAPI GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS info_class,
                                         LPVOID info, DWORD buffer_size) {
  if (file != FAKE_HANDLE || info_class != FileAttributeTagInfo ||
      buffer_size != sizeof(FILE_ATTRIBUTE_TAG_INFO) || current->attributes_fail) {
    return FALSE;
  }
  FILE_ATTRIBUTE_TAG_INFO* tag = static_cast<FILE_ATTRIBUTE_TAG_INFO*>(info);
  tag->FileAttributes = current->attributes;
  tag->ReparseTag = 0;
  return TRUE;
}

BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read,
                     LPOVERLAPPED overlapped) {
  if (file != FAKE_HANDLE || overlapped != nullptr || bytes_read == nullptr ||
      *bytes_read != 0) {
    return FALSE;  // the reader must zero the count before every call
  }
  current->reads++;
  if (current->position >= current->fail_at) return FALSE;
  uint64_t left = current->size > current->position ? current->size - current->position : 0;
  uint64_t n = bytes_to_read < left ? bytes_to_read : left;
  uint32_t chunk = current->chunk;
  // reads was already incremented, so the first read takes entry 0.
  if (current->chunk_count != 0) chunk = current->chunks[(current->reads - 1) % current->chunk_count];
  if (chunk != 0 && n > chunk) n = chunk;
  // Stops short at the failure point so the next call fails: with size 100 and fail_at 40, a
  // 64-byte request yields 40 bytes, then FALSE.
  if (current->position + n > current->fail_at) n = current->fail_at - current->position;
  if (current->fill) {
    unsigned char* out = static_cast<unsigned char*>(buffer);
    for (uint64_t i = 0; i < n; i++) out[i] = fake_byte(current->position + i);
  }
  current->position += n;
  *bytes_read = static_cast<DWORD>(n);
  return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE file) {
  if (file != FAKE_HANDLE) return FALSE;
  current->closes++;
  return TRUE;
}

}  // extern "C"
