// The reader's six Win32 file operations, provided on Linux.
//
// What each must give the reader:
// - CreateFileW opens an existing file for reading only. A symbolic link in
//   the final component is never followed, and its target is never looked
//   up, also when the path ends in separators ("link/", "link//"): the
//   handle is on the link itself and reports the reparse-point attribute,
//   whatever the link points to. Any other name that is no directory but is
//   written with a trailing separator fails as the kernel fails it
//   (ENOTDIR). Links in earlier components are followed. A directory fails
//   with ERROR_ACCESS_DENIED, as it does on Windows without backup
//   semantics. Only the inode that was located is ever handed out for
//   reading; when the layer cannot open that very inode for reading, the
//   handle stays path-only and is not a disk file. The open never waits (on
//   a lease, a FIFO), never makes a terminal the controlling terminal, and
//   its handle is not inherited; reads on it do wait. Every call but close
//   that a signal interrupts is made again, a bounded number of times.
// - GetLastError reports, right after a failure, the Win32 error that fits
//   errno; errno is already per thread, so the layer keeps no state.
// - GetFileType tells a regular file open for reading (FILE_TYPE_DISK) from
//   pipes, sockets, devices and anything else.
// - GetFileInformationByHandleEx fills FILE_ATTRIBUTE_TAG_INFO for exactly
//   the object that the handle refers to.
// - ReadFile reads synchronously at the current position, retries when a
//   signal interrupts it (as CreateFileW does), and reports a short read as
//   a short read.
// - CloseHandle releases the handle, once: on Linux the descriptor is gone
//   even when close reports EINTR, so it is never closed again.
//
// A handle is the file descriptor with the kind of object that CreateFileW
// classified when it made it, both in the handle's own value: GetFileType
// and GetFileInformationByHandleEx answer from that kind and make no system
// call, and the layer needs neither an allocation nor any state. A value
// that CreateFileW did not make (a bare descriptor, INVALID_HANDLE_VALUE)
// fails every operation with ERROR_INVALID_HANDLE and no descriptor is
// touched; ReadFile refuses any handle that is not a file open for reading.
// On a handle already closed, ReadFile and CloseHandle fail as the kernel
// fails a closed descriptor, until the descriptor's number is given to a
// new open: a handle is used once and closed once, as on Windows.
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "path_utf8.h"

namespace {

// The kinds of object a handle can be on. CreateFileW never hands out a
// directory.
enum handle_kind : uint32_t {
  KIND_READABLE_FILE = 1,  // a regular file open for reading
  KIND_UNREAD_FILE,        // a regular file left path-only: not the inode located
  KIND_LINK,
  KIND_CHAR_DEVICE,
  KIND_PIPE,               // a FIFO or a socket
  KIND_OTHER,              // block devices and anything newer
};

// The handle's value: a mark in the top 16 bits that tells the layer's
// handles from other values, the kind in the next 16, the descriptor in the
// low 32. Linux is 64-bit on every target of the module.
static_assert(sizeof(uintptr_t) == 8, "a handle holds a descriptor and its kind side by side");
constexpr uintptr_t HANDLE_MARK = uintptr_t{0x564B} << 48;
constexpr uintptr_t HANDLE_MARK_MASK = uintptr_t{0xFFFF} << 48;
constexpr int KIND_SHIFT = 32;
constexpr uintptr_t KIND_MASK = 0xFFFF;

HANDLE to_handle(int fd, handle_kind kind) {
  uintptr_t value = HANDLE_MARK | (static_cast<uintptr_t>(kind) << KIND_SHIFT) |
                    static_cast<uint32_t>(fd);
  return reinterpret_cast<HANDLE>(value);
}

struct handle_parts {
  int fd;
  handle_kind kind;
};

// Takes a handle apart. False, with errno EBADF, for a value that CreateFileW
// did not make.
bool parts_of(HANDLE handle, handle_parts* parts) {
  uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  uintptr_t kind = (value >> KIND_SHIFT) & KIND_MASK;
  uint32_t fd = static_cast<uint32_t>(value);
  if ((value & HANDLE_MARK_MASK) != HANDLE_MARK || kind < KIND_READABLE_FILE ||
      kind > KIND_OTHER || fd > static_cast<uint32_t>(INT_MAX)) {
    errno = EBADF;
    return false;
  }
  parts->fd = static_cast<int>(fd);
  parts->kind = static_cast<handle_kind>(kind);
  return true;
}

// A call that a signal interrupted is made again (a FUSE server, for one,
// answers an interrupted request with EINTR), but the MAX_INTERRUPTIONS-th
// interruption in a row fails it with EINTR: a server that answers every
// request so would otherwise hold the pool thread, and keep the process from
// exiting, for as long as it lives. Real signals stay far below the bound
// (see SECURITY.md, measured limits).
constexpr int MAX_INTERRUPTIONS = 100;

// Makes `call` (no arguments; a negative result with errno on failure) until
// it is not interrupted or the bound is reached, and returns its last result.
template <typename Call>
auto retrying(Call call) -> decltype(call()) {
  int interruptions = 0;
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR || ++interruptions == MAX_INTERRUPTIONS) return result;
  }
}

// The open is the raw openat system call: musl's open() follows an open with
// O_CLOEXEC by an fcntl(F_SETFD) for kernels older than O_CLOEXEC, a call
// more per open on every kernel the module runs on.
int open_retrying(const char* path, int flags) {
  return static_cast<int>(retrying([&] { return syscall(SYS_openat, AT_FDCWD, path, flags); }));
}

// What the layer knows of an inode: its type and its identity.
struct file_id {
  mode_t mode;
  unsigned int dev_major;
  unsigned int dev_minor;
  uint64_t ino;
};

// The kernel's statx record, as the system call fills it: 256 bytes, of
// which the layer reads the type and the identity. The layer makes the
// system call itself, so it needs no statx of the C library: glibc gained one
// in 2.28 and musl only in 1.2.5.
struct kernel_statx_timestamp {
  int64_t tv_sec;
  uint32_t tv_nsec;
  int32_t reserved;
};
struct kernel_statx {
  uint32_t stx_mask;
  uint32_t stx_blksize;
  uint64_t stx_attributes;
  uint32_t stx_nlink;
  uint32_t stx_uid;
  uint32_t stx_gid;
  uint16_t stx_mode;
  uint16_t spare0;
  uint64_t stx_ino;
  uint64_t stx_size;
  uint64_t stx_blocks;
  uint64_t stx_attributes_mask;
  kernel_statx_timestamp stx_atime;
  kernel_statx_timestamp stx_btime;
  kernel_statx_timestamp stx_ctime;
  kernel_statx_timestamp stx_mtime;
  uint32_t stx_rdev_major;
  uint32_t stx_rdev_minor;
  uint32_t stx_dev_major;
  uint32_t stx_dev_minor;
  uint64_t spare[14];
};
static_assert(sizeof(kernel_statx) == 256, "the kernel's statx record is 256 bytes");
static_assert(offsetof(kernel_statx, stx_mode) == 0x1c, "stx_mode");
static_assert(offsetof(kernel_statx, stx_ino) == 0x20, "stx_ino");
static_assert(offsetof(kernel_statx, stx_dev_major) == 0x88, "stx_dev_major");

constexpr unsigned int KERNEL_STATX_TYPE = 0x1;
constexpr unsigned int KERNEL_STATX_INO = 0x100;

// Sandboxes whose system-call filters predate statx refuse it, with EPERM,
// EACCES or whatever errno their profile names (EINVAL and EOPNOTSUPP too),
// emulators may not provide it, and old kernels lack it (ENOSYS); fstat
// answers the same question there, as in libuv. A file system that answers
// with one of these itself (a FUSE server may) fails fstat the same way.
// fstat too is the raw system call: it became a glibc symbol of its own only
// in 2.33, and the module loads with glibc 2.28.
bool statx_refused(int error) {
  return error == ENOSYS || error == EPERM || error == EACCES || error == EINVAL ||
         error == EOPNOTSUPP;
}

bool fstat_fallback(int fd, file_id* id) {
  struct stat st;
  if (retrying([&] { return syscall(SYS_fstat, fd, &st); }) != 0) return false;
  id->mode = st.st_mode;
  id->dev_major = major(st.st_dev);
  id->dev_minor = minor(st.st_dev);
  id->ino = st.st_ino;
  return true;
}

// The type and identity of what `fd` refers to, a path-only descriptor
// included; never anything that a link on it points to.
bool id_of(int fd, file_id* id) {
  kernel_statx stx;
  long result = retrying([&] {
    return syscall(SYS_statx, fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW,
                   KERNEL_STATX_TYPE | KERNEL_STATX_INO, &stx);
  });
  if (result != 0) return statx_refused(errno) && fstat_fallback(fd, id);
  id->mode = stx.stx_mode;
  id->dev_major = stx.stx_dev_major;
  id->dev_minor = stx.stx_dev_minor;
  id->ino = stx.stx_ino;
  return true;
}

bool same_inode(const file_id& a, const file_id& b) {
  return a.dev_major == b.dev_major && a.dev_minor == b.dev_minor && a.ino == b.ino;
}

// Closes fd without disturbing errno, which still explains the failure.
void close_keeping_errno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

// open_located's answer when what it opened is not the located inode.
constexpr int NOT_THE_LOCATED_INODE = -2;

// Opens for reading the regular file that `located` (a path-only descriptor
// of `path`, whose identity is `id`) refers to. Returns the descriptor, -1
// with errno set when the open failed, or NOT_THE_LOCATED_INODE, with nothing
// left open, when what would be read is not that inode.
//
// The reopen goes through the descriptor rather than the path, which leaves
// no window in which the path could be swapped; the kernel checks read
// permission here. O_NONBLOCK makes the open fail at once on a conflicting
// lease instead of waiting; it is cleared afterwards, since a file whose
// reads would block must hold its thread rather than lose what a failed read
// had consumed. The descriptor's status flags are known without asking:
// the open set none that F_SETFL can change but O_NONBLOCK.
int open_located(int located, const char* path, const file_id& id) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  char self[32];
  snprintf(self, sizeof self, "/proc/self/fd/%d", located);
  int file = open_retrying(self, flags);
  if (file < 0 && errno == ENOENT) {
    // No /proc (a minimal chroot, a build sandbox): the path once more, as
    // a file and never through a final link. What it opens is read only if
    // it is the inode located; a device swapped in at this instant sees an
    // open, never a read.
    file = open_retrying(path, flags | O_NOFOLLOW);
    if (file < 0 && errno == ELOOP) return NOT_THE_LOCATED_INODE;
  }
  if (file < 0) return -1;
  // Whatever /proc is in this mount namespace, only the inode that was
  // classified is read: a /proc that is not procfs can name any file.
  file_id opened;
  if (!id_of(file, &opened)) {
    close_keeping_errno(file);
    return -1;
  }
  if (!S_ISREG(opened.mode) || !same_inode(opened, id)) {
    close(file);
    return NOT_THE_LOCATED_INODE;
  }
  if (retrying([&] { return fcntl(file, F_SETFL, 0); }) < 0) {
    close_keeping_errno(file);
    return -1;
  }
  return file;
}

}  // namespace

extern "C" {

HANDLE WINAPI CreateFileW(LPCWSTR file_name, DWORD desired_access,
                          DWORD share_mode,
                          LPSECURITY_ATTRIBUTES security_attributes,
                          DWORD creation_disposition,
                          DWORD flags_and_attributes, HANDLE template_file) {
  (void)share_mode;  // Linux opens never lock others out
  if (file_name == NULL || desired_access != GENERIC_READ ||
      security_attributes != NULL || creation_disposition != OPEN_EXISTING ||
      template_file != NULL) {
    errno = EINVAL;
    return INVALID_HANDLE_VALUE;
  }
  char path[PATH_MAX];
  if (!utf16_to_utf8(file_name, path, sizeof path)) return INVALID_HANDLE_VALUE;

  // Of the flags, only the reparse-point one asks anything of Linux: the
  // kernel's read-ahead does what sequential scan asks, and no server can
  // take on the identity of a process that opens its file, as a pipe's
  // server can on Windows.
  int follow = (flags_and_attributes & FILE_FLAG_OPEN_REPARSE_POINT) ? O_NOFOLLOW : 0;
  // A trailing separator would make the kernel follow a final link to see
  // whether it leads to a directory. The name is located without it, and
  // what it names is then judged as the kernel would, but a link is refused
  // as a link, never looked through.
  bool trailing_separator = false;
  if (follow) {
    size_t length = strlen(path);
    while (length > 1 && path[length - 1] == '/') {
      path[--length] = 0;
      trailing_separator = true;
    }
  }

  // First a path-only descriptor: it opens nothing, so a FIFO cannot block
  // and a device driver never sees an open, and with O_NOFOLLOW it lands on
  // a final symbolic link itself.
  int located = open_retrying(path, O_PATH | O_CLOEXEC | follow);
  if (located < 0) return INVALID_HANDLE_VALUE;
  file_id id;
  if (!id_of(located, &id)) {
    close_keeping_errno(located);
    return INVALID_HANDLE_VALUE;
  }
  if (S_ISDIR(id.mode)) {
    close(located);
    errno = EACCES;
    return INVALID_HANDLE_VALUE;
  }
  // Anything but a regular file stays a path-only handle: the caller can
  // classify it, and it cannot be read. A link is never looked through, not
  // even to choose an error: its target may sit on a mount that never
  // answers, and the answer would tell the caller what the target is.
  if (S_ISLNK(id.mode)) return to_handle(located, KIND_LINK);
  if (trailing_separator) {
    close(located);
    errno = ENOTDIR;
    return INVALID_HANDLE_VALUE;
  }
  if (S_ISCHR(id.mode)) return to_handle(located, KIND_CHAR_DEVICE);
  if (S_ISFIFO(id.mode) || S_ISSOCK(id.mode)) return to_handle(located, KIND_PIPE);
  if (!S_ISREG(id.mode)) return to_handle(located, KIND_OTHER);

  int file = open_located(located, path, id);
  if (file == NOT_THE_LOCATED_INODE) return to_handle(located, KIND_UNREAD_FILE);
  close_keeping_errno(located);
  if (file < 0) return INVALID_HANDLE_VALUE;
  // No read-ahead advice: the kernel's own read-ahead already grows on a
  // file read from its start to its end, and the advice costs a system call.
  return to_handle(file, KIND_READABLE_FILE);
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
  handle_parts parts;
  if (!parts_of(file, &parts)) return FILE_TYPE_UNKNOWN;
  switch (parts.kind) {
    case KIND_READABLE_FILE: return FILE_TYPE_DISK;
    // A symbolic link is an entry of the file system, as a reparse point is
    // on Windows; its attributes are what refuse it.
    case KIND_LINK: return FILE_TYPE_DISK;
    case KIND_CHAR_DEVICE: return FILE_TYPE_CHAR;
    case KIND_PIPE: return FILE_TYPE_PIPE;
    // A regular file that CreateFileW could not open as the inode it
    // located is no file to read.
    case KIND_UNREAD_FILE:
    case KIND_OTHER: break;
  }
  return FILE_TYPE_UNKNOWN;
}

BOOL WINAPI GetFileInformationByHandleEx(HANDLE file,
                                         FILE_INFO_BY_HANDLE_CLASS info_class,
                                         LPVOID info, DWORD buffer_size) {
  if (info_class != FileAttributeTagInfo || info == NULL ||
      buffer_size < sizeof(FILE_ATTRIBUTE_TAG_INFO)) {
    errno = EINVAL;
    return FALSE;
  }
  handle_parts parts;
  if (!parts_of(file, &parts)) return FALSE;
  FILE_ATTRIBUTE_TAG_INFO* tag_info = static_cast<FILE_ATTRIBUTE_TAG_INFO*>(info);
  tag_info->FileAttributes = FILE_ATTRIBUTE_NORMAL;
  tag_info->ReparseTag = 0;
  if (parts.kind == KIND_LINK) {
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
  handle_parts parts;
  if (!parts_of(file, &parts)) return FALSE;
  if (parts.kind != KIND_READABLE_FILE) {
    errno = EBADF;  // a path-only handle, as the kernel would say
    return FALSE;
  }
  ssize_t got = retrying([&] { return read(parts.fd, buffer, bytes_to_read); });
  if (got < 0) return FALSE;
  *bytes_read = static_cast<DWORD>(got);
  return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE object) {
  handle_parts parts;
  if (!parts_of(object, &parts)) return FALSE;
  return close(parts.fd) == 0 ? TRUE : FALSE;
}

}  // extern "C"
