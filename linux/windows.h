// The six Win32 file operations the reader uses, declared with their Win32
// shapes and values so that the reader's code is the same on every platform.
// On Windows the build uses the system's <windows.h>; on Linux this header
// stands in for it and file_api.cpp provides the operations.
//
// Only what the reader needs is here, and each operation does only what the
// reader asks of it: see file_api.cpp for the exact contract of each.
#ifndef VOSKEL_LINUX_WINDOWS_H_
#define VOSKEL_LINUX_WINDOWS_H_

#include <stdint.h>

#define WINAPI

typedef int BOOL;
typedef uint32_t DWORD;
typedef DWORD* LPDWORD;
typedef void* HANDLE;
typedef void* LPVOID;
typedef char16_t WCHAR;
typedef const WCHAR* LPCWSTR;
typedef struct _SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
typedef struct _OVERLAPPED* LPOVERLAPPED;

#define TRUE 1
#define FALSE 0

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

#define GENERIC_READ 0x80000000u
#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define FILE_SHARE_DELETE 0x4u
#define OPEN_EXISTING 3u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define SECURITY_ANONYMOUS 0x0u
#define SECURITY_SQOS_PRESENT 0x00100000u

#define FILE_TYPE_UNKNOWN 0x0u
#define FILE_TYPE_DISK 0x1u
#define FILE_TYPE_CHAR 0x2u
#define FILE_TYPE_PIPE 0x3u

#define FILE_ATTRIBUTE_DIRECTORY 0x10u
#define FILE_ATTRIBUTE_NORMAL 0x80u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x400u
#define IO_REPARSE_TAG_SYMLINK 0xA000000Cu

#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_WRITE_PROTECT 19u
#define ERROR_GEN_FAILURE 31u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INVALID_NAME 123u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_IO_DEVICE 1117u
#define ERROR_CANT_RESOLVE_FILENAME 1921u

typedef enum _FILE_INFO_BY_HANDLE_CLASS {
  FileAttributeTagInfo = 9,
} FILE_INFO_BY_HANDLE_CLASS;

typedef struct _FILE_ATTRIBUTE_TAG_INFO {
  DWORD FileAttributes;
  DWORD ReparseTag;
} FILE_ATTRIBUTE_TAG_INFO;

extern "C" {

HANDLE WINAPI CreateFileW(LPCWSTR file_name, DWORD desired_access,
                          DWORD share_mode,
                          LPSECURITY_ATTRIBUTES security_attributes,
                          DWORD creation_disposition,
                          DWORD flags_and_attributes, HANDLE template_file);
DWORD WINAPI GetLastError(void);
DWORD WINAPI GetFileType(HANDLE file);
BOOL WINAPI GetFileInformationByHandleEx(
    HANDLE file, FILE_INFO_BY_HANDLE_CLASS info_class, LPVOID info,
    DWORD buffer_size);
BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read,
                     LPDWORD bytes_read, LPOVERLAPPED overlapped);
BOOL WINAPI CloseHandle(HANDLE object);

}  // extern "C"

#endif  // VOSKEL_LINUX_WINDOWS_H_
