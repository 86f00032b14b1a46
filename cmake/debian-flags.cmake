# Debian's build flags, as dpkg-buildflags gives them, with every hardening
# feature: fortified functions (-D_FORTIFY_SOURCE=2 with optimisation), the
# stack protector, read-only relocations bound at start (relro, now) and a
# position-independent executable (Debian's gcc builds one by default).
# They come on top of the build type's flags; a later -O of the build type
# wins over dpkg's -O2.
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
  message(FATAL_ERROR "HOLE_PUNCH_DEBIAN_FLAGS needs dpkg-buildflags (Debian's dpkg-dev)")
endif()

# dpkg-buildflags <FLAGS>: the flags, read in the source tree so that its
# -ffile-prefix-map names the source tree as "." in the binaries.
function(debian_build_flags out name)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                          ${DPKG_BUILDFLAGS} --get ${name}
                  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

debian_build_flags(debian_cppflags CPPFLAGS)
debian_build_flags(debian_cxxflags CXXFLAGS)
debian_build_flags(debian_ldflags LDFLAGS)
string(APPEND CMAKE_CXX_FLAGS " ${debian_cppflags} ${debian_cxxflags}")
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${debian_ldflags}")
message(STATUS "Debian's build flags: ${debian_cppflags} ${debian_cxxflags} ${debian_ldflags}")
