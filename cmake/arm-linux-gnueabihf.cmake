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

# The target's libraries: the dynamically linked unit tests take them
# from here.
set(VELMORIX_TARGET_SYSROOT /usr/arm-linux-gnueabihf)
# The executable is static and runs under qemu-user as it is. Dynamic
# programs (the unit tests) run through the target's own loader, told where
# the libraries are; qemu's -L would instead look up every absolute path
# in the target's tree first (it opened /usr/arm-linux-gnueabihf for "/").
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
set(VELMORIX_DYNAMIC_EMULATOR qemu-arm-static
    ${VELMORIX_TARGET_SYSROOT}/lib/ld-linux-armhf.so.3
    --library-path ${VELMORIX_TARGET_SYSROOT}/lib)
