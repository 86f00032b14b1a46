# Installs the two programs and their man pages under names that do not
# clash on a user's PATH (the build tree keeps server and client), and makes
# a Debian package of them: cpack --preset deb.
include(GNUInstallDirs)

install(PROGRAMS $<TARGET_FILE:server> DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME holepunch-server${CMAKE_EXECUTABLE_SUFFIX})
install(PROGRAMS $<TARGET_FILE:client> DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME holepunch-client${CMAKE_EXECUTABLE_SUFFIX})
if(NOT WIN32)
  install(FILES server/holepunch-server.1 client/holepunch-client.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/holepunch
          RENAME copyright)
endif()

# Debian package names allow no underscore, so the package is "holepunch".
set(CPACK_PACKAGE_NAME holepunch)
set(CPACK_PACKAGE_VENDOR "The hole_punch authors")
set(CPACK_PACKAGE_CONTACT "The hole_punch authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "UDP and TCP hole punching: rendezvous server and client")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "holepunch-server pairs two clients and tells each the other's public endpoint. "
       "holepunch-client opens a direct UDP or TCP path to its peer through the NATs in front "
       "of both, and trades its clock with the peer once a second.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The C and C++ runtime libraries that the programs link, found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
