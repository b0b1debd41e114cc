/*
 * Builds, names and prints recording errors. A factory stores the kind with the payload field that
 * kind uses, and message() and debug() switch on the kind to decide which field to read, so all
 * three must agree on the pairing. The debug form of an I/O error comes from io_error_debug, which
 * sorts the code with io_kind. The error_chain_text overloads stand apart from the class and
 * flatten an error and its causes into one line.
 */
#include "recording/error.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "base/text/debug_text.hpp"

namespace ovix::recording {

RecorderError RecorderError::unsupported_schema(std::uint16_t schema_id) {
  RecorderError e(Kind::UnsupportedSchema, {});
  e.schema_id_ = schema_id;
  return e;
}

RecorderError RecorderError::io(std::error_code error) {
  RecorderError e(Kind::Io, {});
  e.io_ = error;
  return e;
}

// The only factory that fills sdk_. message() and debug() dereference it for Kind::Sdk without
// testing it, so an error of that kind must be made here.
RecorderError RecorderError::sdk(sdk::SdkError error) {
  RecorderError e(Kind::Sdk, {});
  e.sdk_ = std::move(error);
  return e;
}

std::string_view debug_name(RecorderError::Kind kind) noexcept {
  using K = RecorderError::Kind;
  // With no default label, a compiler can warn when a new kind has no name here; "Unknown" is left
  // for a value outside the enumerators.
  switch (kind) {
    case K::InvalidConfig:
      return "InvalidConfig";
    case K::ChannelNotFound:
      return "ChannelNotFound";
    case K::DuplicateChannel:
      return "DuplicateChannel";
    case K::UnsupportedSchema:
      return "UnsupportedSchema";
    case K::AlreadyRecording:
      return "AlreadyRecording";
    case K::NotRecording:
      return "NotRecording";
    case K::DiskFull:
      return "DiskFull";
    case K::Io:
      return "Io";
    case K::McapWrite:
      return "McapWrite";
    case K::McapFinish:
      return "McapFinish";
    case K::Sdk:
      return "Sdk";
    case K::Encode:
      return "Encode";
    case K::ChannelRecorder:
      return "ChannelRecorder";
    case K::EncoderPanic:
      return "EncoderPanic";
  }
  return "Unknown";
}

std::string RecorderError::message() const {
  switch (kind_) {
    case Kind::InvalidConfig:
      return fmt::format("invalid config: {}", text_);
    case Kind::ChannelNotFound:
      return fmt::format("channel not found: {}", text_);
    case Kind::DuplicateChannel:
      return fmt::format("duplicate channel: {}", text_);
    case Kind::UnsupportedSchema:
      // Padded to four uppercase digits, which is enough for a 16-bit id: 7 gives 0x0007.
      return fmt::format("unsupported schema: 0x{:04X}", schema_id_);
    case Kind::AlreadyRecording:
      return "already recording";
    case Kind::NotRecording:
      return "not recording";
    case Kind::DiskFull:
      return fmt::format("disk full: {}", text_);
    case Kind::Io:
      return fmt::format("IO error: {}", io_.message());
    case Kind::McapWrite:
      return fmt::format("MCAP write error: {}", text_);
    case Kind::McapFinish:
      return fmt::format("MCAP finish error: {}", text_);
    case Kind::Sdk:
      return fmt::format("SDK subscription error: {}", sdk_->message());
    case Kind::Encode:
      return fmt::format("encode error: {}", text_);
    case Kind::ChannelRecorder:
      return fmt::format("channel recorder error: {}", text_);
    case Kind::EncoderPanic:
      return fmt::format("encoder task panicked: {}", text_);
  }
  return {};
}

std::string RecorderError::debug() const {
  const std::string_view name = debug_name(kind_);
  switch (kind_) {
    case Kind::AlreadyRecording:
    case Kind::NotRecording:
      return std::string(name);
    case Kind::UnsupportedSchema:
      return fmt::format("{}({})", name, schema_id_);
    case Kind::Io:
      return fmt::format("{}({})", name, io_error_debug(io_));
    case Kind::Sdk:
      return fmt::format("{}({})", name, sdk_->debug());
    // The remaining kinds carry text_, printed quoted. A new kind with no payload, or with one in
    // another field, needs its own case above, or it would print an empty text here.
    default:
      return fmt::format("{}({})", name, base::debug_quoted(text_));
  }
}

std::string error_chain_text(std::string_view display,
                             std::initializer_list<std::string_view> causes) {
  std::string out(display);
  for (const std::string_view cause : causes) {
    out += ": ";
    out += cause;
  }
  return out;
}

std::string error_chain_text(const mcap::Error& error) {
  if (!error.cause()) return error_chain_text(error.message(), {});
  // Kept in a local because the list holds only a view of it, which must stay valid until the call
  // has copied the text.
  const std::string cause = error.cause().message();
  return error_chain_text(error.message(), {cause});
}

namespace {

// The kinds that I/O errors are sorted into in their debug form.
std::string_view io_kind(const std::error_code& error) {
  // The errno constants have their meaning only in these two categories: a value of 2 from another
  // category is not ENOENT and must not become NotFound.
  if (error.category() != std::generic_category() && error.category() != std::system_category()) {
    return "Other";
  }
  switch (error.value()) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EEXIST:
      return "AlreadyExists";
    case EINTR:
      return "Interrupted";
    case EINVAL:
      return "InvalidInput";
    case ENOSPC:
      return "StorageFull";
    case EFBIG:
      return "FileTooLarge";
    case EROFS:
      return "ReadOnlyFilesystem";
    case EISDIR:
      return "IsADirectory";
    case ENOTDIR:
      return "NotADirectory";
    case ELOOP:
      return "FilesystemLoop";
    case EAGAIN:
      return "WouldBlock";
    case EPIPE:
      return "BrokenPipe";
    case ENOMEM:
      return "OutOfMemory";
    default:
      return "Uncategorized";
  }
}

}  // namespace

std::string io_error_debug(const std::error_code& error) {
  // The same test as in io_kind, so a code from another category is shown by its message alone,
  // without its number. The doubled braces are fmt's escape for literal ones.
  if (error.category() != std::generic_category() && error.category() != std::system_category()) {
    return fmt::format("Custom {{ kind: Other, error: {} }}", base::debug_quoted(error.message()));
  }
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", error.value(), io_kind(error),
                     base::debug_quoted(error.message()));
}

}  // namespace ovix::recording
