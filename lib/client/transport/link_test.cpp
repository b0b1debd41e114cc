// Serial number texts as devices report them: one strict decoding for the DISCOVER step of a
// connection and for discovery, so that one device never has two serial numbers.

#include "client/transport/link.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ovix::client {
namespace {

TEST(SerialNumberText, StrictUtf8WithReplacementAndNoTrailingNuls) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"ascii and padding", {'S', 'N', '1', 0, 0, 0}, "SN1"},
      {"valid two-byte", {'A', 0xC3, 0xA9, 0}, "A\xC3\xA9"},
      {"overlong slash", {0xC0, 0xAF, 'x'}, r + r + "x"},
      {"surrogate", {0xED, 0xA0, 0x80, 'y'}, r + r + r + "y"},
      {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, r + r + r + r},
      {"byte F5", {0xF5, 'z'}, r + "z"},
      {"truncated before padding", {'Q', 0xE2, 0x82, 0, 0}, "Q" + r},
      {"inner NUL kept", {'a', 0, 'b', 0}, std::string("a\0b", 3)},
      {"all padding", {0, 0, 0, 0}, ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(serial_number_text(row.bytes), row.text) << row.name;
  }
}

}  // namespace
}  // namespace ovix::client
