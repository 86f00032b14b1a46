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
set(windows_netcheck ${WINDOWS_BUILD_DIR}/netcheck/netcheck.exe)
add_wine_fixture(wine ${windows_prefix} REQUIRE_FILES ${windows_server} ${windows_client})

# One wineserver carries the sockets of every Windows program of its prefix,
# and suites that share one hold up each other's programs for seconds (a
# client silent for 5 to 15 s, a server that does not come up), so two
# suites never run on one prefix at once. As root, each suite gets a prefix
# and a network namespace of its own (wine-apart: a clone of the fixture's
# prefix, its wineserver and port 4567 in that namespace), and the suites run
# side by side with each other and with the native ones. Otherwise they
# share the fixture's prefix and take turns (lock wineserver).
execute_process(COMMAND id -u OUTPUT_VARIABLE user_id OUTPUT_STRIP_TRAILING_WHITESPACE)
if(user_id STREQUAL "0")
  set(default_apart ON)
else()
  set(default_apart OFF)
endif()
option(WINE_SUITES_APART "Each Wine suite in a prefix and network namespace of its own (root)"
       ${default_apart})

get_filename_component(WINE_APART "${CMAKE_CURRENT_LIST_DIR}/wine-apart" ABSOLUTE)
set(wine_prefixes ${CMAKE_CURRENT_BINARY_DIR}/wine-prefixes)
# wine_suite_setting(<test> <variable>): in <variable>, the test's Wine
# command prefix; in <variable>_launcher, what the test runs through.
function(wine_suite_setting test variable)
  if(WINE_SUITES_APART)
    set(${variable} "${WINE_RUN} --prefix ${wine_prefixes}/${test}" PARENT_SCOPE)
    set(${variable}_launcher ${WINE_APART} ${windows_prefix} ${wine_prefixes}/${test}
        PARENT_SCOPE)
  else()
    set(${variable} "${WINE_RUN} --prefix ${windows_prefix}" PARENT_SCOPE)
    set(${variable}_launcher "" PARENT_SCOPE)
  endif()
endfunction()
# Marks a Wine test: the fixture, the label, and the turns when not apart.
function(wine_suite_properties test)
  set_property(TEST ${test} APPEND PROPERTY LABELS wine)
  set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED wine)
  if(NOT WINE_SUITES_APART)
    set_property(TEST ${test} APPEND PROPERTY RESOURCE_LOCK wineserver)
  endif()
endfunction()

wine_suite_setting(@SUITE@ wine_command)
add_blackbox_tests(SUFFIX _wine COMMAND_PREFIX ${wine_command} LAUNCHER ${wine_command_launcher}
                   SERVER ${windows_server} CLIENT ${windows_client})
foreach(suite IN LISTS BLACKBOX_SUITES)
  wine_suite_properties(${suite}_wine)
endforeach()
# A wine-apart run cut short may leave its Wine running; the fixture's end
# stops every one, as it stops the shared prefix's.
if(WINE_SUITES_APART)
  add_test(NAME wine_stop_apart COMMAND ${WINE_APART} --stop ${wine_prefixes})
  set_tests_properties(wine_stop_apart PROPERTIES FIXTURES_CLEANUP wine LABELS wine TIMEOUT 60)
endif()

add_executable(mixed_test mixed_test.cpp)
target_link_libraries(mixed_test PRIVATE blackbox_support GTest::gtest_main)
wine_suite_setting(mixed_test wine_command)
add_test(NAME mixed_test COMMAND ${wine_command_launcher} $<TARGET_FILE:mixed_test>)
set_tests_properties(mixed_test PROPERTIES
  ENVIRONMENT "LINUX_SERVER_COMMAND=$<TARGET_FILE:server>;LINUX_CLIENT_COMMAND=$<TARGET_FILE:client>;WINDOWS_SERVER_COMMAND=${wine_command} ${windows_server};WINDOWS_CLIENT_COMMAND=${wine_command} ${windows_client}"
  TIMEOUT 300)
wine_suite_properties(mixed_test)
if(NOT WINE_SUITES_APART)
  set_property(TEST mixed_test APPEND PROPERTY RESOURCE_LOCK port4567)
endif()

# holepunch-cat's loopback table against holepunch-cat.exe, server.exe and
# client.exe: every row but the 16 MB echo under -e (see the suite).
set(test cat_loopback_test_wine)
wine_suite_setting(${test} wine_command)
add_test(NAME ${test} COMMAND ${wine_command_launcher} ${CMAKE_CURRENT_SOURCE_DIR}/cat_loopback_test.py)
set_tests_properties(${test} PROPERTIES
  ENVIRONMENT "SERVER_COMMAND=${wine_command} ${windows_server};CAT_COMMAND=${wine_command} ${WINDOWS_BUILD_DIR}/cat/holepunch-cat.exe;CLIENT_COMMAND=${wine_command} ${windows_client}"
  TIMEOUT 300)
wine_suite_properties(${test})
if(NOT WINE_SUITES_APART)
  set_property(TEST ${test} APPEND PROPERTY RESOURCE_LOCK port4567)
endif()
set(test cat_udp_idle_test_wine)
wine_suite_setting(${test} wine_command)
add_test(NAME ${test}
         COMMAND ${wine_command_launcher} ${CMAKE_CURRENT_SOURCE_DIR}/cat_loopback_test.py udp_idle)
set_tests_properties(${test} PROPERTIES
  ENVIRONMENT "SERVER_COMMAND=${wine_command} ${windows_server};CAT_COMMAND=${wine_command} ${WINDOWS_BUILD_DIR}/cat/holepunch-cat.exe"
  TIMEOUT 120)
wine_suite_properties(${test})

# The network check's Python suites against netcheck.exe, each with its own
# Wine as the suites above:
#   netcheck_loopback_test_wine: coturn on 127.0.0.2 and 127.0.0.3 of the
#     loopback, ports of its choosing;
#   port_mapping_loopback_test_wine: the port-mapping look against the
#     gateways scripted on loopback (the gateway named with --gateway, as the
#     route table of the namespace has none).
foreach(script netcheck_loopback_test port_mapping_loopback_test)
  set(test ${script}_wine)
  wine_suite_setting(${test} wine_command)
  separate_arguments(wine_words UNIX_COMMAND "${wine_command}")
  add_test(NAME ${test}
           COMMAND ${wine_command_launcher} ${CMAKE_CURRENT_SOURCE_DIR}/${script}.py ${wine_words}
                   ${windows_netcheck})
  set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
  wine_suite_properties(${test})
endforeach()
