# Shared part of the cross toolchain files: Debian's cross compiler for
# ${TAVREL_CROSS_TRIPLE}, its C library as the root to search, and the tests
# run under qemu-user with that root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TAVREL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TAVREL_CROSS_TRIPLE}-g++)
set(TAVREL_CROSS_ROOT /usr/${TAVREL_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${TAVREL_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The install test's consumer looks for the library in a scratch prefix.
if(NOT DEFINED CMAKE_FIND_ROOT_PATH_MODE_PACKAGE)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endif()
find_program(TAVREL_QEMU NAMES qemu-${CMAKE_SYSTEM_PROCESSOR} qemu-${CMAKE_SYSTEM_PROCESSOR}-static
             REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVREL_QEMU} -L ${TAVREL_CROSS_ROOT})
