#include "core/codec/json_stream.hpp"

#include <algorithm>

namespace ovix::core::codec {

Result<std::string, BodyError> read_body(BodySource& source, std::size_t limit) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::string body;
  while (true) {
    // One byte beyond the limit tells a body of exactly `limit` bytes from a longer one.
    const std::size_t room = limit + 1 - body.size();
    const std::size_t want = std::min(kChunk, room);
    const std::size_t old = body.size();
    body.resize(old + want);
    auto got = source.read(std::span<char>(body.data() + old, want));
    if (!got) {
      // A time-out stays what it is; every other transport failure is the body's failure.
      if (got.error().kind == BodyError::Kind::TimedOut) return fail(std::move(got.error()));
      return fail(
          BodyError{BodyError::Kind::InvalidData, "Failed to read JSON: " + got.error().message});
    }
    body.resize(old + std::min(*got, want));
    if (*got == 0) return body;
    if (body.size() > limit) {
      return fail(BodyError{BodyError::Kind::InvalidData, "Failed to read JSON: body exceeds " +
                                                              std::to_string(limit) + " bytes"});
    }
  }
}

}  // namespace ovix::core::codec
