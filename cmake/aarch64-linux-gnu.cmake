# Cross-builds for Linux on a 64-bit ARM processor with Debian's aarch64-linux-gnu
# compilers. CMake runs the built test programs under qemu-user, with the
# target's libraries from /usr/aarch64-linux-gnu; the end-to-end tests start
# tarvek and tarvek-look through the shell and take the same emulator from
# TARVEK_TEST_EMULATOR. GoogleTest must be built with this file too; .ci/cross
# does it all:
#   cmake -S /usr/src/googletest -B gtest-aarch64 -DBUILD_GMOCK=OFF \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_INSTALL_PREFIX=$PWD/gtest-aarch64/installed
#   cmake --build gtest-aarch64 && cmake --install gtest-aarch64
#   cmake -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#         -DGTest_DIR=$PWD/gtest-aarch64/installed/lib/cmake/GTest
#   cmake --build build-aarch64
#   TARVEK_TEST_EMULATOR="qemu-aarch64-static -L /usr/aarch64-linux-gnu" ctest --test-dir build-aarch64
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
list(APPEND CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-aarch64-static;-L;/usr/aarch64-linux-gnu"
    CACHE STRING "Runs a program built for aarch64 on this machine")
