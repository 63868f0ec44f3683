// A scripted stand-in for the reader's six file operations, linked into the
// reader's unit tests in place of the platform's. One test drives one fake
// file at a time.
#ifndef VOSKEL_FAKE_FILE_API_H_
#define VOSKEL_FAKE_FILE_API_H_

#include <stddef.h>
#include <stdint.h>
#include <windows.h>

struct fake_file {
  // What the fake answers.
  DWORD open_error = 0;  // non-zero: CreateFileW fails and GetLastError says this
  DWORD type = FILE_TYPE_DISK;
  bool attributes_fail = false;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  uint64_t size = 0;           // bytes the source yields before its end
  uint32_t chunk = 0;          // most bytes one ReadFile returns; 0: all asked for
  const uint8_t* chunks = nullptr;  // else, per ReadFile in turn (cycling), the
  size_t chunk_count = 0;           // most bytes it returns; 0: all asked for
  uint64_t fail_at = UINT64_MAX;  // a ReadFile that starts at or past this fails
  bool fill = true;            // write fake_byte(offset) into the buffer

  // What the fake saw.
  const char16_t* opened_path = nullptr;
  DWORD access = 0, share = 0, disposition = 0, flags = 0;
  uint64_t position = 0;
  int opens = 0, reads = 0, closes = 0;
  DWORD last_error = 0;
};

// The file the fake operations act on; nullptr fails every open.
void fake_use(fake_file* file);

// The content byte at an offset: varies within and across buffer sizes, so a
// chunk read twice or skipped shows.
inline unsigned char fake_byte(uint64_t offset) {
  uint64_t x = offset * 0x9E3779B97F4A7C15ull;
  return static_cast<unsigned char>(x >> 56);
}

// Allocation control for the reader's malloc and realloc (linked with
// --wrap): fail the nth call from now on (1 = the next one), 0 = never.
void fake_fail_allocation(int nth);
// Sizes passed to realloc since the last fake_fail_allocation call.
size_t fake_realloc_count();
size_t fake_realloc_size(size_t index);

#endif  // VOSKEL_FAKE_FILE_API_H_
