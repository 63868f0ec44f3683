/*
 * Decodes UTF-16 one code point at a time, joining surrogate pairs, and writes each as one to four
 * UTF-8 bytes, stopping with errno set at the first that is malformed or does not fit.
 */
#include "path_utf8.h"

#include <errno.h>
#include <stdint.h>

bool utf16_to_utf8(const char16_t* in, char* out, size_t out_size) {
  size_t used = 0;
  for (size_t i = 0; in[i] != 0; i++) {
    uint32_t unit = in[i];
    uint32_t point = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // After a high surrogate at the very end this reads the terminator, which is no low
      // surrogate, so the check below fails before anything past it is read.
      uint32_t low = in[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) {
        errno = EILSEQ;
        return false;
      }
      // For example, D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i++;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      errno = EILSEQ;
      return false;
    }
    unsigned char bytes[4];
    size_t count;
    if (point < 0x80) {
      bytes[0] = static_cast<unsigned char>(point);
      count = 1;
    } else if (point < 0x800) {
      bytes[0] = static_cast<unsigned char>(0xC0 | (point >> 6));
      bytes[1] = static_cast<unsigned char>(0x80 | (point & 0x3F));
      count = 2;
    } else if (point < 0x10000) {
      bytes[0] = static_cast<unsigned char>(0xE0 | (point >> 12));
      bytes[1] = static_cast<unsigned char>(0x80 | ((point >> 6) & 0x3F));
      bytes[2] = static_cast<unsigned char>(0x80 | (point & 0x3F));
      count = 3;
    } else {
      bytes[0] = static_cast<unsigned char>(0xF0 | (point >> 18));
      bytes[1] = static_cast<unsigned char>(0x80 | ((point >> 12) & 0x3F));
      bytes[2] = static_cast<unsigned char>(0x80 | ((point >> 6) & 0x3F));
      bytes[3] = static_cast<unsigned char>(0x80 | (point & 0x3F));
      count = 4;
    }
    // used stays below out_size, so the subtraction cannot wrap. With 4 bytes left, 3 fit and 4 do
    // not.
    if (out_size - used <= count) {  // keep room for the terminator
      errno = ENAMETOOLONG;
      return false;
    }
    for (size_t k = 0; k < count; k++) out[used++] = static_cast<char>(bytes[k]);
  }
  out[used] = 0;
  return true;
}
