#include "perch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "diagnostic.h"
#include "file_io.h"
#include "perch_index.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// An open directory stream. Its descriptor anchors every perch path, so that each costs only a
// walk below kivohold.
class DirStream {
 public:
  explicit DirStream(DIR* dir) : dir_(dir) {}
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream() {
    if (dir_) ::closedir(dir_);
  }
  DIR* get() const { return dir_; }
  int fd() const { return ::dirfd(dir_); }

 private:
  DIR* dir_;
};

std::string cannot_list(const fs::path& kivohold, int error) {
  return "cannot list " + kivohold.string() + ": " + std::strerror(error);
}

bool is_ready(int hold, const std::string& name) {
  return ::faccessat(hold, (name + "/ready").c_str(), F_OK, 0) == 0;
}

// Links are followed, as for any path; the file system may not tell the type at all.
bool is_directory(int hold, const dirent& entry) {
  if (entry.d_type == DT_DIR) return true;
  if (entry.d_type != DT_UNKNOWN && entry.d_type != DT_LNK) return false;
  struct stat st {};
  return ::fstatat(hold, entry.d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// The perch `name` when its record names `session_id` and it is ready. Problems with the record
// of a ready perch go to `err`, unless it is null. `ready` is tested last: most records belong
// to other sessions.
std::optional<Perch> match(int hold, const fs::path& kivohold, const std::string& name,
                           std::string_view session_id, std::ostream* err) {
  const FileRead record = read_file_at(hold, (name + "/info.json").c_str(), kMaxRecordBytes);
  if (record.status == FileRead::Status::missing) return std::nullopt;
  auto skip = [&](auto why) {
    if (err && is_ready(hold, name)) {
      const fs::path path = kivohold / name / "info.json";
      diagnose(*err, "skipping perch: " + why(path));
    }
    return std::nullopt;
  };
  if (record.status == FileRead::Status::failed) {
    return skip([&](const fs::path& path) { return record.describe(path); });
  }
  if (record.status == FileRead::Status::too_large) {
    return skip([](const fs::path& path) { return path.string() + " is larger than 64 KiB"; });
  }
  // Without any escape in the text a matching JSON string shows the id's bytes verbatim, so
  // most records of other sessions are passed over without parsing.
  if (record.data.find('\\') == std::string::npos &&
      record.data.find(session_id) == std::string::npos) {
    return std::nullopt;
  }

  auto json = nlohmann::json::parse(record.data, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) {
    return skip([](const fs::path& path) { return path.string() + " is not a JSON object"; });
  }
  auto sid = json.find("session_id");
  if (sid == json.end() || !sid->is_string() || sid->get_ref<const std::string&>() != session_id ||
      !is_ready(hold, name)) {
    return std::nullopt;
  }
  Perch perch{kivohold / name, name, {}};
  if (auto mode = json.find("mode"); mode != json.end() && mode->is_string()) {
    perch.mode = mode->get<std::string>();
  }
  return perch;
}

// kivohold's stream; none when there is no kivohold, which is no problem.
std::optional<DirStream> open_kivohold(const fs::path& kivohold, std::ostream& err) {
  DIR* dir = ::opendir(kivohold.c_str());
  if (!dir) {
    if (errno != ENOENT && errno != ENOTDIR) diagnose(err, cannot_list(kivohold, errno));
    return std::nullopt;
  }
  return std::optional<DirStream>(std::in_place, dir);
}

std::optional<Perch> scan(const DirStream& dir, const fs::path& kivohold,
                          std::string_view session_id, std::ostream& err) {
  std::optional<Perch> best;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) diagnose(err, cannot_list(kivohold, errno));
      return best;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || (best && name >= best->kivo_id)) continue;
    if (!is_directory(dir.fd(), *entry)) continue;
    if (auto perch = match(dir.fd(), kivohold, std::string(name), session_id, &err)) {
      best = std::move(perch);
    }
  }
}

}  // namespace

bool perch_system_runs(const fs::path& kivohold, std::error_code& ec) {
  return fs::symlink_status(kivohold, ec).type() != fs::file_type::not_found;
}

bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::optional<Perch> scan_perches(const fs::path& kivohold, std::string_view session_id,
                                  std::ostream& err) {
  if (session_id.empty()) return std::nullopt;
  const auto dir = open_kivohold(kivohold, err);
  return dir ? scan(*dir, kivohold, session_id, err) : std::nullopt;
}

std::optional<Perch> find_perch(const fs::path& kivohold, std::string_view session_id,
                                std::ostream& err) {
  if (session_id.empty()) return std::nullopt;
  const auto dir = open_kivohold(kivohold, err);
  if (!dir) return std::nullopt;

  const fs::path index_file = kivohold.parent_path() / kPerchIndexFile;
  PerchIndex index = PerchIndex::load(index_file);
  const auto remembered = index.perch_of(session_id);
  if (remembered && is_plain_component(*remembered)) {
    if (auto perch = match(dir->fd(), kivohold, *remembered, session_id, nullptr)) return perch;
  }
  auto found = scan(*dir, kivohold, session_id, err);
  if (found && found->kivo_id != remembered) {
    index.remember(session_id, found->kivo_id);
    index.save(index_file);  // a failed write only costs the next turn a scan
  }
  return found;
}

}  // namespace kivo
