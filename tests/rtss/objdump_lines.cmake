# objdump_lines(OUT FLAG...): what `objdump FLAG... IMAGE` prints, as a list of lines
# (OBJDUMP and IMAGE as the including script was given them). Brackets and
# semicolons would upset CMake's list splitting, so they become <, > and , first.
function(objdump_lines out)
  execute_process(COMMAND "${OBJDUMP}" ${ARGN} "${IMAGE}" OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " flags)
    message(FATAL_ERROR "${OBJDUMP} ${flags} ${IMAGE} failed: ${err}")
  endif()
  string(REPLACE "[" "<" text "${text}")
  string(REPLACE "]" ">" text "${text}")
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
