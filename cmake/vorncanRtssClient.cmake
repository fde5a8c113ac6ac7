# vorncan_add_rtss_client(<target> ENTRY <function> SOURCES <source>...)
#
# Builds a program for the real target as a 32-bit PE image, <target>.rtss, in a
# build that uses the cross toolchain file i686-w64-mingw32.cmake. Its process entry
# is <function>, declared `int32_t VORNCAN_CALL <function>(uint32_t, void*)`. The
# image links against the library's import library (the decorated CAN_ names, so a
# call with another argument list than the export's does not link) and the platform's
# (the platform operations by their decorated names, imported by their plain names),
# with no C runtime and no Windows library: what it imports is what its import table
# shows. vorncan-sim --images=rtss --client=<target>.rtss runs it on the emulated
# target against the shipped library image.
#
# VORNCAN_RTSS_IMPORT_DIR names the directory that holds libVORNCAN_RTX.a and
# librtx_rtss.a, VORNCAN_INCLUDE_DIR the public headers. Unset, they are those of the
# installed rtss build this file belongs to (P/lib/vorncan/rtss and P/include, this
# file in P/lib/cmake/vorncan); from a build tree, lib/ of the rtss build and include/.
get_filename_component(_vorncan_rtss_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(VORNCAN_RTSS_IMPORT_DIR "${_vorncan_rtss_prefix}/lib/vorncan/rtss" CACHE PATH
    "directory of libVORNCAN_RTX.a and librtx_rtss.a")
set(VORNCAN_INCLUDE_DIR "${_vorncan_rtss_prefix}/include" CACHE PATH "directory of vorncan/vorncan.h and vorncan/rtx.h")

function(vorncan_add_rtss_client target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "ENTRY" "SOURCES")
  if(NOT arg_ENTRY OR NOT arg_SOURCES)
    message(FATAL_ERROR "vorncan_add_rtss_client(${target}): ENTRY and SOURCES are required")
  endif()
  set(imports ${VORNCAN_RTSS_IMPORT_DIR})
  cmake_path(ABSOLUTE_PATH imports BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  foreach(library IN ITEMS libVORNCAN_RTX.a librtx_rtss.a)
    if(NOT EXISTS ${imports}/${library})
      message(FATAL_ERROR "vorncan_add_rtss_client(${target}): no ${library} in VORNCAN_RTSS_IMPORT_DIR "
                          "('${VORNCAN_RTSS_IMPORT_DIR}'); build the rtss preset and name its lib/")
    endif()
  endforeach()
  add_executable(${target} ${arg_SOURCES})
  target_include_directories(${target} PRIVATE ${VORNCAN_INCLUDE_DIR})
  # The stdcall entry's decorated name: _<function>@8.
  target_link_options(${target} PRIVATE -nostdlib -static-libgcc LINKER:--disable-stdcall-fixup
                      LINKER:--disable-auto-import LINKER:--disable-runtime-pseudo-reloc
                      LINKER:--no-insert-timestamp LINKER:--entry=_${arg_ENTRY}@8)
  target_link_libraries(${target} PRIVATE ${imports}/libVORNCAN_RTX.a ${imports}/librtx_rtss.a gcc)
  set_target_properties(${target} PROPERTIES SUFFIX ".rtss")
endfunction()
