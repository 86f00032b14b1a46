# What the project installs, and its packages (cpack):
#
#   cpack --preset deb    the Debian package, from the deb preset's build
#   cpack --preset zip    the Windows ZIP, from the windows preset's build
#
# On Linux the programs are installed under names that do not clash on a
# user's PATH (holepunch-server; the build tree keeps server), with their man
# pages, the systemd unit of the server and the package's documents. On
# Windows the ZIP holds the programs under their build names (server.exe),
# the license, a README.txt for Windows users (packaging/windows/README.txt)
# and each man page rendered as HTML with a note for Windows users
# (cmake/windows-page.cmake).
#
# The Debian package is made by cpack from these install rules rather than
# from a debian/ directory: one description of what is installed serves
# "cmake --install", the package and the ZIP, and the build stays in build/
# (dpkg-buildpackage writes its results beside the source tree). What
# debhelper would add is done here: dpkg-buildflags' flags
# (cmake/debian-flags.cmake), dh_strip's stripping, dh_compress's gzip -9n
# (cmake/deb-compress.cmake), the changelog and the copyright file, and
# dh_installsystemd's maintainer scripts (packaging/postinst, prerm, postrm).
# Not done: a source package, and enabling and starting the units on
# installation; they are left for the administrator to enable.
#
# Each program: one holepunch_install_program line.
include(GNUInstallDirs)

find_program(MANDOC mandoc)

# holepunch_install_program(<target> <installed name> <man page>)
# Installs a program and its page (section 1). --strip, and cpack, strip the
# renamed program, which install(TARGETS) would do for its own name only, and
# drop the sections that Debian's dh_strip drops too.
function(holepunch_install_program target name page)
  get_filename_component(page ${page} ABSOLUTE)
  if(WIN32)
    install(TARGETS ${target} RUNTIME DESTINATION .)
    if(NOT MANDOC)
      message(WARNING "mandoc not found: the Windows package will have no page of ${name}")
      return()
    endif()
    set(html ${CMAKE_BINARY_DIR}/man/${name}.1.html)
    # %N.%S.html: a page's reference to another one links to its file beside
    # it; windows-page.cmake unlinks the references to pages that the ZIP
    # lacks and puts a note for Windows users at the head of the page.
    string(REPLACE ";" "," pages "${HOLEPUNCH_ZIP_PAGES}")
    add_custom_command(OUTPUT ${html}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                       COMMAND ${MANDOC} -Thtml -Oman=%N.%S.html ${page} > ${html}.mandoc
                       COMMAND ${CMAKE_COMMAND} -DIN=${html}.mandoc -DOUT=${html}
                               -DPAGES=${pages} -P ${PROJECT_SOURCE_DIR}/cmake/windows-page.cmake
                       DEPENDS ${page} ${PROJECT_SOURCE_DIR}/cmake/windows-page.cmake VERBATIM)
    add_custom_target(${target}_page ALL DEPENDS ${html})
    install(FILES ${html} DESTINATION .)
    return()
  endif()
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME ${name})
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
                              --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${name}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()")
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

# The pages that the Windows ZIP holds, so that they link each other.
set(HOLEPUNCH_ZIP_PAGES holepunch-server.1.html holepunch-client.1.html holepunch-netcheck.1.html
                        holepunch-cat.1.html)
holepunch_install_program(server holepunch-server server/holepunch-server.1)
holepunch_install_program(client holepunch-client client/holepunch-client.1)
holepunch_install_program(netcheck holepunch-netcheck netcheck/holepunch-netcheck.1)
holepunch_install_program(holepunch-cat holepunch-cat cat/holepunch-cat.1)

set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/holepunch)
if(WIN32)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
  # The getting-started text of the ZIP, with Windows' line ends for Notepad.
  configure_file(packaging/windows/README.txt README.txt @ONLY NEWLINE_STYLE WIN32)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt DESTINATION .)
else()
  install(FILES LICENSE DESTINATION ${doc_dir} RENAME copyright)
  install(FILES packaging/README DESTINATION ${doc_dir})
  # Debian's name for the changelog of a package that is its own upstream;
  # the package compresses it (cmake/deb-compress.cmake).
  install(FILES packaging/changelog DESTINATION ${doc_dir})
  # The unit starts the installed server, wherever the prefix put it.
  configure_file(packaging/holepunch-server.service.in holepunch-server.service @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/holepunch-server.service
                packaging/holepunch-server.socket
          DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()

# Debian package names allow no underscore, so the package is "holepunch".
set(CPACK_PACKAGE_NAME holepunch)
set(CPACK_PACKAGE_VENDOR "The hole_punch authors")
set(HOLE_PUNCH_MAINTAINER "hole_punch maintainers <maintainers@users.noreply.c-seed-426e312b.example>"
    CACHE STRING "The Maintainer field of the Debian package: a name and an address")
set(CPACK_PACKAGE_CONTACT "${HOLE_PUNCH_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "UDP and TCP hole punching: rendezvous server, client, NAT check, pipe")
# Debian's extended description: lines of at most 80 characters.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "holepunch-server pairs two clients and tells each the other's public\n"
       "endpoint. holepunch-client opens a direct UDP or TCP path to its peer\n"
       "through the NATs in front of both, and trades its clock with the peer\n"
       "once a second. A systemd unit serves pair after pair.\n"
       "holepunch-netcheck measures this host's NAT with STUN and says whether a\n"
       "UDP and a TCP punch can work. holepunch-cat opens the client's path and\n"
       "carries standard input and output, a command or a local service over it.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The C and C++ runtime libraries that the programs link, found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Man pages and the changelog compressed, as Debian wants them.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb-compress.cmake)
# The maintainer scripts of a systemd service, as dh_installsystemd writes
# them for units that are not enabled on installation: systemd reloads its
# units after each change, an upgrade restarts a running server, a removal
# stops it and its socket first, a purge takes back what enabling made.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/prerm ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

if(WIN32)
  set(CPACK_ARCHIVE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-win64)
else()
  # The package installs where the build's prefix says (the deb preset: /usr),
  # so that the unit names the server where it is.
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
endif()
include(CPack)
