# What `cmake --install` puts under the prefix, the Debian way (GNUInstallDirs),
# and the .deb that CPack makes of it (scripts/package).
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

# The man page, from the program's --help (help2man).
find_program(HELP2MAN help2man)
if(HELP2MAN)
    set(man ${CMAKE_BINARY_DIR}/kestravon.1)
    add_custom_command(OUTPUT ${man}.gz
        COMMAND ${HELP2MAN} --no-info --no-discard-stderr
            --name "the music driver of a DOS game on an emulated PC" --output ${man}
            $<TARGET_FILE:kestravon>
        COMMAND gzip -9nf ${man}
        DEPENDS kestravon
        COMMENT "Writing the man page kestravon.1")
    add_custom_target(manpage ALL DEPENDS ${man}.gz)
    install(FILES ${man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
    message(WARNING "help2man not found: no man page (Debian's help2man)")
endif()

# The .deb: dependencies from the shared libraries the files link
# (dpkg-shlibdeps), the soundfont as a recommendation.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestravon)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "kestravon developers <kestravon@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "music driver of a DOS game on an emulated PC, program and library")
set(CPACK_PACKAGE_DESCRIPTION
    "kestravon plays a Standard MIDI File on an emulated AdLib (OPL2) or Roland LAPC-I, as the game's driver did. The package holds the console program, the library libkestravon (shared and static) with its C header, pkg-config and CMake files, a man page and the demo song.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS fluid-soundfont-gm)
set(CPACK_STRIP_FILES OFF)
include(CPack)
