# Cross-build for Windows on arm64 with Debian's LLVM 14 (clang-14, lld-14,
# and llvm-dlltool-14 from llvm-14) and the Windows headers of
# mingw-w64-common. Debian has no C runtime for aarch64-w64-mingw32, so the
# module is linked without one (VOSKEL_NO_C_RUNTIME, see CMakeLists.txt): it
# binds its six Win32 calls from KERNEL32.dll and the C heap from msvcrt.dll,
# through import libraries made at build time.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

find_program(CMAKE_CXX_COMPILER NAMES clang++-14 REQUIRED)
set(CMAKE_CXX_COMPILER_TARGET aarch64-w64-windows-gnu)
find_program(CMAKE_DLLTOOL NAMES llvm-dlltool-14 REQUIRED)
# llvm-dlltool writes x86-64 import libraries unless told the machine.
set(VOSKEL_DLLTOOL_MACHINE arm64)
set(VOSKEL_NO_C_RUNTIME ON)

# The headers of mingw-w64-common are the whole sysroot: clang looks for them
# in its "include", and for nothing of the host's (glibc's) headers.
set(CMAKE_SYSROOT /usr/share/mingw-w64)
if(NOT EXISTS "${CMAKE_SYSROOT}/include/windows.h")
  message(FATAL_ERROR "${CMAKE_SYSROOT}/include/windows.h not found: install mingw-w64-common")
endif()

# Without a C runtime no test program links: CMake's compiler checks build
# a static library instead.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# CMake's platform file adds -lkernel32 -luser32 ... to every link; there are
# no such libraries here, and the module needs only its own import libraries.
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "No default Windows libraries: there are none")

# lld, by the path of lld-14's own binary (Debian's plain `ld.lld` comes
# with the separate package lld, which clang's -fuse-ld=lld needs), with the
# link time left out of the PE header so that a rebuild in any directory
# gives the same bytes. lld marks the DLL as Windows on arm64
# requires (DYNAMIC_BASE, HIGH_ENTROPY_VA, NX_COMPAT, as node.exe is) and
# keeps it relocatable; arm64 code reaches every address PC-relative, so the
# module holds no absolute address and lld writes no base relocations.
find_program(VOSKEL_LLD NAMES ld.lld-14 REQUIRED)
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "--ld-path=${VOSKEL_LLD} -Wl,--no-insert-timestamp")
endforeach()
