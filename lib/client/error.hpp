#pragma once

// The failures of the device link layer and the device client, with their fixed display texts
// and debug forms. `ClientError` is what every operation of lib/client returns; a
// `ProtocolError` reaches callers only as its display text inside `ClientError::Kind::Protocol`.

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"
#include "base/text/debug_text.hpp"
#include "core/frame.hpp"
#include "core/status.hpp"

namespace ovix::client {

/// What a transport reports.
class TransportError {
 public:
  enum class Kind : std::uint8_t { Io, ConnectionClosed, SendFailed, RecvFailed, InvalidAddress };

  /// "IO error: {text}"; `text` is the operating system's error text.
  static TransportError io(std::string text) { return {Kind::Io, std::move(text)}; }
  /// `io` with the text of an operating-system error code.
  static TransportError io(const std::error_code& ec) { return io(ec.message()); }
  static TransportError connection_closed() { return {Kind::ConnectionClosed, {}}; }
  static TransportError send_failed() { return {Kind::SendFailed, {}}; }
  static TransportError recv_failed() { return {Kind::RecvFailed, {}}; }
  static TransportError invalid_address(std::string text) {
    return {Kind::InvalidAddress, std::move(text)};
  }

  Kind kind() const { return kind_; }
  /// The text of `Io` and `InvalidAddress`; empty for the others.
  const std::string& text() const { return text_; }

  /// Display text ("IO error: Connection refused", "Send failed").
  std::string message() const;
  /// Debug form (`Io("Connection refused")`, `SendFailed`).
  std::string debug() const;

  friend bool operator==(const TransportError&, const TransportError&) = default;

 private:
  TransportError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

/// What goes wrong with a frame or a reply.
class ProtocolError {
 public:
  enum class Kind : std::uint8_t {
    FrameDecode,
    InvalidMagic,
    InvalidMsgType,
    UnexpectedResponse,
    CrcFailed,
    SerializeError,
    DeserializeError,
    ServerError,
    IncompatibleVersion,
  };

  static ProtocolError frame_decode(core::FrameError error);
  static ProtocolError invalid_magic() { return ProtocolError(Kind::InvalidMagic); }
  static ProtocolError invalid_msg_type(std::uint8_t msg_type);
  static ProtocolError unexpected_response(std::uint8_t expected, std::uint8_t got);
  static ProtocolError crc_failed() { return ProtocolError(Kind::CrcFailed); }
  static ProtocolError serialize_error() { return ProtocolError(Kind::SerializeError); }
  static ProtocolError deserialize_error() { return ProtocolError(Kind::DeserializeError); }
  /// A device reply's nonzero status: 1 to 22 keep their code, any other value reads as 1
  /// (`InternalError`).
  static ProtocolError server_error(std::uint16_t status);
  static ProtocolError incompatible_version(std::uint8_t device_version, std::uint8_t sdk_version);

  Kind kind() const { return kind_; }
  core::FrameError frame_error() const { return frame_error_; }
  core::StatusCode status() const { return status_; }
  /// `InvalidMsgType`: the type; `UnexpectedResponse`: expected; `IncompatibleVersion`: device.
  std::uint8_t first() const { return first_; }
  /// `UnexpectedResponse`: got; `IncompatibleVersion`: sdk.
  std::uint8_t second() const { return second_; }

  /// Display text ("CRC check failed", "Device returned error: Internal error (0x0001)").
  std::string message() const;
  /// Debug form (`UnexpectedResponse { expected: 3, got: 5 }`).
  std::string debug() const;

  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;

 private:
  explicit ProtocolError(Kind kind) : kind_(kind) {}
  Kind kind_;
  core::FrameError frame_error_ = core::FrameError::BufferTooSmall;
  core::StatusCode status_ = core::StatusCode::Success;
  std::uint8_t first_ = 0;
  std::uint8_t second_ = 0;
};

/// What goes wrong with the protocol session.
class SessionError {
 public:
  enum class Kind : std::uint8_t {
    NotEstablished,
    AlreadyExists,
    InvalidState,
    SessionIdMismatch,
    HeartbeatTimeout,
  };

  static SessionError not_established() { return SessionError(Kind::NotEstablished); }
  static SessionError already_exists() { return SessionError(Kind::AlreadyExists); }
  static SessionError invalid_state(std::string expected, std::string got);
  static SessionError session_id_mismatch(std::uint32_t expected, std::uint32_t got);
  static SessionError heartbeat_timeout() { return SessionError(Kind::HeartbeatTimeout); }

  Kind kind() const { return kind_; }

  std::string message() const;
  std::string debug() const;

  friend bool operator==(const SessionError&, const SessionError&) = default;

 private:
  explicit SessionError(Kind kind) : kind_(kind) {}
  Kind kind_;
  // `InvalidState` texts and `SessionIdMismatch` ids; read only by `message` and `debug`.
  std::string expected_state_;
  std::string got_state_;
  std::uint32_t expected_id_ = 0;
  std::uint32_t got_id_ = 0;
};

/// Why a session ended; one byte in device events.
enum class DisconnectReason : std::uint8_t {
  UserInitiated = 0,
  HeartbeatTimeout = 1,
  TransportError = 2,
  SessionInvalid = 3,
};

/// Display text ("user initiated", "heartbeat timeout", ...).
std::string_view to_string(DisconnectReason reason) noexcept;
/// Debug form: the variant name.
std::string_view debug_name(DisconnectReason reason) noexcept;

/// Every failure of the device link layer and the device client.
class ClientError {
 public:
  enum class Kind : std::uint8_t {
    Transport,
    Protocol,
    StreamNotFound,
    Session,
    DeviceNotFound,
    MultipleDevicesFound,
    SnNotFound,
    ConnectionTimeout,
    OperationTimeout,
    Disconnected,
    SchemaMismatch,
    PathNotFound,
    InvalidPath,
    DeserializeError,
    SerializeError,
    NoData,
    CurrentThreadRuntimeNotSupported,
    ClockJump,
    InvalidConfig,
    Unsupported,
    Lagged,
  };

  /// Conversions: a transport or session error is held unchanged; a protocol error becomes
  /// `Protocol` with its display text (the structured error is not kept).
  ClientError(TransportError error);        // NOLINT(google-explicit-constructor)
  ClientError(SessionError error);          // NOLINT(google-explicit-constructor)
  ClientError(const ProtocolError& error);  // NOLINT(google-explicit-constructor)

  static ClientError protocol(std::string text);
  static ClientError stream_not_found() { return ClientError(Kind::StreamNotFound); }
  static ClientError device_not_found() { return ClientError(Kind::DeviceNotFound); }
  /// `sns` is joined by the caller already.
  static ClientError multiple_devices_found(std::uint64_t count, std::string sns);
  static ClientError sn_not_found(std::string sn);
  static ClientError connection_timeout() { return ClientError(Kind::ConnectionTimeout); }
  static ClientError operation_timeout() { return ClientError(Kind::OperationTimeout); }
  static ClientError disconnected() { return ClientError(Kind::Disconnected); }
  static ClientError schema_mismatch(std::uint16_t expected, std::uint16_t actual,
                                     std::string path);
  static ClientError path_not_found(std::string path);
  static ClientError invalid_path(std::string text);
  static ClientError deserialize_error() { return ClientError(Kind::DeserializeError); }
  static ClientError serialize_error() { return ClientError(Kind::SerializeError); }
  static ClientError no_data() { return ClientError(Kind::NoData); }
  static ClientError current_thread_runtime_not_supported() {
    return ClientError(Kind::CurrentThreadRuntimeNotSupported);
  }
  static ClientError clock_jump(std::int64_t utc_delta_us, std::int64_t mono_delta_us);
  static ClientError invalid_config(std::string text);
  static ClientError unsupported(std::string text);
  static ClientError lagged(std::uint64_t count);

  Kind kind() const { return kind_; }

  /// The cause: the inner transport error of `Transport`, else nullptr.
  const TransportError* transport_error() const;
  /// The cause: the inner session error of `Session`, else nullptr.
  const SessionError* session_error() const;
  /// The text of `Protocol`, `SnNotFound` (sn), `SchemaMismatch` and `PathNotFound` (path),
  /// `InvalidPath`, `InvalidConfig`, `Unsupported`, `MultipleDevicesFound` (sns).
  const std::string& text() const { return text_; }
  /// `MultipleDevicesFound`: count; `Lagged`: count.
  std::uint64_t count() const { return count_; }
  /// `SchemaMismatch` ids.
  std::uint16_t expected_schema() const { return static_cast<std::uint16_t>(a_); }
  std::uint16_t actual_schema() const { return static_cast<std::uint16_t>(b_); }
  /// `ClockJump` deltas in microseconds.
  std::int64_t utc_delta_us() const { return a_; }
  std::int64_t mono_delta_us() const { return b_; }

  /// Display text ("Transport error: Send failed", "Operation timeout - device not responding").
  std::string message() const;
  /// Debug form (`Transport(SendFailed)`, `PathNotFound("rate/request")`).
  std::string debug() const;

  friend bool operator==(const ClientError&, const ClientError&) = default;

 private:
  explicit ClientError(Kind kind);
  Kind kind_;
  std::string text_;
  std::uint64_t count_ = 0;
  std::int64_t a_ = 0;
  std::int64_t b_ = 0;
  // Only one of these is meaningful, by kind.
  TransportError transport_ = TransportError::connection_closed();
  SessionError session_ = SessionError::not_established();
};

using base::debug_quoted;

/// The status at the start of a reply payload: a payload too short for the reply prefix is a
/// deserialize error, a status other than 0 the device's `server_error`.
Result<void, ClientError> check_reply_status(std::span<const std::uint8_t> payload);

/// A reply of type `got` where one of type `expected` was due: the protocol error
/// "Unexpected response type: expected {}, got {}" with both types in decimal.
ClientError unexpected_reply(core::MsgType expected, core::MsgType got);

}  // namespace ovix::client

template <>
struct fmt::formatter<ovix::client::TransportError> : fmt::formatter<std::string_view> {
  auto format(const ovix::client::TransportError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
template <>
struct fmt::formatter<ovix::client::ProtocolError> : fmt::formatter<std::string_view> {
  auto format(const ovix::client::ProtocolError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
template <>
struct fmt::formatter<ovix::client::SessionError> : fmt::formatter<std::string_view> {
  auto format(const ovix::client::SessionError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
template <>
struct fmt::formatter<ovix::client::ClientError> : fmt::formatter<std::string_view> {
  auto format(const ovix::client::ClientError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
template <>
struct fmt::formatter<ovix::client::DisconnectReason> : fmt::formatter<std::string_view> {
  auto format(ovix::client::DisconnectReason r, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ovix::client::to_string(r), ctx);
  }
};
