# Running the Windows build under Wine from CTest: the wrapper, and a fixture
# that starts Wine before the first test that needs it and ends every Wine
# process after the last one, so that none is left once the tests are done.
get_filename_component(WINE_RUN "${CMAKE_CURRENT_LIST_DIR}/wine-run" ABSOLUTE)

# add_wine_fixture(<fixture> <prefix> [REQUIRE_FILES <file>...])
# Adds the tests <fixture>_start (creates the prefix on first use, starts
# Wine's server and helpers) and <fixture>_stop. The files named after
# REQUIRE_FILES are checked at the start: a missing Windows build then fails
# the set-up, and CTest does not run the tests that need it.
function(add_wine_fixture fixture prefix)
  cmake_parse_arguments(PARSE_ARGV 2 wine "" "" "REQUIRE_FILES")
  add_test(NAME ${fixture}_start
           COMMAND ${CMAKE_COMMAND} "-DWINE_RUN=${WINE_RUN}" "-DPREFIX=${prefix}"
                   "-DREQUIRE_FILES=${wine_REQUIRE_FILES}" -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/start.cmake)
  add_test(NAME ${fixture}_stop COMMAND ${WINE_RUN} --prefix ${prefix} --stop)
  # Creating a prefix takes about ten seconds, and much longer on a busy machine.
  set_tests_properties(${fixture}_start PROPERTIES FIXTURES_SETUP ${fixture} LABELS wine
                                                   TIMEOUT 300)
  set_tests_properties(${fixture}_stop PROPERTIES FIXTURES_CLEANUP ${fixture} LABELS wine
                                                  TIMEOUT 60)
endfunction()

if(CMAKE_CROSSCOMPILING AND WIN32)
  # The Windows build: its unit tests run under Wine through the toolchain's
  # CMAKE_CROSSCOMPILING_EMULATOR, in the prefix that it names.
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 2 windows_prefix)
  get_property(windows_tests DIRECTORY PROPERTY TESTS)
  add_wine_fixture(wine ${windows_prefix})
  if(windows_tests)
    set_property(TEST ${windows_tests} APPEND PROPERTY FIXTURES_REQUIRED wine)
    set_property(TEST ${windows_tests} APPEND PROPERTY LABELS wine)
  endif()
  return()
endif()

# The Linux build runs the black-box suites a second time, against the .exe
# files of a Windows build of the same sources, and the mixed runs of both.
# The Windows build's directory is named here (test.sh does so); the tests are
# registered whether or not its programs exist yet, so that a missing Windows
# build fails the Wine fixture instead of leaving the tests out unnoticed.
set(WINDOWS_BUILD_DIR "" CACHE PATH
    "A Windows build of this project, whose .exe files the wine tests run under Wine")
if(NOT WINDOWS_BUILD_DIR OR NOT TARGET client)
  return()
endif()

# The same prefix as the Windows build's own tests (see cmake/mingw-w64.cmake).
set(windows_prefix ${WINDOWS_BUILD_DIR}/wine-prefix)
set(windows_server ${WINDOWS_BUILD_DIR}/server.exe)
set(windows_client ${WINDOWS_BUILD_DIR}/client/client.exe)
set(wine_command "${WINE_RUN} --prefix ${windows_prefix}")
add_wine_fixture(wine ${windows_prefix} REQUIRE_FILES ${windows_server} ${windows_client})

add_blackbox_tests(SUFFIX _wine COMMAND_PREFIX ${wine_command}
                   SERVER ${windows_server} CLIENT ${windows_client})
# One wineserver carries the sockets of every Windows program of the prefix.
# Run side by side, these suites were seen to hold up each other's programs
# for seconds (a client silent for 5 to 15 s, a server that did not come up),
# while each passed alone; so the suites that run Windows programs take turns.
foreach(suite IN LISTS BLACKBOX_SUITES)
  set_property(TEST ${suite}_wine APPEND PROPERTY LABELS wine)
  set_property(TEST ${suite}_wine APPEND PROPERTY FIXTURES_REQUIRED wine)
  set_property(TEST ${suite}_wine APPEND PROPERTY RESOURCE_LOCK wineserver)
endforeach()

add_executable(mixed_test mixed_test.cpp)
target_link_libraries(mixed_test PRIVATE blackbox_support GTest::gtest_main)
add_test(NAME mixed_test COMMAND mixed_test)
set_tests_properties(mixed_test PROPERTIES
  ENVIRONMENT "LINUX_SERVER_COMMAND=$<TARGET_FILE:server>;LINUX_CLIENT_COMMAND=$<TARGET_FILE:client>;WINDOWS_SERVER_COMMAND=${wine_command} ${windows_server};WINDOWS_CLIENT_COMMAND=${wine_command} ${windows_client}"
  RESOURCE_LOCK "port4567;wineserver"
  FIXTURES_REQUIRED wine
  LABELS wine
  TIMEOUT 300)

# The network check's loopback suite against netcheck.exe (coturn on
# 127.0.0.2 and 127.0.0.3 of the host's loopback, ports of its choosing).
add_test(NAME netcheck_loopback_test_wine
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/netcheck_loopback_test.py ${WINE_RUN} --prefix
                 ${windows_prefix} ${WINDOWS_BUILD_DIR}/netcheck/netcheck.exe)
set_tests_properties(netcheck_loopback_test_wine PROPERTIES
  RESOURCE_LOCK wineserver
  FIXTURES_REQUIRED wine
  LABELS wine
  SKIP_RETURN_CODE 77
  TIMEOUT 300)

# The port-mapping look of netcheck.exe against the gateways scripted on
# loopback (the gateway named with --gateway, as the route table of the
# namespace has none).
add_test(NAME port_mapping_loopback_test_wine
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/port_mapping_loopback_test.py ${WINE_RUN} --prefix
                 ${windows_prefix} ${WINDOWS_BUILD_DIR}/netcheck/netcheck.exe)
set_tests_properties(port_mapping_loopback_test_wine PROPERTIES
  RESOURCE_LOCK wineserver
  FIXTURES_REQUIRED wine
  LABELS wine
  SKIP_RETURN_CODE 77
  TIMEOUT 300)
