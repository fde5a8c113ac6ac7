# MODE=build: configures and builds the fuzz project with clang, the fuzzer and its
# coverage twin (arguments: SOURCE_DIR, BUILD_DIR, CXX, GENERATOR).
# MODE=fuzz: replays every corpus file once (the regression cases) and one of them
# traced, then fuzzes for SECONDS from the corpus (arguments: SOURCE_DIR, BUILD_DIR,
# SECONDS).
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
  # A kept input replayed with VORNCAN_FUZZ_TRACE set, as a crash is read: every step
  # and register access printed.
  set(traced ${SOURCE_DIR}/corpus/regress-install-reuses-held-attachment)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env VORNCAN_FUZZ_TRACE=1 ${fuzzer} ${traced}
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT code EQUAL 0 OR NOT out MATCHES "scan found [0-9]+ boards" OR NOT out MATCHES "    (read|write)(8|32) at ")
    message(FATAL_ERROR "VORNCAN_FUZZ_TRACE=1 ${fuzzer} ${traced} (${code}) printed no steps and accesses:\n${out}")
  endif()
  message(STATUS "traced replay of ${traced}: steps and register accesses printed")
endif()

# New inputs go to a work corpus in the build directory, never into the source tree.
set(work ${BUILD_DIR}/corpus)
set(artifacts ${BUILD_DIR}/artifacts/)
file(MAKE_DIRECTORY ${work} ${artifacts})
run(${fuzzer} -seed=1 -max_total_time=${SECONDS} -timeout=20 -rss_limit_mb=4096 -print_final_stats=1
    -artifact_prefix=${artifacts} ${work} ${SOURCE_DIR}/corpus)
