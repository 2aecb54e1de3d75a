# What `cmake --install` puts under the prefix: the two libraries (versioned,
# with their SONAME links), their public headers and the generated version
# header, debugctl with its man page and bash completion, the CMake package
# (find_package(libdebug): libdebug::debug, libdebug::platform), pkg-config
# files, LICENSE and CHANGELOG. Test-only pieces (libplatform_testctl, the
# test-control headers, the static white-box library) stay in the build tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(LIBDEBUG_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/libdebug)

# Installed programs and libraries find their neighbours without LD_LIBRARY_PATH.
file(RELATIVE_PATH _lib_from_bin ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
set_target_properties(platform debug_shared PROPERTIES INSTALL_RPATH "$ORIGIN")
if(TARGET debugctl)
  set_target_properties(debugctl PROPERTIES INSTALL_RPATH "$ORIGIN/${_lib_from_bin}")
endif()

set_target_properties(debug_shared PROPERTIES EXPORT_NAME debug)
set_target_properties(platform PROPERTIES EXPORT_NAME platform)
install(TARGETS platform debug_shared EXPORT libdebugTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# A store loaded by URL (libplatform_sysdb_<scheme>.so) lives beside libplatform.
if(TARGET platform_etcd)
  set_target_properties(platform_etcd PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS platform_etcd LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/infra/debugging/include/libdebug
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(FILES ${LIBDEBUG_GENERATED_INCLUDE}/libdebug/debug_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/libdebug)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/infra/platform/include/platform
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h" PATTERN "test" EXCLUDE)

install(EXPORT libdebugTargets NAMESPACE libdebug:: DESTINATION ${LIBDEBUG_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/libdebugConfig.cmake.in
  ${CMAKE_BINARY_DIR}/libdebugConfig.cmake INSTALL_DESTINATION ${LIBDEBUG_CMAKE_DIR})
# Releases of one major version keep the interface.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/libdebugConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/libdebugConfig.cmake ${CMAKE_BINARY_DIR}/libdebugConfigVersion.cmake
  DESTINATION ${LIBDEBUG_CMAKE_DIR})

# pkg-config files carry the prefix they were installed to: they are written
# at install time, so `cmake --install --prefix P` gets P in them.
install(CODE "
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  foreach(pc libdebug libplatform)
    configure_file(\"${CMAKE_SOURCE_DIR}/cmake/\${pc}.pc.in\" \"${CMAKE_BINARY_DIR}/pkgconfig/\${pc}.pc\" @ONLY)
  endforeach()
  file(INSTALL \"${CMAKE_BINARY_DIR}/pkgconfig/libdebug.pc\" \"${CMAKE_BINARY_DIR}/pkgconfig/libplatform.pc\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
")

if(TARGET debugctl)
  install(TARGETS debugctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/tools/debugctl/debugctl.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_SOURCE_DIR}/tools/debugctl/debugctl.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME debugctl)
endif()

install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
