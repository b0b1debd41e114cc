/*
 * Builds the error values that client operations return and renders each in two ways: a sentence
 * for people through message, and a variant-like form through debug. The factories set a kind and
 * the fields that kind uses and leave the others at their defaults, which matters because the
 * defaulted equality compares every field. Transport and session errors nest inside ClientError
 * and render themselves, while a protocol error is flattened to its text on conversion. The two
 * functions at the end turn a bad reply into such a ClientError.
 */
#include "client/error.hpp"

#include <fmt/format.h>

#include "core/payload.hpp"

namespace ovix::client {

// ---- TransportError ----

std::string TransportError::message() const {
  // With no default case, a compiler that checks enum switches can point out a kind added without
  // a text. The empty string after the switch covers a value outside the enum; the other message
  // and debug methods here follow the same pattern.
  switch (kind_) {
    case Kind::Io:
      return fmt::format("IO error: {}", text_);
    case Kind::ConnectionClosed:
      return "Connection closed";
    case Kind::SendFailed:
      return "Send failed";
    case Kind::RecvFailed:
      return "Receive failed";
    case Kind::InvalidAddress:
      return fmt::format("Invalid address: {}", text_);
  }
  return {};
}

std::string TransportError::debug() const {
  switch (kind_) {
    case Kind::Io:
      // Free text is quoted in the debug form so that its bounds stay visible: Io("Connection
      // refused") here, against "IO error: Connection refused" from message.
      return fmt::format("Io({})", debug_quoted(text_));
    case Kind::ConnectionClosed:
      return "ConnectionClosed";
    case Kind::SendFailed:
      return "SendFailed";
    case Kind::RecvFailed:
      return "RecvFailed";
    case Kind::InvalidAddress:
      return fmt::format("InvalidAddress({})", debug_quoted(text_));
  }
  return {};
}

// ---- ProtocolError ----

ProtocolError ProtocolError::frame_decode(core::FrameError error) {
  ProtocolError e(Kind::FrameDecode);
  e.frame_error_ = error;
  return e;
}

// The raw type number is kept in the shared first_ slot, whose meaning depends on the kind.
ProtocolError ProtocolError::invalid_msg_type(std::uint8_t msg_type) {
  ProtocolError e(Kind::InvalidMsgType);
  e.first_ = msg_type;
  return e;
}

// The order of the arguments fixes the slots: expected goes to first_, got to second_. Both are
// plain bytes, so swapped arguments would compile and merely produce a misleading text.
ProtocolError ProtocolError::unexpected_response(std::uint8_t expected, std::uint8_t got) {
  ProtocolError e(Kind::UnexpectedResponse);
  e.first_ = expected;
  e.second_ = got;
  return e;
}

// The number is reduced to a known code here, so the original value of an unknown status is lost:
// 500 is stored as InternalError and later prints as 0x0001.
ProtocolError ProtocolError::server_error(std::uint16_t status) {
  ProtocolError e(Kind::ServerError);
  // Zero is no error; callers only pass nonzero statuses, but never let it read "Success".
  e.status_ = status == 0 ? core::StatusCode::InternalError : core::status_from_u16(status);
  return e;
}

// Uses the same two slots as unexpected_response, with the device's version first and the SDK's
// second.
ProtocolError ProtocolError::incompatible_version(std::uint8_t device_version,
                                                  std::uint8_t sdk_version) {
  ProtocolError e(Kind::IncompatibleVersion);
  e.first_ = device_version;
  e.second_ = sdk_version;
  return e;
}

std::string ProtocolError::message() const {
  switch (kind_) {
    case Kind::FrameDecode:
      return fmt::format("Frame decode error: {}", frame_error_);
    case Kind::InvalidMagic:
      return "Invalid magic byte";
    case Kind::InvalidMsgType:
      // fmt prints a std::uint8_t as a number, not as a character, so type 65 reads "65" and needs
      // no cast.
      return fmt::format("Invalid message type: {}", first_);
    case Kind::UnexpectedResponse:
      return fmt::format("Unexpected response type: expected {}, got {}", first_, second_);
    case Kind::CrcFailed:
      return "CRC check failed";
    case Kind::SerializeError:
      return "Payload serialize error";
    case Kind::DeserializeError:
      return "Payload deserialize error";
    case Kind::ServerError:
      // The status is passed twice, once for its name and once cast to its number for four hex
      // digits, as in "Internal error (0x0001)".
      return fmt::format("Device returned error: {} (0x{:04X})", status_,
                         static_cast<std::uint16_t>(status_));
    case Kind::IncompatibleVersion:
      // Versions are shown in hex here but in decimal by debug: device version 16 reads 0x10 in
      // this text and 16 there.
      return fmt::format("Incompatible protocol version: device=0x{:02X}, sdk=0x{:02X}", first_,
                         second_);
  }
  return {};
}

std::string ProtocolError::debug() const {
  switch (kind_) {
    case Kind::FrameDecode:
      return fmt::format("FrameDecode({})", core::debug_name(frame_error_));
    case Kind::InvalidMagic:
      return "InvalidMagic";
    case Kind::InvalidMsgType:
      return fmt::format("InvalidMsgType({})", first_);
    case Kind::UnexpectedResponse:
      // Doubled braces are fmt's escape for literal ones, so the result reads "UnexpectedResponse
      // { expected: 3, got: 5 }".
      return fmt::format("UnexpectedResponse {{ expected: {}, got: {} }}", first_, second_);
    case Kind::CrcFailed:
      return "CrcFailed";
    case Kind::SerializeError:
      return "SerializeError";
    case Kind::DeserializeError:
      return "DeserializeError";
    case Kind::ServerError:
      return fmt::format("ServerError {{ status: {} }}", core::debug_name(status_));
    case Kind::IncompatibleVersion:
      return fmt::format("IncompatibleVersion {{ device_version: {}, sdk_version: {} }}", first_,
                         second_);
  }
  return {};
}

// ---- SessionError ----

SessionError SessionError::invalid_state(std::string expected, std::string got) {
  // The state names are held as text, so this class depends on no session state type; the two id
  // fields stay 0.
  SessionError e(Kind::InvalidState);
  e.expected_state_ = std::move(expected);
  e.got_state_ = std::move(got);
  return e;
}

// The ids go into their own fields, apart from the state texts, and both output forms print them
// in decimal.
SessionError SessionError::session_id_mismatch(std::uint32_t expected, std::uint32_t got) {
  SessionError e(Kind::SessionIdMismatch);
  e.expected_id_ = expected;
  e.got_id_ = got;
  return e;
}

std::string SessionError::message() const {
  switch (kind_) {
    case Kind::NotEstablished:
      return "Session not established";
    case Kind::AlreadyExists:
      return "Session already exists";
    case Kind::InvalidState:
      return fmt::format("Invalid session state: expected {}, got {}", expected_state_, got_state_);
    case Kind::SessionIdMismatch:
      return fmt::format("Session ID mismatch: expected {}, got {}", expected_id_, got_id_);
    case Kind::HeartbeatTimeout:
      return "Heartbeat timeout";
  }
  return {};
}

std::string SessionError::debug() const {
  switch (kind_) {
    case Kind::NotEstablished:
      return "NotEstablished";
    case Kind::AlreadyExists:
      return "AlreadyExists";
    case Kind::InvalidState:
      // State names are quoted because they are free text; the ids in the next case are numbers
      // and stay bare.
      return fmt::format("InvalidState {{ expected: {}, got: {} }}", debug_quoted(expected_state_),
                         debug_quoted(got_state_));
    case Kind::SessionIdMismatch:
      return fmt::format("SessionIdMismatch {{ expected: {}, got: {} }}", expected_id_, got_id_);
    case Kind::HeartbeatTimeout:
      return "HeartbeatTimeout";
  }
  return {};
}

// ---- DisconnectReason ----

std::string_view to_string(DisconnectReason reason) noexcept {
  // The enum has a fixed one-byte type, so a value such as 9 can be held without matching a case;
  // it then falls through to "unknown" instead of an empty text. The views point to string
  // literals and stay valid for the whole run.
  switch (reason) {
    case DisconnectReason::UserInitiated:
      return "user initiated";
    case DisconnectReason::HeartbeatTimeout:
      return "heartbeat timeout";
    case DisconnectReason::TransportError:
      return "transport error";
    case DisconnectReason::SessionInvalid:
      return "session invalid";
  }
  return "unknown";
}

// Has the same fallback as to_string, spelled "Unknown" to match the variant style.
std::string_view debug_name(DisconnectReason reason) noexcept {
  switch (reason) {
    case DisconnectReason::UserInitiated:
      return "UserInitiated";
    case DisconnectReason::HeartbeatTimeout:
      return "HeartbeatTimeout";
    case DisconnectReason::TransportError:
      return "TransportError";
    case DisconnectReason::SessionInvalid:
      return "SessionInvalid";
  }
  return "Unknown";
}

// ---- ClientError ----

ClientError::ClientError(Kind kind) : kind_(kind) {}

// Only the member that matches the kind is filled; session_ keeps its placeholder from the class,
// and the accessors use the kind to decide which one may be seen.
ClientError::ClientError(TransportError error)
    : kind_(Kind::Transport), transport_(std::move(error)) {}

ClientError::ClientError(SessionError error) : kind_(Kind::Session), session_(std::move(error)) {}

// The text is rendered at conversion, so code that must tell one protocol failure from another has
// to look at the ProtocolError before this point. Afterwards a CRC failure is just kind Protocol
// with the text "CRC check failed".
ClientError::ClientError(const ProtocolError& error)
    : kind_(Kind::Protocol), text_(error.message()) {}

// Takes text without the "Protocol error: " prefix, which message adds. Given the same text, the
// result equals one converted from a ProtocolError.
ClientError ClientError::protocol(std::string text) {
  ClientError e(Kind::Protocol);
  e.text_ = std::move(text);
  return e;
}

// The count is stored as given and is not checked against the serial numbers listed in sns.
ClientError ClientError::multiple_devices_found(std::uint64_t count, std::string sns) {
  ClientError e(Kind::MultipleDevicesFound);
  e.count_ = count;
  e.text_ = std::move(sns);
  return e;
}

ClientError ClientError::sn_not_found(std::string sn) {
  ClientError e(Kind::SnNotFound);
  e.text_ = std::move(sn);
  return e;
}

// The 16-bit ids are widened into the signed 64-bit slots that clock_jump also uses, and the
// accessors narrow them back without loss.
ClientError ClientError::schema_mismatch(std::uint16_t expected, std::uint16_t actual,
                                         std::string path) {
  ClientError e(Kind::SchemaMismatch);
  e.a_ = expected;
  e.b_ = actual;
  e.text_ = std::move(path);
  return e;
}

ClientError ClientError::path_not_found(std::string path) {
  ClientError e(Kind::PathNotFound);
  e.text_ = std::move(path);
  return e;
}

ClientError ClientError::invalid_path(std::string text) {
  ClientError e(Kind::InvalidPath);
  e.text_ = std::move(text);
  return e;
}

// Shares a_ and b_ with schema_mismatch, so check the kind before reading: on this error
// expected_schema would return just the low 16 bits, turning a delta of 70000 into 4464.
ClientError ClientError::clock_jump(std::int64_t utc_delta_us, std::int64_t mono_delta_us) {
  ClientError e(Kind::ClockJump);
  e.a_ = utc_delta_us;
  e.b_ = mono_delta_us;
  return e;
}

ClientError ClientError::invalid_config(std::string text) {
  ClientError e(Kind::InvalidConfig);
  e.text_ = std::move(text);
  return e;
}

ClientError ClientError::unsupported(std::string text) {
  ClientError e(Kind::Unsupported);
  e.text_ = std::move(text);
  return e;
}

// The number of messages goes in count_, the same field that multiple_devices_found uses for
// devices.
ClientError ClientError::lagged(std::uint64_t count) {
  ClientError e(Kind::Lagged);
  e.count_ = count;
  return e;
}

// The pointer refers to a member of this object, so it must not outlive the error or be taken from
// a temporary. The kind check keeps the placeholder connection_closed value from being mistaken
// for a cause.
const TransportError* ClientError::transport_error() const {
  return kind_ == Kind::Transport ? &transport_ : nullptr;
}

// The same lifetime rule holds as for transport_error, and the placeholder hidden here is
// not_established.
const SessionError* ClientError::session_error() const {
  return kind_ == Kind::Session ? &session_ : nullptr;
}

std::string ClientError::message() const {
  switch (kind_) {
    case Kind::Transport:
      // The inner text follows the outer prefix, so a failed send reads "Transport error: Send
      // failed".
      return fmt::format("Transport error: {}", transport_.message());
    case Kind::Protocol:
      return fmt::format("Protocol error: {}", text_);
    case Kind::StreamNotFound:
      return "Stream not found";
    case Kind::Session:
      return fmt::format("Session error: {}", session_.message());
    case Kind::DeviceNotFound:
      return "No device found";
    case Kind::MultipleDevicesFound:
      // With count 2 and the text "A1, B2" this ends in "Available: A1, B2"; the list is inserted
      // as it stands.
      return fmt::format("Found {} devices, please specify SN to connect. Available: {}", count_,
                         text_);
    case Kind::SnNotFound:
      return fmt::format("Device with SN '{}' not found", text_);
    case Kind::ConnectionTimeout:
      return "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) "
             "Device static IP configuration 3) Firewall settings";
    case Kind::OperationTimeout:
      return "Operation timeout - device not responding";
    case Kind::Disconnected:
      return "Disconnected";
    case Kind::SchemaMismatch:
      // Reading through the accessors gives unsigned 16-bit values, which fit the four hex digits:
      // id 26 prints as 0x001A.
      return fmt::format("Schema mismatch for '{}': expected 0x{:04X}, got 0x{:04X}", text_,
                         expected_schema(), actual_schema());
    case Kind::PathNotFound:
      return fmt::format("Resource path not found: {}", text_);
    case Kind::InvalidPath:
      return fmt::format("Invalid path format: {}", text_);
    case Kind::DeserializeError:
      return "Deserialize error";
    case Kind::SerializeError:
      return "Serialize error";
    case Kind::NoData:
      return "No data available";
    case Kind::CurrentThreadRuntimeNotSupported:
      return "Sync API not supported in current-thread runtime. Please use async API instead.";
    case Kind::ClockJump:
      // Both deltas are signed and print with their sign, in microseconds.
      return fmt::format("Client wall clock jumped during sync: utc_delta={}us, mono_delta={}us",
                         a_, b_);
    case Kind::InvalidConfig:
      return fmt::format("Invalid configuration: {}", text_);
    case Kind::Unsupported:
      return fmt::format("Operation not supported by backend: {}", text_);
    case Kind::Lagged:
      return fmt::format("Subscription lagged by {} messages", count_);
  }
  return {};
}

std::string ClientError::debug() const {
  switch (kind_) {
    case Kind::Transport:
      // Debug forms nest as well, giving Transport(Io("Connection refused")) for a refused
      // connection.
      return fmt::format("Transport({})", transport_.debug());
    case Kind::Protocol:
      // What is quoted is the display text, so a CRC failure gives Protocol("CRC check failed")
      // and not the CrcFailed that ProtocolError's own debug would print.
      return fmt::format("Protocol({})", debug_quoted(text_));
    case Kind::StreamNotFound:
      return "StreamNotFound";
    case Kind::Session:
      return fmt::format("Session({})", session_.debug());
    case Kind::DeviceNotFound:
      return "DeviceNotFound";
    case Kind::MultipleDevicesFound:
      return fmt::format("MultipleDevicesFound {{ count: {}, sns: {} }}", count_,
                         debug_quoted(text_));
    case Kind::SnNotFound:
      return fmt::format("SnNotFound {{ sn: {} }}", debug_quoted(text_));
    case Kind::ConnectionTimeout:
      return "ConnectionTimeout";
    case Kind::OperationTimeout:
      return "OperationTimeout";
    case Kind::Disconnected:
      return "Disconnected";
    case Kind::SchemaMismatch:
      // The ids are in decimal here, unlike in message: 0x001A there is 26 in this form.
      return fmt::format("SchemaMismatch {{ expected: {}, actual: {}, path: {} }}",
                         expected_schema(), actual_schema(), debug_quoted(text_));
    case Kind::PathNotFound:
      return fmt::format("PathNotFound({})", debug_quoted(text_));
    case Kind::InvalidPath:
      return fmt::format("InvalidPath({})", debug_quoted(text_));
    case Kind::DeserializeError:
      return "DeserializeError";
    case Kind::SerializeError:
      return "SerializeError";
    case Kind::NoData:
      return "NoData";
    case Kind::CurrentThreadRuntimeNotSupported:
      return "CurrentThreadRuntimeNotSupported";
    case Kind::ClockJump:
      return fmt::format("ClockJump {{ utc_delta_us: {}, mono_delta_us: {} }}", a_, b_);
    case Kind::InvalidConfig:
      return fmt::format("InvalidConfig({})", debug_quoted(text_));
    case Kind::Unsupported:
      return fmt::format("Unsupported({})", debug_quoted(text_));
    case Kind::Lagged:
      return fmt::format("Lagged({})", count_);
  }
  return {};
}

// The prefix is tested before its status is read, since a payload that is too short, an empty one
// included, yields no prefix to look into. Success returns no data, so a caller that wants the
// rest of the payload reads it separately.
Result<void, ClientError> check_reply_status(std::span<const std::uint8_t> payload) {
  auto prefix = core::read_reply_prefix(payload);
  if (!prefix) return fail(ClientError(ProtocolError::deserialize_error()));
  // The status is nonzero here, as server_error expects. The double conversion leaves kind
  // Protocol with a text such as "Device returned error: Internal error (0x0001)"; the numeric
  // status cannot be read back from the result.
  if (prefix->status != 0) return fail(ClientError(ProtocolError::server_error(prefix->status)));
  return {};
}

// Both enums are cast to bytes to fit unexpected_response, so types 3 and 5 give "Protocol error:
// Unexpected response type: expected 3, got 5". It does not compare the two; the caller must
// already know that they differ.
ClientError unexpected_reply(core::MsgType expected, core::MsgType got) {
  return ClientError(ProtocolError::unexpected_response(static_cast<std::uint8_t>(expected),
                                                        static_cast<std::uint8_t>(got)));
}

}  // namespace ovix::client
