/*
 * Turns a firmware ELF file into a table of format texts, and packets into readable messages with
 * that table. log_table_from_elf finds the section with elf_section, and parse_log_table cuts it
 * into entries, splitting each text with parse_log_format. Later decode_log_packet undoes the
 * framing with cobs_decode, looks up the index and fills one argument into each placeholder;
 * render_log_packet adds the level's name and the caller's value. No state is kept between calls:
 * the table is built first and then only read.
 */
#include "sdk/device_log/device_log_decoding.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "base/text/utf8.hpp"

namespace ovix::sdk {

namespace {

using ByteSpan = std::span<const std::uint8_t>;
using LogType = LogFormatPiece::Type;

// Reads `width` bytes as a little-endian number, starting from the highest byte: 34 12 gives
// 0x1234. Nothing is checked here, so the caller must have shown that [at, at + width) is inside
// the buffer, and width must not exceed 8.
std::uint64_t le_at(ByteSpan bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | bytes[at + i];
  return v;
}

/// Whether [offset, offset + length) lies inside a buffer of `size` bytes.
bool elf_inside(std::uint64_t offset, std::uint64_t length, std::size_t size) {
  // Written with a subtraction because offset + length could wrap around for 64-bit values from a
  // file. The first test must come first: it keeps size - offset from going below zero.
  return offset <= size && length <= size - offset;
}

struct LogArgType {
  std::string_view name;
  LogType type;
  std::size_t width;  ///< 0 for str
};
// Used in both directions: the parser goes from a name to a type, the decoder from a type to its
// width and name. A new placeholder type needs a row here for both.
constexpr LogArgType kLogArgTypes[] = {
    {"u8", LogType::U8, 1},   {"u16", LogType::U16, 2},   {"u32", LogType::U32, 4},
    {"u64", LogType::U64, 8}, {"i8", LogType::I8, 1},     {"i16", LogType::I16, 2},
    {"i32", LogType::I32, 4}, {"i64", LogType::I64, 8},   {"f32", LogType::F32, 4},
    {"f64", LogType::F64, 8}, {"bool", LogType::Bool, 1}, {"str", LogType::Str, 0},
};

// Null for Text, which has no row. decode_log_packet handles Text pieces before it calls this, so
// it gets a row for each placeholder.
const LogArgType* log_arg_type(LogType type) {
  for (const LogArgType& t : kLogArgTypes) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

std::string_view log_level_text(std::uint8_t level) {
  static constexpr std::string_view kNames[] = {"Trace", "Debug", "Info", "Warn", "Error"};
  // A level above 4 gives an empty name instead of reading past the array.
  return level < std::size(kNames) ? kNames[level] : std::string_view();
}

/// The fields of one section header that the reader uses.
struct ElfSectionHeader {
  std::uint32_t name = 0;
  std::uint32_t type = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t link = 0;
};

constexpr std::uint32_t kElfNoBits = 8;  // a section that takes no room in the file

// Filled from the file header. The count and the name table index are two bytes there, but are
// held wider because section 0 may supply larger values.
struct ElfLayout {
  bool wide = false;  // ELF64
  std::uint64_t shoff = 0;
  std::size_t shentsize = 0;
  std::uint64_t shnum = 0;
  std::uint64_t shstrndx = 0;
};

// Does no bounds check: elf_section must first show that header `index` lies inside the file.
// Headers are stepped by the size the file states, so entries longer than the known fields still
// line up.
ElfSectionHeader read_elf_section(ByteSpan elf, const ElfLayout& layout, std::uint64_t index) {
  const std::size_t at = static_cast<std::size_t>(layout.shoff + index * layout.shentsize);
  ElfSectionHeader h;
  h.name = static_cast<std::uint32_t>(le_at(elf, at, 4));
  h.type = static_cast<std::uint32_t>(le_at(elf, at + 4, 4));
  if (layout.wide) {
    // In ELF64 the two fields before the offset take 8 bytes each instead of 4, which moves the
    // offset from byte 16 to byte 24 and the later fields with it.
    h.offset = le_at(elf, at + 24, 8);
    h.size = le_at(elf, at + 32, 8);
    h.link = static_cast<std::uint32_t>(le_at(elf, at + 40, 4));
  } else {
    h.offset = le_at(elf, at + 16, 4);
    h.size = le_at(elf, at + 20, 4);
    h.link = static_cast<std::uint32_t>(le_at(elf, at + 24, 4));
  }
  return h;
}

}  // namespace

std::string LogTableError::text() const {
  if (kind == Kind::NoTable) return "no log table in the ELF file";
  return "ELF reader: " + message;
}

std::string LogDecodeError::text() const {
  if (kind == Kind::Framing) return "invalid packet framing";
  // BadArgument has no case of its own below and keeps this text through the default branch.
  std::string_view what = "bad argument";
  switch (kind) {
    case Kind::UnknownIndex:
      what = "unknown index";
      break;
    case Kind::Truncated:
      what = "truncated";
      break;
    case Kind::TrailingBytes:
      what = "trailing bytes";
      break;
    default:
      break;
  }
  return fmt::format("cannot decode log frame ({}): {}", what, detail);
}

// One pass over the bytes: literal characters gather in `text`, and a placeholder first flushes
// them into a Text piece and then adds its own. Positions in error texts are byte offsets into the
// format.
Result<std::vector<LogFormatPiece>, std::string> parse_log_format(std::string_view format) {
  if (!base::is_valid_utf8(format)) return fail(std::string("format text is not UTF-8"));
  std::vector<LogFormatPiece> pieces;
  std::string text;
  // An empty run adds no piece, so "{=str}{=str}" gives two placeholders with nothing between. The
  // clear is needed because a moved-from string has no specified contents.
  const auto flush = [&] {
    if (text.empty()) return;
    pieces.push_back({LogType::Text, std::move(text)});
    text.clear();
  };
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '}') {
      if (i + 1 < format.size() && format[i + 1] == '}') {
        text += '}';
        ++i;
        continue;
      }
      return fail(fmt::format("unmatched '}}' at {}", i));
    }
    if (c != '{') {
      text += c;
      continue;
    }
    // The doubled brace is tested before the placeholder, so "{{=u8}}" is the literal text
    // "{=u8}".
    if (i + 1 < format.size() && format[i + 1] == '{') {
      text += '{';
      ++i;
      continue;
    }
    const std::size_t close = format.find('}', i);
    // Once the byte after '{' is known to be '=', the closing brace is at least two places on, so
    // the length computed below cannot wrap.
    if (close == std::string_view::npos || i + 1 >= format.size() || format[i + 1] != '=') {
      return fail(fmt::format("placeholder at {} is not of the form {{=TYPE}}", i));
    }
    // For "a {=u8}" i is 2 and close is 6, so the name is the 2 bytes from position 4: "u8".
    const std::string_view name = format.substr(i + 2, close - i - 2);
    const LogArgType* found = nullptr;
    for (const LogArgType& t : kLogArgTypes) {
      if (t.name == name) found = &t;
    }
    if (!found) return fail(fmt::format("unknown argument type '{}' at {}", name, i));
    flush();
    pieces.push_back({found->type, {}});
    // The loop's increment then steps past the closing brace.
    i = close;
  }
  flush();
  return pieces;
}

// Three outcomes: an error text, an empty optional when no section has the name, or a view. The
// view points into `elf`, which must outlive it. Checks are ordered so that each field is read
// only after the bytes holding it are known to exist.
Result<std::optional<std::span<const std::uint8_t>>, std::string> elf_section(
    std::span<const std::uint8_t> elf, std::string_view name) {
  // The 16-byte minimum comes first, since the class and byte order are read from bytes 4 and 5
  // below.
  if (elf.size() < 16 || elf[0] != 0x7f || elf[1] != 'E' || elf[2] != 'L' || elf[3] != 'F') {
    return fail(std::string("not an ELF file"));
  }
  if (elf[4] != 1 && elf[4] != 2) return fail(fmt::format("unknown ELF class {}", elf[4]));
  if (elf[5] != 1) return fail(std::string("only little-endian ELF files are read"));
  ElfLayout layout;
  layout.wide = elf[4] == 2;
  const std::size_t header = layout.wide ? 64 : 52;
  const std::size_t entry = layout.wide ? 64 : 40;
  if (elf.size() < header) return fail(fmt::format("ELF header cut short at {} bytes", elf.size()));
  if (layout.wide) {
    layout.shoff = le_at(elf, 40, 8);
    layout.shentsize = static_cast<std::size_t>(le_at(elf, 58, 2));
    layout.shnum = le_at(elf, 60, 2);
    layout.shstrndx = le_at(elf, 62, 2);
  } else {
    layout.shoff = le_at(elf, 32, 4);
    layout.shentsize = static_cast<std::size_t>(le_at(elf, 46, 2));
    layout.shnum = le_at(elf, 48, 2);
    layout.shstrndx = le_at(elf, 50, 2);
  }
  if (layout.shoff == 0) return std::optional<std::span<const std::uint8_t>>();  // no sections
  // A larger header size is accepted. A smaller one would let read_elf_section run past the
  // checked range, and refusing it also rules out a zero divisor further down.
  if (layout.shentsize < entry) {
    return fail(fmt::format("section header size {} below {}", layout.shentsize, entry));
  }
  // Section 0 is read before the section count is known, so its header gets a check of its own.
  if (!elf_inside(layout.shoff, layout.shentsize, elf.size())) {
    return fail(
        fmt::format("section headers at {} outside the file ({} bytes)", layout.shoff, elf.size()));
  }
  // Many sections: the count and the name table's index are kept in section 0.
  const ElfSectionHeader first = read_elf_section(elf, layout, 0);
  if (layout.shnum == 0) layout.shnum = first.size;
  if (layout.shstrndx == 0xffff) layout.shstrndx = first.link;
  // Dividing the room left avoids the product of count and header size, which could overflow.
  // After this test each index below shnum can be read.
  if (layout.shnum > (elf.size() - layout.shoff) / layout.shentsize) {
    return fail(fmt::format("{} section headers at {} run past the end of the file ({} bytes)",
                            layout.shnum, layout.shoff, elf.size()));
  }
  // Also catches a count of 0 left after section 0 was consulted, as no index is below it.
  if (layout.shstrndx >= layout.shnum) {
    return fail(fmt::format("section name table index {} not below the section count {}",
                            layout.shstrndx, layout.shnum));
  }
  const ElfSectionHeader names = read_elf_section(elf, layout, layout.shstrndx);
  if (names.type == kElfNoBits || !elf_inside(names.offset, names.size, elf.size())) {
    return fail(std::string("section name table outside the file"));
  }
  const std::string_view name_table(reinterpret_cast<const char*>(elf.data()) + names.offset,
                                    static_cast<std::size_t>(names.size));
  for (std::uint64_t i = 0; i < layout.shnum; ++i) {
    const ElfSectionHeader s = read_elf_section(elf, layout, i);
    // Each section up to the match must have a well-formed name, so a damaged one ahead of the
    // wanted section fails the file. Sections after the match are not looked at.
    if (s.name >= name_table.size()) {
      return fail(fmt::format("section {} names offset {} outside the name table", i, s.name));
    }
    // The search stops at the end of the name table, so a name without its zero byte is an error
    // and never runs into other data.
    const std::size_t end = name_table.find('\0', s.name);
    if (end == std::string_view::npos)
      return fail(fmt::format("section {} has an unterminated name", i));
    if (name_table.substr(s.name, end - s.name) != name) continue;
    // Such a section has a size but no bytes in the file, so its offset must not be used for a
    // view.
    if (s.type == kElfNoBits)
      return fail(fmt::format("section {} has no contents in the file", name));
    if (!elf_inside(s.offset, s.size, elf.size())) {
      return fail(fmt::format("section {} ({} bytes at {}) outside the file ({} bytes)", name,
                              s.size, s.offset, elf.size()));
    }
    return std::optional<std::span<const std::uint8_t>>(
        elf.subspan(static_cast<std::size_t>(s.offset), static_cast<std::size_t>(s.size)));
  }
  return std::optional<std::span<const std::uint8_t>>();
}

// Walks the section with `at` as the read position. `at` never passes the end, because each
// advance follows a check of the bytes left, so section.size() - at cannot wrap.
Result<LogTable, std::string> parse_log_table(std::span<const std::uint8_t> section) {
  // Magic, version and count take 4 + 1 + 4 bytes; index, level and text length of an entry take 2
  // + 1 + 2.
  constexpr std::size_t kHead = 9;
  constexpr std::size_t kEntryHead = 5;
  if (section.size() < kHead || std::memcmp(section.data(), "OVLG", 4) != 0) {
    return fail(std::string("log table does not start with \"OVLG\""));
  }
  if (section[4] != 1) return fail(fmt::format("log table version {} (expected 1)", section[4]));
  const std::uint64_t count = le_at(section, 5, 4);
  LogTable table;
  std::size_t at = kHead;
  // The count only limits the loop. If it is too high, the loop stops with an error at the first
  // entry that is not there.
  for (std::uint64_t n = 0; n < count; ++n) {
    if (section.size() - at < kEntryHead) {
      return fail(fmt::format("log table announces {} entries but ends in entry {}", count, n));
    }
    const auto index = static_cast<std::uint16_t>(le_at(section, at, 2));
    const std::uint8_t level = section[at + 2];
    const std::size_t length = static_cast<std::size_t>(le_at(section, at + 3, 2));
    at += kEntryHead;
    if (section.size() - at < length) {
      return fail(fmt::format("format text of entry {} ({} bytes) runs past the table", n, length));
    }
    if (level > 4 && level != kLogTableNoLevel)
      return fail(fmt::format("entry {} has level {}", index, level));
    auto pieces = parse_log_format(
        std::string_view(reinterpret_cast<const char*>(section.data()) + at, length));
    if (!pieces) return fail(fmt::format("entry {}: {}", index, pieces.error()));
    at += length;
    LogTableEntry e;
    // The marker for no level leaves the optional empty, so later code never sees 255 as a level.
    if (level != kLogTableNoLevel) e.level = level;
    e.pieces = std::move(*pieces);
    // emplace leaves an existing entry in place and reports false, which turns a repeated index
    // into an error instead of a silent choice between two texts.
    if (!table.entries.emplace(index, std::move(e)).second) {
      return fail(fmt::format("index {} appears twice", index));
    }
  }
  if (at != section.size())
    return fail(fmt::format("{} bytes after the last entry", section.size() - at));
  return table;
}

Result<LogTable, LogTableError> log_table_from_elf(std::span<const std::uint8_t> elf) {
  auto section = elf_section(elf, kLogTableSection);
  if (!section) return fail(LogTableError{LogTableError::Kind::Reader, section.error()});
  // The outer result holds and the optional is empty: the file was readable but has no such
  // section, which callers can tell apart from a reader error.
  if (!*section) return fail(LogTableError{LogTableError::Kind::NoTable, {}});
  auto table = parse_log_table(**section);
  if (!table) return fail(LogTableError{LogTableError::Kind::Reader, table.error()});
  return std::move(*table);
}

// Each block starts with a code: code - 1 data bytes follow, then a zero that was taken out. The
// packet 03 11 22 02 33 gives 11 22 00 33.
std::optional<std::vector<std::uint8_t>> cobs_decode(std::span<const std::uint8_t> packet) {
  // Just one closing zero is dropped. A packet that is only the delimiter becomes empty and is
  // refused.
  if (!packet.empty() && packet.back() == 0) packet = packet.first(packet.size() - 1);
  if (packet.empty()) return std::nullopt;
  std::vector<std::uint8_t> out;
  // Enough for any packet: a block yields at most one zero in place of its code byte, so the
  // output is never longer than the input.
  out.reserve(packet.size());
  std::size_t i = 0;
  while (i < packet.size()) {
    const std::uint8_t code = packet[i++];
    // i already stands after the code, so packet.size() - i is the room left for its data. Testing
    // for 0 first keeps code - 1u from wrapping.
    if (code == 0 || code - 1u > packet.size() - i) return std::nullopt;
    for (std::size_t j = 1; j < code; ++j) {
      const std::uint8_t b = packet[i++];
      if (b == 0) return std::nullopt;
      out.push_back(b);
    }
    // A full block of 254 bytes carries no zero, and the zero after the last block is not part of
    // the data.
    if (code != 0xff && i < packet.size()) out.push_back(0);
  }
  return out;
}

Result<DecodedLogFrame, LogDecodeError> decode_log_packet(const LogTable& table,
                                                          std::span<const std::uint8_t> packet) {
  using Kind = LogDecodeError::Kind;
  // `frame` below is a view of these bytes, so the optional has to stay alive to the end of the
  // function.
  const auto frame_bytes = cobs_decode(packet);
  if (!frame_bytes) return fail(LogDecodeError{Kind::Framing, {}});
  const ByteSpan frame(*frame_bytes);
  if (frame.size() < 2)
    return fail(LogDecodeError{Kind::Truncated, fmt::format("{} byte(s), no index", frame.size())});
  DecodedLogFrame out;
  out.index = static_cast<std::uint16_t>(le_at(frame, 0, 2));
  const auto it = table.entries.find(out.index);
  if (it == table.entries.end())
    return fail(LogDecodeError{Kind::UnknownIndex, fmt::format("index {}", out.index)});
  out.level = it->second.level;
  // `at` never passes the end of the frame, as each advance follows a length check. `argument`
  // counts placeholders from 0, not text pieces, and is used in error texts.
  std::size_t at = 2;
  std::size_t argument = 0;
  for (const LogFormatPiece& piece : it->second.pieces) {
    if (piece.type == LogType::Text) {
      out.message += piece.text;
      continue;
    }
    const LogArgType* info = log_arg_type(piece.type);
    std::size_t width = info->width;
    if (piece.type == LogType::Str) {
      if (frame.size() - at < 2) {
        return fail(LogDecodeError{
            Kind::Truncated, fmt::format("argument {} ({}) cut short", argument, info->name)});
      }
      // For a string the 2-byte length replaces the table's width of 0, so the check below covers
      // its text as well.
      width = static_cast<std::size_t>(le_at(frame, at, 2));
      at += 2;
    }
    if (frame.size() - at < width) {
      return fail(LogDecodeError{Kind::Truncated,
                                 fmt::format("argument {} ({}) cut short", argument, info->name)});
    }
    // Strings skip le_at, which holds 8 bytes at most; their bytes are read in the Str case.
    const std::uint64_t raw = piece.type == LogType::Str ? 0 : le_at(frame, at, width);
    switch (piece.type) {
      case LogType::U8:
      case LogType::U16:
      case LogType::U32:
      case LogType::U64:
        out.message += fmt::format("{}", raw);
        break;
      case LogType::I8:
        out.message += fmt::format("{}", static_cast<std::int8_t>(raw));
        break;
      case LogType::I16:
        // The cast keeps the low 16 bits and takes them as signed: fe ff is read as 0xfffe and
        // printed as -2.
        out.message += fmt::format("{}", static_cast<std::int16_t>(raw));
        break;
      case LogType::I32:
        out.message += fmt::format("{}", static_cast<std::int32_t>(raw));
        break;
      case LogType::I64:
        out.message += fmt::format("{}", static_cast<std::int64_t>(raw));
        break;
      case LogType::F32:
        out.message += fmt::format("{}", std::bit_cast<float>(static_cast<std::uint32_t>(raw)));
        break;
      case LogType::F64:
        out.message += fmt::format("{}", std::bit_cast<double>(raw));
        break;
      case LogType::Bool:
        // Any byte but 0 or 1 is an error, not true.
        if (raw > 1)
          return fail(LogDecodeError{Kind::BadArgument,
                                     fmt::format("argument {} (bool) is {}", argument, raw)});
        out.message += raw ? "true" : "false";
        break;
      case LogType::Str: {
        const std::string_view text(reinterpret_cast<const char*>(frame.data()) + at, width);
        if (!base::is_valid_utf8(text)) {
          return fail(LogDecodeError{Kind::BadArgument,
                                     fmt::format("argument {} (str) is not UTF-8", argument)});
        }
        // Appended by length, so zero bytes inside the text are kept.
        out.message += text;
        break;
      }
      case LogType::Text:
        break;
    }
    at += width;
    ++argument;
  }
  // Arguments must use up the frame exactly. Bytes left over mean that frame and format text do
  // not agree, so no message is returned.
  if (at != frame.size()) {
    return fail(LogDecodeError{Kind::TrailingBytes,
                               fmt::format("{} byte(s) after the arguments", frame.size() - at)});
  }
  return out;
}

Result<RenderedLogRecord, LogDecodeError> render_log_packet(const LogTable& table,
                                                            std::span<const std::uint8_t> packet,
                                                            std::uint64_t value) {
  auto decoded = decode_log_packet(table, packet);
  if (!decoded) return fail(std::move(decoded.error()));
  RenderedLogRecord record;
  // Without a level the record keeps its empty string.
  if (decoded->level) record.level = std::string(log_level_text(*decoded->level));
  record.message = std::move(decoded->message);
  record.value = value;
  return record;
}

}  // namespace ovix::sdk
