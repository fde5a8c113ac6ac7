# Warning flags shared by every target of the project.
function(vorncan_warnings target)
  if(MSVC)
    return()
  endif()
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
    -Wformat=2 -Wimplicit-fallthrough -Wmissing-declarations)
  if(VORNCAN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
