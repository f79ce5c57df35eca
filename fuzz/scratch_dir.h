#pragma once

// A private temporary directory for one fuzzing process, removed when the process exits.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

inline const std::filesystem::path& scratch_dir() {
  struct Dir {
    Dir() {
      std::string pattern = (std::filesystem::temp_directory_path() / "kivo-fuzz-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) __builtin_trap();
      path = pattern;
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
  };
  static const Dir dir;
  return dir.path;
}

// Writes `bytes` to `path` without syncing: the fuzzer rewrites it on every input.
inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) __builtin_trap();
  if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) __builtin_trap();
  std::fclose(f);
}
