#pragma once

// Decoding of the deferred-formatting device log. The firmware sends a log call as the index
// of its format text and the raw bytes of its arguments; the texts live only in the firmware's
// ELF file, in its log table. All input (the ELF file, every packet) is untrusted: every
// offset and length is checked against the bytes that are there before it is used, nothing is
// reserved by a size the input announces.
//
// Log table: the contents of the ELF section ".ovix_log" of a little-endian ELF32 or ELF64
// file, little-endian:
//   magic "OVLG" (4 bytes), version (1 byte, 1), entry count N (4 bytes), then N entries:
//   index (2 bytes, unique), level (1 byte: 0 Trace, 1 Debug, 2 Info, 3 Warn, 4 Error, 255
//   none), format length L (2 bytes), format text (L bytes of UTF-8). Nothing after them.
// A format text is literal text with "{{" and "}}" for braces and typed placeholders
// "{=T}", T one of u8 u16 u32 u64 i8 i16 i32 i64 f32 f64 bool str.
//
// Packet: a log frame in COBS framing (Consistent Overhead Byte Stuffing, no zero byte inside
// the packet), optionally ended by one zero byte.
// Log frame, little-endian: the format index (2 bytes), then one argument per placeholder in
// order, nothing after: integers and floats in their width, bool one byte 0 or 1, str a 2-byte
// byte count and UTF-8 text.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ovix::sdk {

inline constexpr std::string_view kLogTableSection = ".ovix_log";
inline constexpr std::uint8_t kLogTableNoLevel = 255;

/// One piece of a format text: literal text, or a placeholder of an argument type.
struct LogFormatPiece {
  enum class Type : std::uint8_t {
    Text,
    U8,
    U16,
    U32,
    U64,
    I8,
    I16,
    I32,
    I64,
    F32,
    F64,
    Bool,
    Str
  };
  Type type = Type::Text;
  std::string text;  ///< the literal text of a `Text` piece
  friend bool operator==(const LogFormatPiece&, const LogFormatPiece&) = default;
};

/// A format text split into pieces, or a text saying what is wrong with it.
Result<std::vector<LogFormatPiece>, std::string> parse_log_format(std::string_view format);

struct LogTableEntry {
  std::optional<std::uint8_t> level;  ///< 0-4; none for a call without a level
  std::vector<LogFormatPiece> pieces;
};

/// The format texts of a firmware build, by index.
struct LogTable {
  std::map<std::uint16_t, LogTableEntry> entries;
};

/// Why no table came out of an ELF file: the file holds none, or it (or its table) is not
/// what the reader accepts (with the reader's text).
struct LogTableError {
  enum class Kind { NoTable, Reader };
  Kind kind = Kind::Reader;
  std::string message;
  /// "no log table in the ELF file" or "ELF reader: <message>".
  std::string text() const;
};

/// The contents of the section `name` of a little-endian ELF32 or ELF64 file (a view into
/// `elf`), none when the file has no such section; an error text for a file whose header,
/// section table or names are not inside the file.
Result<std::optional<std::span<const std::uint8_t>>, std::string> elf_section(
    std::span<const std::uint8_t> elf, std::string_view name);

/// The table of the bytes of a log table section.
Result<LogTable, std::string> parse_log_table(std::span<const std::uint8_t> section);

/// The table of an ELF file's bytes.
Result<LogTable, LogTableError> log_table_from_elf(std::span<const std::uint8_t> elf);

/// COBS decoding of a packet; none for invalid framing (empty, a zero byte inside, a code
/// running past the end).
std::optional<std::vector<std::uint8_t>> cobs_decode(std::span<const std::uint8_t> packet);

/// Why a packet did not decode.
struct LogDecodeError {
  enum class Kind { Framing, UnknownIndex, Truncated, TrailingBytes, BadArgument };
  Kind kind = Kind::Framing;
  std::string detail;
  /// "invalid packet framing", or "cannot decode log frame (<kind>): <detail>".
  std::string text() const;
};

/// A decoded log call.
struct DecodedLogFrame {
  std::uint16_t index = 0;
  std::optional<std::uint8_t> level;
  std::string message;
};

/// Undoes the packet's framing, then decodes its log frame with `table`.
Result<DecodedLogFrame, LogDecodeError> decode_log_packet(const LogTable& table,
                                                          std::span<const std::uint8_t> packet);

/// A rendered record: the level's name ("" without a level), the message, the caller's value.
struct RenderedLogRecord {
  std::string level;
  std::string message;
  std::uint64_t value = 0;
};
Result<RenderedLogRecord, LogDecodeError> render_log_packet(const LogTable& table,
                                                            std::span<const std::uint8_t> packet,
                                                            std::uint64_t value);

}  // namespace ovix::sdk
