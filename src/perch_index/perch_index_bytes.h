#pragma once

// What the index file and its overlay share: the check hash, the byte-order marker, and one way
// to lay out a fixed part. Each fixed part lists its fields with their offsets once, in a
// `layout(part, visit)` beside its type; read_fixed and write_fixed both walk that list, so the
// reader and the writer cannot disagree on where a field lies.

#include <concepts>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "perch_index/perch_index.h"

namespace kivo::index_bytes {

// All integers are in the writer's byte order: a file of another order fails the marker.
inline constexpr std::uint32_t kByteOrder = 0x01020304;
inline constexpr std::uint32_t kTrustedFlag = 1;

inline std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Not a cryptographic hash: it tells damage and other files apart, and spreads session ids.
inline std::uint64_t hash_bytes(std::uint64_t seed, const char* data, std::size_t size) {
  std::uint64_t h = mix(seed ^ (size * 0x9e3779b97f4a7c15ULL));
  while (size >= 8) {
    std::uint64_t word;
    std::memcpy(&word, data, 8);
    h = (h ^ word) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 29;
    data += 8;
    size -= 8;
  }
  std::uint64_t tail = 0;
  for (std::size_t i = 0; i < size; ++i)
    tail |= std::uint64_t{static_cast<unsigned char>(data[i])} << (8 * i);
  return mix(h ^ tail);
}

// A stamp takes 48 bytes, a digest or an identity 16, wherever a file keeps them.
inline constexpr std::size_t kStampBytes = 48;
inline constexpr std::size_t kDigestBytes = 16;
inline constexpr std::size_t kIdentityBytes = 16;

template <typename Stamp, typename Visit>
requires std::same_as<std::remove_const_t<Stamp>, KivoholdStamp>
void layout(Stamp& s, Visit&& visit) {
  visit(0, s.dev);
  visit(8, s.ino);
  visit(16, s.mtime_sec);
  visit(24, s.mtime_nsec);
  visit(32, s.ctime_sec);
  visit(40, s.ctime_nsec);
}

template <typename Digest, typename Visit>
requires std::same_as<std::remove_const_t<Digest>, NameDigest>
void layout(Digest& d, Visit&& visit) {
  visit(0, d.count);
  visit(8, d.sum);
}

template <typename Identity, typename Visit>
requires std::same_as<std::remove_const_t<Identity>, DirIdentity>
void layout(Identity& d, Visit&& visit) {
  visit(0, d.dev);
  visit(8, d.ino);
}

// Reads a number, or a fixed part by its layout, from `at`.
template <typename T>
void read_fixed(const char* at, T& out) {
  if constexpr (std::is_arithmetic_v<T>) {
    std::memcpy(&out, at, sizeof out);
  } else {
    layout(out, [at](std::size_t offset, auto& field) { read_fixed(at + offset, field); });
  }
}

template <typename T>
T read_fixed(const char* at) {
  T value{};
  read_fixed(at, value);
  return value;
}

// Writes a number, or a fixed part by its layout, at `at`, which must have room for it.
template <typename T>
void write_fixed(char* at, const T& value) {
  if constexpr (std::is_arithmetic_v<T>) {
    std::memcpy(at, &value, sizeof value);
  } else {
    layout(value, [at](std::size_t offset, const auto& field) { write_fixed(at + offset, field); });
  }
}

// Appends a number to `out`.
template <typename T>
void append_number(std::string& out, T value) {
  static_assert(std::is_arithmetic_v<T>);
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace kivo::index_bytes
