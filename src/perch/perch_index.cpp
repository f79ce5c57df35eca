/*
 * Keeps on disk which perches claim which session, so that the names for one session are found by
 * reading a head, a few slots and one record. save_perch_index builds the whole image in memory
 * under a fresh random seed: it groups the perches by session, writes one record per group and
 * points to the records from a hash table of slots. PerchIndexReader::open checks the head and has
 * to succeed before perches_of probes for one session or load_all takes in everything. An overlay
 * is a second file with entries of its own, tied to one saved index by that index's seed. Readers
 * answer damaged bytes with nullopt or false.
 */
#include "perch/perch_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include "perch/perch.h"
#include "sys/file_io.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

// The layout, all integers in the writer's byte order (a file of another order fails the marker):
//   header (kHeaderBytes): magic, marker, flags, stamp, seed, sizes, offsets, listing digest,
//            head check
//   unsettled names: u16 length and bytes each; the head check covers them with the header
//   slots at an 8-byte boundary: u32 tag, u32 check, u32 record offset, u32 record length
//   records: u32 session length, u32 name count, the session id, u16 length and bytes per name,
//            u64 check
constexpr char kMagic[8] = {'K', 'I', 'V', 'O', 'P', 'I', 'X', '1'};
// A little-endian writer stores this as 04 03 02 01; a big-endian reader loads those bytes as
// 0x04030201, which differs, and refuses the file.
constexpr std::uint32_t kByteOrder = 0x01020304;
// Bit 0 of the flags word, in the index and in the overlay alike.
constexpr std::uint32_t kTrustedFlag = 1;
// The last header field is the 8-byte head check at 128, which ends at 136; the unsettled names
// start right there.
constexpr std::size_t kHeaderBytes = 136;
constexpr std::size_t kHeadCheckAt = 128;
constexpr std::size_t kSlotBytes = 16;
constexpr std::size_t kFirstRead = 4096;
// One probe read takes at most 32 * 16 = 512 bytes.
constexpr std::size_t kSlotsPerRead = 32;

// The header's fields once loaded. slots_at and records_at count from the start of the file.
// head_size covers the header and the unsettled names, but not the padding between them and the
// slots.
struct Header {
  std::uint32_t flags = 0;
  HoldStamp stamp;
  std::uint64_t seed = 0;
  std::uint64_t file_size = 0;
  std::uint32_t head_size = 0;
  std::uint32_t unsettled_count = 0;
  std::uint32_t slot_count = 0;
  std::uint64_t slots_at = 0;
  std::uint64_t records_at = 0;
  NameDigest listed;
};

// Spreads each input bit over the whole word. Every step can be undone, so two different inputs
// never give the same result.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Not a cryptographic hash: it tells damage and other files apart, and spreads session ids.
std::uint64_t hash_bytes(std::uint64_t seed, const char* data, std::size_t size) {
  // The size goes into the start value because the tail below is padded with zeros: "a" and "a"
  // followed by a NUL have the same tail, 0x61, and differ only here.
  std::uint64_t h = mix(seed ^ (size * 0x9e3779b97f4a7c15ULL));
  while (size >= 8) {
    std::uint64_t word;
    std::memcpy(&word, data, 8);
    h = (h ^ word) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 29;
    data += 8;
    size -= 8;
  }
  std::uint64_t tail = 0;
  for (std::size_t i = 0; i < size; ++i)
    tail |= std::uint64_t{static_cast<unsigned char>(data[i])} << (8 * i);
  return mix(h ^ tail);
}

// The upper 32 bits of this hash become a slot's tag and the low bits pick where probing starts.
// Writer and reader must derive both from the same seed, or a stored session is not found.
std::uint64_t session_hash(std::uint64_t seed, std::string_view session) {
  return hash_bytes(seed, session.data(), session.size());
}

// Ties a slot to its place and its file: with the index and the seed mixed in, a slot copied to
// another position or from an index with another seed is expected to fail. It is 32 bits wide, so
// it detects damage with high probability, not with certainty.
std::uint32_t slot_check(std::uint64_t seed, std::uint64_t index, std::uint32_t tag,
                         std::uint32_t offset, std::uint32_t length) {
  const std::uint64_t packed = (std::uint64_t{tag} << 32) | length;
  return static_cast<std::uint32_t>(mix(seed ^ mix(index + packed) ^ (offset * 0x9e37ULL)));
}

// Copies instead of casting the pointer, since names of any length leave later integers unaligned.
// The caller must have checked that sizeof(T) bytes are there.
template <typename T>
T load(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

template <typename T>
void store(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Overwrites bytes that exist already; `out` must reach at least to at + sizeof(T), as it is not
// grown here.
template <typename T>
void store_at(std::string& out, std::size_t at, T value) {
  std::memcpy(out.data() + at, &value, sizeof value);
}

// A stamp takes 48 bytes, a digest 16, wherever a file keeps them.
void store_stamp(std::string& out, std::size_t at, const HoldStamp& stamp) {
  store_at(out, at, stamp.dev);
  store_at(out, at + 8, stamp.ino);
  store_at(out, at + 16, stamp.mtime_sec);
  store_at(out, at + 24, stamp.mtime_nsec);
  store_at(out, at + 32, stamp.ctime_sec);
  store_at(out, at + 40, stamp.ctime_nsec);
}

// The order of the values must match the offsets in store_stamp, because the braces fill the
// members by position.
HoldStamp load_stamp(const char* at) {
  return {load<std::uint64_t>(at),     load<std::uint64_t>(at + 8), load<std::int64_t>(at + 16),
          load<std::int64_t>(at + 24), load<std::int64_t>(at + 32), load<std::int64_t>(at + 40)};
}

void store_digest(std::string& out, std::size_t at, const NameDigest& digest) {
  store_at(out, at, digest.count);
  store_at(out, at + 8, digest.sum);
}

NameDigest load_digest(const char* at) {
  return {load<std::uint64_t>(at), load<std::uint64_t>(at + 8)};
}

// Hashes bytes 0 to 127 and then everything from 136 on, leaving out the 8 bytes that hold the
// check itself. head_size must be at least kHeaderBytes, or the subtraction wraps; parse_header
// ensures that for what is read.
std::uint64_t head_check(std::uint64_t seed, const char* head, std::size_t head_size) {
  return hash_bytes(seed, head, kHeadCheckAt) ^
         mix(hash_bytes(seed, head + kHeaderBytes, head_size - kHeaderBytes));
}

// Needs only the first 136 bytes, so it can run before the rest of the head is read. It compares
// the sizes with each other, not with the real file: callers compare file_size themselves and
// verify the head check.
std::optional<Header> parse_header(const char* data, std::size_t available) {
  if (available < kHeaderBytes || std::memcmp(data, kMagic, sizeof kMagic) != 0 ||
      load<std::uint32_t>(data + 8) != kByteOrder) {
    return std::nullopt;
  }
  Header h;
  h.flags = load<std::uint32_t>(data + 12);
  h.stamp = load_stamp(data + 16);
  h.seed = load<std::uint64_t>(data + 64);
  h.file_size = load<std::uint64_t>(data + 72);
  h.head_size = load<std::uint32_t>(data + 80);
  h.unsettled_count = load<std::uint32_t>(data + 84);
  h.slot_count = load<std::uint32_t>(data + 88);
  h.slots_at = load<std::uint64_t>(data + 96);
  h.records_at = load<std::uint64_t>(data + 104);
  h.listed = load_digest(data + 112);
  // Orders the parts as head, slots, records, end of file. For example, a head of 141 bytes puts
  // the slots at 144, and 8 slots put the records at 144 + 128 = 272. A slot count must be a power
  // of two because probing masks with slot_count - 1; zero passes too and means that no session is
  // stored.
  const bool sizes_fit = h.head_size >= kHeaderBytes && h.slots_at >= h.head_size &&
                         h.slots_at % 8 == 0 && (h.slot_count & (h.slot_count - 1)) == 0 &&
                         h.records_at == h.slots_at + std::uint64_t{h.slot_count} * kSlotBytes &&
                         h.records_at <= h.file_size;
  if (!sizes_fit) return std::nullopt;
  return h;
}

// The unsettled names in the head, as views into it; nullopt when they overrun it or one is not
// a plain directory name (it would reach outside kivohold).
std::optional<std::vector<std::string_view>> parse_unsettled(const char* head,
                                                             const Header& header) {
  std::vector<std::string_view> names;
  std::size_t at = kHeaderBytes;
  for (std::uint32_t i = 0; i < header.unsettled_count; ++i) {
    if (at + 2 > header.head_size) return std::nullopt;
    const auto length = load<std::uint16_t>(head + at);
    at += 2;
    if (at + length > header.head_size) return std::nullopt;
    names.emplace_back(head + at, length);
    if (!is_plain_component(names.back())) return std::nullopt;
    at += length;
  }
  // The names must fill the head exactly; bytes left over mean that the count and the lengths
  // disagree.
  if (at != header.head_size) return std::nullopt;
  return names;
}

// Where one session's record lies: offset counts from records_at, not from the start of the file.
// A length of 0 marks an empty slot, which no real record can have.
struct Slot {
  std::uint32_t tag, check, offset, length;
};

Slot parse_slot(const char* at) {
  return {load<std::uint32_t>(at), load<std::uint32_t>(at + 4), load<std::uint32_t>(at + 8),
          load<std::uint32_t>(at + 12)};
}

// Walks one session's record, calling `on_name` with each perch name (views into `data`); the
// session id, or nullopt when the record is damaged or a name is not a plain directory name.
template <typename OnName>
std::optional<std::string_view> parse_record(std::uint64_t seed, const char* data, std::size_t size,
                                             OnName&& on_name) {
  // The two leading counts take 8 bytes and the closing check another 8, so nothing shorter can be
  // a record. This also keeps `size - 8` from wrapping.
  if (size < 16) return std::nullopt;
  const std::size_t body = size - 8;
  // The check comes before any length is used. The lengths are still bounded one by one below, as
  // a matching hash does not prove that they fit.
  if (load<std::uint64_t>(data + body) != hash_bytes(seed, data, body)) return std::nullopt;
  const auto session_length = load<std::uint32_t>(data);
  const auto name_count = load<std::uint32_t>(data + 4);
  std::size_t at = 8;
  if (session_length > body - at || name_count == 0) return std::nullopt;
  const std::string_view session(data + at, session_length);
  at += session_length;
  for (std::uint32_t i = 0; i < name_count; ++i) {
    if (at + 2 > body) return std::nullopt;
    const auto length = load<std::uint16_t>(data + at);
    at += 2;
    // Written as a subtraction from what is left; `at` is at most `body` here, so it cannot wrap.
    if (length > body - at) return std::nullopt;
    const std::string_view name(data + at, length);
    if (!is_plain_component(name)) return std::nullopt;
    // Names are handed out before the later ones have been looked at, so a caller must drop what
    // it collected when the result is nullopt.
    on_name(name);
    at += length;
  }
  if (at != body) return std::nullopt;
  return session;
}

// Reads exactly `size` bytes or fails: short reads go on where they stopped, an interrupted call
// is repeated, and the end of the file counts as failure. pread leaves the descriptor's position
// alone, so calls do not depend on each other's order.
bool pread_all(int fd, char* out, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

// Adds up the hashes, so the digest does not depend on the order in which names are listed: "a"
// then "b" gives the same count and sum as "b" then "a". The sum wraps at 64 bits, which does no
// harm to comparing.
std::uint64_t NameDigest::add(std::string_view name) {
  const std::uint64_t h = hash(name);
  ++count;
  sum += h;
  return h;
}

// The seed is fixed, unlike an index's own, so that digests made at different times or kept in
// different files can be compared.
std::uint64_t NameDigest::hash(std::string_view name) {
  return hash_bytes(0x6b69766f686f6c64ULL, name.data(), name.size());  // "kivohold"
}

// Widens every field to 64 bits, whatever widths the platform's stat uses, since store_stamp lays
// them out at 8-byte steps.
HoldStamp HoldStamp::of(const struct stat& st) {
  return {
      static_cast<std::uint64_t>(st.st_dev),        static_cast<std::uint64_t>(st.st_ino),
      static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec),
      static_cast<std::int64_t>(st.st_ctim.tv_sec), static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

// Returns a reader only after the whole head has been verified; slots and records are checked
// later, when they are read. O_NOFOLLOW makes the open fail when the file's last path component is
// a symbolic link.
std::optional<PerchIndexReader> PerchIndexReader::open(const fs::path& file) {
  PerchIndexReader reader;
  reader.fd_ = common::UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!reader.fd_.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(reader.fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  reader.size_ = static_cast<std::uint64_t>(st.st_size);

  // An empty file gives an empty head, which parse_header refuses as shorter than a header.
  reader.head_.resize(std::min<std::uint64_t>(reader.size_, kFirstRead));
  if (!pread_all(reader.fd_.get(), reader.head_.data(), reader.head_.size(), 0)) {
    return std::nullopt;
  }
  const auto header = parse_header(reader.head_.data(), reader.head_.size());
  // A file cut short or grown since it was written stops here. With parse_header's ordering this
  // also bounds head_size by the real size, so the resize below cannot ask for more than the file
  // holds.
  if (!header || header->file_size != reader.size_) return std::nullopt;
  if (header->head_size > reader.head_.size()) {
    // Many unsettled perches: the head goes on past the first read.
    const std::size_t had = reader.head_.size();
    reader.head_.resize(header->head_size);
    if (!pread_all(reader.fd_.get(), reader.head_.data() + had, header->head_size - had, had)) {
      return std::nullopt;
    }
  }
  if (load<std::uint64_t>(reader.head_.data() + kHeadCheckAt) !=
      head_check(header->seed, reader.head_.data(), header->head_size)) {
    return std::nullopt;
  }
  // Parsed only after the last resize of head_: the names are views into its buffer, which a
  // resize may move.
  auto unsettled = parse_unsettled(reader.head_.data(), *header);
  if (!unsettled) return std::nullopt;
  reader.unsettled_ = std::move(*unsettled);
  reader.seed_ = header->seed;
  reader.slots_at_ = header->slots_at;
  reader.slot_count_ = header->slot_count;
  reader.records_at_ = header->records_at;
  reader.stamp_ = header->stamp;
  reader.trusted_ = (header->flags & kTrustedFlag) != 0;
  reader.listed_ = header->listed;
  return reader;
}

// Serves a range from the head when it lies wholly within the bytes read by open, so an index of
// up to 4096 bytes needs no further system call. The first test keeps `size_ - offset` from
// wrapping.
bool PerchIndexReader::read_at(std::uint64_t offset, std::size_t size, std::string& out) const {
  if (offset > size_ || size > size_ - offset) return false;
  out.resize(size);
  if (offset + size <= head_.size()) {
    std::memcpy(out.data(), head_.data() + offset, size);
    return true;
  }
  return pread_all(fd_.get(), out.data(), size, offset);
}

// An empty vector means that the index is sound and no perch in it claims the session; nullopt
// means that the index cannot answer, so the two must not be treated alike.
std::optional<std::vector<std::string>> PerchIndexReader::perches_of(
    std::string_view session) const {
  if (slot_count_ == 0) return std::vector<std::string>{};
  const std::uint64_t hash = session_hash(seed_, session);
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  std::uint64_t index = hash & (slot_count_ - 1);
  std::string slots, record_bytes;
  // Linear probing over a table at most three quarters full: a run of slots ends in an empty one.
  for (std::uint64_t probed = 0; probed < slot_count_;) {
    // Stops at the end of the table, so that a read never wraps. With 64 slots and a start at 40,
    // the first read takes slots 40 to 63 and the next begins at 0.
    const std::uint64_t count = std::min<std::uint64_t>(kSlotsPerRead, slot_count_ - index);
    if (!read_at(slots_at_ + index * kSlotBytes, count * kSlotBytes, slots)) return std::nullopt;
    for (std::uint64_t i = 0; i < count; ++i, ++probed) {
      const Slot slot = parse_slot(slots.data() + i * kSlotBytes);
      // Verified before the length is looked at: otherwise a slot zeroed by damage would pass for
      // an empty one and turn into the answer that nobody claims the session.
      if (slot.check != slot_check(seed_, index + i, slot.tag, slot.offset, slot.length)) {
        return std::nullopt;
      }
      if (slot.length == 0) return std::vector<std::string>{};
      if (slot.tag != tag) continue;
      if (!read_at(records_at_ + slot.offset, slot.length, record_bytes)) return std::nullopt;
      std::vector<std::string> names;
      const auto found = parse_record(seed_, record_bytes.data(), record_bytes.size(),
                                      [&](std::string_view name) { names.emplace_back(name); });
      if (!found) return std::nullopt;
      // Equal tags do not prove equal sessions. When the id in the record differs, probing goes on
      // and the names just collected are dropped with this iteration.
      if (*found == session) return names;
    }
    index = (index + count) & (slot_count_ - 1);
  }
  return std::nullopt;  // a full table is not one this writer makes
}

// Fills `into` step by step, so after a false result it may hold some of the entries and must not
// be used.
bool PerchIndexReader::load_all(PerchIndex& into) const {
  // Mapped with its pages in place at once: faulting them in one by one costs more than reading.
  void* map = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (map == MAP_FAILED) return false;
  // Owns the mapping from here on, so each early return unmaps it.
  std::shared_ptr<char> owned(static_cast<char*>(map),
                              [size = size_](char* p) { ::munmap(p, size); });
  const char* bytes = owned.get();
  if (!pread_all(fd_.get(), owned.get(), size_, 0)) return false;
  const auto header = parse_header(bytes, size_);
  // The file is read afresh, so its head is verified again. The seed must still be the one open
  // saw, as the slots and records below are checked with seed_.
  if (!header || header->seed != seed_ || header->file_size != size_ ||
      load<std::uint64_t>(bytes + kHeadCheckAt) !=
          head_check(header->seed, bytes, header->head_size)) {
    return false;
  }
  auto unsettled = parse_unsettled(bytes, *header);
  if (!unsettled) return false;
  into.stamp = header->stamp;
  into.trusted = (header->flags & kTrustedFlag) != 0;
  into.listed = header->listed;
  into.unsettled = std::move(*unsettled);
  // A starting size only: a session claimed by several perches takes one slot but several entries.
  into.perches.reserve(header->slot_count);
  for (std::uint64_t i = 0; i < header->slot_count; ++i) {
    const Slot slot = parse_slot(bytes + header->slots_at + i * kSlotBytes);
    if (slot.check != slot_check(seed_, i, slot.tag, slot.offset, slot.length)) return false;
    if (slot.length == 0) continue;
    // The offset is tested first so that the subtraction in the second test cannot wrap.
    if (slot.offset > size_ - header->records_at ||
        slot.length > size_ - header->records_at - slot.offset) {
      return false;
    }
    const char* record = bytes + header->records_at + slot.offset;
    // The session id is known only once parse_record returns, so its names go in without one and
    // the entries from `first` on are completed afterwards.
    const std::size_t first = into.perches.size();
    const auto session = parse_record(seed_, record, slot.length, [&](std::string_view name) {
      into.perches.push_back({name, {}});
    });
    if (!session) return false;
    for (std::size_t p = first; p < into.perches.size(); ++p) into.perches[p].session = *session;
  }
  // The names and session ids gathered above are views into the mapped bytes, so `into` has to
  // take over their owner; without this the mapping would be released on return.
  into.adopt(std::move(owned));
  return true;
}

namespace {

// The overlay: magic, marker, flags, the base's seed, stamp, listing digest, entry count, then
// per entry a u16 name length, the name, a u32 session length (kUnsettled for an unsettled perch)
// and the session id; a u64 check over all of it, seeded with the base's seed.
constexpr char kOverlayMagic[8] = {'K', 'I', 'V', 'O', 'P', 'O', 'V', '1'};
// The entry count ends at byte 92; the 4 bytes after it stay zero.
constexpr std::size_t kOverlayHeaderBytes = 96;
// Takes the place of a session length, so a real session must be shorter than this;
// save_perch_overlay refuses one that is not.
constexpr std::uint32_t kUnsettled = UINT32_MAX;
constexpr std::size_t kMaxOverlayBytes = 1024 * 1024;

}  // namespace

// Gives nullopt for an overlay made for another index: save_perch_index draws a new seed each
// time, so an overlay left from an earlier save no longer matches `base_seed`.
std::optional<PerchOverlay> read_perch_overlay(const fs::path& file, std::uint64_t base_seed) {
  FileRead read = read_file_at(AT_FDCWD, file.c_str(), kMaxOverlayBytes);
  if (read.status != FileRead::Status::ok) return std::nullopt;
  const std::string& d = read.data;
  // The size test comes first, as the loads after it reach into the header and the last 8 bytes.
  // The smallest overlay is 96 + 8 = 104 bytes, with no entries.
  if (d.size() < kOverlayHeaderBytes + 8 || std::memcmp(d.data(), kOverlayMagic, 8) != 0 ||
      load<std::uint32_t>(d.data() + 8) != kByteOrder ||
      load<std::uint64_t>(d.data() + 16) != base_seed ||
      load<std::uint64_t>(d.data() + d.size() - 8) !=
          hash_bytes(base_seed, d.data(), d.size() - 8)) {
    return std::nullopt;
  }
  PerchOverlay overlay;
  overlay.trusted = (load<std::uint32_t>(d.data() + 12) & kTrustedFlag) != 0;
  overlay.stamp = load_stamp(d.data() + 24);
  overlay.listed = load_digest(d.data() + 72);
  const auto count = load<std::uint32_t>(d.data() + 88);
  const std::size_t end = d.size() - 8;
  std::size_t at = kOverlayHeaderBytes;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + 2 > end) return std::nullopt;
    const auto name_length = load<std::uint16_t>(d.data() + at);
    at += 2;
    if (name_length > end - at) return std::nullopt;
    // Copied out, because the bytes in `read` go away when the function returns.
    const std::string name = d.substr(at, name_length);
    at += name_length;
    if (!is_plain_component(name) || at + 4 > end) return std::nullopt;
    const auto session_length = load<std::uint32_t>(d.data() + at);
    at += 4;
    if (session_length == kUnsettled) {
      overlay.unsettled.push_back(name);
      continue;
    }
    if (session_length > end - at) return std::nullopt;
    overlay.perches.emplace_back(name, d.substr(at, session_length));
    at += session_length;
  }
  // As many entries as the count says must end exactly at the check.
  if (at != end) return std::nullopt;
  return overlay;
}

// `base_seed` must be the seed of the index that the overlay belongs to, since the reader compares
// it and uses it for the check. False means that an entry did not fit the layout, the size limit
// was passed or the write failed.
bool save_perch_overlay(const fs::path& file, std::uint64_t base_seed,
                        const PerchOverlay& overlay) {
  std::string out(kOverlayHeaderBytes, '\0');
  std::memcpy(out.data(), kOverlayMagic, sizeof kOverlayMagic);
  store_at(out, 8, kByteOrder);
  store_at(out, 12, overlay.trusted ? kTrustedFlag : 0u);
  store_at(out, 16, base_seed);
  store_stamp(out, 24, overlay.stamp);
  store_digest(out, 72, overlay.listed);
  store_at(out, 88, static_cast<std::uint32_t>(overlay.perches.size() + overlay.unsettled.size()));
  auto add = [&](std::string_view name, std::uint32_t session_length) {
    store(out, static_cast<std::uint16_t>(name.size()));
    out.append(name);
    store(out, session_length);
  };
  for (const auto& [name, session] : overlay.perches) {
    if (name.size() > UINT16_MAX || session.size() >= kUnsettled) return false;
    add(name, static_cast<std::uint32_t>(session.size()));
    out.append(session);
  }
  for (const auto& name : overlay.unsettled) {
    if (name.size() > UINT16_MAX) return false;
    add(name, kUnsettled);
  }
  // Hashes everything before it, so it must be the last thing appended.
  store(out, hash_bytes(base_seed, out.data(), out.size()));
  // The same limit is passed to the read in read_perch_overlay.
  if (out.size() > kMaxOverlayBytes) return false;
  try {
    write_file_atomic(file, out, Durability::cache);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Returns false without touching the file when a name, a count or an offset does not fit its
// field, or when a session lists one name twice; the write comes last, after the image is
// complete.
bool save_perch_index(const fs::path& file, const PerchIndex& index) {
  std::random_device random;
  const std::uint64_t seed = (std::uint64_t{random()} << 32) ^ random();

  const std::size_t count = index.perches.size();
  // Perches are numbered in 32 bits below, with UINT32_MAX kept free to mean none.
  if (count >= UINT32_MAX / 2) return false;
  // Only sizes the reservation; `out` grows by itself when the slots or records need more.
  std::size_t estimate = kHeaderBytes + 8;
  for (const auto name : index.unsettled) estimate += name.size() + 2;
  for (const auto& entry : index.perches) {
    if (entry.name.empty() || entry.name.size() > UINT16_MAX) return false;
    estimate += entry.name.size() + entry.session.size() + 2 * kSlotBytes + 16;
  }

  // Group the perches by session in a table of their own, without sorting them all: each group
  // is a chain through `next`, from its first perch in `heads`.
  constexpr std::uint32_t kNone = UINT32_MAX;
  std::vector<std::uint64_t> hashes(count);
  std::vector<std::uint32_t> next(count, kNone);
  std::vector<std::uint32_t> heads;
  std::uint64_t groups_size = 8;
  while (groups_size * 3 < count * 4) groups_size *= 2;
  std::vector<std::uint32_t> groups(groups_size, kNone);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string_view session = index.perches[i].session;
    hashes[i] = session_hash(seed, session);
    std::uint64_t at = hashes[i] & (groups_size - 1);
    while (groups[at] != kNone) {
      const std::uint32_t head = groups[at];
      // The hashes are compared first to spare most string comparisons; the ids decide, so two
      // sessions with equal hashes stay in separate groups.
      if (hashes[head] == hashes[i] && index.perches[head].session == session) break;
      at = (at + 1) & (groups_size - 1);
    }
    if (groups[at] == kNone) {
      groups[at] = i;
      heads.push_back(i);
    } else {
      // Inserts right after the head, which needs no walk to the end of the chain. If perches 0, 3
      // and 5 share a session, the chain becomes 0, 5, 3, so its order is not that of the input.
      next[i] = next[groups[at]];
      next[groups[at]] = i;
    }
  }

  std::string out(kHeaderBytes, '\0');
  out.reserve(estimate);
  for (const auto name : index.unsettled) {
    if (name.size() > UINT16_MAX) return false;
    store(out, static_cast<std::uint16_t>(name.size()));
    out.append(name);
  }
  // Taken before the padding, because parse_unsettled expects the names to end exactly here. One
  // unsettled name of 3 bytes gives 136 + 2 + 3 = 141, and the slots then start at 144.
  const std::size_t head_size = out.size();
  out.resize((head_size + 7) / 8 * 8, '\0');
  const std::size_t slots_at = out.size();

  // Leaves at least a quarter of the slots empty, which lets probing end for an absent session.
  // Six sessions fit in 8 slots (24 is not below 24), while seven need 16 (24 is below 28). With
  // no sessions there is no table at all.
  std::uint64_t slot_count = 0;
  if (!heads.empty()) {
    slot_count = 8;
    while (slot_count * 3 < heads.size() * 4) slot_count *= 2;
  }
  out.resize(slots_at + slot_count * kSlotBytes, '\0');
  const std::size_t records_at = out.size();
  std::vector<bool> taken(slot_count, false);

  std::vector<std::string_view> names;
  for (const std::uint32_t head : heads) {
    names.clear();
    for (std::uint32_t i = head; i != kNone; i = next[i]) names.push_back(index.perches[i].name);
    // Undoes the chain's order, so perches_of returns the names bytewise ascending, and puts equal
    // names side by side for the test below.
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end()) return false;

    const std::string_view session = index.perches[head].session;
    const std::size_t record_at = out.size();
    store(out, static_cast<std::uint32_t>(session.size()));
    store(out, static_cast<std::uint32_t>(names.size()));
    out.append(session);
    for (const auto name : names) {
      store(out, static_cast<std::uint16_t>(name.size()));
      out.append(name);
    }
    store(out, hash_bytes(seed, out.data() + record_at, out.size() - record_at));
    const std::size_t length = out.size() - record_at;
    // Tested before the casts below, which would otherwise cut a larger offset or length down to
    // 32 bits without notice.
    if (record_at - records_at > UINT32_MAX || length > UINT32_MAX) return false;

    // Starts at the slot where perches_of will start and moves on in the same direction, so each
    // slot that the reader passes on its way to this one is taken. The loop ends because the table
    // has free slots.
    std::uint64_t slot = hashes[head] & (slot_count - 1);
    while (taken[slot]) slot = (slot + 1) & (slot_count - 1);
    taken[slot] = true;
    const auto tag = static_cast<std::uint32_t>(hashes[head] >> 32);
    const auto offset = static_cast<std::uint32_t>(record_at - records_at);
    const auto size = static_cast<std::uint32_t>(length);
    const std::size_t at = slots_at + slot * kSlotBytes;
    store_at(out, at, tag);
    store_at(out, at + 4, slot_check(seed, slot, tag, offset, size));
    store_at(out, at + 8, offset);
    store_at(out, at + 12, size);
  }
  // An empty slot is not all zeros: it carries a check made for its own index, without which the
  // readers would refuse the table.
  for (std::uint64_t slot = 0; slot < slot_count; ++slot) {
    if (!taken[slot]) {
      store_at(out, slots_at + slot * kSlotBytes + 4, slot_check(seed, slot, 0, 0, 0));
    }
  }

  // The header is filled in last, when the final size and the offsets are known.
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  store_at(out, 8, kByteOrder);
  store_at(out, 12, index.trusted ? kTrustedFlag : 0u);
  store_stamp(out, 16, index.stamp);
  store_at(out, 64, seed);
  store_at(out, 72, static_cast<std::uint64_t>(out.size()));
  store_at(out, 80, static_cast<std::uint32_t>(head_size));
  store_at(out, 84, static_cast<std::uint32_t>(index.unsettled.size()));
  store_at(out, 88, static_cast<std::uint32_t>(slot_count));
  store_at(out, 96, static_cast<std::uint64_t>(slots_at));
  store_at(out, 104, static_cast<std::uint64_t>(records_at));
  store_digest(out, 112, index.listed);
  // Must follow every other header store, as it hashes the first 128 bytes as they stand.
  store_at(out, kHeadCheckAt, head_check(seed, out.data(), head_size));
  try {
    write_file_atomic(file, out, Durability::cache);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace kivo
