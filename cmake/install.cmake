# Install rules and the package's export set (find_package(vorncan)).
include(CMakePackageConfigHelpers)

install(TARGETS vorncan_interface vorncan_host_headers vorncan_driver
  vorncan_sim vorncan_sim_machine vorncan_sim_bus vorncan_sim_chips vorncan_sim_io
  vorncan_rtss_target vorncan_tools_units vorncan_tools_clients vorncan_tools_scenario vorncan_tools_run
  vorncan_tools_links vorncan_tools_report vorncan_tools_cli vorncan_runner vorncan-sim
  EXPORT vorncanTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS VORNCAN_RTX rxtest
  EXPORT vorncanTargets
  LIBRARY DESTINATION ${VORNCAN_INSTALL_IMAGEDIR})

# The public headers and nothing else: the C interface; for C++ users on the host, the
# platform layer (its operations, the board's register map and accessors) and the
# runner's front (tools/run/simulation.h, which needs only the C interface). The
# driver's, the simulator's and the runner's own headers stay in the tree; the package
# check compiles each installed header alone against the install.
install(FILES ${PROJECT_SOURCE_DIR}/include/vorncan/vorncan.h ${PROJECT_SOURCE_DIR}/include/vorncan/rtx.h
  DESTINATION ${VORNCAN_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/platform/rtx.h ${PROJECT_SOURCE_DIR}/platform/board_regs.h
  ${PROJECT_SOURCE_DIR}/platform/regio.h DESTINATION ${VORNCAN_INSTALL_HOST_INCLUDEDIR}/platform)
install(FILES ${PROJECT_SOURCE_DIR}/tools/run/simulation.h DESTINATION ${VORNCAN_INSTALL_HOST_INCLUDEDIR}/tools/run)

install(EXPORT vorncanTargets NAMESPACE vorncan:: DESTINATION ${VORNCAN_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vorncanConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vorncanConfig.cmake
  INSTALL_DESTINATION ${VORNCAN_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vorncanConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vorncanConfig.cmake ${PROJECT_BINARY_DIR}/vorncanConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/vorncanClient.cmake
  # For a program for the target, with the import libraries of an installed rtss build.
  ${PROJECT_SOURCE_DIR}/cmake/i686-w64-mingw32.cmake ${PROJECT_SOURCE_DIR}/cmake/vorncanRtssClient.cmake
  DESTINATION ${VORNCAN_INSTALL_CMAKEDIR})
