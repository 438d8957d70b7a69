# Cross build for Windows with Debian's MinGW-w64 (posix threads), tested
# under Wine. Static executables: they need no DLL beyond the system's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TC_MINGW x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER   ${TC_MINGW}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${TC_MINGW}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER  ${TC_MINGW}-windres REQUIRED)
get_filename_component(_tc_bin "${CMAKE_CXX_COMPILER}" DIRECTORY)
get_filename_component(_tc_root "${_tc_bin}/../${TC_MINGW}" ABSOLUTE)
# Appended, so that -DCMAKE_FIND_ROOT_PATH=<deps prefix> (GoogleTest, JSON) stays.
list(APPEND CMAKE_FIND_ROOT_PATH "${_tc_root}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")
