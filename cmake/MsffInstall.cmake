# Install rules: the plug-in and the logging library in ${libdir}/tovan_msffcodec, the headers
# in ${includedir}/tovan_msffcodec, msmux in ${bindir} (host/msmux), a pkg-config file, a CMake
# package, the host example with a CMakeLists.txt that builds it against the installed tree,
# and the licence, the copyright summary, the changes and the README in ${docdir}.
include(CMakePackageConfigHelpers)

install(TARGETS tovan_msffcodec Kelvo_Log
        LIBRARY DESTINATION ${MSFF_INSTALL_PLUGINDIR}
        RUNTIME DESTINATION ${MSFF_INSTALL_PLUGINDIR})
install(DIRECTORY ${MSFF_HEADER_STAGE}/ DESTINATION ${MSFF_INSTALL_HEADERDIR} FILES_MATCHING PATTERN "*.h")

# tovan_msffcodec.pc. Its prefix is filled in at install time, so that
# `cmake --install BUILD --prefix DIR` gets a file that names DIR.
# Cflags name ${includedir}, for <tovan_msffcodec/NAME.h>, and for this release also the
# headers' own folder, for the bare names.
foreach(dir INCLUDEDIR LIBDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(MSFF_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(MSFF_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(MSFF_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
set(MSFF_PC_DIR ${CMAKE_BINARY_DIR}/pkgconfig)
configure_file(cmake/tovan_msffcodec.pc.in ${MSFF_PC_DIR}/tovan_msffcodec.pc.in @ONLY)
install(CODE "configure_file(\"${MSFF_PC_DIR}/tovan_msffcodec.pc.in\" \"${MSFF_PC_DIR}/tovan_msffcodec.pc\" @ONLY)")
install(FILES ${MSFF_PC_DIR}/tovan_msffcodec.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# find_package(tovan_msffcodec CONFIG)
set(MSFF_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tovan_msffcodec)
set(MSFF_PLUGIN_FILE ${CMAKE_SHARED_LIBRARY_PREFIX}tovan_msffcodec${CMAKE_SHARED_LIBRARY_SUFFIX})
configure_package_config_file(cmake/tovan_msffcodecConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/tovan_msffcodecConfig.cmake
  INSTALL_DESTINATION ${MSFF_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR MSFF_INSTALL_HEADERDIR MSFF_INSTALL_PLUGINDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/tovan_msffcodecConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/tovan_msffcodecConfig.cmake
              ${CMAKE_BINARY_DIR}/cmake/tovan_msffcodecConfigVersion.cmake
        DESTINATION ${MSFF_INSTALL_CMAKEDIR})

install(FILES examples/minimal_host.cpp examples/CMakeLists.txt DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES LICENSE COPYRIGHT CHANGELOG.md README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
