#include "perch/sqlite_dir_vfs.h"

#include <sqlite3.h>

#include <cstring>
#include <stdexcept>

namespace kivo {
namespace {

constexpr const char* kVfsName = "kivo-dir";

// The name as given: resolving /proc/self/fd/<N> would bring back the long path.
int full_pathname_as_given(sqlite3_vfs*, const char* name, int out_size, char* out) {
  const std::size_t size = std::strlen(name);
  if (name[0] != '/' || size >= static_cast<std::size_t>(out_size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, size + 1);
  return SQLITE_OK;
}

sqlite3_vfs* register_dir_vfs() {
  const sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
  if (!unix_vfs) return nullptr;
  // Everything else, the unix layer's own data (pAppData) included, is the unix VFS's.
  static sqlite3_vfs vfs = *unix_vfs;
  vfs.zName = kVfsName;
  vfs.xFullPathname = full_pathname_as_given;
  return sqlite3_vfs_register(&vfs, /*makeDflt=*/0) == SQLITE_OK ? &vfs : nullptr;
}

}  // namespace

const char* dir_vfs() {
  static sqlite3_vfs* const vfs = register_dir_vfs();
  if (!vfs) throw std::runtime_error("SQLite has no unix VFS to open a spool with");
  return vfs->zName;
}

const char* long_path_vfs() {
  static const sqlite3_vfs* const vfs = sqlite3_vfs_find("win32-longpath");
  if (!vfs) throw std::runtime_error("SQLite has no VFS for long paths to open a spool with");
  return vfs->zName;
}

}  // namespace kivo
