# Cross-builds the Windows executables with Debian's MinGW-w64 (the -posix
# thread model, which GoogleTest needs).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# The build's tests run under Wine, through the wrapper that gives them a
# private prefix in the build tree (see tests/wine/wine-run).
get_filename_component(wine_run "${CMAKE_CURRENT_LIST_DIR}/../tests/wine/wine-run" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${wine_run};--prefix;${CMAKE_BINARY_DIR}/wine-prefix")
