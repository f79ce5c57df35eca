// Divisions, in order:
//   reading bytes   Bytes: bounds-checked reads of one file
//   Mach-O          the code signature and the symbol tables
//   PE              sections and import tables
//   the readers     read_elf, read_mach_o, read_pe
#include "executable_facts.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "sha256.h"
#include "support/kivo_home.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// Turns the empty result of read_file into an exception that names the path, so the three readers
// below can assume they hold the file's contents.
std::string read_whole(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) throw std::runtime_error(path.string() + ": cannot read");
  // *bytes is a part of the optional, not a local that return would move by itself; without the
  // explicit move the whole file would be copied.
  return std::move(*bytes);
}

// Bounds-checked reads of one file's bytes, in its own byte order or in big-endian (a code
// signature's blobs are big-endian whatever the machine).
class Bytes {
 public:
  // Keeps a reference and a view and copies neither, so the path and the buffer must outlive the
  // object. Each reader holds the file in a local string declared before its Bytes.
  Bytes(const fs::path& path, std::string_view bytes) : path_(path), bytes_(bytes) {}

  // The one gate for ranges: the other reads go through it before they touch the buffer, so a
  // damaged offset ends in an exception that names the file.
  std::string_view at(std::uint64_t offset, std::uint64_t size) const {
    // The offset is compared first, so the subtraction cannot wrap, and offset + size, which could
    // overflow, is never formed. In a 100-byte file, offset 100 with size 0 passes and offset 96
    // with size 5 throws.
    if (offset > bytes_.size() || size > bytes_.size() - offset) {
      throw std::runtime_error(path_.string() + ": " + std::to_string(size) + " bytes at " +
                               std::to_string(offset) + " run past its end");
    }
    return bytes_.substr(offset, size);
  }
  template <typename T>
  T little(std::uint64_t offset) const {
    // Copied rather than cast, since a file offset need not be aligned for T. No bytes are
    // swapped, so the value is right only on a little-endian host, and T must be trivially
    // copyable.
    T value;
    std::memcpy(&value, at(offset, sizeof value).data(), sizeof value);
    return value;
  }
  std::uint32_t big32(std::uint64_t offset) const {
    const std::string_view b = at(offset, 4);
    // Each byte goes through unsigned char because a plain char may be signed: 0xfa would widen to
    // 0xfffffffa and spoil the higher bits. Bytes fa de 0c c0 give 0xfade0cc0.
    return (std::uint32_t{static_cast<unsigned char>(b[0])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(b[1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(b[2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(b[3])};
  }
  std::uint8_t byte(std::uint64_t offset) const {
    return static_cast<std::uint8_t>(at(offset, 1)[0]);
  }
  // A NUL-terminated string that starts at `offset` and ends before `end`.
  std::string c_string(std::uint64_t offset, std::uint64_t end) const {
    // Without this test end - offset would wrap to a huge size.
    if (end < offset) throw std::runtime_error(path_.string() + ": a name outside its command");
    const std::string_view field = at(offset, end - offset);
    // When the field holds no NUL, find returns npos and the whole field becomes the string; it
    // still never reads past `end`.
    return std::string(field.substr(0, field.find('\0')));
  }
  // A NUL-terminated string that starts at `offset` and ends before the file does.
  std::string c_string_to_nul(std::uint64_t offset) const {
    // A zero-size read only to check the offset: past the end, substr would throw
    // std::out_of_range, which names no file.
    at(offset, 0);
    const std::string_view rest = bytes_.substr(offset);
    const std::size_t end = rest.find('\0');
    if (end == std::string_view::npos) fail("a name that runs past the end of the file");
    return std::string(rest.substr(0, end));
  }
  // Being noreturn lets a function that must return a value, such as pe_offset, end in a call to
  // it.
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(path_.string() + ": " + what);
  }

 private:
  const fs::path& path_;
  std::string_view bytes_;
};

// Mach-O's numbers, from Apple's published file format.
constexpr std::uint32_t kMachOMagic64 = 0xfeedfacf;
constexpr std::uint32_t kFatMagic = 0xcafebabe;  // big-endian on disk
constexpr std::uint32_t kMachHeader64Size = 32;
constexpr std::uint32_t kLoadDylib = 0x0c;
constexpr std::uint32_t kLoadWeakDylib = 0x80000018;
constexpr std::uint32_t kReexportDylib = 0x8000001f;
constexpr std::uint32_t kLazyLoadDylib = 0x20;
constexpr std::uint32_t kLoadUpwardDylib = 0x80000023;
constexpr std::uint32_t kSymtab = 0x02;
constexpr std::uint32_t kDysymtab = 0x0b;
constexpr std::uint32_t kCodeSignature = 0x1d;
constexpr std::uint32_t kVersionMinMacOS = 0x24;
constexpr std::uint32_t kBuildVersion = 0x32;
constexpr std::uint32_t kPlatformMacOS = 1;
constexpr std::uint32_t kEmbeddedSignature = 0xfade0cc0;
constexpr std::uint32_t kCodeDirectory = 0xfade0c02;
constexpr std::uint32_t kCodeDirectorySlot = 0;
constexpr std::uint32_t kFlagAdHoc = 0x2;
constexpr std::uint32_t kNlist64Size = 16;
constexpr std::uint8_t kStab = 0xe0;  // n_type bits of a debug-map entry
constexpr std::uint8_t kTypeMask = 0x0e;
constexpr std::uint8_t kUndefined = 0x00;
constexpr std::uint16_t kReferencedDynamically = 0x10;  // n_desc
constexpr std::uint32_t kIndirectLocal = 0x80000000;
constexpr std::uint32_t kIndirectAbsolute = 0x40000000;

// Two bases are in play: the index's offsets count from the start of the signature, the code
// directory's own from the start of that directory. All the multi-byte fields are big-endian,
// hence big32 throughout.
MachOSignature read_signature(const Bytes& file, std::uint64_t offset, std::uint64_t size) {
  file.at(offset, size);
  if (file.big32(offset) != kEmbeddedSignature) file.fail("the signature is no embedded signature");
  const std::uint32_t count = file.big32(offset + 8);
  std::optional<std::uint64_t> directory;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The entries follow a 12-byte header, 8 bytes each, a slot type and then an offset: entry 2
    // lies at offset + 28. Widening i first keeps the product from wrapping at 32 bits.
    const std::uint64_t index = offset + 12 + std::uint64_t{i} * 8;
    if (file.big32(index) == kCodeDirectorySlot) directory = offset + file.big32(index + 4);
  }
  // The slot type in the index is only a claim; the blob it points to must carry the directory's
  // own magic before its fields are read.
  if (!directory || file.big32(*directory) != kCodeDirectory) {
    file.fail("the signature has no code directory");
  }
  const std::uint64_t cd = *directory;
  MachOSignature signature;
  signature.ad_hoc = (file.big32(cd + 12) & kFlagAdHoc) != 0;
  const std::uint32_t hash_offset = file.big32(cd + 16);
  // The directory's own length, at cd + 4, bounds the name, so an identifier cannot run on into
  // the blob after it.
  signature.identifier = file.c_string(cd + file.big32(cd + 20), cd + file.big32(cd + 4));
  const std::uint32_t code_slots = file.big32(cd + 28);
  signature.code_limit = file.big32(cd + 32);
  const std::uint8_t hash_size = file.byte(cd + 36);
  signature.hash_type = file.byte(cd + 37);
  const std::uint8_t page_shift = file.byte(cd + 39);
  // Returns with pages and pages_matching both 0, which compare equal though nothing was hashed; a
  // caller must look at hash_type before it trusts the two counts.
  if (signature.hash_type != kMachOHashSha256 || hash_size != 32) return signature;
  // The byte is an exponent: 12 means pages of 4096 bytes, 14 means 16384. The upper bound also
  // keeps the shift below well inside 64 bits.
  if (page_shift == 0 || page_shift > 31) file.fail("the code directory's page size is unusable");

  const std::uint64_t page = std::uint64_t{1} << page_shift;
  // Counts the recorded slots, not the pages hashed: slots beyond the code limit stay in pages but
  // can never match, so the two counts then differ.
  signature.pages = code_slots;
  for (std::uint32_t i = 0; i < code_slots; ++i) {
    const std::uint64_t start = std::uint64_t{i} * page;
    // Also keeps the subtraction on the next line from going below zero.
    if (start >= signature.code_limit) break;
    // The last page is hashed at its real length, without padding. With a limit of 10000 and
    // 4096-byte pages, the third starts at 8192 and is 1808 bytes long.
    const std::uint64_t length = std::min(page, signature.code_limit - start);
    const Sha256Digest got = sha256(file.at(start, length));
    const std::string_view recorded = file.at(cd + hash_offset + std::uint64_t{i} * 32, 32);
    if (std::memcmp(got.data(), recorded.data(), 32) == 0) ++signature.pages_matching;
  }
  return signature;
}

// What each symbol of LC_SYMTAB is, and whether each indirect-table entry names one that is there.
MachOSymbols read_symbols(const Bytes& file, std::uint64_t symtab,
                          std::optional<std::uint64_t> dysymtab) {
  // `symtab` and `dysymtab` are the file offsets of the load commands, not of the tables; the
  // tables' places are read out of the commands.
  MachOSymbols symbols;
  const auto table = file.little<std::uint32_t>(symtab + 8);
  symbols.count = file.little<std::uint32_t>(symtab + 12);
  const auto strings = file.little<std::uint32_t>(symtab + 16);
  const auto strings_size = file.little<std::uint32_t>(symtab + 20);
  // Checked as a whole before the vector is sized, so a corrupt count throws here instead of
  // asking for that many flags.
  file.at(table, std::uint64_t{symbols.count} * kNlist64Size);
  file.at(strings, strings_size);
  std::vector<bool> nameable(symbols.count);  // an import or a defined symbol, not a debug entry
  for (std::uint32_t i = 0; i < symbols.count; ++i) {
    const std::uint64_t entry = table + std::uint64_t{i} * kNlist64Size;
    const auto name = file.little<std::uint32_t>(entry);
    const std::uint8_t type = file.byte(entry + 4);
    const auto desc = file.little<std::uint16_t>(entry + 6);
    // Any one of the three top bits marks a debug entry, whose other type bits then mean something
    // else. Leaving here keeps nameable false, so an indirect entry that points at it counts as
    // unnamed.
    if ((type & kStab) != 0) {
      ++symbols.debug;
      continue;
    }
    nameable[i] = true;
    // The mask drops the external bit: type 0x01 gives 0, an import, while 0x0f gives 0x0e, a
    // symbol defined in a section.
    if ((type & kTypeMask) == kUndefined) {
      ++symbols.undefined;
    } else if ((desc & kReferencedDynamically) == 0) {
      // The name is an offset into the string table. One equal to the table's size would otherwise
      // pass c_string and come back as an empty name.
      if (name >= strings_size) file.fail("a symbol's name outside the string table");
      symbols.strippable.push_back(file.c_string(strings + name, strings + strings_size));
    }
  }
  if (!dysymtab) return symbols;
  // read_mach_o has refused a command shorter than 80 bytes, so both fields lie inside it.
  const auto indirect = file.little<std::uint32_t>(*dysymtab + 56);
  symbols.indirect = file.little<std::uint32_t>(*dysymtab + 60);
  for (std::uint32_t i = 0; i < symbols.indirect; ++i) {
    const auto index = file.little<std::uint32_t>(indirect + std::uint64_t{i} * 4);
    // These entries hold a flag in place of a symbol index. They count in indirect but need no
    // name, so they are no sign of a lost import.
    if ((index & (kIndirectLocal | kIndirectAbsolute)) != 0) continue;
    // The range test must come first, since nameable has only count elements.
    if (index >= symbols.count || !nameable[index]) ++symbols.indirect_unnamed;
  }
  return symbols;
}

// PE/COFF's numbers, from Microsoft's published format.
constexpr std::uint16_t kDosMagic = 0x5a4d;         // "MZ"
constexpr std::uint32_t kDosNewHeaderAt = 0x3c;     // e_lfanew: where the PE signature lies
constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr std::uint32_t kCoffHeaderSize = 20;
constexpr std::uint16_t kFileExecutableImage = 0x0002;
constexpr std::uint16_t kFileDll = 0x2000;
constexpr std::uint32_t kSectionHeaderSize = 40;
// Offsets in a PE32+ optional header.
constexpr std::uint32_t kOptionalSubsystem = 68;
constexpr std::uint32_t kOptionalDirectoryCount = 108;
constexpr std::uint32_t kOptionalDirectories = 112;
constexpr std::uint32_t kDirectoryImport = 1;
constexpr std::uint32_t kDirectoryDelayImport = 13;
constexpr std::uint32_t kImportDescriptorSize = 20;  // its name's RVA at 12
constexpr std::uint32_t kDelayDescriptorSize = 32;   // its name's RVA at 4

struct PeSection {
  std::uint32_t address = 0;  // its RVA
  std::uint32_t size = 0;     // in memory
  std::uint32_t raw_size = 0;
  std::uint32_t raw_at = 0;  // in the file
};

// The file offset of an RVA, through the section that maps it.
std::uint64_t pe_offset(const Bytes& file, const std::vector<PeSection>& sections,
                        std::uint32_t rva) {
  // For a section at address 0x1000 with 0x200 raw bytes at file offset 0x400, RVA 0x1010 gives
  // 0x410.
  for (const PeSection& s : sections) {
    // Either size can be the larger: raw data is padded to the file's alignment, and memory can
    // extend past the raw data with zeros.
    const std::uint32_t span = std::max(s.size, s.raw_size);
    if (rva >= s.address && rva - s.address < span) {
      // The address is valid in memory but has no bytes in the file; going on would return an
      // offset into whatever follows the section's data.
      if (rva - s.address >= s.raw_size) file.fail("an RVA in a section's uninitialised tail");
      return std::uint64_t{s.raw_at} + (rva - s.address);
    }
  }
  file.fail("RVA " + std::to_string(rva) + " lies in no section");
}

// The DLL names of one import table: descriptors of `size` bytes up to the first whose name is 0.
void read_pe_imports(const Bytes& file, const std::vector<PeSection>& sections, std::uint32_t rva,
                     std::uint32_t size, std::uint32_t name_at, std::vector<std::string>& names) {
  // Zero stands for an absent table, whether its directory entry is empty or beyond the directory
  // count. Not an error: names stays as it was.
  if (rva == 0) return;
  // Only the table's start is translated from an RVA; later descriptors follow it in the file. No
  // count limits the loop: a table without its zero entry goes on until a name or a read fails its
  // check.
  for (std::uint64_t at = pe_offset(file, sections, rva);; at += size) {
    const auto name = file.little<std::uint32_t>(at + name_at);
    if (name == 0) return;
    names.push_back(file.c_string_to_nul(pe_offset(file, sections, name)));
  }
}

}  // namespace

ElfFacts read_elf(const fs::path& path) {
  const std::string bytes = read_whole(path);
  const Bytes file(path, bytes);
  // A file shorter than this header fails here with a range error, before its magic is looked at.
  const auto header = file.little<Elf64_Ehdr>(0);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB) {
    file.fail("not a 64-bit little-endian ELF file");
  }
  ElfFacts facts;
  facts.machine = header.e_machine;
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    const auto ph = file.little<Elf64_Phdr>(header.e_phoff + i * sizeof(Elf64_Phdr));
    if (ph.p_type == PT_INTERP) facts.has_interpreter = true;
  }
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const auto sh = file.little<Elf64_Shdr>(header.e_shoff + i * sizeof(Elf64_Shdr));
    // The dynamic symbol table has a type of its own, SHT_DYNSYM, and does not count. A file with
    // no section headers reports no symbol table.
    if (sh.sh_type == SHT_SYMTAB) facts.has_symbol_table = true;
  }
  return facts;
}

MachOFacts read_mach_o(const fs::path& path) {
  const std::string bytes = read_whole(path);
  const Bytes file(path, bytes);
  // Tested first only to give a clearer message; the next test would refuse such a file too.
  if (file.big32(0) == kFatMagic) file.fail("a universal binary, not one architecture's");
  if (file.little<std::uint32_t>(0) != kMachOMagic64) {
    file.fail("not a 64-bit little-endian Mach-O file");
  }
  MachOFacts facts;
  facts.cpu_type = file.little<std::uint32_t>(4);
  facts.file_type = file.little<std::uint32_t>(12);
  const auto commands = file.little<std::uint32_t>(16);
  std::uint64_t at = kMachHeader64Size;
  std::optional<std::uint64_t> symtab;
  std::optional<std::uint64_t> dysymtab;
  for (std::uint32_t i = 0; i < commands; ++i) {
    const auto cmd = file.little<std::uint32_t>(at);
    const auto size = file.little<std::uint32_t>(at + 4);
    // `at` advances by this size, so a zero would read the same command again for every remaining
    // count.
    if (size < 8) file.fail("a load command shorter than its header");
    file.at(at, size);
    switch (cmd) {
      case kLoadDylib:
      case kLoadWeakDylib:
      case kReexportDylib:
      case kLazyLoadDylib:
      case kLoadUpwardDylib:
        // The name's offset counts from the start of the command, and the command's end bounds it.
        facts.libraries.push_back(
            file.c_string(at + file.little<std::uint32_t>(at + 8), at + size));
        break;
      case kBuildVersion:
        // A build version for another platform leaves minimum_macos unset. If several commands
        // give a minimum for macOS, the last one wins.
        if (file.little<std::uint32_t>(at + 8) == kPlatformMacOS) {
          facts.minimum_macos = file.little<std::uint32_t>(at + 12);
        }
        break;
      case kVersionMinMacOS:
        facts.minimum_macos = file.little<std::uint32_t>(at + 8);
        break;
      case kSymtab:
        if (size < 24) file.fail("an LC_SYMTAB shorter than its fields");
        // Only remembered: read_symbols needs both commands, and this way their order in the file
        // does not matter.
        symtab = at;
        break;
      case kDysymtab:
        if (size < 80) file.fail("an LC_DYSYMTAB shorter than its fields");
        dysymtab = at;
        break;
      case kCodeSignature:
        facts.signature_offset = file.little<std::uint32_t>(at + 8);
        facts.signature =
            read_signature(file, facts.signature_offset, file.little<std::uint32_t>(at + 12));
        break;
      default:
        break;
    }
    at += size;
  }
  if (symtab) facts.symbols = read_symbols(file, *symtab, dysymtab);
  return facts;
}

// The major version takes the upper 16 bits, the minor and the patch 8 each: 0x000d0301 gives
// "13.3.1".
std::string macos_version_text(std::uint32_t encoded) {
  return std::to_string(encoded >> 16) + "." + std::to_string((encoded >> 8) & 0xff) + "." +
         std::to_string(encoded & 0xff);
}

PeFacts read_pe(const fs::path& path) {
  const std::string bytes = read_whole(path);
  const Bytes file(path, bytes);
  if (file.little<std::uint16_t>(0) != kDosMagic) file.fail("not a PE image: no MZ header");
  const auto pe = file.little<std::uint32_t>(kDosNewHeaderAt);
  if (file.little<std::uint32_t>(pe) != kPeSignature) file.fail("not a PE image: no PE signature");
  // Widened before the addition, since a header offset near the top of 32 bits would wrap to the
  // start of the file.
  const std::uint64_t coff = std::uint64_t{pe} + 4;
  PeFacts facts;
  facts.machine = file.little<std::uint16_t>(coff);
  const auto section_count = file.little<std::uint16_t>(coff + 2);
  facts.coff_symbols = file.little<std::uint32_t>(coff + 12);
  const auto optional_size = file.little<std::uint16_t>(coff + 16);
  const auto characteristics = file.little<std::uint16_t>(coff + 18);
  facts.executable =
      (characteristics & kFileExecutableImage) != 0 && (characteristics & kFileDll) == 0;

  const std::uint64_t optional = coff + kCoffHeaderSize;
  file.at(optional, optional_size);
  facts.magic = file.little<std::uint16_t>(optional);
  // PE32 lays out its fields elsewhere; what it is is all there is to say of one.
  if (facts.magic != kPeMagic32Plus) return facts;
  // The directory count, the last fixed field read, ends at byte 112; a shorter header would have
  // it read from the section table.
  if (optional_size < kOptionalDirectories) file.fail("an optional header shorter than its fields");
  facts.subsystem = file.little<std::uint16_t>(optional + kOptionalSubsystem);
  const auto directories = file.little<std::uint32_t>(optional + kOptionalDirectoryCount);
  // With 16 directories the header must hold at least 112 + 16 * 8 = 240 bytes.
  if (kOptionalDirectories + std::uint64_t{directories} * 8 > optional_size) {
    file.fail("more data directories than the optional header holds");
  }
  // An index past the count gives 0, the same as an empty entry, and read_pe_imports takes both as
  // no table.
  const auto directory = [&](std::uint32_t index) -> std::uint32_t {
    if (index >= directories) return 0;
    return file.little<std::uint32_t>(optional + kOptionalDirectories + index * 8);
  };

  std::vector<PeSection> sections;
  // The section table follows the optional header at its stated size, which may exceed the fields
  // known here.
  const std::uint64_t table = optional + optional_size;
  for (std::uint16_t i = 0; i < section_count; ++i) {
    const std::uint64_t at = table + std::uint64_t{i} * kSectionHeaderSize;
    // The initialisers follow the struct's order, as C++ requires; in the file the memory size, at
    // 8, comes before the address, at 12.
    PeSection s{.address = file.little<std::uint32_t>(at + 12),
                .size = file.little<std::uint32_t>(at + 8),
                .raw_size = file.little<std::uint32_t>(at + 16),
                .raw_at = file.little<std::uint32_t>(at + 20)};
    // With each raw range checked here, an offset that pe_offset returns lies inside the file; the
    // reads made from it are still checked.
    file.at(s.raw_at, s.raw_size);
    sections.push_back(s);
  }
  read_pe_imports(file, sections, directory(kDirectoryImport), kImportDescriptorSize, 12,
                  facts.imports);
  // Appends to the same list, so the delay-loaded names must be read second to keep the order that
  // PeFacts promises.
  read_pe_imports(file, sections, directory(kDirectoryDelayImport), kDelayDescriptorSize, 4,
                  facts.imports);
  return facts;
}

}  // namespace testsupport
