/* The few glibc-only symbols that Debian's libstdc++.so.6 and libgcc_s.so.1
   bind, for a musl process that borrows those two libraries: Bun built for
   musl needs a libstdc++.so.6, and Debian builds it only against glibc.
   Everything else they bind, musl's libc.so defines under the same name.

   The library is built with the musl toolchain under the name of a library
   that the borrowed ones need, so that the musl loader opens it beside
   them: see bun-musl.js. */
#define _GNU_SOURCE
#include <elf.h>
#include <link.h>
#include <locale.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <time.h>

/* glibc 2.32: whether the process has only one thread, which libstdc++
   reads to skip atomic operations. Always "no" here: every reference count
   stays atomic. Only glibc writes it, so it can be read-only. */
const char __libc_single_threaded = 0;

/* glibc 2.36. */
uint32_t arc4random(void) {
  uint32_t value;
  while (getrandom(&value, sizeof value, 0) != (ssize_t)sizeof value) {
  }
  return value;
}

/* glibc's internal name of strftime_l. */
size_t __strftime_l(char* out, size_t size, const char* format, const struct tm* tm, locale_t locale) {
  return strftime_l(out, size, format, tm, locale);
}

/* glibc 2.18: runs `destructor(object)` when the thread ends, for C++
   thread_local objects. Accepted and never run: a thread's thread_local
   objects are left to the end of the process, which for a test run is
   soon. */
int __cxa_thread_atexit_impl(void (*destructor)(void*), void* object, void* dso) {
  (void)destructor;
  (void)object;
  (void)dso;
  return 0;
}

/* glibc 2.35: the loaded object holding `pc` and its PT_GNU_EH_FRAME, which
   libgcc_s's unwinder asks for instead of walking dl_iterate_phdr itself
   (and without falling back to it). The layout is glibc's on x86-64 and
   aarch64. */
struct dl_find_object {
  unsigned long long dlfo_flags;
  void* dlfo_map_start;
  void* dlfo_map_end;
  struct link_map* dlfo_link_map;
  void* dlfo_eh_frame;
  unsigned long long dlfo_reserved[7];
};

struct find_request {
  uintptr_t pc;
  struct dl_find_object* result;
};

static int find_in(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct find_request* request = data;
  uintptr_t start = UINTPTR_MAX;
  uintptr_t end = 0;
  int holds = 0;
  void* eh_frame = NULL;
  for (size_t i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    uintptr_t at = info->dlpi_addr + ph->p_vaddr;
    if (ph->p_type == PT_LOAD) {
      if (at < start) start = at;
      if (at + ph->p_memsz > end) end = at + ph->p_memsz;
      if (request->pc >= at && request->pc < at + ph->p_memsz) holds = 1;
    } else if (ph->p_type == PT_GNU_EH_FRAME) {
      eh_frame = (void*)at;
    }
  }
  if (!holds) return 0;
  request->result->dlfo_flags = 0;
  request->result->dlfo_map_start = (void*)start;
  request->result->dlfo_map_end = (void*)end;
  request->result->dlfo_link_map = NULL;
  request->result->dlfo_eh_frame = eh_frame;
  return 1;
}

int _dl_find_object(void* pc, struct dl_find_object* result) {
  struct find_request request = {(uintptr_t)pc, result};
  return dl_iterate_phdr(find_in, &request) ? 0 : -1;
}

#if defined(__x86_64__)
/* libgcc_s.so.1 defines these two only under a hidden symbol version, which
   musl's loader does not bind, and its own constructor calls the function
   and fills the object through the symbol. The object's layout is
   libgcc's; left as zeros it says "unknown processor, no features", and
   callers take their generic paths. */
struct cpu_model {
  unsigned int vendor;
  unsigned int type;
  unsigned int subtype;
  unsigned int features[1];
};
struct cpu_model __cpu_model;

int __cpu_indicator_init(void) {
  return 0;
}
#endif

#if defined(__aarch64__)
/* glibc's internal name of getauxval, which libgcc's atomics ask for the
   processor's features. */
unsigned long __getauxval(unsigned long type) {
  return getauxval(type);
}
#endif
