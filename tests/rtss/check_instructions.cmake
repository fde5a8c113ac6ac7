# Fails when the code of an image, object or archive holds any x87, MMX or SSE (or
# later vector) instruction: it disassembles every code section with `objdump -d` and
# looks at each instruction's mnemonic and operands.
#
#   cmake -DOBJDUMP=<i686 objdump> -DIMAGE=<file> -P check_instructions.cmake
#
# An instruction counts when its mnemonic is an x87 one (they all begin with f: fld,
# fild, fistp, fnstcw, fxsave, ...), one of the other instructions that belong to the
# floating-point or vector units (emms, ldmxcsr, movnti, the fences, ...), or when an
# operand names an x87, MMX, SSE or AVX register.

if(NOT OBJDUMP OR NOT IMAGE)
  message(FATAL_ERROR "usage: -DOBJDUMP=<objdump> -DIMAGE=<file> -P check_instructions.cmake")
endif()
if(NOT EXISTS "${IMAGE}")
  message(FATAL_ERROR "no file ${IMAGE}: the real-target build did not make it")
endif()
get_filename_component(image_name "${IMAGE}" NAME)

include(${CMAKE_CURRENT_LIST_DIR}/objdump_lines.cmake)
objdump_lines(text -d --no-show-raw-insn)

set(prefixes "lock|rep|repz|repnz|repe|repne|data16|data32|addr16|addr32|cs|ds|es|fs|gs|ss|notrack|bnd|xacquire|xrelease")
set(other_mnemonics
  "emms|femms|ldmxcsr|stmxcsr|movnti|maskmovq|maskmovdqu|sfence|lfence|mfence|prefetch[a-z0-9]*|xsave[a-z0-9]*|xrstor[a-z0-9]*")
set(vector_registers "%(st|mm[0-7]|xmm[0-9]+|ymm[0-9]+|zmm[0-9]+|k[0-7])([^a-z0-9]|$)")

set(function "?")
set(instructions 0)
set(found "")
set(found_count 0)
foreach(line IN LISTS text)
  if(line MATCHES "^[0-9a-fA-F]+ <(.*)>:$")
    set(function "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^ *[0-9a-fA-F]+:\t(.*)$")
    set(instruction "${CMAKE_MATCH_1}")
    string(STRIP "${instruction}" instruction)
    # Strip prefixes written before the mnemonic ("lock cmpxchg8b ...").
    while(instruction MATCHES "^(${prefixes}) +(.*)$")
      set(instruction "${CMAKE_MATCH_2}")
    endwhile()
    if(NOT instruction MATCHES "^([^ ]+) *(.*)$")
      continue()
    endif()
    set(mnemonic "${CMAKE_MATCH_1}")
    set(operands "${CMAKE_MATCH_2}")
    math(EXPR instructions "${instructions} + 1")
    if(mnemonic MATCHES "^f" OR mnemonic MATCHES "^(${other_mnemonics})$" OR operands MATCHES "${vector_registers}")
      math(EXPR found_count "${found_count} + 1")
      if(found_count LESS_EQUAL 20)
        list(APPEND found "${function}: ${instruction}")
      endif()
    endif()
  endif()
endforeach()

if(instructions EQUAL 0)
  message(FATAL_ERROR "${image_name}: objdump -d showed no instructions to check")
endif()
if(found_count GREATER 0)
  list(JOIN found "\n  " found_text)
  string(REPLACE "<" "[" found_text "${found_text}")
  string(REPLACE ">" "]" found_text "${found_text}")
  message(FATAL_ERROR "${image_name} holds ${found_count} x87, MMX or SSE instructions "
                      "(the first ones shown):\n  ${found_text}")
endif()
message(STATUS "${image_name}: ${instructions} instructions, none of them x87, MMX or SSE")
