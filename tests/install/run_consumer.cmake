# Script mode: install, configure and build the consumer, run it.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(LAST_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
set(toolchain "")
if(TOOLCHAIN)
  set(toolchain --toolchain ${TOOLCHAIN} -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=BOTH)
endif()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${TAVREL_BUILD_DIR} --prefix ${prefix})

foreach(f include/tavrel.h lib/pkgconfig/tavrel.pc lib/cmake/tavrel/tavrel-config.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "install did not provide ${f}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR} -B ${WORK_DIR}/build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER} ${toolchain})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${emulator} ${WORK_DIR}/build/consumer)
if(NOT LAST_OUTPUT MATCHES "loglik ok")
  message(FATAL_ERROR "consumer printed: ${LAST_OUTPUT}")
endif()

# pkg-config path, where pkg-config exists.
find_program(PKG_CONFIG NAMES pkg-config pkgconf)
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
  run(${PKG_CONFIG} --cflags --libs tavrel)
  separate_arguments(flags UNIX_COMMAND "${LAST_OUTPUT}")
  run(${C_COMPILER} ${CONSUMER_SOURCE_DIR}/main.c ${flags} -lm -Wl,-rpath,${prefix}/lib
      -o ${WORK_DIR}/consumer-pc)
  run(${emulator} ${WORK_DIR}/consumer-pc)
  if(NOT LAST_OUTPUT MATCHES "loglik ok")
    message(FATAL_ERROR "pkg-config consumer printed: ${LAST_OUTPUT}")
  endif()
endif()
