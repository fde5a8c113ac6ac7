# The real-target images, cross compiled to 32-bit PE:
#   bin/VORNCAN_RTX.rtss   the library: the driver and its process entry; its export
#                          table holds the 29 decorated CAN_ names and nothing else
#   lib/libVORNCAN_RTX.a   the import library clients link with
#   bin/rxtest.rtss        the receive test program, importing from VORNCAN_RTX.rtss
#   bin/layout_client.rtss a C client that pins the records' layout for i686
#   lib/libvorncan_driver_x87.a, lib/libvorncan_driver_sse2.a
#                          the driver built with floating point allowed, for the checks
# Each image is linked without any C or C++ runtime: only our own code, libgcc's
# arithmetic helpers and the platform library, which is reached through an import
# library made from rtss/RTX_RTSS.def, so every image's import table shows exactly
# which platform operations it needs.

set(VORNCAN_RTSS_DIR ${PROJECT_SOURCE_DIR}/rtss)
set(VORNCAN_RTSS_BIN ${PROJECT_BINARY_DIR}/bin)
set(VORNCAN_RTSS_LIB ${PROJECT_BINARY_DIR}/lib)

if(NOT CMAKE_DLLTOOL)
  message(FATAL_ERROR "the real-target build needs dlltool (binutils-mingw-w64-i686)")
endif()

# No Windows system libraries: whatever the images call of the platform comes from
# the platform's import library alone.
set(CMAKE_C_STANDARD_LIBRARIES "")
set(CMAKE_CXX_STANDARD_LIBRARIES "")

# Every image: no runtime start-up files or default libraries, libgcc linked in
# statically, and a link that fails on anything that could only resolve by guesswork
# (undecorated stdcall names, data imports needing runtime fix-ups).
set(VORNCAN_RTSS_LINK_OPTIONS
  -nostdlib -static-libgcc
  LINKER:--disable-stdcall-fixup
  LINKER:--disable-auto-import
  LINKER:--disable-runtime-pseudo-reloc
  LINKER:--no-insert-timestamp)
set(VORNCAN_RTSS_CXX_OPTIONS -fno-exceptions -fno-rtti -fno-threadsafe-statics)

# The project's warnings for a C target (vorncan_warnings carries C++-only flags).
function(vorncan_rtss_c_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wimplicit-fallthrough
                                           -Wmissing-declarations -Wmissing-prototypes)
  if(VORNCAN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The library's code runs in its exports and in the interrupt routine, which must
# leave floating-point and vector state alone: nothing promises that the platform
# saves it for the interrupt thread. So it is compiled for the general registers
# only: no x87, MMX or SSE instruction at all (64-bit atomics become lock cmpxchg8b,
# see driver/shared_field.h). The image check rtss_driver_integer_only proves it.
set(VORNCAN_RTSS_INTEGER_ONLY -mgeneral-regs-only)
target_compile_options(vorncan_driver PRIVATE ${VORNCAN_RTSS_INTEGER_ONLY})

# Block copies and clears the compiler may emit on its own.
add_library(vorncan_rtss_freestanding STATIC ${VORNCAN_RTSS_DIR}/freestanding.c)
target_compile_options(vorncan_rtss_freestanding PRIVATE
  -ffreestanding -fno-builtin -fno-tree-loop-distribute-patterns ${VORNCAN_RTSS_INTEGER_ONLY})
vorncan_rtss_c_warnings(vorncan_rtss_freestanding)

# The same driver compiled as i686 code usually is, with the x87 unit allowed (the
# compiler's default) and with SSE2 allowed. They are not part of any image: the
# instruction check is run on them to show that it catches what this build would
# otherwise emit (x87 or SSE moves for the 64-bit atomics).
get_target_property(driver_sources vorncan_driver SOURCES)
list(TRANSFORM driver_sources PREPEND ${PROJECT_SOURCE_DIR}/driver/)
foreach(unit IN ITEMS x87 sse2)
  add_library(vorncan_driver_${unit} STATIC ${driver_sources})
  target_link_libraries(vorncan_driver_${unit} PRIVATE vorncan_host_headers)
  target_compile_definitions(vorncan_driver_${unit} PRIVATE VORNCAN_TARGET_RTSS=1)
  target_compile_options(vorncan_driver_${unit} PRIVATE ${VORNCAN_RTSS_CXX_OPTIONS})
  set_target_properties(vorncan_driver_${unit} PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${VORNCAN_RTSS_LIB})
endforeach()
target_compile_options(vorncan_driver_sse2 PRIVATE -msse2)

# ---- Import libraries ------------------------------------------------------------

# The platform: each entry's import name is its plain name (--kill-at), its symbol
# the compiler's decorated one.
set(VORNCAN_RTSS_PLATFORM_IMPLIB ${VORNCAN_RTSS_LIB}/librtx_rtss.a)
add_custom_command(
  OUTPUT ${VORNCAN_RTSS_PLATFORM_IMPLIB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VORNCAN_RTSS_LIB}
  COMMAND ${CMAKE_DLLTOOL} --kill-at --input-def ${VORNCAN_RTSS_DIR}/RTX_RTSS.def
          --output-lib ${VORNCAN_RTSS_PLATFORM_IMPLIB}
  DEPENDS ${VORNCAN_RTSS_DIR}/RTX_RTSS.def
  COMMENT "Platform import library from RTX_RTSS.def"
  VERBATIM)
add_custom_target(vorncan_rtss_platform_implib DEPENDS ${VORNCAN_RTSS_PLATFORM_IMPLIB})

# The library, for clients: made from the same export list as the image. Each line
# "_CAN_Init@8 = CAN_Init@8" becomes "CAN_Init@8 == _CAN_Init@8": the client's symbol
# stays the compiler's decorated one, the import name is the decorated export name.
set(VORNCAN_RTSS_EXPORTS_DEF ${VORNCAN_RTSS_DIR}/VORNCAN_RTX.def)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VORNCAN_RTSS_EXPORTS_DEF})
file(STRINGS ${VORNCAN_RTSS_EXPORTS_DEF} export_lines REGEX "^[^;]")
set(client_def "")
foreach(line IN LISTS export_lines)
  if(line MATCHES "^[ \t]*([^ \t=]+)[ \t]*=[ \t]*([^ \t=]+)[ \t]*$")
    string(APPEND client_def "${CMAKE_MATCH_2} == ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^[ \t]*(LIBRARY|EXPORTS)")
    string(APPEND client_def "${line}\n")
  else()
    message(FATAL_ERROR "${VORNCAN_RTSS_EXPORTS_DEF}: cannot read line '${line}'")
  endif()
endforeach()
set(VORNCAN_RTSS_CLIENT_DEF ${PROJECT_BINARY_DIR}/VORNCAN_RTX-client.def)
file(CONFIGURE OUTPUT ${VORNCAN_RTSS_CLIENT_DEF} CONTENT "${client_def}")

set(VORNCAN_RTSS_CLIENT_IMPLIB ${VORNCAN_RTSS_LIB}/libVORNCAN_RTX.a)
add_custom_command(
  OUTPUT ${VORNCAN_RTSS_CLIENT_IMPLIB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VORNCAN_RTSS_LIB}
  COMMAND ${CMAKE_DLLTOOL} --input-def ${VORNCAN_RTSS_CLIENT_DEF} --output-lib ${VORNCAN_RTSS_CLIENT_IMPLIB}
  DEPENDS ${VORNCAN_RTSS_CLIENT_DEF}
  COMMENT "Client import library of VORNCAN_RTX.rtss"
  VERBATIM)
add_custom_target(vorncan_rtss_client_implib ALL DEPENDS ${VORNCAN_RTSS_CLIENT_IMPLIB})

# ---- Images ------------------------------------------------------------------------

# Links `target` as an image with the given entry symbol against the platform.
function(vorncan_rtss_image target entry)
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX ".rtss"
    RUNTIME_OUTPUT_DIRECTORY ${VORNCAN_RTSS_BIN}
    LIBRARY_OUTPUT_DIRECTORY ${VORNCAN_RTSS_BIN})
  target_link_options(${target} PRIVATE ${VORNCAN_RTSS_LINK_OPTIONS} LINKER:--entry=${entry})
  target_link_libraries(${target} PRIVATE vorncan_rtss_freestanding ${VORNCAN_RTSS_PLATFORM_IMPLIB} gcc)
  add_dependencies(${target} vorncan_rtss_platform_implib)
endfunction()

# The library: a DLL-style image. A module, not a shared library, so that CMake
# makes no import library of its own (one from the linker would carry the export
# names with a second underscore). Exports come from the .def file alone.
add_library(VORNCAN_RTX MODULE ${VORNCAN_RTSS_EXPORTS_DEF})
set_target_properties(VORNCAN_RTX PROPERTIES LINKER_LANGUAGE CXX)
target_link_libraries(VORNCAN_RTX PRIVATE $<LINK_LIBRARY:WHOLE_ARCHIVE,vorncan_driver>)
target_link_options(VORNCAN_RTX PRIVATE LINKER:--exclude-all-symbols)
vorncan_rtss_image(VORNCAN_RTX _VornLibraryEntry@8)

# The receive test program; its process entry is RxTestEntry, in the same file.
add_executable(rxtest ${PROJECT_SOURCE_DIR}/rxtest/rxtest.cpp)
target_link_libraries(rxtest PRIVATE vorncan_host_headers ${VORNCAN_RTSS_CLIENT_IMPLIB})
target_compile_options(rxtest PRIVATE ${VORNCAN_RTSS_CXX_OPTIONS})
target_compile_definitions(rxtest PRIVATE VORNCAN_TARGET_RTSS=1)
add_dependencies(rxtest vorncan_rtss_client_implib)
vorncan_warnings(rxtest)
vorncan_rtss_image(rxtest _RxTestEntry@8)

# A C client of the public header: static assertions on the records' layout as an
# i686 compiler lays them out, linked against the client import library.
add_executable(layout_client ${PROJECT_SOURCE_DIR}/tests/rtss/layout_client.c)
target_link_libraries(layout_client PRIVATE vorncan_interface ${VORNCAN_RTSS_CLIENT_IMPLIB})
add_dependencies(layout_client vorncan_rtss_client_implib)
vorncan_rtss_c_warnings(layout_client)
vorncan_rtss_image(layout_client _LayoutClientEntry@8)

# The runner reads the library's board table through a 32-bit mirror; it must lay out
# as the i686 compiler lays out the real one.
add_library(vorncan_rtss_table_check OBJECT ${PROJECT_SOURCE_DIR}/tools/rtss/board_table_image_check.cpp)
target_link_libraries(vorncan_rtss_table_check PRIVATE vorncan_host_headers)
target_compile_options(vorncan_rtss_table_check PRIVATE ${VORNCAN_RTSS_CXX_OPTIONS})

# ---- Images the loader must refuse or stop ------------------------------------------

# An import library made from a .def of tests/rtss/ (--kill-at for platform names).
function(vorncan_rtss_test_implib name def)
  set(lib ${VORNCAN_RTSS_LIB}/lib${name}.a)
  add_custom_command(OUTPUT ${lib}
    COMMAND ${CMAKE_DLLTOOL} ${ARGN} --input-def ${PROJECT_SOURCE_DIR}/tests/rtss/${def} --output-lib ${lib}
    DEPENDS ${PROJECT_SOURCE_DIR}/tests/rtss/${def} VERBATIM)
  add_custom_target(${name}_implib DEPENDS ${lib})
endfunction()
vorncan_rtss_test_implib(refused_export refused_export.def)
vorncan_rtss_test_implib(refused_platform refused_platform.def --kill-at)
vorncan_rtss_test_implib(stack_library_client stack_library_client.def)

add_library(stack_library MODULE ${PROJECT_SOURCE_DIR}/tests/rtss/stack_library.c
                                 ${PROJECT_SOURCE_DIR}/tests/rtss/stack_library.def)
target_link_options(stack_library PRIVATE LINKER:--exclude-all-symbols)
vorncan_rtss_c_warnings(stack_library)
vorncan_rtss_image(stack_library _StackLibraryEntry@8)

foreach(client IN ITEMS refused_export refused_platform stack_mismatch)
  add_executable(${client} ${PROJECT_SOURCE_DIR}/tests/rtss/refused_client.c)
  string(TOUPPER ${client} define)
  target_compile_definitions(${client} PRIVATE ${define})
  target_link_libraries(${client} PRIVATE vorncan_interface)
  vorncan_rtss_c_warnings(${client})
  vorncan_rtss_image(${client} _RefusedClientEntry@8)
endforeach()
target_link_libraries(refused_export PRIVATE ${VORNCAN_RTSS_LIB}/librefused_export.a)
add_dependencies(refused_export refused_export_implib)
target_link_libraries(refused_platform PRIVATE ${VORNCAN_RTSS_LIB}/librefused_platform.a)
add_dependencies(refused_platform refused_platform_implib)
target_link_libraries(stack_mismatch PRIVATE ${VORNCAN_RTSS_LIB}/libstack_library_client.a)
add_dependencies(stack_mismatch stack_library_client_implib)

# A C client calling all 29 exports through the client import library; the host build
# makes the same file a loadable image, and the tests compare the two consoles.
add_executable(exports_client ${PROJECT_SOURCE_DIR}/tests/rtss/exports_client.c)
target_link_libraries(exports_client PRIVATE vorncan_interface ${VORNCAN_RTSS_CLIENT_IMPLIB})
add_dependencies(exports_client vorncan_rtss_client_implib)
vorncan_rtss_c_warnings(exports_client)
vorncan_rtss_image(exports_client _ExportsClientEntry@8)

# Clients that misbehave on purpose (a spin, a storm, a bus fault, each exception, the
# instructions that touch the machine directly), one image per misbehaviour.
set(VORNCAN_RTSS_HOSTILE spin storm bus_fault divide breakpoint invalid page_fault port_in halt sysenter lgdt
                         printf)
foreach(kind IN LISTS VORNCAN_RTSS_HOSTILE)
  set(client hostile_${kind})
  add_executable(${client} ${PROJECT_SOURCE_DIR}/tests/rtss/hostile_client.c)
  string(TOUPPER ${kind} define)
  target_compile_definitions(${client} PRIVATE HOSTILE_${define})
  target_link_libraries(${client} PRIVATE vorncan_interface)
  vorncan_rtss_c_warnings(${client})
  vorncan_rtss_image(${client} _HostileClientEntry@8)
endforeach()

# ---- The target package ----------------------------------------------------------------

# `cmake --install <this build> --prefix P` gives what a program for the target needs:
# the public headers, the library's and the platform's import libraries and the shipped
# images (lib/vorncan/rtss), the cross toolchain file and vorncan_add_rtss_client()
# (lib/cmake/vorncan), which finds the rest from there (examples/rtss_client).
set(VORNCAN_INSTALL_RTSSDIR ${VORNCAN_INSTALL_IMAGEDIR}/rtss)
install(FILES ${PROJECT_SOURCE_DIR}/include/vorncan/vorncan.h ${PROJECT_SOURCE_DIR}/include/vorncan/rtx.h
  DESTINATION ${VORNCAN_INSTALL_INCLUDEDIR})
install(FILES ${VORNCAN_RTSS_CLIENT_IMPLIB} ${VORNCAN_RTSS_PLATFORM_IMPLIB} $<TARGET_FILE:VORNCAN_RTX>
              $<TARGET_FILE:rxtest>
  DESTINATION ${VORNCAN_INSTALL_RTSSDIR})
install(FILES ${PROJECT_SOURCE_DIR}/cmake/i686-w64-mingw32.cmake ${PROJECT_SOURCE_DIR}/cmake/vorncanRtssClient.cmake
  DESTINATION ${VORNCAN_INSTALL_CMAKEDIR})
