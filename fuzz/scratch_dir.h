#pragma once

// A private temporary directory for one fuzzing process, removed when the process exits.
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "support/temp_dir.h"

inline const std::filesystem::path& scratch_dir() {
  static const testsupport::TempDir dir("kivo-fuzz");
  return dir.path();
}

// Writes `bytes` to `path` without syncing: the fuzzer rewrites it on every input.
inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) __builtin_trap();
  if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) __builtin_trap();
  std::fclose(f);
}
