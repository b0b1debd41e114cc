#pragma once

// SHA-256 digests (OpenSSL underneath): whole buffers at once, or streamed in pieces.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ovix::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

/// A digest fed in pieces: `update` any number of times, then `finish` once. The object can
/// be reused after `finish` (it starts a new digest).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// SHA-256 of `bytes`.
Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

/// SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

/// `bytes` as lowercase hexadecimal digits, two per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace ovix::base
