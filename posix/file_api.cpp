// The reader's six Win32 file operations, provided on POSIX (Linux).
//
// What each must give the reader:
// - CreateFileW opens an existing file for reading only. A symbolic link in
//   the final component is never followed: the handle is on the link itself
//   and reports the reparse-point attribute. Links in earlier components are
//   followed. A directory, or a final link to one, fails with
//   ERROR_ACCESS_DENIED, as both do on Windows without backup semantics.
//   The open never blocks, never makes a terminal the controlling terminal,
//   and its handle is not inherited.
// - GetLastError reports, right after a failure, the Win32 error that fits
//   errno; errno is already per thread, so the layer keeps no state.
// - GetFileType tells a regular file (FILE_TYPE_DISK) from pipes, sockets,
//   devices and anything else.
// - GetFileInformationByHandleEx fills FILE_ATTRIBUTE_TAG_INFO for exactly
//   the object that the handle refers to.
// - ReadFile reads synchronously at the current position, retries when a
//   signal interrupts it, and reports a short read as a short read.
// - CloseHandle releases the handle.
//
// A handle is the file descriptor itself.
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "path_utf8.h"

bool utf16_to_utf8(const char16_t* in, char* out, size_t out_size) {
  size_t used = 0;
  for (size_t i = 0; in[i] != 0; i++) {
    uint32_t unit = in[i];
    uint32_t point = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      uint32_t low = in[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) {
        errno = EILSEQ;
        return false;
      }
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
    if (out_size - used <= count) {  // keep room for the terminator
      errno = ENAMETOOLONG;
      return false;
    }
    for (size_t k = 0; k < count; k++) out[used++] = static_cast<char>(bytes[k]);
  }
  out[used] = 0;
  return true;
}

namespace {

HANDLE to_handle(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }
int to_fd(HANDLE handle) { return static_cast<int>(reinterpret_cast<intptr_t>(handle)); }

// The type bits of what `path` names from `dir`, or of `dir` itself for "".
// statx keeps the module loadable with glibc 2.28, as old as the systems
// Node.js 20 runs on; fstat and stat became symbols of their own in 2.33.
bool mode_at(int dir, const char* path, int flags, mode_t* mode) {
  struct statx stx;
  if (statx(dir, path, flags, STATX_TYPE, &stx) != 0) return false;
  *mode = stx.stx_mode;
  return true;
}

bool mode_of(int fd, mode_t* mode) { return mode_at(fd, "", AT_EMPTY_PATH, mode); }

// Closes fd without disturbing errno, which still explains the failure.
void close_keeping_errno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

}  // namespace

extern "C" {

HANDLE WINAPI CreateFileW(LPCWSTR file_name, DWORD desired_access,
                          DWORD share_mode,
                          LPSECURITY_ATTRIBUTES security_attributes,
                          DWORD creation_disposition,
                          DWORD flags_and_attributes, HANDLE template_file) {
  (void)share_mode;  // POSIX opens never lock others out
  if (file_name == NULL || desired_access != GENERIC_READ ||
      security_attributes != NULL || creation_disposition != OPEN_EXISTING ||
      template_file != NULL) {
    errno = EINVAL;
    return INVALID_HANDLE_VALUE;
  }
  char path[PATH_MAX];
  if (!utf16_to_utf8(file_name, path, sizeof path)) return INVALID_HANDLE_VALUE;

  // First a path-only descriptor: it opens nothing, so a FIFO cannot block
  // and a device driver never sees an open, and with O_NOFOLLOW it lands on
  // a final symbolic link itself.
  int follow = (flags_and_attributes & FILE_FLAG_OPEN_REPARSE_POINT) ? O_NOFOLLOW : 0;
  int located = open(path, O_PATH | O_CLOEXEC | follow);
  if (located < 0) return INVALID_HANDLE_VALUE;
  mode_t mode;
  if (!mode_of(located, &mode)) {
    close_keeping_errno(located);
    return INVALID_HANDLE_VALUE;
  }
  // A link to a directory is a directory link, which the open refuses like
  // the directory itself; the look at the target only picks the error.
  mode_t target;
  if (S_ISDIR(mode) ||
      (S_ISLNK(mode) && mode_at(AT_FDCWD, path, 0, &target) && S_ISDIR(target))) {
    close(located);
    errno = EACCES;
    return INVALID_HANDLE_VALUE;
  }
  // Anything but a regular file stays a path-only handle: the caller can
  // classify it, and it cannot be read.
  if (!S_ISREG(mode)) return to_handle(located);

  // Reopen the very inode that was located, for reading. Going through the
  // descriptor rather than the path again leaves no window in which the path
  // could be swapped for something else; the kernel checks read permission
  // here.
  char self[32];
  snprintf(self, sizeof self, "/proc/self/fd/%d", located);
  int file = open(self, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (file < 0 && errno == ENOENT) errno = ENOSYS;  // no /proc: not a missing file
  close_keeping_errno(located);
  if (file < 0) return INVALID_HANDLE_VALUE;
  if (flags_and_attributes & FILE_FLAG_SEQUENTIAL_SCAN) {
    posix_fadvise(file, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  return to_handle(file);
}

DWORD WINAPI GetLastError(void) {
  switch (errno) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;  // a file where a directory should be
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EAGAIN:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EILSEQ: return ERROR_INVALID_NAME;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EIO: return ERROR_IO_DEVICE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    default: return ERROR_GEN_FAILURE;
  }
}

DWORD WINAPI GetFileType(HANDLE file) {
  mode_t mode;
  if (!mode_of(to_fd(file), &mode)) return FILE_TYPE_UNKNOWN;
  // A symbolic link is an entry of the file system, as a reparse point is on
  // Windows; its attributes are what refuse it.
  if (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)) return FILE_TYPE_DISK;
  if (S_ISCHR(mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(mode) || S_ISSOCK(mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_UNKNOWN;  // block devices and anything newer
}

BOOL WINAPI GetFileInformationByHandleEx(HANDLE file,
                                         FILE_INFO_BY_HANDLE_CLASS info_class,
                                         LPVOID info, DWORD buffer_size) {
  if (info_class != FileAttributeTagInfo || info == NULL ||
      buffer_size < sizeof(FILE_ATTRIBUTE_TAG_INFO)) {
    errno = EINVAL;
    return FALSE;
  }
  mode_t mode;
  if (!mode_of(to_fd(file), &mode)) return FALSE;
  FILE_ATTRIBUTE_TAG_INFO* tag_info = static_cast<FILE_ATTRIBUTE_TAG_INFO*>(info);
  tag_info->FileAttributes = FILE_ATTRIBUTE_NORMAL;
  tag_info->ReparseTag = 0;
  if (S_ISDIR(mode)) tag_info->FileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISLNK(mode)) {
    tag_info->FileAttributes = FILE_ATTRIBUTE_REPARSE_POINT;
    tag_info->ReparseTag = IO_REPARSE_TAG_SYMLINK;
  }
  return TRUE;
}

BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read,
                     LPDWORD bytes_read, LPOVERLAPPED overlapped) {
  if (bytes_read == NULL || overlapped != NULL) {
    errno = EINVAL;
    return FALSE;
  }
  *bytes_read = 0;
  ssize_t got;
  do {
    got = read(to_fd(file), buffer, bytes_to_read);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return FALSE;
  *bytes_read = static_cast<DWORD>(got);
  return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE object) { return close(to_fd(object)) == 0 ? TRUE : FALSE; }

}  // extern "C"
