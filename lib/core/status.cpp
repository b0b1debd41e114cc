#include "core/status.hpp"

#include <array>

namespace ovix::core {
namespace {

struct Names {
  std::string_view text;
  std::string_view debug;
};

constexpr std::array<Names, 23> kStatusNames{{
    {"Success", "Success"},
    {"Internal error", "InternalError"},
    {"Invalid argument", "InvalidArgument"},
    {"Resource not found", "ResourceNotFound"},
    {"Access denied", "AccessDenied"},
    {"Timeout", "Timeout"},
    {"Unsupported version", "UnsupportedVersion"},
    {"Session expired", "SessionExpired"},
    {"Buffer overflow", "BufferOverflow"},
    {"Stream not found", "StreamNotFound"},
    {"Rate limit exceeded", "RateLimitExceeded"},
    {"Session limit exceeded", "SessionLimitExceeded"},
    {"Device busy", "DeviceBusy"},
    {"Serialization failed", "SerializeFailed"},
    {"Deserialization failed", "DeserializeFailed"},
    {"Checksum error", "ChecksumError"},
    {"Invalid magic number", "InvalidMagic"},
    {"Session not found", "SessionNotFound"},
    {"Invalid session", "InvalidSession"},
    {"Session already exists", "SessionAlreadyExists"},
    {"Too many streams", "TooManyStreams"},
    {"Node offline", "NodeOffline"},
    {"Storage error", "StorageError"},
}};

constexpr std::array<Names, 8> kFrameErrorNames{{
    {"Buffer too small", "BufferTooSmall"},
    {"Insufficient data", "InsufficientData"},
    {"Invalid magic number", "InvalidMagic"},
    {"Unsupported protocol version", "UnsupportedVersion"},
    {"Checksum error", "ChecksumError"},
    {"Payload too large", "PayloadTooLarge"},
    {"Serialization error", "SerializeError"},
    {"Deserialization error", "DeserializeError"},
}};

// Both enumerations are closed; a value outside them can only come from a cast of our own.
template <std::size_t N, class E>
const Names& lookup(const std::array<Names, N>& table, E value) {
  auto index = static_cast<std::size_t>(value);
  return table[index < N ? index : 1];
}

}  // namespace

std::string_view to_string(StatusCode code) noexcept { return lookup(kStatusNames, code).text; }
std::string_view debug_name(StatusCode code) noexcept { return lookup(kStatusNames, code).debug; }
std::string_view to_string(FrameError error) noexcept {
  return lookup(kFrameErrorNames, error).text;
}
std::string_view debug_name(FrameError error) noexcept {
  return lookup(kFrameErrorNames, error).debug;
}

}  // namespace ovix::core
