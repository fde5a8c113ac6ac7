# Configures and builds the rtss preset into BINARY_DIR, failing on any error.
#   cmake -DSOURCE_DIR=<source tree> -DBINARY_DIR=<build dir> -P build_rtss.cmake
foreach(step IN ITEMS configure build)
  if(step STREQUAL "configure")
    set(command "${CMAKE_COMMAND}" --preset rtss -B "${BINARY_DIR}")
  else()
    set(command "${CMAKE_COMMAND}" --build "${BINARY_DIR}" -j 4)
  endif()
  execute_process(COMMAND ${command} WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(JOIN command " " text)
    message(FATAL_ERROR "the real-target ${step} failed (${rc}): ${text}")
  endif()
endforeach()
