// The index file: a fixed header, the unsettled names, a table of slots keyed by session, and one
// record per session. Divisions, in order:
//   the layout         the header's and a slot's fields, one table each for reader and writer
//   parsing            the header, the unsettled names, a slot, a session's record
//   PerchIndexReader   a lookup by key that reads a few pages, and a read of the whole file
//   writing            grouping the perches by session, the head, the records and slots, then
//                      the header over it all
#include "perch_index/perch_index.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "perch/perch.h"
#include "perch_index/perch_index_bytes.h"
#include "sys/file_io.h"
#include "sys/platform.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

using namespace index_bytes;

// The file, from its start:
//   header (kHeaderBytes): magic, then the fields of Header as `layout` places them, then the
//            head check over the header before it and the rest of the head
//   unsettled names: u16 length, the bytes and the u64 inode each
//   watched records: u16 name length, the name, the u64 inode, the record's stamp (u64 inode,
//            i64 change time, i64 size) and its i64 pid
//   slots at an 8-byte boundary (kSlotBytes each, laid out as Slot)
//   records: u32 session length, u32 name count, the session id, per name a u16 length, the
//            bytes, the u64 inode, the record's stamp and pid as above, a u8 watched flag and
//            the record's mode (u16 length and bytes), then a u64 check
//   sweep: per slice a u64 offset, a u32 length and a u32 check, then the slices
//            (PerchIndexReader::read_slice) of the records not watched
//   entries: the NameDigest::hash of every perch and unsettled perch, in increasing order, then a
//            u64 check; so a listing that lost one entry can tell that it was one of the index's
constexpr char kMagic[8] = {'K', 'I', 'V', 'O', 'P', 'I', 'X', '3'};
constexpr std::size_t kHeadCheckAt = 184;
constexpr std::size_t kHeaderBytes = 192;
constexpr std::uint32_t kWatchedCompleteFlag = 2;
constexpr std::size_t kRecordStampBytes = 24;
constexpr std::size_t kSliceEntryBytes = 16;
// More watched records than this are not kept in the head, whose first read is one page: a check
// then falls back to looking at every record (perch_lookup.h).
constexpr std::size_t kMaxWatched = 256;
// The slices of the records not watched: at least this many records each, and at most this many
// slices (so at 16,384 perches and beyond, more records each). Two slices are what a check looks
// at beside the watched records: 32 fstatat calls up to 16,384 perches, 196 at 100,000.
constexpr std::size_t kMinSliceRecords = 16;
constexpr std::size_t kMaxSlices = 1024;
constexpr std::size_t kSlotBytes = 16;
constexpr std::size_t kFirstRead = 4096;
constexpr std::size_t kSlotsPerRead = 32;

struct Header {
  std::uint32_t byte_order = 0;
  std::uint32_t flags = 0;
  KivoholdStamp stamp;
  std::uint64_t seed = 0;
  std::uint64_t file_size = 0;
  std::uint32_t head_size = 0;
  std::uint32_t unsettled_count = 0;
  std::uint32_t slot_count = 0;
  std::uint64_t slots_at = 0;
  std::uint64_t records_at = 0;
  NameDigest listed;
  std::int64_t checked_at = 0;
  DirIdentity home;
  std::uint64_t entries_at = 0;
  std::uint64_t entry_count = 0;
  std::uint32_t watched_count = 0;
  std::uint64_t sweep_at = 0;
  std::uint32_t slice_count = 0;
};

template <typename H, typename Visit>
requires std::same_as<std::remove_const_t<H>, Header>
void layout(H& h, Visit&& visit) {
  visit(8, h.byte_order);
  visit(12, h.flags);
  visit(16, h.stamp);
  static_assert(16 + index_bytes::kStampBytes <= 64);
  visit(64, h.seed);
  visit(72, h.file_size);
  visit(80, h.head_size);
  visit(84, h.unsettled_count);
  visit(88, h.slot_count);
  visit(92, h.watched_count);
  visit(96, h.slots_at);
  visit(104, h.records_at);
  visit(112, h.listed);
  static_assert(112 + index_bytes::kDigestBytes <= 128);
  visit(128, h.checked_at);
  visit(136, h.home);
  static_assert(136 + index_bytes::kIdentityBytes <= 152);
  visit(152, h.entries_at);
  visit(160, h.entry_count);
  visit(168, h.sweep_at);
  visit(176, h.slice_count);
  static_assert(176 + 4 <= kHeadCheckAt);
}

// A slot of the table: the session hash's high half, a check of the slot, and where its record
// lies after the slots. An empty slot has length 0.
struct Slot {
  std::uint32_t tag = 0, check = 0, offset = 0, length = 0;
};

template <typename S, typename Visit>
requires std::same_as<std::remove_const_t<S>, Slot>
void layout(S& slot, Visit&& visit) {
  visit(0, slot.tag);
  visit(4, slot.check);
  visit(8, slot.offset);
  visit(12, slot.length);
  static_assert(12 + 4 == kSlotBytes);
}

std::uint64_t session_hash(std::uint64_t seed, std::string_view session) {
  return hash_bytes(seed, session.data(), session.size());
}

std::uint32_t slot_check(std::uint64_t seed, std::uint64_t index, const Slot& slot) {
  const std::uint64_t packed = (std::uint64_t{slot.tag} << 32) | slot.length;
  return static_cast<std::uint32_t>(mix(seed ^ mix(index + packed) ^ (slot.offset * 0x9e37ULL)));
}

std::uint64_t head_check(std::uint64_t seed, const char* head, std::size_t head_size) {
  return hash_bytes(seed, head, kHeadCheckAt) ^
         mix(hash_bytes(seed, head + kHeaderBytes, head_size - kHeaderBytes));
}

std::uint32_t slice_check(std::uint64_t seed, std::uint64_t slice, const std::string& bytes) {
  return static_cast<std::uint32_t>(hash_bytes(seed ^ mix(slice + 1), bytes.data(), bytes.size()));
}

// Parsing: every part is checked before it is believed.

std::optional<Header> parse_header(const char* data, std::size_t available) {
  if (available < kHeaderBytes || std::memcmp(data, kMagic, sizeof kMagic) != 0) {
    return std::nullopt;
  }
  const auto h = read_fixed<Header>(data);
  if (h.byte_order != kByteOrder) return std::nullopt;
  const bool sizes_fit = h.head_size >= kHeaderBytes && h.slots_at >= h.head_size &&
                         h.slots_at % 8 == 0 && (h.slot_count & (h.slot_count - 1)) == 0 &&
                         h.records_at == h.slots_at + std::uint64_t{h.slot_count} * kSlotBytes &&
                         h.records_at <= h.sweep_at && h.sweep_at <= h.entries_at &&
                         h.slice_count <= (h.entries_at - h.sweep_at) / kSliceEntryBytes &&
                         h.entries_at <= h.file_size && h.entry_count < h.file_size / 8 &&
                         h.entries_at + (h.entry_count + 1) * 8 == h.file_size;
  if (!sizes_fit) return std::nullopt;
  return h;
}

bool head_check_holds(const char* head, const Header& header) {
  return read_fixed<std::uint64_t>(head + kHeadCheckAt) ==
         head_check(header.seed, head, header.head_size);
}

RecordStamp read_stamp(const char* at) {
  return {read_fixed<std::uint64_t>(at), read_fixed<std::int64_t>(at + 8),
          read_fixed<std::int64_t>(at + 16)};
}

void append_stamp(std::string& out, const RecordStamp& stamp) {
  append_number(out, stamp.ino);
  append_number(out, stamp.ctime_ns);
  append_number(out, stamp.size);
}

// The unsettled names and watched records in the head, as views into it, with the unsettled
// names' inodes in `inodes`; false when they overrun it or a name is not a plain directory name
// (it would reach outside kivohold).
bool parse_head(const char* head, const Header& header, std::vector<std::string_view>& names,
                std::vector<std::uint64_t>& inodes, std::vector<WatchedRecord>& watched) {
  std::size_t at = kHeaderBytes;
  auto name_at = [&](std::size_t after) -> std::optional<std::string_view> {
    if (at + 2 > header.head_size) return std::nullopt;
    const auto length = read_fixed<std::uint16_t>(head + at);
    at += 2;
    if (at + length + after > header.head_size) return std::nullopt;
    const std::string_view name(head + at, length);
    if (!is_plain_component(name)) return std::nullopt;
    at += length;
    return name;
  };
  for (std::uint32_t i = 0; i < header.unsettled_count; ++i) {
    const auto name = name_at(8);
    if (!name) return false;
    names.push_back(*name);
    inodes.push_back(read_fixed<std::uint64_t>(head + at));
    at += 8;
  }
  for (std::uint32_t i = 0; i < header.watched_count; ++i) {
    const auto name = name_at(16 + kRecordStampBytes);
    if (!name) return false;
    watched.push_back({*name, read_fixed<std::uint64_t>(head + at), read_stamp(head + at + 8),
                       read_fixed<std::int64_t>(head + at + 8 + kRecordStampBytes)});
    at += 16 + kRecordStampBytes;
  }
  return at == header.head_size;
}

// Walks one session's record, calling `on_name` with each perch as an Entry without its session
// (its name a view into `data`); the session id, or nullopt when the record is damaged or a name
// is not a plain directory name.
template <typename OnName>
std::optional<std::string_view> parse_record(std::uint64_t seed, const char* data, std::size_t size,
                                             OnName&& on_name) {
  if (size < 16) return std::nullopt;
  const std::size_t body = size - 8;
  if (read_fixed<std::uint64_t>(data + body) != hash_bytes(seed, data, body)) return std::nullopt;
  const auto session_length = read_fixed<std::uint32_t>(data);
  const auto name_count = read_fixed<std::uint32_t>(data + 4);
  std::size_t at = 8;
  if (session_length > body - at || name_count == 0) return std::nullopt;
  const std::string_view session(data + at, session_length);
  at += session_length;
  for (std::uint32_t i = 0; i < name_count; ++i) {
    if (at + 2 > body) return std::nullopt;
    const auto length = read_fixed<std::uint16_t>(data + at);
    at += 2;
    constexpr std::size_t kAfterName = 8 + kRecordStampBytes + 8 + 1 + 2;
    if (length > body - at || body - at - length < kAfterName) return std::nullopt;
    PerchIndex::Entry entry;
    entry.name = std::string_view(data + at, length);
    if (!is_plain_component(entry.name)) return std::nullopt;
    at += length;
    entry.inode = read_fixed<std::uint64_t>(data + at);
    entry.record = read_stamp(data + at + 8);
    entry.pid = read_fixed<std::int64_t>(data + at + 8 + kRecordStampBytes);
    entry.watched = data[at + 16 + kRecordStampBytes] != 0;
    const auto mode_length = read_fixed<std::uint16_t>(data + at + kAfterName - 2);
    at += kAfterName;
    if (mode_length > body - at) return std::nullopt;
    entry.mode = std::string_view(data + at, mode_length);
    at += mode_length;
    on_name(entry);
  }
  if (at != body) return std::nullopt;
  return session;
}

bool pread_all(int fd, char* out, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const std::ptrdiff_t n = platform::read_at(fd, out, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Writing.

// The perches grouped by session in a table of their own, without sorting them all: each group
// is a chain through `next`, from its first perch in `heads`.
struct SessionGroups {
  static constexpr std::uint32_t kNone = UINT32_MAX;
  std::vector<std::uint64_t> hashes;  // session_hash of each perch's session
  std::vector<std::uint32_t> next;
  std::vector<std::uint32_t> heads;
};

SessionGroups group_by_session(const PerchIndex& index, std::uint64_t seed) {
  const std::size_t count = index.perches.size();
  SessionGroups g;
  g.hashes.resize(count);
  g.next.assign(count, SessionGroups::kNone);
  std::uint64_t groups_size = 8;
  while (groups_size * 3 < count * 4) groups_size *= 2;
  std::vector<std::uint32_t> groups(groups_size, SessionGroups::kNone);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string_view session = index.perches[i].session;
    g.hashes[i] = session_hash(seed, session);
    std::uint64_t at = g.hashes[i] & (groups_size - 1);
    while (groups[at] != SessionGroups::kNone) {
      const std::uint32_t head = groups[at];
      if (g.hashes[head] == g.hashes[i] && index.perches[head].session == session) break;
      at = (at + 1) & (groups_size - 1);
    }
    if (groups[at] == SessionGroups::kNone) {
      groups[at] = i;
      g.heads.push_back(i);
    } else {
      g.next[i] = g.next[groups[at]];
      g.next[groups[at]] = i;
    }
  }
  return g;
}

bool append_unsettled(std::string& out, const PerchIndex& index) {
  for (std::size_t i = 0; i < index.unsettled.size(); ++i) {
    const std::string_view name = index.unsettled[i];
    if (name.size() > UINT16_MAX) return false;
    append_number(out, static_cast<std::uint16_t>(name.size()));
    out.append(name);
    append_number(out, i < index.unsettled_inodes.size() ? index.unsettled_inodes[i] : 0);
  }
  return true;
}

// Appends each session's record and fills its slot in the table that `header` places; every slot
// left empty gets its check too. False when a session names a perch twice or the file would be
// too large for its offsets.
bool append_records(std::string& out, const PerchIndex& index, const SessionGroups& groups,
                    const Header& header) {
  const std::uint64_t slot_count = header.slot_count;
  std::vector<bool> taken(slot_count, false);
  std::vector<const PerchIndex::Entry*> entries;
  auto by_name = [](const PerchIndex::Entry* a, const PerchIndex::Entry* b) {
    return a->name < b->name;
  };
  auto same_name = [](const PerchIndex::Entry* a, const PerchIndex::Entry* b) {
    return a->name == b->name;
  };
  for (const std::uint32_t head : groups.heads) {
    entries.clear();
    for (std::uint32_t i = head; i != SessionGroups::kNone; i = groups.next[i]) {
      entries.push_back(&index.perches[i]);
    }
    std::sort(entries.begin(), entries.end(), by_name);
    if (std::adjacent_find(entries.begin(), entries.end(), same_name) != entries.end()) {
      return false;
    }

    const std::string_view session = index.perches[head].session;
    const std::size_t record_at = out.size();
    append_number(out, static_cast<std::uint32_t>(session.size()));
    append_number(out, static_cast<std::uint32_t>(entries.size()));
    out.append(session);
    for (const auto* entry : entries) {
      append_number(out, static_cast<std::uint16_t>(entry->name.size()));
      out.append(entry->name);
      append_number(out, entry->inode);
      append_stamp(out, entry->record);
      append_number(out, static_cast<std::int64_t>(entry->pid));
      append_number(out, static_cast<std::uint8_t>(entry->watched ? 1 : 0));
      append_number(out, static_cast<std::uint16_t>(entry->mode.size()));
      out.append(entry->mode);
    }
    append_number(out, hash_bytes(header.seed, out.data() + record_at, out.size() - record_at));
    const std::size_t length = out.size() - record_at;
    if (record_at - header.records_at > UINT32_MAX || length > UINT32_MAX) return false;

    std::uint64_t at = groups.hashes[head] & (slot_count - 1);
    while (taken[at]) at = (at + 1) & (slot_count - 1);
    taken[at] = true;
    Slot slot;
    slot.tag = static_cast<std::uint32_t>(groups.hashes[head] >> 32);
    slot.offset = static_cast<std::uint32_t>(record_at - header.records_at);
    slot.length = static_cast<std::uint32_t>(length);
    slot.check = slot_check(header.seed, at, slot);
    write_fixed(out.data() + header.slots_at + at * kSlotBytes, slot);
  }
  for (std::uint64_t at = 0; at < slot_count; ++at) {
    if (taken[at]) continue;
    Slot empty;
    empty.check = slot_check(header.seed, at, empty);
    write_fixed(out.data() + header.slots_at + at * kSlotBytes, empty);
  }
  return true;
}

// Appends the watched records to the head when they are few enough to be kept there; returns
// how many it appended, or nullopt when there are too many for the head.
std::optional<std::uint32_t> append_watched(std::string& out, const PerchIndex& index) {
  std::size_t count = 0;
  for (const auto& entry : index.perches) count += entry.watched ? 1 : 0;
  if (count > kMaxWatched) return std::nullopt;
  for (const auto& entry : index.perches) {
    if (!entry.watched) continue;
    append_number(out, static_cast<std::uint16_t>(entry.name.size()));
    out.append(entry.name);
    append_number(out, entry.inode);
    append_stamp(out, entry.record);
    append_number(out, static_cast<std::int64_t>(entry.pid));
  }
  return static_cast<std::uint32_t>(count);
}

// Appends the table of slices and the slices of the records not watched; returns how many
// slices. A slice holds kMinSliceRecords records, or more where there would be over kMaxSlices.
std::uint32_t append_sweep(std::string& out, const PerchIndex& index, std::uint64_t seed) {
  std::vector<const PerchIndex::Entry*> swept;
  for (const auto& entry : index.perches) {
    if (!entry.watched) swept.push_back(&entry);
  }
  const std::size_t per_slice =
      std::max(kMinSliceRecords, (swept.size() + kMaxSlices - 1) / kMaxSlices);
  const auto slices = static_cast<std::uint32_t>((swept.size() + per_slice - 1) / per_slice);
  const std::size_t table_at = out.size();
  out.resize(table_at + std::size_t{slices} * kSliceEntryBytes, '\0');
  std::string slice;
  for (std::uint32_t k = 0; k < slices; ++k) {
    slice.clear();
    const std::size_t first = k * per_slice;
    const std::size_t end = std::min(swept.size(), first + per_slice);
    append_number(slice, static_cast<std::uint32_t>(end - first));
    for (std::size_t i = first; i < end; ++i) {
      append_number(slice, static_cast<std::uint16_t>(swept[i]->name.size()));
      slice.append(swept[i]->name);
      append_number(slice, swept[i]->inode);
      append_stamp(slice, swept[i]->record);
    }
    char* entry = out.data() + table_at + std::size_t{k} * kSliceEntryBytes;
    write_fixed(entry, static_cast<std::uint64_t>(out.size()));
    write_fixed(entry + 8, static_cast<std::uint32_t>(slice.size()));
    write_fixed(entry + 12, slice_check(seed, k, slice));
    out.append(slice);
  }
  return slices;
}

// Appends the sorted hashes of every entry and their check; returns how many.
std::uint64_t append_entry_hashes(std::string& out, const PerchIndex& index, std::uint64_t seed) {
  std::vector<std::uint64_t> hashes;
  hashes.reserve(index.perches.size() + index.unsettled.size());
  for (const auto& entry : index.perches)
    hashes.push_back(NameDigest::hash(entry.name, entry.inode));
  for (std::size_t i = 0; i < index.unsettled.size(); ++i) {
    const std::uint64_t inode = i < index.unsettled_inodes.size() ? index.unsettled_inodes[i] : 0;
    hashes.push_back(NameDigest::hash(index.unsettled[i], inode));
  }
  std::sort(hashes.begin(), hashes.end());
  const std::size_t at = out.size();
  for (const std::uint64_t hash : hashes) append_number(out, hash);
  append_number(out, hash_bytes(seed, out.data() + at, out.size() - at));
  return hashes.size();
}

}  // namespace

std::uint64_t NameDigest::add(std::string_view name, std::uint64_t inode) {
  const std::uint64_t h = hash(name, inode);
  ++count;
  sum += h;
  return h;
}

std::uint64_t NameDigest::remove(std::string_view name, std::uint64_t inode) {
  const std::uint64_t h = hash(name, inode);
  --count;
  sum -= h;
  return h;
}

std::uint64_t NameDigest::hash(std::string_view name, std::uint64_t inode) {
  // Seeded with "kivohold" and the inode.
  return hash_bytes(0x6b69766f686f6c64ULL ^ mix(inode), name.data(), name.size());
}

KivoholdStamp KivoholdStamp::of(const platform::FileStat& st) {
  return {static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(platform::modified_time(st).tv_sec),
          static_cast<std::int64_t>(platform::modified_time(st).tv_nsec),
          static_cast<std::int64_t>(platform::changed_time(st).tv_sec),
          static_cast<std::int64_t>(platform::changed_time(st).tv_nsec)};
}

// The reader.

std::optional<PerchIndexReader> PerchIndexReader::open(const char* file) {
  PerchIndexReader reader;
  // O_NONBLOCK: a FIFO planted at the path is refused below, not waited on.
  reader.fd_ = common::UniqueFd(
      platform::open_file(platform::kCurrentDirectory, file, O_RDONLY | platform::kNoFollow));
  if (!reader.fd_.valid()) return std::nullopt;
  platform::FileStat st{};
  if (platform::status_of(reader.fd_.get(), st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  reader.size_ = static_cast<std::uint64_t>(st.st_size);

  reader.head_.resize(std::min<std::uint64_t>(reader.size_, kFirstRead));
  if (!pread_all(reader.fd_.get(), reader.head_.data(), reader.head_.size(), 0)) {
    return std::nullopt;
  }
  const auto header = parse_header(reader.head_.data(), reader.head_.size());
  if (!header || header->file_size != reader.size_) return std::nullopt;
  if (header->head_size > reader.head_.size()) {
    // Many unsettled perches: the head goes on past the first read.
    const std::size_t had = reader.head_.size();
    reader.head_.resize(header->head_size);
    if (!pread_all(reader.fd_.get(), reader.head_.data() + had, header->head_size - had, had)) {
      return std::nullopt;
    }
  }
  if (!head_check_holds(reader.head_.data(), *header)) return std::nullopt;
  std::vector<std::uint64_t> inodes;
  if (!parse_head(reader.head_.data(), *header, reader.unsettled_, inodes, reader.watched_)) {
    return std::nullopt;
  }
  reader.watched_complete_ = (header->flags & kWatchedCompleteFlag) != 0;
  reader.sweep_at_ = header->sweep_at;
  reader.slice_count_ = header->slice_count;
  reader.seed_ = header->seed;
  reader.slots_at_ = header->slots_at;
  reader.slot_count_ = header->slot_count;
  reader.records_at_ = header->records_at;
  reader.stamp_ = header->stamp;
  reader.trusted_ = (header->flags & kTrustedFlag) != 0;
  reader.listed_ = header->listed;
  reader.checked_at_ = header->checked_at;
  reader.home_ = header->home;
  reader.entries_at_ = header->entries_at;
  reader.entry_count_ = header->entry_count;
  return reader;
}

bool PerchIndexReader::read_at(std::uint64_t offset, std::size_t size, std::string& out) const {
  if (offset > size_ || size > size_ - offset) return false;
  out.resize(size);
  if (offset + size <= head_.size()) {
    std::memcpy(out.data(), head_.data() + offset, size);
    return true;
  }
  return pread_all(fd_.get(), out.data(), size, offset);
}

std::optional<std::vector<std::string>> PerchIndexReader::perches_of(
    std::string_view session, std::vector<std::uint64_t>* inodes) const {
  std::string bytes;
  std::vector<PerchIndex::Entry> entries;
  if (!entries_of(session, bytes, entries)) return std::nullopt;
  std::vector<std::string> names;
  if (inodes) inodes->clear();
  for (const auto& entry : entries) {
    names.emplace_back(entry.name);
    if (inodes) inodes->push_back(entry.inode);
  }
  return names;
}

bool PerchIndexReader::entries_of(std::string_view session, std::string& bytes,
                                  std::vector<PerchIndex::Entry>& out) const {
  out.clear();
  if (slot_count_ == 0) return true;
  const std::uint64_t hash = session_hash(seed_, session);
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  std::uint64_t index = hash & (slot_count_ - 1);
  std::string slots;
  // Linear probing over a table at most three quarters full: a run of slots ends in an empty one.
  for (std::uint64_t probed = 0; probed < slot_count_;) {
    const std::uint64_t count = std::min<std::uint64_t>(kSlotsPerRead, slot_count_ - index);
    if (!read_at(slots_at_ + index * kSlotBytes, count * kSlotBytes, slots)) return false;
    for (std::uint64_t i = 0; i < count; ++i, ++probed) {
      const auto slot = read_fixed<Slot>(slots.data() + i * kSlotBytes);
      if (slot.check != slot_check(seed_, index + i, slot)) return false;
      if (slot.length == 0) return true;
      if (slot.tag != tag) continue;
      if (!read_at(records_at_ + slot.offset, slot.length, bytes)) return false;
      out.clear();
      const auto found =
          parse_record(seed_, bytes.data(), bytes.size(),
                       [&](const PerchIndex::Entry& entry) { out.push_back(entry); });
      if (!found) return false;
      if (*found == session) {
        for (auto& entry : out) entry.session = *found;
        return true;
      }
      out.clear();
    }
    index = (index + count) & (slot_count_ - 1);
  }
  return false;  // a full table is not one this writer makes
}

bool PerchIndexReader::read_slice(std::uint32_t slice, std::string& bytes,
                                  std::vector<WatchedRecord>& out) const {
  out.clear();
  std::string entry;
  if (slice >= slice_count_ ||
      !read_at(sweep_at_ + std::uint64_t{slice} * kSliceEntryBytes, kSliceEntryBytes, entry)) {
    return false;
  }
  const auto offset = read_fixed<std::uint64_t>(entry.data());
  const auto length = read_fixed<std::uint32_t>(entry.data() + 8);
  if (!read_at(offset, length, bytes) ||
      read_fixed<std::uint32_t>(entry.data() + 12) != slice_check(seed_, slice, bytes)) {
    return false;
  }
  if (bytes.size() < 4) return false;
  const auto count = read_fixed<std::uint32_t>(bytes.data());
  std::size_t at = 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + 2 > bytes.size()) return false;
    const auto name_length = read_fixed<std::uint16_t>(bytes.data() + at);
    at += 2;
    if (name_length > bytes.size() - at ||
        bytes.size() - at - name_length < 8 + kRecordStampBytes) {
      return false;
    }
    const std::string_view name(bytes.data() + at, name_length);
    if (!is_plain_component(name)) return false;
    at += name_length;
    out.push_back(
        {name, read_fixed<std::uint64_t>(bytes.data() + at), read_stamp(bytes.data() + at + 8), 0});
    at += 8 + kRecordStampBytes;
  }
  return at == bytes.size();
}

std::optional<bool> PerchIndexReader::holds_entry(std::uint64_t hash) const {
  // The whole section, with its check: 8 bytes an entry, far less than the listing that asks.
  std::string bytes;
  const std::size_t size = (entry_count_ + 1) * 8;
  if (!read_at(entries_at_, size, bytes) || read_fixed<std::uint64_t>(bytes.data() + size - 8) !=
                                                hash_bytes(seed_, bytes.data(), size - 8)) {
    return std::nullopt;
  }
  std::uint64_t low = 0, high = entry_count_;
  const auto at = [&](std::uint64_t i) { return read_fixed<std::uint64_t>(bytes.data() + i * 8); };
  while (low < high) {
    const std::uint64_t mid = low + (high - low) / 2;
    if (at(mid) < hash) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low < entry_count_ && at(low) == hash;
}

bool PerchIndexReader::load_all(PerchIndex& into) const {
  // Mapped with its pages in place at once: faulting them in one by one costs more than reading.
  void* map = platform::map_memory(size_);
  if (map == nullptr) return false;
  std::shared_ptr<char> owned(static_cast<char*>(map),
                              [size = size_](char* p) { platform::unmap_memory(p, size); });
  const char* bytes = owned.get();
  if (!pread_all(fd_.get(), owned.get(), size_, 0)) return false;
  const auto header = parse_header(bytes, size_);
  if (!header || header->seed != seed_ || header->file_size != size_ ||
      !head_check_holds(bytes, *header)) {
    return false;
  }
  std::vector<std::string_view> unsettled;
  std::vector<WatchedRecord> watched;
  if (!parse_head(bytes, *header, unsettled, into.unsettled_inodes, watched)) return false;
  into.stamp = header->stamp;
  into.trusted = (header->flags & kTrustedFlag) != 0;
  into.listed = header->listed;
  into.checked_at = header->checked_at;
  into.home = header->home;
  into.unsettled = std::move(unsettled);
  into.perches.reserve(header->slot_count);
  for (std::uint64_t i = 0; i < header->slot_count; ++i) {
    const auto slot = read_fixed<Slot>(bytes + header->slots_at + i * kSlotBytes);
    if (slot.check != slot_check(seed_, i, slot)) return false;
    if (slot.length == 0) continue;
    if (slot.offset > size_ - header->records_at ||
        slot.length > size_ - header->records_at - slot.offset) {
      return false;
    }
    const char* record = bytes + header->records_at + slot.offset;
    const std::size_t first = into.perches.size();
    const auto session =
        parse_record(seed_, record, slot.length,
                     [&](const PerchIndex::Entry& entry) { into.perches.push_back(entry); });
    if (!session) return false;
    for (std::size_t p = first; p < into.perches.size(); ++p) into.perches[p].session = *session;
  }
  into.adopt(std::move(owned));
  return true;
}

// The writer, in the steps above: the head's and the table's sizes are known before the records,
// so the header goes in last, over the room left for it.
bool save_perch_index(const fs::path& file, const PerchIndex& index) {
  std::uint64_t seed = 0;
  try {
    platform::random_bytes(&seed, sizeof seed);
  } catch (const std::exception&) {
    return false;
  }
  const std::size_t count = index.perches.size();
  if (count >= UINT32_MAX / 2) return false;
  std::size_t estimate = kHeaderBytes + 8;
  for (const auto name : index.unsettled) estimate += name.size() + 10;
  for (const auto& entry : index.perches) {
    if (entry.name.empty() || entry.name.size() > UINT16_MAX || entry.mode.size() > UINT16_MAX) {
      return false;
    }
    estimate +=
        2 * entry.name.size() + entry.session.size() + entry.mode.size() + 2 * kSlotBytes + 100;
  }
  const SessionGroups groups = group_by_session(index, seed);

  std::string out(kHeaderBytes, '\0');
  out.reserve(estimate);
  if (!append_unsettled(out, index)) return false;
  const auto watched = append_watched(out, index);
  Header header;
  header.byte_order = kByteOrder;
  header.flags = (index.trusted ? kTrustedFlag : 0u) | (watched ? kWatchedCompleteFlag : 0u);
  header.watched_count = watched.value_or(0);
  header.stamp = index.stamp;
  header.seed = seed;
  header.head_size = static_cast<std::uint32_t>(out.size());
  header.unsettled_count = static_cast<std::uint32_t>(index.unsettled.size());
  out.resize((out.size() + 7) / 8 * 8, '\0');
  header.slots_at = out.size();
  header.slot_count = 0;
  if (!groups.heads.empty()) {
    header.slot_count = 8;
    while (header.slot_count * 3ULL < groups.heads.size() * 4) header.slot_count *= 2;
  }
  out.resize(header.slots_at + std::uint64_t{header.slot_count} * kSlotBytes, '\0');
  header.records_at = out.size();
  if (!append_records(out, index, groups, header)) return false;

  header.sweep_at = out.size();
  header.slice_count = append_sweep(out, index, seed);
  header.entries_at = out.size();
  header.entry_count = append_entry_hashes(out, index, seed);
  header.file_size = out.size();
  header.listed = index.listed;
  header.checked_at = index.checked_at;
  header.home = index.home;
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  write_fixed(out.data(), header);
  write_fixed(out.data() + kHeadCheckAt, head_check(seed, out.data(), header.head_size));
  try {
    write_file_atomic(file, out, Durability::cache, 0600);  // it names sessions
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace kivo
