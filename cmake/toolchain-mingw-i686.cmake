# Cross build for 32-bit Windows with Debian's mingw-w64 i686 compiler, posix thread model:
# GCC 12's win32 thread model has no std::mutex or std::thread, which the runtime uses.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(PAL_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${PAL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PAL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PAL_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PAL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The tests run under Wine, through a wrapper that keeps Wine's state in the build folder.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
