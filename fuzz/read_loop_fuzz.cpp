// Fuzzes the worker over a scripted source against a simple model of its
// outcome. The input scripts the open, the classification, the file's size,
// where reads start failing, which allocation fails and the size of every
// read. The buffer sizes are the scaled-down ones that this build asks
// read_limits.h for.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "fake_file_api.h"
#include "read_execute.h"
#include "read_limits.h"

// With the real 512 MiB, few inputs would reach the cap, the probe or the
// clamped growth, and each that did would fill half a gigabyte: a run would
// pass having tried almost nothing at the limit.
static_assert(MAX_FILE_BYTES < 4096,
              "read_loop_fuzz needs the small limits: build it with VOSKEL_FUZZ_LIMITS");

namespace {

struct expected {
  const char* message = nullptr;
  const char* code = nullptr;
  uint64_t length = 0;
  bool buffer = false;  // a content buffer was allocated
  int closes = 0;
};

// Reading a file of `size` bytes of which the first `fail_at` can be read,
// with allocation number `fail_nth` failing (1 = the first buffer).
expected model(const fake_file& f, int fail_nth) {
  expected e;
  if (f.open_error != 0) {
    e.message = VOSKEL_FILE_OPEN_FAILED;
    if (f.open_error == ERROR_FILE_NOT_FOUND || f.open_error == ERROR_PATH_NOT_FOUND) {
      e.code = READ_CODE_ENOENT;
    }
    return e;
  }
  e.closes = 1;
  if (f.type != FILE_TYPE_DISK || f.attributes_fail || (f.attributes & 0x410) != 0) {
    e.message = VOSKEL_FILE_UNSAFE;
    return e;
  }
  if (fail_nth == 1) {
    e.message = VOSKEL_FILE_OUT_OF_MEMORY;
    return e;
  }
  e.buffer = true;
  uint64_t readable = std::min(f.size, f.fail_at);
  uint64_t capacity = INITIAL_CAPACITY;
  for (int allocation = 2;; allocation++) {
    if (readable < capacity) {  // the loop stops inside this buffer
      e.length = readable;
      if (f.fail_at <= f.size) e.message = VOSKEL_FILE_READ_FAILED;
      return e;
    }
    e.length = capacity;  // full
    if (capacity == MAX_FILE_BYTES) {
      if (f.fail_at <= MAX_FILE_BYTES) {
        e.message = VOSKEL_FILE_READ_FAILED;
      } else if (f.size > MAX_FILE_BYTES) {
        e.message = VOSKEL_FILE_TOO_LARGE;
      }
      return e;
    }
    if (allocation == fail_nth) {
      e.message = VOSKEL_FILE_OUT_OF_MEMORY;
      return e;
    }
    capacity = std::min(capacity * 2, MAX_FILE_BYTES);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  fake_file file;
  static const DWORD open_errors[] = {0, 0, 0, 0, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
                                      ERROR_ACCESS_DENIED};
  file.open_error = input.PickValueInArray(open_errors);
  if (input.ConsumeProbability<float>() < 0.1f) {
    file.type = input.ConsumeIntegralInRange<DWORD>(0, 3);
    file.attributes_fail = input.ConsumeBool();
    file.attributes = input.ConsumeIntegral<DWORD>();
  }
  file.size = input.ConsumeIntegralInRange<uint64_t>(0, MAX_FILE_BYTES * 2 + 2);
  if (input.ConsumeBool()) file.fail_at = input.ConsumeIntegralInRange<uint64_t>(0, file.size + 1);
  int fail_nth = input.ConsumeBool() ? input.ConsumeIntegralInRange<int>(1, 10) : 0;
  std::vector<uint8_t> chunks = input.ConsumeRemainingBytes<uint8_t>();
  file.chunks = chunks.data();
  file.chunk_count = chunks.size();

  char16_t path[] = u"C:\\fuzz";
  read_job job = {};
  job.path = path;
  fake_use(&file);
  fake_fail_allocation(fail_nth);
  read_execute(&job);
  size_t growths = fake_realloc_count();
  fake_fail_allocation(0);
  fake_use(nullptr);

  expected e = model(file, fail_nth);
  if ((job.message == nullptr) != (e.message == nullptr)) abort();
  if (job.message != nullptr && strcmp(job.message, e.message) != 0) abort();
  if ((job.code == nullptr) != (e.code == nullptr)) abort();
  if (job.length != e.length || (job.data != nullptr) != e.buffer) abort();
  if (file.closes != e.closes) abort();
  for (uint64_t i = 0; i < job.length; i++) {
    if (job.data[i] != fake_byte(i)) abort();  // nothing skipped, read twice or misplaced
  }
  // Never more than the cap and one probe byte is read, nor allocated.
  if (file.position > MAX_FILE_BYTES + 1) abort();
  for (size_t i = 0; i < growths && i < 64; i++) {
    if (fake_realloc_size(i) > MAX_FILE_BYTES) abort();
  }
  free(job.data);
  return 0;
}
