# Cross-build for Windows x64 with Debian's mingw-w64 (g++-mingw-w64-x86-64).
# The win32 thread model needs no winpthread; the module makes no threads of
# its own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VOSKEL_MINGW_PREFIX x86_64-w64-mingw32)
find_program(CMAKE_CXX_COMPILER NAMES ${VOSKEL_MINGW_PREFIX}-g++-win32 ${VOSKEL_MINGW_PREFIX}-g++
  REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${VOSKEL_MINGW_PREFIX}-windres)
find_program(CMAKE_DLLTOOL NAMES ${VOSKEL_MINGW_PREFIX}-dlltool REQUIRED)
set(VOSKEL_DLLTOOL_MACHINE i386:x86-64)

set(CMAKE_FIND_ROOT_PATH /usr/${VOSKEL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Left to itself, the linker writes the time of the link into the PE
# header, and picks a DLL's preferred base address from a hash of its output
# path; without both, a rebuild from the same sources in any directory gives
# the same bytes. The base is only a preference: the module is relocatable.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-Wl,--no-insert-timestamp -Wl,--disable-auto-image-base")
endforeach()
