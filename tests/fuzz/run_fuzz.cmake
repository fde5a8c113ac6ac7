# MODE=build: configures and builds the fuzz project with clang, the fuzzer and its
# coverage twin (arguments: SOURCE_DIR, BUILD_DIR, CXX, GENERATOR).
# MODE=fuzz: replays every corpus file once (the regression cases), then fuzzes for
# SECONDS from the corpus (arguments: SOURCE_DIR, BUILD_DIR, SECONDS).
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "failed (${code}): ${ARGN}")
  endif()
endfunction()

if(MODE STREQUAL "build")
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} -G ${GENERATOR}
      -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNCAN_FUZZ_COVERAGE=ON)
  run(${CMAKE_COMMAND} --build ${BUILD_DIR} -j 4)
  return()
endif()

set(fuzzer ${BUILD_DIR}/driver_fuzz)
file(GLOB seeds ${SOURCE_DIR}/corpus/*)
if(seeds)
  run(${fuzzer} ${seeds})
  message(STATUS "corpus replayed: ${seeds}")
endif()

# New inputs go to a work corpus in the build directory, never into the source tree.
set(work ${BUILD_DIR}/corpus)
set(artifacts ${BUILD_DIR}/artifacts/)
file(MAKE_DIRECTORY ${work} ${artifacts})
run(${fuzzer} -seed=1 -max_total_time=${SECONDS} -timeout=20 -rss_limit_mb=4096 -print_final_stats=1
    -artifact_prefix=${artifacts} ${work} ${SOURCE_DIR}/corpus)
