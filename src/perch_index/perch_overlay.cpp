#include "perch_index/perch_overlay.h"

#include <algorithm>
#include <cstring>

#include "perch/perch.h"
#include "perch_index/perch_index_bytes.h"
#include "sys/file_io.h"
#include "sys/platform.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

using namespace index_bytes;

// The file: magic, then the fields of Header as `layout` places them (kHeaderBytes in all), then
// per entry a u16 name length, the name, its u64 inode, a u32 session length (kUnsettled for an
// unsettled perch), and for a perch the session id, its record's stamp (u64 inode, i64 change
// time, i64 size), i64 pid, u8 watched flag and mode (u16 length and bytes); then the u64 hash of
// each removed entry; a u64 check over all of it, seeded with the base's seed.
constexpr char kMagic[8] = {'K', 'I', 'V', 'O', 'P', 'O', 'V', '3'};
constexpr std::size_t kHeaderBytes = 104;
constexpr std::uint32_t kUnsettled = UINT32_MAX;
constexpr std::size_t kMaxOverlayBytes = 1024 * 1024;

struct Header {
  std::uint32_t byte_order = 0;
  std::uint32_t flags = 0;
  std::uint64_t base_seed = 0;
  KivoholdStamp stamp;
  NameDigest listed;
  std::uint32_t count = 0;
  std::uint32_t removed_count = 0;
  std::int64_t checked_at = 0;
};

template <typename H, typename Visit>
requires std::same_as<std::remove_const_t<H>, Header>
void layout(H& h, Visit&& visit) {
  visit(8, h.byte_order);
  visit(12, h.flags);
  visit(16, h.base_seed);
  visit(24, h.stamp);
  static_assert(24 + index_bytes::kStampBytes <= 72);
  visit(72, h.listed);
  static_assert(72 + index_bytes::kDigestBytes <= 88);
  visit(88, h.count);
  visit(92, h.removed_count);
  visit(96, h.checked_at);
  static_assert(96 + 8 <= kHeaderBytes);
}

}  // namespace

std::optional<PerchOverlay> read_perch_overlay(const char* file, std::uint64_t base_seed) {
  FileRead read = read_file_at(platform::kCurrentDirectory, file, kMaxOverlayBytes);
  if (read.status != FileRead::Status::ok) return std::nullopt;
  const std::string& d = read.data;
  if (d.size() < kHeaderBytes + 8 || std::memcmp(d.data(), kMagic, sizeof kMagic) != 0) {
    return std::nullopt;
  }
  const auto header = read_fixed<Header>(d.data());
  if (header.byte_order != kByteOrder || header.base_seed != base_seed ||
      read_fixed<std::uint64_t>(d.data() + d.size() - 8) !=
          hash_bytes(base_seed, d.data(), d.size() - 8)) {
    return std::nullopt;
  }
  PerchOverlay overlay;
  overlay.trusted = (header.flags & kTrustedFlag) != 0;
  overlay.stamp = header.stamp;
  overlay.listed = header.listed;
  overlay.checked_at = header.checked_at;
  const std::size_t end = d.size() - 8;
  std::size_t at = kHeaderBytes;
  // Each entry is built where it is kept, its strings copied once out of the file.
  for (std::uint32_t i = 0; i < header.count; ++i) {
    if (at + 2 > end) return std::nullopt;
    const auto name_length = read_fixed<std::uint16_t>(d.data() + at);
    at += 2;
    if (name_length > end - at) return std::nullopt;
    const std::string_view name(d.data() + at, name_length);
    at += name_length;
    if (!is_plain_component(name) || at + 12 > end) return std::nullopt;
    const auto inode = read_fixed<std::uint64_t>(d.data() + at);
    const auto session_length = read_fixed<std::uint32_t>(d.data() + at + 8);
    at += 12;
    if (session_length == kUnsettled) {
      overlay.unsettled.push_back({std::string(name), inode});
      continue;
    }
    constexpr std::size_t kAfterSession = 8 + 8 + 8 + 8 + 1 + 2;
    if (session_length > end - at || end - at - session_length < kAfterSession) {
      return std::nullopt;
    }
    const std::size_t session_at = at;
    at += session_length;
    const auto mode_length = read_fixed<std::uint16_t>(d.data() + at + 33);
    if (mode_length > end - at - kAfterSession) return std::nullopt;
    PerchOverlay::Perch& perch = overlay.perches.emplace_back();
    perch.name.assign(name);
    perch.session.assign(d, session_at, session_length);
    perch.inode = inode;
    perch.record.ino = read_fixed<std::uint64_t>(d.data() + at);
    perch.record.ctime_ns = read_fixed<std::int64_t>(d.data() + at + 8);
    perch.record.size = read_fixed<std::int64_t>(d.data() + at + 16);
    perch.pid = read_fixed<std::int64_t>(d.data() + at + 24);
    perch.watched = d[at + 32] != 0;
    at += kAfterSession;
    perch.mode.assign(d, at, mode_length);
    at += mode_length;
  }
  if ((end - at) / 8 != header.removed_count || (end - at) % 8 != 0) return std::nullopt;
  for (; at < end; at += 8) overlay.removed.push_back(read_fixed<std::uint64_t>(d.data() + at));
  return overlay;
}

bool save_perch_overlay(const fs::path& file, std::uint64_t base_seed,
                        const PerchOverlay& overlay) {
  std::string out(kHeaderBytes, '\0');
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  Header header;
  header.byte_order = kByteOrder;
  header.flags = overlay.trusted ? kTrustedFlag : 0u;
  header.base_seed = base_seed;
  header.stamp = overlay.stamp;
  header.listed = overlay.listed;
  header.count = static_cast<std::uint32_t>(overlay.perches.size() + overlay.unsettled.size());
  header.removed_count = static_cast<std::uint32_t>(overlay.removed.size());
  header.checked_at = overlay.checked_at;
  write_fixed(out.data(), header);
  auto add = [&](std::string_view name, std::uint64_t inode, std::uint32_t session_length) {
    append_number(out, static_cast<std::uint16_t>(name.size()));
    out.append(name);
    append_number(out, inode);
    append_number(out, session_length);
  };
  for (const auto& perch : overlay.perches) {
    if (perch.name.size() > UINT16_MAX || perch.session.size() >= kUnsettled ||
        perch.mode.size() > UINT16_MAX) {
      return false;
    }
    add(perch.name, perch.inode, static_cast<std::uint32_t>(perch.session.size()));
    out.append(perch.session);
    append_number(out, perch.record.ino);
    append_number(out, perch.record.ctime_ns);
    append_number(out, perch.record.size);
    append_number(out, static_cast<std::int64_t>(perch.pid));
    append_number(out, static_cast<std::uint8_t>(perch.watched ? 1 : 0));
    append_number(out, static_cast<std::uint16_t>(perch.mode.size()));
    out.append(perch.mode);
  }
  for (const auto& unsettled : overlay.unsettled) {
    if (unsettled.name.size() > UINT16_MAX) return false;
    add(unsettled.name, unsettled.inode, kUnsettled);
  }
  for (const std::uint64_t hash : overlay.removed) append_number(out, hash);
  append_number(out, hash_bytes(base_seed, out.data(), out.size()));
  if (out.size() > kMaxOverlayBytes) return false;
  try {
    write_file_atomic(file, out, Durability::cache, 0600);  // it names sessions
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void fold_overlay(PerchIndex& index, const PerchOverlay& overlay) {
  const auto removed = [&](std::string_view name, std::uint64_t inode) {
    return !overlay.removed.empty() &&
           std::find(overlay.removed.begin(), overlay.removed.end(),
                     NameDigest::hash(name, inode)) != overlay.removed.end();
  };
  std::erase_if(index.perches,
                [&](const PerchIndex::Entry& entry) { return removed(entry.name, entry.inode); });
  std::vector<std::string_view> unsettled;
  std::vector<std::uint64_t> unsettled_inodes;
  for (std::size_t i = 0; i < index.unsettled.size(); ++i) {
    const std::uint64_t inode = i < index.unsettled_inodes.size() ? index.unsettled_inodes[i] : 0;
    if (removed(index.unsettled[i], inode)) continue;
    unsettled.push_back(index.unsettled[i]);
    unsettled_inodes.push_back(inode);
  }
  for (const auto& perch : overlay.perches) {
    index.perches.push_back({index.keep(perch.name), index.keep(perch.session), perch.inode,
                             perch.record, perch.pid, index.keep(perch.mode), perch.watched});
  }
  for (const auto& entry : overlay.unsettled) {
    unsettled.push_back(index.keep(entry.name));
    unsettled_inodes.push_back(entry.inode);
  }
  index.unsettled = std::move(unsettled);
  index.unsettled_inodes = std::move(unsettled_inodes);
  index.stamp = overlay.stamp;
  index.trusted = overlay.trusted;
  index.listed = overlay.listed;
  index.checked_at = overlay.checked_at;
}

}  // namespace kivo
