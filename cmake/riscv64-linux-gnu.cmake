# Cross build for 64-bit RISC-V Linux (g++-riscv64-linux-gnu), tests under
# qemu-user. The default target (rv64gc) has no vector unit, so the
# compiler lowers the two-lane vectors to scalar code: the plain build any
# other target gets.
#   cmake -S . -B build-riscv64 --toolchain cmake/riscv64-linux-gnu.cmake
#         -DTAVREL_GTEST_SOURCE=/usr/src/googletest
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(TAVREL_CROSS_TRIPLE riscv64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
