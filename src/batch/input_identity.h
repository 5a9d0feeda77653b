#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrova {

// What an input was when it was split: a later run compares it with the file as it is now, so a
// picture that was replaced, edited or touched is split again.
struct InputIdentity {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // modification time, nanoseconds since the epoch
  std::string content_hash;      // BLAKE2b-256 of the bytes, in hexadecimal
  bool operator==(const InputIdentity&) const = default;
};

struct IdentityResult {
  std::optional<InputIdentity> identity;
  std::string error;  // why the file could not be read, when `identity` is empty
};

// Reads the whole file once to hash it.
IdentityResult IdentifyInput(const std::string& path);

// A short fingerprint of the file's content that costs no full read: 16 hexadecimal digits of
// BLAKE2b over its size and its first and last 64 KiB. Each piece carries its picture's, so pieces
// of different pictures are told apart. Empty when the file is not a readable regular file.
std::string ContentFingerprint(const std::string& path);

// True when the file still has this size and modification time and, only then (it costs a read
// of the file), the same content.
bool InputUnchanged(const std::string& path, const InputIdentity& identity);

}  // namespace kestrova
