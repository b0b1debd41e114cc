/*
 * Tests the log decoder from both ends: the sim helpers build ELF files, table sections and
 * packets, and the decoder has to give back the expected text or the expected error. The good
 * cases share one list of format lines. The bad cases start from valid bytes and change one thing,
 * or spell out a short broken input, and compare the error text. The last test runs the same path
 * through load_log_decoder with files in a temporary directory.
 */
#include "sdk/device_log/device_log_decoding.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>

#include "sdk/device_log/device_log_hub.hpp"
#include "support/sim/device_log.hpp"
#include "support/temp_dir.hpp"

namespace ovix::sdk {
namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::ElfSection;
using sim::LogTableLine;

// Takes ints so that hex bytes and character literals can be mixed in one list without narrowing
// errors.
Bytes log_args(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

LogTable decoding_table_of(const std::vector<LogTableLine>& lines) {
  auto table = log_table_from_elf(sim::elf_file({{".ovix_log", sim::log_table_section(lines)}}));
  // EXPECT is used because ASSERT needs a function that returns void. On failure an empty table
  // comes back and the calling test goes on.
  EXPECT_TRUE(table) << table.error().text();
  return table ? std::move(*table) : LogTable{};
}

// Each line is an index, a level and a format text. The list covers the levels 0 to 4, 255 for
// none, adjacent placeholders, doubled braces and the highest 16-bit index.
const std::vector<LogTableLine> kDecodingLines = {
    {1, 0, "unsigned {=u8} {=u16} {=u32} {=u64}"},
    {2, 1, "signed {=i8} {=i16} {=i32} {=i64}"},
    {3, 2, "floats {=f32} {=f64}"},
    {4, 3, "flags {=bool}/{=bool} in {{braces}} named {=str}."},
    {5, 4, "no arguments at all"},
    {6, 255, "{=str}{=str}"},
    {0xffff, 2, "last index {=u8}"},
};

TEST(DeviceLogDecoding, PacketsRenderIntoLevelMessageAndTheCallersValue) {
  Bytes f32 = log_args({0, 0, 0xc0, 0x3f});              // 1.5f
  Bytes f64 = log_args({0, 0, 0, 0, 0, 0, 0xf8, 0xbf});  // -1.5
  Bytes floats = f32;
  floats.insert(floats.end(), f64.begin(), f64.end());
  struct Case {
    const char* name;
    std::uint16_t index;
    Bytes arguments;
    std::string level;
    std::string message;
  };
  // In the first case ff is the u8 255, 34 12 is 0x1234 or 4660, 78 56 34 12 is 0x12345678, and
  // the last eight bytes are 0x8000000000000001, which only comes out right if it is printed as
  // unsigned.
  const Case cases[] = {
      {"widths", 1, log_args({0xff, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 1, 0, 0, 0, 0, 0, 0, 0x80}),
       "Trace", "unsigned 255 4660 305419896 9223372036854775809"},
      {"negative", 2,
       log_args({0xff, 0xfe, 0xff, 0x00, 0x00, 0x00, 0x80, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                 0xff}),
       "Debug", "signed -1 -2 -2147483648 -1"},
      {"floats", 3, floats, "Info", "floats 1.5 -1.5"},
      {"bool, braces, text", 4, log_args({1, 0, 3, 0, 'c', 'a', 'n'}), "Warn",
       "flags true/false in {braces} named can."},
      {"no argument", 5, {}, "Error", "no arguments at all"},
      {"no level, empty and zero-holding texts", 6, log_args({0, 0, 3, 0, 'a', 0, 'b'}), "",
       std::string("a\0b", 3)},
      {"highest index", 0xffff, log_args({7}), "Info", "last index 7"},
  };
  // The same lines go through both ELF layouts, whose field offsets differ. The .text section in
  // front means the table has to be found by name, not by position.
  for (bool wide : {false, true}) {
    auto table =
        log_table_from_elf(sim::elf_file({{".text", Bytes(40, 0)},
                                          {".ovix_log", sim::log_table_section(kDecodingLines)},
                                          {".bss", Bytes(16), 8}},
                                         wide));
    ASSERT_TRUE(table) << table.error().text();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (wide ? " (ELF64)" : " (ELF32)"));
      // A value that needs all 64 bits, so narrowing it on the way to the record would show.
      auto record =
          render_log_packet(*table, sim::log_packet(c.index, c.arguments), 0xfedcba9876543210u);
      ASSERT_TRUE(record) << record.error().text();
      EXPECT_EQ(record->level, c.level);
      EXPECT_EQ(record->message, c.message);
      EXPECT_EQ(record->value, 0xfedcba9876543210u);
    }
  }
}

TEST(DeviceLogDecoding, TheFramingIsUndoneWithOrWithoutItsDelimiterAndOverLongRuns) {
  // Runs of 254 and more non-zero bytes take the framing's longest block.
  for (std::size_t length : {0u, 1u, 253u, 254u, 255u, 508u, 600u}) {
    for (bool with_zeros : {false, true}) {
      Bytes data;
      for (std::size_t i = 0; i < length; ++i) {
        // With zeros, positions 0, 97, 194 and so on are zero. The other bytes run from 1 to 250
        // and are never zero by accident.
        data.push_back(with_zeros && i % 97 == 0 ? 0 : static_cast<std::uint8_t>(1 + i % 250));
      }
      for (bool delimit : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << length << " bytes, zeros " << with_zeros << ", delimited " << delimit);
        const Bytes packet = sim::cobs_encode(data, delimit);
        // Checks the encoder too: apart from the closing delimiter no zero may appear in the
        // packet.
        EXPECT_EQ(std::count(packet.begin(), packet.end() - (delimit ? 1 : 0), 0), 0);
        auto back = cobs_decode(packet);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, data);
      }
    }
  }
}

TEST(DeviceLogDecoding, BadPacketsFailWithTheirKind) {
  const LogTable table = decoding_table_of(kDecodingLines);
  using Kind = LogDecodeError::Kind;
  // The two length bytes are followed by a single byte of text.
  Bytes long_text = log_args({0xff, 0xff, 'a'});  // announces 65535 bytes
  struct Case {
    const char* name;
    Bytes packet;
    Kind kind;
    std::string text;
  };
  // The first four cases are raw bytes that fail in the framing: in 3 5 0 1 the first block
  // announces two data bytes and the second is zero, and in 5 1 2 four are announced and two are
  // there. The others are framed correctly and fail later. For "argument short", 01 fills the u8
  // and 02 00 the u16, which leaves nothing for the u32, argument 2 when counted from 0.
  const Case cases[] = {
      {"empty", {}, Kind::Framing, "invalid packet framing"},
      {"a delimiter alone", {0}, Kind::Framing, "invalid packet framing"},
      {"a zero inside", {3, 5, 0, 1}, Kind::Framing, "invalid packet framing"},
      {"a block past the end", {5, 1, 2}, Kind::Framing, "invalid packet framing"},
      {"one byte", sim::cobs_encode(log_args({5})), Kind::Truncated,
       "cannot decode log frame (truncated): 1 byte(s), no index"},
      {"unknown index", sim::log_packet(9, {}), Kind::UnknownIndex,
       "cannot decode log frame (unknown index): index 9"},
      {"argument short", sim::log_packet(1, log_args({1, 2, 0})), Kind::Truncated,
       "cannot decode log frame (truncated): argument 2 (u32) cut short"},
      {"text longer than the frame", sim::log_packet(6, long_text), Kind::Truncated,
       "cannot decode log frame (truncated): argument 0 (str) cut short"},
      {"text length cut", sim::log_packet(6, log_args({0})), Kind::Truncated,
       "cannot decode log frame (truncated): argument 0 (str) cut short"},
      {"bytes after the arguments", sim::log_packet(5, log_args({0})), Kind::TrailingBytes,
       "cannot decode log frame (trailing bytes): 1 byte(s) after the arguments"},
      {"a bool of 2", sim::log_packet(4, log_args({2, 0, 0, 0})), Kind::BadArgument,
       "cannot decode log frame (bad argument): argument 0 (bool) is 2"},
      {"text not UTF-8", sim::log_packet(6, log_args({1, 0, 0xc3, 0, 0})), Kind::BadArgument,
       "cannot decode log frame (bad argument): argument 0 (str) is not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = render_log_packet(table, c.packet, 1);
    // Asserted before error() is read, which has a meaning only for a failed result.
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().kind, c.kind);
    EXPECT_EQ(record.error().text(), c.text);
  }
}

/// An ELF32 file of `table` with one 32-bit field of its header or of the header of section
/// `section` (0: the file header) overwritten at byte `at` of that header.
Bytes patched_elf(Bytes elf, std::size_t section, std::size_t at, std::uint64_t value,
                  std::size_t width = 4) {
  // File header fields are counted from the start of the file, so base stays 0 for section 0.
  // Section 0's own header therefore cannot be reached through this helper.
  std::size_t base = 0;
  if (section != 0) {
    // The section table's offset is at byte 32 of an ELF32 header. The top byte is widened before
    // the shift, since shifting it as an int could reach the sign bit.
    const std::size_t shoff =
        elf[32] | elf[33] << 8 | elf[34] << 16 | static_cast<std::size_t>(elf[35]) << 24;
    // An ELF32 section header takes 40 bytes.
    base = shoff + 40 * section;
  }
  // Little-endian, lowest byte first: the value 3 with width 2 writes 03 00.
  for (std::size_t i = 0; i < width; ++i)
    elf[base + at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  return elf;
}

TEST(DeviceLogDecoding, ElfFilesWhoseOffsetsLeaveTheFileAreRefused) {
  const Bytes good =
      sim::elf_file({{".ovix_log", sim::log_table_section(kDecodingLines)}});  // sections 1, 2
  // The unchanged file must be accepted, otherwise the refusals below would prove nothing about
  // the changed fields.
  ASSERT_TRUE(log_table_from_elf(good));
  using Kind = LogTableError::Kind;
  Bytes big_endian = good;
  big_endian[5] = 2;
  // Here .a is section 1, the log table section 2 and the name table section 3.
  Bytes many_sections =
      sim::elf_file({{".a", {}}, {".ovix_log", sim::log_table_section(kDecodingLines)}});
  struct Case {
    const char* name;
    Bytes elf;
    Kind kind;
    std::string text;
  };
  // In the file header, 32 is the section table's offset, 46 the header size, 48 the count and 50
  // the name table index. In a section header, 0 is the name, 4 the type, 16 the offset and 20 the
  // size. The good file has three sections, so index 3 is the first one out of range. In the last
  // case a name table cut to 6 bytes still ends the name of .a but not that of the log section.
  const Case cases[] = {
      {"not an ELF file", Bytes{'M', 'Z', 0, 0}, Kind::Reader, "ELF reader: not an ELF file"},
      {"header cut", Bytes(good.begin(), good.begin() + 40), Kind::Reader,
       "ELF reader: ELF header cut short at 40 bytes"},
      {"unknown class", patched_elf(good, 0, 4, 3, 1), Kind::Reader,
       "ELF reader: unknown ELF class 3"},
      {"big-endian", big_endian, Kind::Reader, "ELF reader: only little-endian ELF files are read"},
      {"no section table", patched_elf(good, 0, 32, 0), Kind::NoTable,
       "no log table in the ELF file"},
      {"section table past the end", patched_elf(good, 0, 32, 0xfffffff0u), Kind::Reader,
       "ELF reader: section headers at 4294967280 outside the file (" +
           std::to_string(good.size()) + " bytes)"},
      {"short section headers", patched_elf(good, 0, 46, 20, 2), Kind::Reader,
       "ELF reader: section header size 20 below 40"},
      {"too many sections", patched_elf(good, 0, 48, 0xffff, 2), Kind::Reader, ""},
      {"name table index", patched_elf(good, 0, 50, 3, 2), Kind::Reader,
       "ELF reader: section name table index 3 not below the section count 3"},
      {"name table outside", patched_elf(good, 2, 20, 0x7fffffff), Kind::Reader,
       "ELF reader: section name table outside the file"},
      {"a name outside its table", patched_elf(good, 1, 0, 999), Kind::Reader,
       "ELF reader: section 1 names offset 999 outside the name table"},
      {"the table outside the file", patched_elf(good, 1, 16, 0xffffff00u), Kind::Reader, ""},
      {"the table's size past the end", patched_elf(good, 1, 20, 0xffffffffu), Kind::Reader, ""},
      {"the table without contents", patched_elf(good, 1, 4, 8), Kind::Reader,
       "ELF reader: section .ovix_log has no contents in the file"},
      {"no table section", sim::elf_file({{".text", Bytes(8, 1)}}), Kind::NoTable,
       "no log table in the ELF file"},
      {"a name cut by its table's end", patched_elf(many_sections, 3, 20, 6), Kind::Reader,
       "ELF reader: section 2 has an unterminated name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = log_table_from_elf(c.elf);
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().kind, c.kind) << table.error().text();
    // An empty text means that the wording is not compared; the kind still is.
    if (!c.text.empty()) {
      EXPECT_EQ(table.error().text(), c.text);
    }
  }
}

TEST(DeviceLogDecoding, ASectionCountKeptInSectionZeroIsRead) {
  Bytes elf = sim::elf_file({{".ovix_log", sim::log_table_section(kDecodingLines)}});
  // Section count 0 in the header: the count is section 0's size; name table index 0xffff:
  // it is section 0's link.
  elf = patched_elf(elf, 0, 48, 0, 2);
  // Both header fields now defer to section 0. Without the bytes written below, its size and link
  // would have to supply the count and the index.
  elf = patched_elf(elf, 0, 50, 0xffff, 2);
  const std::size_t shoff =
      elf[32] | elf[33] << 8 | elf[34] << 16 | static_cast<std::size_t>(elf[35]) << 24;
  for (int i = 0; i < 4; ++i) {
    // Bytes 20 and 24 of the header are its size and link: 3 sections, with the name table at
    // index 2.
    elf[shoff + 20 + i] = static_cast<std::uint8_t>(3 >> (8 * i));
    elf[shoff + 24 + i] = static_cast<std::uint8_t>(2 >> (8 * i));
  }
  auto table = log_table_from_elf(elf);
  ASSERT_TRUE(table) << table.error().text();
  // The whole table was read, not just accepted.
  EXPECT_EQ(table->entries.size(), kDecodingLines.size());
  // Section 0 announcing more sections than the file holds is refused, nothing reserved.
  for (int i = 0; i < 4; ++i) elf[shoff + 20 + i] = 0xff;
  // The size of section 0 is now 0xffffffff, or 4294967295, which as a count is far more than the
  // file has room for. The error text shows that the number was taken from section 0.
  auto refused = log_table_from_elf(elf);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("4294967295 section headers"), std::string::npos)
      << refused.error().text();
}

TEST(DeviceLogDecoding, BadTablesAreRefusedWithTheReason) {
  Bytes count_too_high = sim::log_table_section({{1, 2, "x"}});
  // The count is in bytes 5 to 8, after the magic and the version. Entry 0 is still there, so
  // reading fails in entry 1.
  count_too_high[5] = 0xff;
  count_too_high[6] = 0xff;
  count_too_high[7] = 0xff;
  count_too_high[8] = 0xff;
  Bytes trailing = sim::log_table_section({{1, 2, "x"}});
  trailing.push_back(0);
  Bytes version = sim::log_table_section({});
  // Byte 4, right after the magic, is the version.
  version[4] = 2;
  Bytes format_cut = sim::log_table_section({{1, 2, "abc"}});
  // The entry still announces 3 bytes of text while only 2 are left.
  format_cut.pop_back();
  struct Case {
    const char* name;
    Bytes section;
    std::string text;
  };
  // Entries are named in two ways: by position from 0 when the bytes run out, as in "entry 0", and
  // by their index once the head is read, as in "entry 7". The "at 2" in the format errors is a
  // byte offset in the format text.
  const Case cases[] = {
      {"no magic", log_args({'O', 'V', 'L', 'X', 1, 0, 0, 0, 0}),
       "log table does not start with \"OVLG\""},
      {"short", log_args({'O', 'V'}), "log table does not start with \"OVLG\""},
      {"version", version, "log table version 2 (expected 1)"},
      {"count above the entries", count_too_high,
       "log table announces 4294967295 entries but ends in entry 1"},
      {"format cut", format_cut, "format text of entry 0 (3 bytes) runs past the table"},
      {"trailing bytes", trailing, "1 bytes after the last entry"},
      {"index twice", sim::log_table_section({{7, 2, "a"}, {7, 3, "b"}}), "index 7 appears twice"},
      {"level 5", sim::log_table_section({{7, 5, "a"}}), "entry 7 has level 5"},
      {"unknown type", sim::log_table_section({{7, 2, "a {=u128}"}}),
       "entry 7: unknown argument type 'u128' at 2"},
      {"bare placeholder", sim::log_table_section({{7, 2, "a {}"}}),
       "entry 7: placeholder at 2 is not of the form {=TYPE}"},
      {"open brace", sim::log_table_section({{7, 2, "a {=u8"}}),
       "entry 7: placeholder at 2 is not of the form {=TYPE}"},
      {"lone close", sim::log_table_section({{7, 2, "a } b"}}), "entry 7: unmatched '}' at 2"},
      {"not UTF-8", sim::log_table_section({{7, 2, "\xff"}}), "entry 7: format text is not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = parse_log_table(c.section);
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error(), c.text);
    // The same bytes inside an ELF file must give the same reason, with only the reader's prefix
    // added.
    auto from_elf = log_table_from_elf(sim::elf_file({{".ovix_log", c.section}}));
    ASSERT_FALSE(from_elf);
    EXPECT_EQ(from_elf.error().text(), "ELF reader: " + c.text);
  }
  // A head with a count of 0 is a valid table without entries, not an error.
  auto empty = parse_log_table(sim::log_table_section({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
}

TEST(DeviceLogDecoding, TheDecoderLoaderReadsTheStoredElf) {
  test::TempDir dir;
  const auto write = [&](const std::string& name, const Bytes& bytes) {
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before its path is returned.
    std::ofstream(dir.path() / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return dir.path() / name;
  };
  auto decoder = load_log_decoder(write("fw.elf", sim::sim_firmware_elf()));
  ASSERT_TRUE(decoder) << decoder.error();
  const Bytes packet = sim::sim_log_packet(1);
  auto entry = (*decoder)->decode(77, packet);
  ASSERT_TRUE(entry) << entry.error();
  // Level, message and the caller's value are compared together; 77 is the value passed to decode.
  EXPECT_EQ(*entry, (DeviceLogEntry{"Warn", "joint 1 temperature 42 C", 77}));
  // A lone delimiter fails in the framing, and the decoder passes on the plain error text without
  // a prefix.
  auto bad = (*decoder)->decode(78, Bytes{0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid packet framing");

  // A readable ELF file without the log section fails at loading, so no decoder with an empty
  // table comes back.
  auto none = load_log_decoder(write("plain.elf", sim::elf_file({{".text", Bytes(4, 1)}})));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no log table in the ELF file");
  auto missing = load_log_decoder(dir.path() / "absent.elf");
  ASSERT_FALSE(missing);
  // Only the start is compared, up to the colon after the path; the reason that follows is left
  // open.
  EXPECT_TRUE(
      missing.error().starts_with("cannot read " + (dir.path() / "absent.elf").string() + ": "));
  // A file above the limit is not read at all (a sparse file takes no room).
  const auto huge = dir.path() / "huge.elf";
  std::ofstream(huge).close();
  // One byte above the limit, the smallest size that must be refused.
  std::filesystem::resize_file(huge, kLogElfSizeLimit + 1);
  auto refused = load_log_decoder(huge);
  ASSERT_FALSE(refused);
  // The message must give the actual size and the limit, so the two numbers differ by one.
  EXPECT_EQ(
      refused.error(),
      huge.string() + " is 67108865 bytes, above the limit of 67108864 bytes for an ELF file");
}

}  // namespace
}  // namespace ovix::sdk
