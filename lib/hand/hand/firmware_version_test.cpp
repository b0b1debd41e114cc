/*
 * Checks the suffix rules of the version text and the byte order in which the 32-bit object value
 * is split.
 */
#include "hand/hand/firmware_version.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ovix::hand {
namespace {

TEST(FirmwareVersion, TextForms) {
  struct Case {
    std::uint8_t suffix;
    std::string text;
  };
  // The suffixes sit on the edges of the letter ranges: 'Z' still counts as letter 25, while '['
  // (91), the next code, is printed as a number.
  for (const Case& c : {Case{'~', "6.4.0"}, Case{'J', "6.4.0-rc9"}, Case{'b', "6.4.0-rc1"},
                        Case{'A', "6.4.0-rc0"}, Case{'a', "6.4.0-rc0"}, Case{'Z', "6.4.0-rc25"},
                        Case{'z', "6.4.0-rc25"}, Case{7, "6.4.0-7"}, Case{0, "6.4.0-0"},
                        Case{'0', "6.4.0-48"}, Case{'[', "6.4.0-91"}, Case{0xFF, "6.4.0-255"}}) {
    EXPECT_EQ(to_string(FirmwareVersion{6, 4, 0, c.suffix}), c.text) << int{c.suffix};
  }
  EXPECT_EQ(to_string(FirmwareVersion{255, 10, 99, '~'}), "255.10.99");
}

TEST(FirmwareVersion, BytesOfTheObjectValueAreLittleEndian) {
  // 'J' is 0x4A, so the value is 0x4A000406.
  const std::uint32_t value = 6u | 4u << 8 | 0u << 16 | std::uint32_t{'J'} << 24;
  EXPECT_EQ(FirmwareVersion::from_u32(value), (FirmwareVersion{6, 4, 0, 'J'}));
  EXPECT_EQ(to_string(FirmwareVersion::from_u32(value)), "6.4.0-rc9");
}

}  // namespace
}  // namespace ovix::hand
