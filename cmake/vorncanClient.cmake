# vorncan_add_client(<target> <source>...)
#
# Builds a client program of the VORN-CAN library as a host image, <target>.so, that
# vorncan-sim loads with --client=PATH once the library runs. The image imports the
# library's exports and the platform operations it calls: they stay undefined here
# and bind to the library image and to the runner when the image is loaded. The image
# exports its entry, whichever of the two the runner starts the client defines (main,
# or a process entry RxTestEntry), and nothing else; references inside it bind to the
# image itself.
function(vorncan_add_client target)
  add_library(${target} MODULE ${ARGN})
  target_link_libraries(${target} PRIVATE vorncan::interface)
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}-exports.map)
  file(CONFIGURE OUTPUT ${map} CONTENT "{\n  global:\n    main;\n    RxTestEntry;\n  local:\n    *;\n};\n")
  target_link_options(${target} PRIVATE LINKER:-Bsymbolic LINKER:--version-script=${map})
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".so" LINK_DEPENDS ${map})
endfunction()
