// What the children of the tests share on every system: the builder and the environment it
// hands a child. The spawn itself is child_process_posix.cpp's or child_process_win32.cpp's.
#include "support/child_process.h"

namespace testsupport {

Child::Child(pid_t pid, common::UniqueFd in, common::UniqueFd out, common::UniqueFd err,
             std::string payload)
    : pid_(pid),
      in_(std::move(in)),
      out_(std::move(out)),
      err_(std::move(err)),
      payload_(std::move(payload)) {}

// Takes the pid out of `other` and leaves -1 there, so two objects never stand for the same
// process.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
#ifdef _WIN32
      process_(std::exchange(other.process_, nullptr)),
      killed_with_(other.killed_with_),
#endif
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      payload_(std::move(other.payload_)) {
}

Command::Command(std::filesystem::path program) : program_(std::move(program)) {}

Command& Command::arg(std::string a) {
  args_.push_back(std::move(a));
  return *this;
}

Command& Command::env(std::string name, std::string value) {
  env_changes_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Command& Command::env_remove(std::string name) {
  // An empty optional marks a removal, which keeps it distinct from env(name, ""), which leaves an
  // entry `NAME=`.
  env_changes_.emplace_back(std::move(name), std::nullopt);
  return *this;
}

Command& Command::stdin_bytes(std::string payload) {
  payload_ = std::move(payload);
  // A payload and a file exclude each other, so whichever of the two setters is called last wins.
  stdin_file_.reset();
  return *this;
}

Command& Command::stdin_file(std::filesystem::path path) {
  stdin_file_ = std::move(path);
  payload_.reset();
  return *this;
}

Command& Command::cwd(std::filesystem::path dir) {
  cwd_ = std::move(dir);
  return *this;
}

// Replays the recorded changes in order on a fresh copy of this process's environment: env("A",
// "1") and then env("A", "2") leaves just `A=2`.
std::vector<std::string> Command::child_environment() const {
  std::vector<std::string> entries = environment_entries();
  for (const auto& [name, value] : env_changes_) {
    std::erase_if(entries, [&name = name](const std::string& entry) {
      // The name must be followed by `=`, so a change of `HOME` spares `HOMEDRIVE=C:`; the size
      // test comes first and keeps that index within the entry.
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
             entry[name.size()] == '=';
    });
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

}  // namespace testsupport
