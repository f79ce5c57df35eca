# The Windows build's tests run under Debian's wine64: CTest and gtest_discover_tests start each
# .exe through CMAKE_CROSSCOMPILING_EMULATOR. Wine keeps its state in a prefix of the build's own,
# made here once (about 4 s) so that the first tests, started in parallel, do not race to make it.
find_program(KIVO_WINE wine64 PATHS /usr/lib/wine REQUIRED)
set(KIVO_WINEPREFIX ${PROJECT_BINARY_DIR}/wine)
set(kivo_wine_env WINEPREFIX=${KIVO_WINEPREFIX} WINEDEBUG=-all)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env ${kivo_wine_env} ${KIVO_WINE})
if(NOT EXISTS ${KIVO_WINEPREFIX}/system.reg)
  message(STATUS "Making the wine prefix ${KIVO_WINEPREFIX}")
  execute_process(COMMAND /usr/bin/env ${kivo_wine_env} ${KIVO_WINE} wineboot --init
                  RESULT_VARIABLE kivo_wineboot OUTPUT_QUIET ERROR_QUIET)
  if(NOT kivo_wineboot EQUAL 0 OR NOT EXISTS ${KIVO_WINEPREFIX}/system.reg)
    message(FATAL_ERROR "wineboot could not make ${KIVO_WINEPREFIX} (${kivo_wineboot})")
  endif()
endif()
