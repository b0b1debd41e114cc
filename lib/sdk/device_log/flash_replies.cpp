/*
 * Turns flash-log reply bytes into typed values and builds the matching requests, keeping no state
 * between calls. The fixed-layout parsers check the size first and then read at known offsets,
 * while the log payload is read with a cursor that each helper moves forward. Chunk and window
 * replies hold views into the caller's bytes, so that buffer must outlive them; decoded log
 * records own their text.
 */
#include "sdk/device_log/flash_replies.hpp"

#include <fmt/format.h>

#include "base/json/write.hpp"
#include "base/little_endian.hpp"
#include "base/text/utf8.hpp"

namespace ovix::sdk {
namespace {

void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads ten bytes starting at `at` and leaves the size check to the caller.
ChunkWindow window_at(ByteView b, std::size_t at) noexcept {
  return {base::le_u32(b, at), base::le_u32(b, at + 4), base::le_u16(b, at + 8)};
}

// An unsigned LEB128 number of at most 64 bits.
std::optional<std::uint64_t> read_leb128(ByteView b, std::size_t& at) noexcept {
  // Seven bits per byte, lowest group first: 0xAC 0x02 gives 0x2C + (2 << 7) = 300. The cursor
  // also moves when the read fails.
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at >= b.size()) return std::nullopt;
    const std::uint8_t byte = b[at++];
    // The tenth byte lands at bit 63, where only its lowest bit fits.
    if (shift == 63 && (byte & 0x7e) != 0) return std::nullopt;  // beyond 64 bits
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  // Ten bytes were read and the last still announced another.
  return std::nullopt;
}

std::optional<std::string> read_text(ByteView b, std::size_t& at) {
  const auto length = read_leb128(b, at);
  // Compared with the bytes left rather than by adding to `at`, because a huge length could wrap
  // the sum. The subtraction cannot wrap, as read_leb128 never moves past the end.
  if (!length || *length > b.size() - at) return std::nullopt;
  const auto text = b.subspan(at, static_cast<std::size_t>(*length));
  if (!base::is_valid_utf8(text)) return std::nullopt;
  at += text.size();
  return std::string(text.begin(), text.end());
}

}  // namespace

std::optional<ChunkReply> parse_chunk_reply(ByteView reply) noexcept {
  if (reply.empty()) return std::nullopt;
  // Tested first, so a reply of 11 or more bytes that starts with 0 is still plain data and not a
  // window.
  if (reply[0] == 0) return ChunkReply{1, std::nullopt, reply.subspan(1)};
  // One status byte and ten window bytes; at exactly 11 the data is empty.
  if (reply.size() >= 11) return ChunkReply{reply[0], window_at(reply, 1), reply.subspan(11)};
  if (reply.size() == 1 && reply[0] != 1) return ChunkReply{reply[0], std::nullopt, {}};
  return std::nullopt;
}

std::string FlashKvError::message() const {
  switch (kind) {
    case Kind::DeviceError:
      return fmt::format("device error: {}", device_text);
    case Kind::NotFound:
      return "KV not found";
    case Kind::TooShort:
      return fmt::format("response too short: {} bytes (expected 5)", value);
    case Kind::InvalidKind:
      return fmt::format("invalid kind: {}", value);
  }
  return {};
}

Result<FlashKvValue, FlashKvError> decode_flash_kv_reply(ByteView reply) {
  // Both conditions count: five bytes starting with 5 are read as kind 5 and refused, and six
  // bytes starting with 2 are a 32-bit value with a spare byte.
  if (reply.size() == 6 && reply[0] == 5) reply = reply.subspan(1);
  if (reply.size() <= 4) {
    return fail(
        FlashKvError{FlashKvError::Kind::TooShort, static_cast<std::uint32_t>(reply.size()), {}});
  }
  // All four value bytes are read for each kind, and the casts below drop the upper ones:
  // 0xFFFFABCD as kind 1 becomes 0xABCD.
  const std::uint32_t value = base::le_u32(reply, 1);
  switch (reply[0]) {
    case 0:
      return FlashKvValue(static_cast<std::uint8_t>(value));
    case 1:
      return FlashKvValue(static_cast<std::uint16_t>(value));
    case 2:
      return FlashKvValue(value);
    case 0xff:
      return fail(FlashKvError{FlashKvError::Kind::NotFound, 0, {}});
    default:
      return fail(FlashKvError{FlashKvError::Kind::InvalidKind, reply[0], {}});
  }
}

std::uint32_t widen(const FlashKvValue& value) noexcept {
  return std::visit([](auto v) { return static_cast<std::uint32_t>(v); }, value);
}

std::optional<RecordState> parse_record_state(ByteView reply) noexcept {
  // The state byte is limited to 3 before the cast, so the enum holds a named value.
  if (reply.size() != 6 || reply[0] != 2 || reply[1] > 3) return std::nullopt;
  const auto kind = static_cast<RecordState::Kind>(reply[1]);
  const std::uint32_t value = base::le_u32(reply, 2);
  if (kind != RecordState::Kind::Ready && value != 0) return std::nullopt;
  return RecordState{kind, value};
}

// Eleven bytes: 1 + 4 + 4 + 2.
Bytes encode_window_request(std::uint32_t snapshot, std::uint32_t offset, std::uint16_t length) {
  Bytes out{2};
  put_u32(out, snapshot);
  put_u32(out, offset);
  put_u16(out, length);
  return out;
}

std::optional<WindowReply> parse_window_reply(ByteView reply) noexcept {
  // Thirteen is version, kind, ten echo bytes and flag, so the fixed reads below stay inside the
  // reply.
  if (reply.size() < 13 || reply[0] != 2 || reply[1] > 4) return std::nullopt;
  WindowReply out;
  out.kind = static_cast<WindowReply::Kind>(reply[1]);
  out.echo = window_at(reply, 2);
  const std::uint8_t flag = reply[12];
  out.data = reply.subspan(13);
  // Applies to the error kinds too, which also have to echo a valid length.
  if (out.echo.length == 0 || out.echo.length > 1024) return std::nullopt;
  if (out.kind == WindowReply::Kind::Data) {
    if (flag > 1 || out.data.size() > out.echo.length) return std::nullopt;
    out.last = flag == 1;
    // An empty window that is not the last would leave a reader that advances by the data size at
    // the same offset.
    if (out.data.empty() && !out.last) return std::nullopt;
  } else if (flag != 0 || !out.data.empty()) {
    return std::nullopt;
  }
  return out;
}

// Ten bytes with no version in front, unlike encode_window_request.
Bytes encode_chunk_request(std::uint32_t sid, std::uint32_t offset, std::uint16_t length) {
  Bytes out;
  put_u32(out, sid);
  put_u32(out, offset);
  put_u16(out, length);
  return out;
}

std::optional<FlashHead> parse_flash_head(ByteView reply) noexcept {
  // Only the first eight bytes are used; the other twelve must be present but are not checked.
  if (reply.size() != 20) return std::nullopt;
  return FlashHead{base::le_u32(reply, 0), base::le_u32(reply, 4)};
}

std::optional<FlashLogRecord> decode_flash_log_payload(ByteView payload) {
  static constexpr const char* kLevels[] = {"Trace", "Debug", "Info", "Warn", "Error"};
  std::size_t at = 0;
  const auto level = read_leb128(payload, at);
  // This bound keeps the index into kLevels in range, so the two have to change together.
  if (!level || *level > 4) return std::nullopt;
  auto target = read_text(payload, at);
  if (!target) return std::nullopt;
  auto message = read_text(payload, at);
  if (!message || at != payload.size()) return std::nullopt;
  // The payload carries no time, so the timestamp is left at 0.
  return FlashLogRecord{0, kLevels[*level], std::move(*target), std::move(*message)};
}

std::string flash_log_json_line(const FlashLogRecord& r) {
  // Doubled braces are how fmt writes a literal one.
  std::string out = fmt::format("{{\"timestamp_ms\":{},\"level\":", r.timestamp_ms);
  base::json::append_string(out, r.level);
  out += ",\"target\":";
  base::json::append_string(out, r.target);
  out += ",\"message\":";
  base::json::append_string(out, r.message);
  out += "}\n";
  return out;
}

}  // namespace ovix::sdk
