# Whether to build the tests: CTest's BUILD_TESTING. Asked for either way
# (-DBUILD_TESTING=ON or OFF, as the presets do), that holds, and tests asked
# for without GoogleTest stop the configuration with a message. Not asked
# for, the tests are built when GoogleTest is there, so that a plain
# "cmake -B build" on a machine with only cmake, make and g++ builds the
# programs. The choice is kept in the cache; -DBUILD_TESTING=ON changes it.
if(NOT DEFINED CACHE{BUILD_TESTING})
  if(DEFINED HOLE_PUNCH_TESTS)
    # HOLE_PUNCH_TESTS, where a command line or a cache gives it, chooses as BUILD_TESTING does.
    set(testing_default ${HOLE_PUNCH_TESTS})
  elseif(CMAKE_CROSSCOMPILING)
    set(GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
    set(testing_default OFF)
    if(EXISTS ${GOOGLETEST_SOURCE}/CMakeLists.txt)
      set(testing_default ON)
    endif()
  else()
    find_package(GTest QUIET)
    set(testing_default ${GTest_FOUND})
  endif()
  if(NOT testing_default)
    message(STATUS "GoogleTest not found: building the programs without the tests "
                   "(-DBUILD_TESTING=ON asks for them)")
  endif()
  set(BUILD_TESTING ${testing_default} CACHE BOOL "Build the tests (they need GoogleTest)")
endif()
include(CTest)
