# Builds with Zig's clang and libc++ for a target this machine has no toolchain of its own for:
# KIVO_ZIG_TARGET is a Zig target such as x86_64-linux-musl, aarch64-macos.13.0 or
# x86_64-macos.13.0. Zig brings each target's C library headers (musl's, or Apple's libSystem
# stubs) and builds libc++ for it; scripts/install-deps --package installs it under
# /opt/kivo-toolchain. The libraries that Debian ships compiled for glibc are replaced by
# cmake/bundled-deps.cmake.
if(NOT KIVO_ZIG_TARGET)
  message(FATAL_ERROR "cmake/zig.cmake needs KIVO_ZIG_TARGET (such as x86_64-linux-musl)")
endif()
set(KIVO_ZIG /opt/kivo-toolchain/zig-0.11.0/zig CACHE FILEPATH "Zig 0.11.0")
# try_compile projects read this file again and need both.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KIVO_ZIG_TARGET KIVO_ZIG)

if(KIVO_ZIG_TARGET MATCHES "macos")
  set(CMAKE_SYSTEM_NAME Darwin)
  # The host itself needs macOS 13.0; the target's version suffix says the same to the linker.
  set(CMAKE_OSX_DEPLOYMENT_TARGET 13.0)
else()
  set(CMAKE_SYSTEM_NAME Linux)
endif()
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${KIVO_ZIG_TARGET}")
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64" AND CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
endif()

set(CMAKE_C_COMPILER "${KIVO_ZIG}" cc -target ${KIVO_ZIG_TARGET})
set(CMAKE_CXX_COMPILER "${KIVO_ZIG}" c++ -target ${KIVO_ZIG_TARGET})
# Debian's LLVM reads and writes the archives of every target.
find_program(CMAKE_AR NAMES llvm-ar-14 llvm-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib-14 llvm-ranlib REQUIRED)
find_program(CMAKE_STRIP NAMES llvm-strip-14 llvm-strip REQUIRED)
# Nothing of this machine's libraries or headers may leak into the build.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH /nonexistent)
