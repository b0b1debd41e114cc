#pragma once

// Typed JSON decoding of a web answer body as it arrives. The body is read up to a size cap
// before anything is decoded, so a hostile or broken server cannot make the program allocate
// more than that; the decode itself follows the JSON text rules (core/codec/json_text.hpp).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"
#include "core/codec/json_text.hpp"

namespace ovix::core::codec {

/// Largest body read as JSON: 8 MiB.
inline constexpr std::size_t kMaxJsonBodyBytes = std::size_t{8} << 20;

/// A failure to read a body as JSON, as the web client reports I/O errors.
struct BodyError {
  enum class Kind : std::uint8_t {
    TimedOut,     // reading the body ran into its time-out
    InvalidData,  // the body is no value of the expected type, or is too large
    Other,        // any other failure of the transport (a source's own failures)
  };
  Kind kind = Kind::Other;
  std::string message;

  friend bool operator==(const BodyError&, const BodyError&) = default;
};

/// The bytes of an answer body, in order.
class BodySource {
 public:
  virtual ~BodySource() = default;
  /// Fills the start of `buffer`; returns the bytes written, 0 at the end of the body.
  virtual Result<std::size_t, BodyError> read(std::span<char> buffer) = 0;
};

/// Reads the whole body, at most `limit` bytes. A body longer than that fails as invalid data
/// with "Failed to read JSON: body exceeds {limit} bytes". A time-out of the source comes back
/// as it is; any other failure of the source becomes invalid data "Failed to read JSON: "
/// followed by its message.
Result<std::string, BodyError> read_body(BodySource& source, std::size_t limit = kMaxJsonBodyBytes);

/// Decodes one T from the whole body. A time-out stays a time-out; a decode failure becomes an
/// invalid-data error "Failed to read JSON: " followed by the decode error's text.
template <class T>
Result<T, BodyError> json_from_stream(BodySource& source, std::size_t limit = kMaxJsonBodyBytes) {
  auto body = read_body(source, limit);
  if (!body) return fail(std::move(body.error()));
  auto value = from_json_text<T>(*body);
  if (!value) {
    return fail(
        BodyError{BodyError::Kind::InvalidData, "Failed to read JSON: " + value.error().text()});
  }
  return std::move(*value);
}

}  // namespace ovix::core::codec
