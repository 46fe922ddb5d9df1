# Cross-builds for Linux on a 32-bit x86 processor with Debian's i686-linux-gnu
# compilers. CMake runs the built test programs under qemu-user, with the
# target's libraries from /usr/i686-linux-gnu; the end-to-end tests start
# tarvek and tarvek-look through the shell and take the same emulator from
# TARVEK_TEST_EMULATOR. GoogleTest must be built with this file too; .ci/cross
# does it all:
#   cmake -S /usr/src/googletest -B gtest-i686 -DBUILD_GMOCK=OFF \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake -DCMAKE_INSTALL_PREFIX=$PWD/gtest-i686/installed
#   cmake --build gtest-i686 && cmake --install gtest-i686
#   cmake -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake \
#         -DGTest_DIR=$PWD/gtest-i686/installed/lib/cmake/GTest
#   cmake --build build-i686
#   TARVEK_TEST_EMULATOR="qemu-i386-static -L /usr/i686-linux-gnu -E LD_LIBRARY_PATH=/lib" \
#       ctest --test-dir build-i686
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
list(APPEND CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The loader is told to look in the target's /lib first: otherwise it follows
# this machine's /etc/ld.so.cache to its own 32-bit C library (libc6-i386),
# a build other than the loader's, and a program that starts a thread spins
# in pthread_create.
set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-i386-static;-L;/usr/i686-linux-gnu;-E;LD_LIBRARY_PATH=/lib"
    CACHE STRING "Runs a program built for i686 on this machine")
