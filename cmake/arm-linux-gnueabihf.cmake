# Cross-build for 32-bit ARM Linux with hardware floating point (armhf,
# e.g. Raspberry Pi OS 32-bit) with Debian's g++-arm-linux-gnueabihf;
# programs built here run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The packages' Depends look for the target's shared libraries here.
set(VELMORIX_TARGET_SYSROOT /usr/arm-linux-gnueabihf)
# Every program that the tests run is linked statically, so the emulator
# needs no -L: with it, qemu-user would look up every absolute path in the
# target's tree first (it opened /usr/arm-linux-gnueabihf for "/").
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
