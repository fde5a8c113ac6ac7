# Runs one spin model check: generates the verifier, compiles it with the C compiler,
# searches the whole state space and judges the outcome.
#   MODEL    the Promela file
#   DEFINES  spin -D options, separated by semicolons
#   EXPECT   "pass": no error may be found; "fail": an error must be found and its
#            trail must replay to an assertion violation
#   WORK     a directory of its own for this check
#   CC       the C compiler
cmake_minimum_required(VERSION 3.25)

find_program(SPIN spin)
if(NOT SPIN)
  message("SKIPPED: spin not found, the ring protocol model is not checked (scripts/install-deps.sh installs it)")
  return()
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
# spin and the verifier write their files (pan.*, the trail) next to the model, so
# they work on a copy.
get_filename_component(name ${MODEL} NAME)
file(COPY ${MODEL} DESTINATION ${WORK})

function(run_step what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(step_output "${out}${err}" PARENT_SCOPE)
endfunction()

run_step("spin -a" ${SPIN} ${DEFINES} -a ${name})
# Safety properties only; COLLAPSE keeps the exhaustive search lossless but small.
run_step("compiling pan" ${CC} -O2 -w -DSAFETY -DNOFAIR -DCOLLAPSE -o pan pan.c)
string(TIMESTAMP started "%s")
execute_process(COMMAND ./pan -m20000 -w23 -n WORKING_DIRECTORY ${WORK} OUTPUT_VARIABLE search ERROR_VARIABLE search_err)
string(TIMESTAMP ended "%s")
set(search "${search}${search_err}")

if(NOT search MATCHES "errors: ([0-9]+)")
  message(FATAL_ERROR "pan gave no verdict:\n${search}")
endif()
set(errors ${CMAKE_MATCH_1})
string(REGEX MATCH "([0-9]+) states, stored" stored "${search}")
string(REGEX MATCH "elapsed time [0-9.e+]+ seconds" elapsed "${search}")
message("${DEFINES}: ${stored}, ${elapsed}, errors: ${errors}")

if(search MATCHES "max search depth too small")
  message(FATAL_ERROR "the search was cut short by its depth limit:\n${search}")
endif()

if(EXPECT STREQUAL "pass")
  if(NOT errors EQUAL 0)
    execute_process(COMMAND ${SPIN} ${DEFINES} -t -p ${name} WORKING_DIRECTORY ${WORK} OUTPUT_VARIABLE trail)
    message(FATAL_ERROR "the model found an error:\n${search}\nTrail:\n${trail}")
  endif()
else()
  if(errors EQUAL 0)
    message(FATAL_ERROR "the model was expected to find an error and found none:\n${search}")
  endif()
  execute_process(COMMAND ${SPIN} ${DEFINES} -t ${name} WORKING_DIRECTORY ${WORK} OUTPUT_VARIABLE trail
                  ERROR_VARIABLE trail_err)
  if(NOT "${trail}${trail_err}" MATCHES "assertion violated[^\n]*\n[^\n]*text of failed assertion: ([^\n]*)")
    message(FATAL_ERROR "the trail does not replay to an assertion violation:\n${trail}${trail_err}")
  endif()
  message("as expected, the trail ends in: ${CMAKE_MATCH_1}")
endif()
