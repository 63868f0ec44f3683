# What the two musl toolchain files share, once VOSKEL_MUSL_SPECS and the
# compiler are set.
if(NOT EXISTS "${VOSKEL_MUSL_SPECS}")
  message(FATAL_ERROR "${VOSKEL_MUSL_SPECS} not found: install musl-tools (x64) or musl-dev:arm64")
endif()

# The specs put musl's headers, start files and libc.so in place of glibc's
# (CMake links with the compile flags too, where the specs come once).
# -nodefaultlibs keeps g++ from adding libstdc++, libm and libgcc_s, which
# Debian builds against glibc; the module then needs libc.so alone. The
# specs' link line also drops three options that g++ gives the glibc
# module, given back here: a build ID, the frame table's index
# (PT_GNU_EH_FRAME), which unwinders walking a stack through the module look
# for, and the GNU hash table alone.
set(CMAKE_CXX_FLAGS_INIT "-specs=${VOSKEL_MUSL_SPECS}")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT
    "-nodefaultlibs -Wl,--build-id -Wl,--eh-frame-hdr -Wl,--hash-style=gnu")
endforeach()
string(APPEND CMAKE_MODULE_LINKER_FLAGS_INIT
  " -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/module-exports.map")
set(CMAKE_CXX_STANDARD_LIBRARIES "-lc" CACHE STRING "Libraries every target links")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
