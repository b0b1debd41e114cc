/*
 * Pins the exact wording of the client's error types, so a change to a text or a debug form fails
 * here. The two tables pair an error with the sentence expected from message() and the structural
 * form expected from debug(), and a loop compares them row by row. The remaining tests cover how
 * errors nest: a transport or session error stays reachable inside a ClientError, while a protocol
 * error is reduced to its text. The tests share no state and can run in any order.
 */
#include "client/error.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/result.hpp"

namespace ovix::client {
namespace {

// One expected rendering. Rows may begin with a TransportError or SessionError because both
// convert implicitly to ClientError; making those conversions explicit would stop the table from
// compiling.
struct Case {
  ClientError error;
  const char* message;
  // The debug form quotes strings and writes numbers in decimal, which keeps embedded text apart
  // from variant names.
  const char* debug;
};

TEST(ClientError, DisplayAndDebugTexts) {
  // Numbers can differ between the two forms: schema ids 21 and 5 read 0x0015 and 0x0005 in the
  // message but stay 21 and 5 in the debug text. Session id 4294967295 is the largest unsigned
  // 32-bit value and would print as -1 if it passed through a signed 32-bit type, while the clock
  // deltas must keep their sign, as -70000 shows.
  const std::vector<Case> cases = {
      {TransportError::io("Connection refused"), "Transport error: IO error: Connection refused",
       R"(Transport(Io("Connection refused")))"},
      {TransportError::connection_closed(), "Transport error: Connection closed",
       "Transport(ConnectionClosed)"},
      {TransportError::send_failed(), "Transport error: Send failed", "Transport(SendFailed)"},
      {TransportError::recv_failed(), "Transport error: Receive failed", "Transport(RecvFailed)"},
      {TransportError::invalid_address("x:y"), "Transport error: Invalid address: x:y",
       R"(Transport(InvalidAddress("x:y")))"},
      {ClientError::protocol("Encode failed: Buffer too small"),
       "Protocol error: Encode failed: Buffer too small",
       R"(Protocol("Encode failed: Buffer too small"))"},
      {ClientError::stream_not_found(), "Stream not found", "StreamNotFound"},
      {SessionError::not_established(), "Session error: Session not established",
       "Session(NotEstablished)"},
      {SessionError::already_exists(), "Session error: Session already exists",
       "Session(AlreadyExists)"},
      {SessionError::invalid_state("Established", "Closed"),
       "Session error: Invalid session state: expected Established, got Closed",
       R"(Session(InvalidState { expected: "Established", got: "Closed" }))"},
      {SessionError::session_id_mismatch(7, 4294967295u),
       "Session error: Session ID mismatch: expected 7, got 4294967295",
       "Session(SessionIdMismatch { expected: 7, got: 4294967295 })"},
      {SessionError::heartbeat_timeout(), "Session error: Heartbeat timeout",
       "Session(HeartbeatTimeout)"},
      {ClientError::device_not_found(), "No device found", "DeviceNotFound"},
      {ClientError::multiple_devices_found(2, "ZH2J001, ZH2K002"),
       "Found 2 devices, please specify SN to connect. Available: ZH2J001, ZH2K002",
       R"(MultipleDevicesFound { count: 2, sns: "ZH2J001, ZH2K002" })"},
      {ClientError::sn_not_found("ZG1E9"), "Device with SN 'ZG1E9' not found",
       R"(SnNotFound { sn: "ZG1E9" })"},
      {ClientError::connection_timeout(),
       "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) Device "
       "static IP configuration 3) Firewall settings",
       "ConnectionTimeout"},
      {ClientError::operation_timeout(), "Operation timeout - device not responding",
       "OperationTimeout"},
      {ClientError::disconnected(), "Disconnected", "Disconnected"},
      {ClientError::schema_mismatch(21, 5, "rate/request"),
       "Schema mismatch for 'rate/request': expected 0x0015, got 0x0005",
       R"(SchemaMismatch { expected: 21, actual: 5, path: "rate/request" })"},
      {ClientError::path_not_found("rate/request"), "Resource path not found: rate/request",
       R"(PathNotFound("rate/request"))"},
      {ClientError::invalid_path("a//b"), "Invalid path format: a//b", R"(InvalidPath("a//b"))"},
      {ClientError::deserialize_error(), "Deserialize error", "DeserializeError"},
      {ClientError::serialize_error(), "Serialize error", "SerializeError"},
      {ClientError::no_data(), "No data available", "NoData"},
      {ClientError::current_thread_runtime_not_supported(),
       "Sync API not supported in current-thread runtime. Please use async API instead.",
       "CurrentThreadRuntimeNotSupported"},
      {ClientError::clock_jump(-70000, 1500),
       "Client wall clock jumped during sync: utc_delta=-70000us, mono_delta=1500us",
       "ClockJump { utc_delta_us: -70000, mono_delta_us: 1500 }"},
      {ClientError::invalid_config("heartbeat_interval_ms must be > 0"),
       "Invalid configuration: heartbeat_interval_ms must be > 0",
       R"(InvalidConfig("heartbeat_interval_ms must be > 0"))"},
      {ClientError::unsupported("time sync"), "Operation not supported by backend: time sync",
       R"(Unsupported("time sync"))"},
      {ClientError::lagged(12), "Subscription lagged by 12 messages", "Lagged(12)"},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports every row
  // that differs.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    // The fmt formatter must give the same text as message(), so either route can be used for
    // display.
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ProtocolError, DisplayAndDebugTexts) {
  // Kept apart from Case because the member has to stay a ProtocolError: stored as a ClientError,
  // its message would gain the prefix "Protocol error: ".
  struct PCase {
    ProtocolError error;
    const char* message;
    const char* debug;
  };
  // Status codes are mapped to known statuses before printing. 19 prints as 0x0013 and 22 as
  // 0x0016, whereas 0x0040 and 23 both become InternalError, so the message shows 0x0001 and not
  // the number received. Message type 0x51 prints in decimal as 81, and version 0x20 is
  // hexadecimal in the message but 32 in the debug text.
  const std::vector<PCase> cases = {
      {ProtocolError::frame_decode(core::FrameError::ChecksumError),
       "Frame decode error: Checksum error", "FrameDecode(ChecksumError)"},
      {ProtocolError::invalid_magic(), "Invalid magic byte", "InvalidMagic"},
      {ProtocolError::invalid_msg_type(0x51), "Invalid message type: 81", "InvalidMsgType(81)"},
      {ProtocolError::unexpected_response(3, 33), "Unexpected response type: expected 3, got 33",
       "UnexpectedResponse { expected: 3, got: 33 }"},
      {ProtocolError::crc_failed(), "CRC check failed", "CrcFailed"},
      {ProtocolError::serialize_error(), "Payload serialize error", "SerializeError"},
      {ProtocolError::deserialize_error(), "Payload deserialize error", "DeserializeError"},
      {ProtocolError::server_error(19), "Device returned error: Session already exists (0x0013)",
       "ServerError { status: SessionAlreadyExists }"},
      {ProtocolError::server_error(0x0040), "Device returned error: Internal error (0x0001)",
       "ServerError { status: InternalError }"},
      {ProtocolError::server_error(22), "Device returned error: Storage error (0x0016)",
       "ServerError { status: StorageError }"},
      {ProtocolError::server_error(23), "Device returned error: Internal error (0x0001)",
       "ServerError { status: InternalError }"},
      {ProtocolError::incompatible_version(0x20, 0x01),
       "Incompatible protocol version: device=0x20, sdk=0x01",
       "IncompatibleVersion { device_version: 32, sdk_version: 1 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ProtocolError, BecomesAClientErrorCarryingOnlyItsText) {
  // Copy initialisation compiles only while the conversion from ProtocolError is implicit.
  ClientError e = ProtocolError::crc_failed();
  // After the conversion the kind says just Protocol; that it was a CRC failure can be read from
  // the text alone.
  EXPECT_EQ(e.kind(), ClientError::Kind::Protocol);
  EXPECT_EQ(e.message(), "Protocol error: CRC check failed");
  EXPECT_EQ(ClientError(ProtocolError::server_error(19)).message(),
            "Protocol error: Device returned error: Session already exists (0x0013)");
  // Through a Result, as `return fail(...)` in client code does.
  auto f = []() -> Result<int, ClientError> { return fail(ProtocolError::invalid_magic()); };
  // The conversion to ClientError takes place while the Result is built, so the prefix is already
  // there when error() is read.
  EXPECT_EQ(f().error().message(), "Protocol error: Invalid magic byte");
}

TEST(ClientError, CauseIsTheInnerTransportOrSessionError) {
  ClientError t = TransportError::send_failed();
  // ASSERT ends the test here on null, because the next line dereferences the pointer.
  ASSERT_NE(t.transport_error(), nullptr);
  EXPECT_EQ(*t.transport_error(), TransportError::send_failed());
  // The accessor for the other kind of cause gives null, so a caller can probe both to learn which
  // one it has.
  EXPECT_EQ(t.session_error(), nullptr);
  ClientError s = SessionError::heartbeat_timeout();
  ASSERT_NE(s.session_error(), nullptr);
  EXPECT_EQ(s.session_error()->kind(), SessionError::Kind::HeartbeatTimeout);
  // An error made without an inner one gives null from both accessors.
  EXPECT_EQ(ClientError::operation_timeout().transport_error(), nullptr);
  EXPECT_EQ(ClientError::operation_timeout().session_error(), nullptr);
}

TEST(DisconnectReason, TextsAndNames) {
  EXPECT_EQ(to_string(DisconnectReason::UserInitiated), "user initiated");
  EXPECT_EQ(to_string(DisconnectReason::HeartbeatTimeout), "heartbeat timeout");
  EXPECT_EQ(to_string(DisconnectReason::TransportError), "transport error");
  EXPECT_EQ(to_string(DisconnectReason::SessionInvalid), "session invalid");
  // debug_name gives the enumerator's spelling, unlike the lower-case words of to_string.
  EXPECT_EQ(debug_name(DisconnectReason::SessionInvalid), "SessionInvalid");
  // Pins the numeric value too, so reordering the enumerators in a way that moves this one fails
  // the test.
  EXPECT_EQ(static_cast<int>(DisconnectReason::SessionInvalid), 3);
}

TEST(TransportError, FromAnOperatingSystemErrorCarriesItsText) {
  const auto ec = std::make_error_code(std::errc::connection_refused);
  // The expected text is built from ec.message() because the wording of system errors differs
  // between platforms.
  EXPECT_EQ(TransportError::io(ec).message(), "IO error: " + ec.message());
}

}  // namespace
}  // namespace ovix::client
