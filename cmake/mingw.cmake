# Cross build for 64-bit Windows with Debian's MinGW-w64 g++, the flavour with POSIX threads
# (std::thread and std::mutex over winpthreads). The libraries Debian ships are compiled for
# glibc, so cmake/mingw-deps.cmake puts in their place what Windows needs: SQLite from the pinned
# amalgamation, GoogleTest from Debian's sources, the header-only ones as they are.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KIVO_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${KIVO_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KIVO_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${KIVO_MINGW}-windres)
set(CMAKE_STRIP ${KIVO_MINGW}-strip)

# Nothing of this machine's libraries or headers may leak into the build.
set(CMAKE_FIND_ROOT_PATH /usr/${KIVO_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
