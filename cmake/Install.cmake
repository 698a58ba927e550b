# Installation and the Debian package.
#
#   cmake --install build [--prefix P] [--strip]     (DESTDIR is honoured)
#     bin/tamrix, bin/tamrix-gateway-sim
#     share/man/man1/*.1.gz                           one page per command, from the command tree
#     share/bash-completion/completions/tamrix        where each shell looks by itself
#     share/zsh/vendor-completions/_tamrix
#     share/fish/vendor_completions.d/tamrix.fish
#     share/doc/tamrix/{copyright,changelog.gz,README.md}
#   cpack -G DEB (in the build directory; `make deb`) -> tamrix_<version>_<arch>.deb
#
# The manual pages and completion scripts are made at build time by the built programs
# themselves (cmake/GenerateShare.cmake), so they always describe the binaries they ship with.
include(GNUInstallDirs)

set(TAMRIX_MAINTAINER "Tamrix developers <dev@tamrix.example>" CACHE STRING
    "Maintainer of the Debian package (name <address>)")

set(TAMRIX_SHARE_DIR ${PROJECT_BINARY_DIR}/share)
set(TAMRIX_SHARE_STAMP ${PROJECT_BINARY_DIR}/share.stamp)
set(share_deps tamrix ${PROJECT_SOURCE_DIR}/cmake/GenerateShare.cmake
    ${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_SOURCE_DIR}/packaging/copyright)
set(sim_bin "")
if(TARGET tamrix-gateway-sim)
  list(APPEND share_deps tamrix-gateway-sim)
  set(sim_bin $<TARGET_FILE:tamrix-gateway-sim>)
endif()
add_custom_command(
  OUTPUT ${TAMRIX_SHARE_STAMP}
  COMMAND ${CMAKE_COMMAND} -DTAMRIX=$<TARGET_FILE:tamrix> -DSIM=${sim_bin} -DOUT=${TAMRIX_SHARE_DIR}
          -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DPACKAGE_VERSION=${PROJECT_VERSION}
          -DMAINTAINER=${TAMRIX_MAINTAINER}
          -P ${PROJECT_SOURCE_DIR}/cmake/GenerateShare.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${TAMRIX_SHARE_STAMP}
  DEPENDS ${share_deps}
  COMMENT "Generating manual pages and shell completion scripts"
  VERBATIM)
add_custom_target(tamrix_share ALL DEPENDS ${TAMRIX_SHARE_STAMP})

install(TARGETS tamrix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET tamrix-gateway-sim)
  install(TARGETS tamrix-gateway-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(DIRECTORY ${TAMRIX_SHARE_DIR}/man/man1/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        FILES_MATCHING PATTERN "*.1.gz")
install(FILES ${TAMRIX_SHARE_DIR}/bash-completion/completions/tamrix
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${TAMRIX_SHARE_DIR}/zsh/vendor-completions/_tamrix
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${TAMRIX_SHARE_DIR}/fish/vendor_completions.d/tamrix.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${TAMRIX_SHARE_DIR}/doc/tamrix/copyright ${TAMRIX_SHARE_DIR}/doc/tamrix/changelog.gz
              ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package. libcurl and libsecret are loaded with dlopen, so dpkg-shlibdeps cannot see
# them: they are declared here, beside what it finds.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tamrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tamrix")
set(CPACK_PACKAGE_CONTACT ${TAMRIX_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client for the Tamrix partner-onboarding gateway")
# One string: set() with several arguments would make a list, joined by semicolons.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "tamrix signs a sys-admin in to the Tamrix gateway and caches the token in the\n"
    "OS secret store, creates verification documents, registers partner companies\n"
    "and confirms their e-mail addresses, from scripts or an interactive menu.\n"
    "\n"
    "tamrix-gateway-sim, a local stand-in for the gateway with fault injection, is\n"
    "included for rehearsing an onboarding and for tests.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TAMRIX_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libsecret-1-0")
include(CPack)
