# Cross-build for Linux arm64 with musl: Debian's g++-aarch64-linux-gnu
# compiles against the headers of musl-dev:arm64 and links its libc.so,
# through the specs file that aarch64-linux-musl-gcc uses. Nothing but
# libc.so is linked (see linux-musl.cmake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VOSKEL_MUSL_SPECS /usr/lib/aarch64-linux-musl/musl-gcc.specs)
find_program(CMAKE_CXX_COMPILER NAMES aarch64-linux-gnu-g++ REQUIRED)
include("${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake")
