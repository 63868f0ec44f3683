// Fuzzes the layer's UTF-16 to UTF-8 path conversion against a model: it
// succeeds exactly when every surrogate is paired and the result fits, what
// it writes decodes back to the input, and it never writes past the buffer.
#include <errno.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <vector>

#include "path_utf8.h"

namespace {

bool is_high(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Strict UTF-8 decoder, written apart from the encoder under test: rejects
// overlong forms, surrogates and anything past U+10FFFF.
bool decode(const char* text, std::vector<char16_t>* units) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    uint32_t point;
    int extra;
    if (*p < 0x80) { point = *p; extra = 0; }
    else if ((*p & 0xE0) == 0xC0) { point = *p & 0x1F; extra = 1; }
    else if ((*p & 0xF0) == 0xE0) { point = *p & 0x0F; extra = 2; }
    else if ((*p & 0xF8) == 0xF0) { point = *p & 0x07; extra = 3; }
    else return false;
    p++;
    for (int k = 0; k < extra; k++, p++) {
      if ((*p & 0xC0) != 0x80) return false;
      point = point << 6 | (*p & 0x3F);
    }
    static const uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (point < smallest[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    if (point >= 0x10000) {
      units->push_back(static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10)));
      units->push_back(static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
    } else {
      units->push_back(static_cast<char16_t>(point));
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  size_t out_size = input.ConsumeIntegralInRange<size_t>(1, 64);
  if (input.ConsumeBool()) out_size = input.ConsumeIntegralInRange<size_t>(1, 4200);
  std::vector<char16_t> units;
  while (input.remaining_bytes() >= 2) {
    char16_t unit = input.ConsumeIntegral<uint16_t>();
    if (unit == 0) break;
    units.push_back(unit);
  }

  // The model: bytes needed up to the first unpaired surrogate, if any.
  size_t needed = 0;
  bool unpaired = false;
  for (size_t i = 0; i < units.size(); i++) {
    uint32_t u = units[i];
    if (is_high(u) && i + 1 < units.size() && is_low(units[i + 1])) {
      needed += 4;
      i++;
    } else if (is_high(u) || is_low(u)) {
      unpaired = true;
      break;
    } else {
      needed += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
    }
  }

  // Exact-size heap blocks, so that the sanitizer sees any access past them.
  char16_t* in = static_cast<char16_t*>(malloc((units.size() + 1) * sizeof(char16_t)));
  for (size_t i = 0; i < units.size(); i++) in[i] = units[i];
  in[units.size()] = 0;
  char* out = static_cast<char*>(malloc(out_size));
  errno = 0;
  bool converted = utf16_to_utf8(in, out, out_size);

  if (needed + 1 > out_size) {
    if (converted || errno != ENAMETOOLONG) abort();
  } else if (unpaired) {
    if (converted || errno != EILSEQ) abort();
  } else {
    std::vector<char16_t> back;
    if (!converted || !decode(out, &back) || back != units) abort();
  }
  free(out);
  free(in);
  return 0;
}
