#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/sqlite_handles.h"
#include "common/unique_fd.h"
#include "sys/platform.h"

namespace kivo {

// A perch's message spool `spool.db`: the table `messages` that the kivo session drains.
class Spool {
 public:
  // Opens (creating when missing) the database at `given`, of any length the system accepts; its
  // journal lies beside it. A symbolic link there is followed only when it and the file it leads
  // to belong to `user` (the effective user when unset); none leading nowhere is followed. Throws
  // std::system_error when it cannot be inspected or its directory opened, std::runtime_error
  // otherwise; a file that is not a database, not a regular file or another user's is refused
  // without being written to. SQLite waits at most `wait` for a lock that another connection holds
  // (none by default), then fails with SpoolBusy; so does every later statement of this connection.
  static Spool open(const std::filesystem::path& given,
                    std::optional<platform::UserId> user = std::nullopt,
                    std::chrono::milliseconds wait = std::chrono::milliseconds::zero());

  // Returns once no other connection holds `given` (opened as open() does), within `wait`.
  // Throws SpoolBusy when one held it all that time, std::runtime_error as open() does.
  static void wait_until_free(const std::filesystem::path& given,
                              std::optional<platform::UserId> user, std::chrono::milliseconds wait);

  // Appends one message in its own durable transaction, unless a message was already enqueued
  // under `key` (then it returns false and changes nothing): a run killed after its commit is
  // not announced again by the next one. The keys live in kivo's own table beside `messages`.
  // Throws std::runtime_error.
  bool enqueue_once(std::string_view key, std::string_view from_id, std::string_view body);

  // Whether enqueue_once committed a message under `key`. Throws std::runtime_error.
  bool holds(std::string_view key);

 private:
  Spool(common::UniqueFd dir, common::SqliteDb db, std::filesystem::path path)
      : dir_(std::move(dir)), db_(std::move(db)), path_(std::move(path)) {}
  void exec(const char* sql);
  bool recorded(std::string_view key);  // in kivo_announcements, which must exist

  common::UniqueFd dir_;  // names the database and its journal: closed only after db_
  common::SqliteDb db_;
  std::filesystem::path path_;  // as the caller gave it, for messages
};

// What a spool throws when another connection held the lock it needed past its wait.
class SpoolBusy : public std::runtime_error {
 public:
  SpoolBusy(const std::string& message, std::filesystem::path spool)
      : std::runtime_error(message), spool_(std::move(spool)) {}
  const std::filesystem::path& spool() const { return spool_; }

 private:
  std::filesystem::path spool_;
};

inline constexpr const char* kSpoolFile = "spool.db";
inline constexpr const char* kVersionChangeFrom = "version-change";

}  // namespace kivo
