# Warning flags shared by every target of the project.
function(vorncan_warnings target)
  if(MSVC)
    return()
  endif()
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
    -Wformat=2 -Wimplicit-fallthrough -Wmissing-declarations)
  # GCC 12 reports std::string concatenation at -O2 and above as an overlapping
  # memcpy (a known false positive), which would fail optimised builds under -Werror.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
  endif()
  if(VORNCAN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
