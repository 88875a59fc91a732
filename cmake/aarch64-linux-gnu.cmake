# Cross build for arm64 Linux: clang with Debian's arm64 cross libraries
# (libstdc++-12-dev-arm64-cross, binutils-aarch64-linux-gnu), which, unlike
# the arm64 cross gcc, can stay installed beside g++-multilib. The tests run
# the programs under qemu-user, which finds their loader and libraries where
# Debian's multiarch packages put them (libc6:arm64, libstdc++6:arm64,
# libseccomp2:arm64): with -L it would look up every absolute path in the
# cross root first, "/" itself included.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)

# Libraries, headers and CMake packages of the target only; programs of the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64)
