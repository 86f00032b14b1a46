# Run by cpack on the staged files before it makes the Debian package
# (CPACK_PRE_BUILD_SCRIPTS): compresses the man pages and the changelog, as
# Debian's policy wants them, with gzip -9n (the best compression, and no
# name or time stamp, so that the package is the same from the same tree).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(GZIP gzip REQUIRED)
set(staged ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share)
file(GLOB_RECURSE pages LIST_DIRECTORIES false ${staged}/man/*)
foreach(file IN LISTS pages ITEMS ${staged}/doc/holepunch/changelog)
  if(NOT file MATCHES "\\.gz$")
    execute_process(COMMAND ${GZIP} -9nf ${file} COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
