# The set-up of the Wine fixture (see wine.cmake): checks that the Windows
# programs exist, then starts Wine for the prefix.
#   cmake -DWINE_RUN=<wrapper> -DPREFIX=<dir> [-DREQUIRE_FILES=<file;...>] -P start.cmake
foreach(file IN LISTS REQUIRE_FILES)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file} is missing: build the Windows executables first "
                        "(cmake --preset windows && cmake --build --preset windows)")
  endif()
endforeach()
execute_process(COMMAND "${WINE_RUN}" --prefix "${PREFIX}" --start RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Wine did not start for ${PREFIX}: ${result}")
endif()
