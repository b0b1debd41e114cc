#pragma once

// The byte forms of the device's flash-log resources: chunked read replies, key-value replies,
// record-window states and replies, and the log frames inside the log bytes. Every reader
// checks lengths before it reads; all integers are little-endian.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace ovix::sdk {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

/// The window a chunked reply answers: the request's snapshot id, offset and length.
struct ChunkWindow {
  std::uint32_t sid = 0;
  std::uint32_t offset = 0;
  std::uint16_t length = 0;
  friend bool operator==(const ChunkWindow&, const ChunkWindow&) = default;
};

/// A chunked read reply: "short OK" (byte 0 is 0, data follows; reported as status 1),
/// "windowed" (a nonzero status, the window, data; 11 bytes or more) or "status only" (one
/// byte other than 0 and 1).
struct ChunkReply {
  std::uint8_t status = 0;
  std::optional<ChunkWindow> window;
  ByteView data;  ///< a view into the parsed reply
};

/// None for an invalid reply: empty, 2 to 10 bytes with a nonzero status, or [1] alone.
std::optional<ChunkReply> parse_chunk_reply(ByteView reply) noexcept;

/// Failures of a flash key-value read.
struct FlashKvError {
  enum class Kind { DeviceError, NotFound, TooShort, InvalidKind };
  Kind kind = Kind::NotFound;
  std::uint32_t value = 0;  ///< the device status, the reply length or the kind byte
  std::string device_text;  ///< for DeviceError: the device's status text

  /// "device error: <status>", "KV not found", "response too short: <n> bytes (expected 5)",
  /// "invalid kind: <kind>".
  std::string message() const;
  friend bool operator==(const FlashKvError&, const FlashKvError&) = default;
};

/// A key-value reply's value in its width.
using FlashKvValue = std::variant<std::uint8_t, std::uint16_t, std::uint32_t>;

/// A type byte and a 32-bit value (a six-byte reply starting with the version 5 is read from
/// its second byte): 0 the low byte, 1 the low 16 bits, 2 the value, 255 no such key.
Result<FlashKvValue, FlashKvError> decode_flash_kv_reply(ByteView reply);

/// The value widened to 32 bits.
std::uint32_t widen(const FlashKvValue& value) noexcept;

/// The record state of the record-window protocol.
struct RecordState {
  enum class Kind : std::uint8_t { Ready = 0, NotReady = 1, NotSupported = 2, DeviceError = 3 };
  Kind kind = Kind::Ready;
  std::uint32_t snapshot = 0;  ///< the snapshot reference of the ready state
};

/// Exactly 6 bytes: version 2, the state, a 32-bit value (0 unless ready). None otherwise.
std::optional<RecordState> parse_record_state(ByteView reply) noexcept;

/// A window request: version 2, snapshot reference, offset, length.
Bytes encode_window_request(std::uint32_t snapshot, std::uint32_t offset, std::uint16_t length);

struct WindowReply {
  enum class Kind : std::uint8_t {
    Data = 0,
    SnapshotInvalidated = 1,
    OffsetOutOfRange = 2,
    DeviceError = 3,
    NotReady = 4,
  };
  Kind kind = Kind::Data;
  ChunkWindow echo;
  bool last = false;
  ByteView data;
};

/// At least 13 bytes: version 2, kind, echo (snapshot, offset, length), flag, data. None for a
/// malformed reply: another version or kind, an echoed length of 0 or above 1024, data longer
/// than the echoed length, a data window with an empty data part unless it is the last one,
/// a flag other than 0 or 1, and any data or flag on the other kinds.
std::optional<WindowReply> parse_window_reply(ByteView reply) noexcept;

/// A chunk request of the head-and-chunk protocol: snapshot id, offset, length.
Bytes encode_chunk_request(std::uint32_t sid, std::uint32_t offset, std::uint16_t length);

/// The head of the head-and-chunk protocol (exactly 20 bytes).
struct FlashHead {
  std::uint32_t sid = 0;
  std::uint32_t total = 0;
};
std::optional<FlashHead> parse_flash_head(ByteView reply) noexcept;

/// One device log record.
struct FlashLogRecord {
  std::uint64_t timestamp_ms = 0;
  std::string level;  ///< "Trace", "Debug", "Info", "Warn", "Error"
  std::string target;
  std::string message;
  friend bool operator==(const FlashLogRecord&, const FlashLogRecord&) = default;
};

/// Decodes a frame payload: LEB128 level, then target and message as LEB128 byte counts and
/// UTF-8 text, nothing after. None when malformed.
std::optional<FlashLogRecord> decode_flash_log_payload(ByteView payload);

/// The JSON line of a record: {"timestamp_ms":..,"level":..,"target":..,"message":..} and a
/// line feed.
std::string flash_log_json_line(const FlashLogRecord& record);

}  // namespace ovix::sdk
