# GoogleTest for the tests. Linux builds link Debian's prebuilt library
# (libgtest-dev), which takes no build time of its own. A cross build for
# Windows cannot link that library, so it builds GoogleTest from Debian's
# sources (googletest) with its own compiler.
if(CMAKE_CROSSCOMPILING)
  set(GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  if(NOT EXISTS ${GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "The tests need GoogleTest's sources in ${GOOGLETEST_SOURCE} "
                        "(Debian's googletest); -DBUILD_TESTING=OFF builds the programs alone")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest)
  if(NOT GTest_FOUND)
    message(FATAL_ERROR "The tests need GoogleTest (Debian's libgtest-dev); "
                        "-DBUILD_TESTING=OFF builds the programs alone")
  endif()
endif()
