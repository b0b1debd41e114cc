#include "base/sha256.hpp"

// The digest functions themselves, not the EVP interface: EVP's first use loads OpenSSL's
// configuration and providers, which cost a short command more than a millisecond of its run.
// These are deprecated in OpenSSL 3 but run the same machine code as EVP's SHA-256.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "base/crash.hpp"

namespace ovix::base {

struct Sha256::State {
  SHA256_CTX ctx{};
};

namespace {

void start(SHA256_CTX& ctx) {
  if (SHA256_Init(&ctx) != 1) crash("SHA-256 is unavailable");
}

}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) { start(state_->ctx); }

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty() && SHA256_Update(&state_->ctx, bytes.data(), bytes.size()) != 1) {
    crash("SHA-256 update failed");
  }
}

void Sha256::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  if (SHA256_Final(digest.data(), &state_->ctx) != 1) crash("SHA-256 digest failed");
  start(state_->ctx);
  return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  SHA256_CTX ctx;
  start(ctx);
  Sha256Digest digest{};
  if (SHA256_Update(&ctx, bytes.data(), bytes.size()) != 1 ||
      SHA256_Final(digest.data(), &ctx) != 1) {
    crash("SHA-256 digest failed");
  }
  return digest;
}

Sha256Digest sha256(std::string_view bytes) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_lower(sha256(bytes)); }

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace ovix::base
