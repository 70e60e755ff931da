# Cross build for 64-bit ARM Linux (g++-aarch64-linux-gnu), tests under
# qemu-user; the kernels take their two-lane path, in NEON registers:
#   cmake -S . -B build-aarch64 --toolchain cmake/aarch64-linux-gnu.cmake
#         -DTAVREL_GTEST_SOURCE=/usr/src/googletest
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TAVREL_CROSS_TRIPLE aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
