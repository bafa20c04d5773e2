# Cross-build for 64-bit ARM Linux (arm64) with Debian's
# g++-aarch64-linux-gnu; programs built here run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The packages' Depends look for the target's shared libraries here.
set(VELMORIX_TARGET_SYSROOT /usr/aarch64-linux-gnu)
# Every program that the tests run is linked statically, so the emulator
# needs no -L: with it, qemu-user would look up every absolute path in the
# target's tree first (it opened /usr/aarch64-linux-gnu for "/").
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
