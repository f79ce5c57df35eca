#pragma once

#include <string>
#include <string_view>

namespace kivo {

// SQLite's unix VFS refuses a database path longer than 512 bytes, far less than Linux accepts,
// and (3.40 on) resolves symbolic links in it, so a database cannot simply be named through a
// short link. The "kivo-dir" VFS is the unix one but takes an absolute name as it is given:
// kivo names a spool through the open descriptor of its directory, `/proc/self/fd/<N>/spool.db`
// (platform::name_through_descriptor), which works for a directory at any path the system
// accepts, and the journal SQLite derives from that name lands beside the database.

// The VFS's name for sqlite3_open_v2, registered on first use (thread-safe). Throws
// std::runtime_error when SQLite has no unix VFS to build on.
const char* dir_vfs();

// Windows has no descriptor names, and SQLite's default VFS there takes a path only up to
// MAX_PATH. Its "win32-longpath" VFS takes one up to the system's own limit, given in the
// \\?\ form (platform::extended_path); that VFS's name, or std::runtime_error where SQLite has
// none (every build but Windows').
const char* long_path_vfs();

}  // namespace kivo
