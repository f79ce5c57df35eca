# Run by CPack on a macOS archive's staged tree, before it packs it (CPACK_PRE_BUILD_SCRIPTS).
# Zig 0.11's linker takes -s only as "no debug map" and has no flag that drops symbols, and the
# strip rule CMake writes for a macOS executable passes Apple's `-u -r`, which llvm-strip refuses.
# llvm-strip with no flags keeps what dyld needs (the imports and __mh_execute_header) and, since
# the linker had signed the file ad hoc, signs what it writes again the same way, so arm64 macOS
# still runs it.
set(kivo_binary "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_KIVO_BINARY}")
execute_process(COMMAND "${CPACK_KIVO_STRIP}" "${kivo_binary}" COMMAND_ERROR_IS_FATAL ANY)
