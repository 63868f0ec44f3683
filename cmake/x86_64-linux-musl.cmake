# Build for Linux x64 with musl, using Debian's musl-tools: the system g++
# compiles against musl's headers and links musl's libc.so, through the specs
# file that musl-gcc uses. The code includes only C headers and calls no C++
# library, so nothing but libc.so is linked: Debian's libstdc++ and libgcc_s
# are built for glibc.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VOSKEL_MUSL_SPECS /usr/lib/x86_64-linux-musl/musl-gcc.specs)
find_program(CMAKE_CXX_COMPILER NAMES g++ REQUIRED)
include("${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake")
