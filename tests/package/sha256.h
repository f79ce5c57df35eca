#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace testsupport {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 (FIPS 180-4) of `bytes`: the hash a Mach-O code signature records for each page. The
// package test checks those page hashes in builds (Zig and musl among them) that have no crypto
// library to link.
Sha256Digest sha256(std::string_view bytes);

}  // namespace testsupport
