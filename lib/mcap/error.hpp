#pragma once

#include <string>
#include <system_error>

namespace ovix::mcap {

/// What went wrong in a `Writer` call.
enum class Errc {
  UnknownSchema,    ///< a channel named a schema id that was never added
  UnknownChannel,   ///< a message named a channel id that was never added
  Finished,         ///< a call after `finish`
  NotUtf8,          ///< a text field that is not well-formed UTF-8
  TooLong,          ///< a text, byte field or map longer than a u32 length can say
  TooManySchemas,   ///< a 65,536th schema
  TooManyChannels,  ///< a 65,536th channel
  Compression,      ///< the chunk compressor refused its input
  Output,           ///< writing to the output failed (the cause says why)
  Sync,             ///< making the output durable failed (the cause says why)
};

/// An error of the MCAP writer: a fixed text naming what failed and, for failures of the
/// output, the system error beneath it.
class Error {
 public:
  Error(Errc code, std::string message, std::error_code cause = {})
      : code_(code), message_(std::move(message)), cause_(cause) {}

  Errc code() const noexcept { return code_; }
  /// The writer's own text, without the cause ("failed to write to the output").
  const std::string& message() const noexcept { return message_; }
  /// The system error beneath, or an empty code when there is none.
  const std::error_code& cause() const noexcept { return cause_; }
  /// `message()`, then ": " and the cause's text when there is a cause.
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Errc code_;
  std::string message_;
  std::error_code cause_;
};

}  // namespace ovix::mcap
