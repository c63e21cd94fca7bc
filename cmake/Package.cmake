# Installation layout and the Debian package (scripts/package.sh runs cpack).
include(GNUInstallDirs)
# Installing (and so cpack) builds only what it installs, not the tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# Debian names the folder after the package, not after the CMake project.
set(PACKAGE_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tracking-server)

get_property(PACKAGED_SIMULATORS GLOBAL PROPERTY ALL_SIMULATORS)
install(TARGETS tracking-server ${PACKAGED_SIMULATORS} igtl-listen
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET pivot-calibrate)
  install(TARGETS pivot-calibrate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${PACKAGE_DOC_DIR}/examples
        FILES_MATCHING PATTERN "*.xml" PATTERN "*.service")
# The same layout as the source tree, so that the links between the documents work.
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${PACKAGE_DOC_DIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${PACKAGE_DOC_DIR}/docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
# systemd looks in /lib/systemd/system for units of packages.
install(FILES ${CMAKE_SOURCE_DIR}/examples/tracking-server.service DESTINATION /lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tracking-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Tracking server for medical interventions (NDI, EndoScout, MR raw data, OpenIGTLink)")
set(CPACK_PACKAGE_CONTACT "Tracking server developers <tracking-server@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_STRIP_FILES ON)
# dpkg-shlibdeps derives the library packages (ACE, FFTW, newmat, pugixml,
# libpng, OpenIGTLink, cpp-httplib, libstdc++) from the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
