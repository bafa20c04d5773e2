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

# The target's libraries: the dynamically linked unit tests take them
# from here.
set(VELMORIX_TARGET_SYSROOT /usr/aarch64-linux-gnu)
# The executable is static and runs under qemu-user as it is. Dynamic
# programs (the unit tests) run through the target's own loader, told where
# the libraries are; qemu's -L would instead look up every absolute path
# in the target's tree first (it opened /usr/aarch64-linux-gnu for "/").
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
set(VELMORIX_DYNAMIC_EMULATOR qemu-aarch64-static
    ${VELMORIX_TARGET_SYSROOT}/lib/ld-linux-aarch64.so.1
    --library-path ${VELMORIX_TARGET_SYSROOT}/lib)
