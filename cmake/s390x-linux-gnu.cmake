# Cross-builds for Linux on a 64-bit IBM Z processor (big-endian) with Debian's s390x-linux-gnu
# compilers. CMake runs the built test programs under qemu-user, with the
# target's libraries from /usr/s390x-linux-gnu; the end-to-end tests start
# tarvek and tarvek-look through the shell and take the same emulator from
# TARVEK_TEST_EMULATOR. GoogleTest must be built with this file too; .ci/cross
# does it all:
#   cmake -S /usr/src/googletest -B gtest-s390x -DBUILD_GMOCK=OFF \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake -DCMAKE_INSTALL_PREFIX=$PWD/gtest-s390x/installed
#   cmake --build gtest-s390x && cmake --install gtest-s390x
#   cmake -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake \
#         -DGTest_DIR=$PWD/gtest-s390x/installed/lib/cmake/GTest
#   cmake --build build-s390x
#   TARVEK_TEST_EMULATOR="qemu-s390x-static -L /usr/s390x-linux-gnu" ctest --test-dir build-s390x
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
list(APPEND CMAKE_FIND_ROOT_PATH /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-s390x-static;-L;/usr/s390x-linux-gnu"
    CACHE STRING "Runs a program built for s390x on this machine")
