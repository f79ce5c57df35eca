# Cross build for 64-bit Arm Linux with Debian's cross compiler. Libraries come from Debian's
# multiarch archive (libsqlite3-dev:arm64, libfmt-dev:arm64 under /usr/lib/aarch64-linux-gnu);
# headers and header-only packages are shared with the native build under /usr.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_STRIP aarch64-linux-gnu-strip)

# Runs a target binary on this host (qemu-user-static), for whoever needs to run one.
find_program(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
