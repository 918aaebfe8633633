# What `cmake --install` puts under the prefix, the Debian way (GNUInstallDirs).
# The Debian packages are made from the same install by debian/rules (scripts/package).
include(CMakePackageConfigHelpers)

# The program, the two libraries and the header.
install(TARGETS kestravon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS kestravon_shared kestravon_static EXPORT kestravonTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The demo song, which the program plays when the current directory has none.
install(FILES songs/vorlek.mid DESTINATION ${CMAKE_INSTALL_DATADIR}/kestravon)

# find_package(kestravon): kestravon::kestravon (shared), kestravon::kestravon_static.
set(KESTRAVON_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kestravon)
install(EXPORT kestravonTargets NAMESPACE kestravon:: DESTINATION ${KESTRAVON_CMAKE_DIR})
configure_package_config_file(cmake/kestravonConfig.cmake.in
    ${CMAKE_BINARY_DIR}/kestravonConfig.cmake INSTALL_DESTINATION ${KESTRAVON_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kestravonConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/kestravonConfig.cmake
    ${CMAKE_BINARY_DIR}/kestravonConfigVersion.cmake DESTINATION ${KESTRAVON_CMAKE_DIR})

# kestravon.pc. Its prefix is the one installed to, known only at install
# time (cmake --install --prefix), so the file is written then.
list(JOIN KESTRAVON_SYSTEM_LIBS " -l" kestravon_libs_private)
set(kestravon_libs_private "-l${kestravon_libs_private} -lstdc++ -lm -pthread")
set(KESTRAVON_PREFIX "@KESTRAVON_PREFIX@") # filled in at install time
configure_file(cmake/kestravon.pc.in ${CMAKE_BINARY_DIR}/kestravon.pc.in @ONLY)
install(CODE "
    file(READ \"${CMAKE_BINARY_DIR}/kestravon.pc.in\" pc)
    string(REPLACE \"@KESTRAVON_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" pc \"\${pc}\")
    file(WRITE \"${CMAKE_BINARY_DIR}/kestravon.pc\" \"\${pc}\")")
install(FILES ${CMAKE_BINARY_DIR}/kestravon.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The man page, kept in the tree (docs/kestravon.1), installed compressed.
set(man ${CMAKE_BINARY_DIR}/kestravon.1.gz)
add_custom_command(OUTPUT ${man}
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/docs/kestravon.1 > ${man}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/kestravon.1
    COMMENT "Compressing the man page kestravon.1")
add_custom_target(manpage ALL DEPENDS ${man})
install(FILES ${man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Everything the install takes, for a build that makes only that (scripts/setup).
add_custom_target(installable)
add_dependencies(installable kestravon kestravon_shared kestravon_static manpage)
