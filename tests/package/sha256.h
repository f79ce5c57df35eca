#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace testsupport {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 (FIPS 180-4) of `bytes`: the hash a Mach-O code signature records for each page.
// Written out here rather than taken from a crypto library: the layout test checks the page
// hashes only for a macOS archive (scripts/package), but it is built wherever the tests are,
// the Zig and musl build of the POSIX layer among them, whose sysroot has no OpenSSL or Nettle;
// one digest does not earn every build a link dependency. sha256_test checks it against the
// standard's examples.
Sha256Digest sha256(std::string_view bytes);

}  // namespace testsupport
