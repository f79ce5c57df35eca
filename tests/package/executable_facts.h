#pragma once

// What a release binary says about itself, read from its own headers: the machine it is for, what
// it needs from the system that runs it, and whether it is stripped or signed. Linux archives
// carry ELF files; macOS archives carry Mach-O files, which no machine here can run, so their
// headers are all the release check can see of them; the Windows archive carries a PE file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ElfFacts {
  std::uint16_t machine = 0;      // EM_X86_64, EM_AARCH64, ...
  bool has_interpreter = false;   // dynamically linked: needs the system's loader
  bool has_symbol_table = false;  // not stripped
};

// Throws std::runtime_error naming the file when it is not a 64-bit little-endian ELF file.
ElfFacts read_elf(const std::filesystem::path& path);

inline constexpr std::uint32_t kMachOCpuX86_64 = 0x01000007;
inline constexpr std::uint32_t kMachOCpuArm64 = 0x0100000c;
inline constexpr std::uint32_t kMachOExecute = 2;
inline constexpr std::uint8_t kMachOHashSha256 = 2;  // a code directory's hash type

// A Mach-O code signature's code directory, with its page hashes checked against the file.
struct MachOSignature {
  bool ad_hoc = false;         // signed with no identity, as a linker signs
  std::uint8_t hash_type = 0;  // kMachOHashSha256, or a hash this reader does not check
  std::string identifier;
  std::uint64_t code_limit = 0;  // the bytes the hashes cover, from the start of the file
  std::size_t pages = 0;
  std::size_t pages_matching = 0;  // those whose SHA-256 is the one recorded
};

// The symbol table (LC_SYMTAB) and the indirect table (LC_DYSYMTAB) that dyld binds stubs and
// pointers through. What dyld needs of a stripped executable are its imports and the symbols marked
// referenced dynamically (__mh_execute_header); any other defined symbol, local or external, and
// any debug-map entry is what a strip removes.
struct MachOSymbols {
  std::uint32_t count = 0;              // the table's entries
  std::size_t debug = 0;                // N_STAB entries: the debug map
  std::size_t undefined = 0;            // the imports, bound by dyld
  std::vector<std::string> strippable;  // every other defined symbol not marked for dyld, in order
  std::size_t indirect = 0;             // indirect-table entries
  std::size_t indirect_unnamed = 0;     // of them, those naming no import or defined symbol
};

struct MachOFacts {
  std::uint32_t cpu_type = 0;
  std::uint32_t file_type = 0;
  std::vector<std::string> libraries;  // each dynamic library it loads, in load-command order
  std::optional<std::uint32_t> minimum_macos;  // as encoded: 13.0 is 0x000d0000
  std::uint64_t signature_offset = 0;          // where the signature's data starts
  std::optional<MachOSignature> signature;
  MachOSymbols symbols;
};

// Throws std::runtime_error naming the file when it is not a thin 64-bit little-endian Mach-O
// file or its load commands or signature run past its end.
MachOFacts read_mach_o(const std::filesystem::path& path);

// "13.0.0" for 0x000d0000.
std::string macos_version_text(std::uint32_t encoded);

inline constexpr std::uint16_t kPeMachineAmd64 = 0x8664;
inline constexpr std::uint16_t kPeMagic32Plus = 0x20b;   // the optional header of a 64-bit image
inline constexpr std::uint16_t kPeSubsystemConsole = 3;  // IMAGE_SUBSYSTEM_WINDOWS_CUI

// A PE image as Windows' loader sees it, from Microsoft's published PE/COFF format.
struct PeFacts {
  std::uint16_t machine = 0;  // kPeMachineAmd64, ...
  bool executable = false;    // IMAGE_FILE_EXECUTABLE_IMAGE set and IMAGE_FILE_DLL clear
  std::uint16_t magic = 0;    // kPeMagic32Plus, or 0x10b for a 32-bit image
  std::uint16_t subsystem = 0;
  std::uint32_t coff_symbols = 0;  // entries of the COFF symbol table, which a strip removes
  // Each DLL the loader maps before the program starts, in import-table order, then the
  // delay-loaded ones, which it maps at their first call: all of them must be on the machine.
  std::vector<std::string> imports;
};

// Throws std::runtime_error naming the file when it is not a PE image, or its headers, sections
// or import tables run past its end or point outside every section.
PeFacts read_pe(const std::filesystem::path& path);

}  // namespace testsupport
