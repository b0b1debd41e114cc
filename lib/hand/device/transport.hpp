#pragma once

// The byte link of a first-generation hand or of its tactile glove.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"

namespace ovix::hand {

/// Failure of a hand or glove byte link. Copyable: the link's failure slot keeps a copy.
struct HandTransportError {
  enum class Kind : std::uint8_t {
    NotFound,      ///< "device not found"
    Busy,          ///< "device busy (claimed by another process)"
    Disconnected,  ///< "device disconnected"
    ReadTimeout,   ///< "read timed out"
    Io,            ///< "transport I/O error: {detail}"
  };
  Kind kind;
  std::string detail;  ///< only for `Io`

  static HandTransportError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  friend bool operator==(const HandTransportError&, const HandTransportError&) = default;
};

std::string to_string(const HandTransportError& error);

/// Write side of a hand or glove link. Implementations are shared (`std::shared_ptr`) and
/// must accept calls from any thread. Replies travel the other way through the link's reader
/// side, which belongs to the driver that created the transport.
class HandTransport {
 public:
  using Timeout = std::chrono::steady_clock::duration;

  virtual ~HandTransport() = default;

  /// Writes one whole frame, blocking at most `timeout` (zero: do not wait).
  virtual Result<void, HandTransportError> write(std::span<const std::uint8_t> frame,
                                                 Timeout timeout) = 0;
};

}  // namespace ovix::hand
