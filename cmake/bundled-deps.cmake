# The libraries of a Zig build (cmake/zig.cmake) or a Windows one (cmake/mingw.cmake), as targets
# of the names find_package gives the native builds. The header-only ones are Debian's, seen through a directory of their own so that
# /usr/include, glibc's headers among them, stays out of the build; SQLite is compiled from
# upstream's amalgamation and GoogleTest from Debian's sources in /usr/src/googletest.
set(KIVO_SQLITE_AMALGAMATION /opt/kivo-toolchain/sqlite-autoconf-3440200
    CACHE PATH "SQLite's amalgamation (scripts/install-deps --package)")
if(NOT EXISTS ${KIVO_SQLITE_AMALGAMATION}/sqlite3.c)
  message(FATAL_ERROR "no ${KIVO_SQLITE_AMALGAMATION}/sqlite3.c: run scripts/install-deps --package")
endif()

set(kivo_headers ${PROJECT_BINARY_DIR}/zig-headers)
file(MAKE_DIRECTORY ${kivo_headers})
foreach(dir CLI nlohmann fmt)
  if(NOT EXISTS ${kivo_headers}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${kivo_headers}/${dir} SYMBOLIC)
  endif()
endforeach()

add_library(CLI11::CLI11 INTERFACE IMPORTED)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
add_library(fmt::fmt-header-only INTERFACE IMPORTED)
foreach(target CLI11::CLI11 nlohmann_json::nlohmann_json fmt::fmt-header-only)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${kivo_headers}
                                             INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${kivo_headers})
endforeach()
set_target_properties(fmt::fmt-header-only PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)

# Upstream's defaults, less the loading of extensions, which a static binary has no use for.
add_library(kivo_sqlite3 STATIC ${KIVO_SQLITE_AMALGAMATION}/sqlite3.c)
target_include_directories(kivo_sqlite3 SYSTEM PUBLIC ${KIVO_SQLITE_AMALGAMATION})
target_compile_definitions(kivo_sqlite3 PRIVATE SQLITE_OMIT_LOAD_EXTENSION=1 SQLITE_DQS=0)
target_compile_options(kivo_sqlite3 PRIVATE -w)
add_library(SQLite::SQLite3 ALIAS kivo_sqlite3)

if(KIVO_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # GoogleTest names its targets GTest::gtest and so on itself.
endif()
