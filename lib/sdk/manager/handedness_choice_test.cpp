// Which scanned device a connect by hand side picks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/manager/sdk_manager.hpp"

namespace ovix::sdk {
namespace {

constexpr std::uint8_t kLeft = 0;
constexpr std::uint8_t kRight = 1;
constexpr std::uint8_t kUnknown = 2;
constexpr std::uint8_t kAny = 255;

DiscoveryRecord record(std::string address, std::string serial, std::uint8_t side,
                       std::uint8_t type) {
  DiscoveryRecord r;
  r.address = std::move(address);
  r.serial_number = std::move(serial);
  r.handedness = side;
  r.device_type = type;
  r.transport = r.address.starts_with("zenoh://") ? client::DeviceTransport::Zenoh
                                                  : client::DeviceTransport::Udp;
  return r;
}

// (Over 100 lines for its table alone: one row per set of discovered devices.)
TEST(HandednessChoice, MergesDuplicatesThenPicksTheOneDeviceOfThatSide) {
  struct Case {
    std::string label;
    std::vector<DiscoveryRecord> records;
    ByHandedness target;
    std::string chosen_address;  // empty: the error below
    std::uint8_t chosen_side = kUnknown;
    std::string error;
  };
  const std::string none = "Device not found";
  const std::vector<Case> cases = {
      {"the one right hand",
       {record("10.0.0.1:5000", "HNDJ001", kLeft, 2),
        record("10.0.0.2:5000", "HNDK002", kRight, 2)},
       {kRight, kAny},
       "10.0.0.2:5000",
       kRight,
       ""},
      {"an unknown side is read from the serial number (fourth character)",
       {record("10.0.0.1:5000", "HNDK001", kUnknown, 2)},
       {kRight, 2},
       "10.0.0.1:5000",
       kUnknown,
       ""},
      {"a glove's E is left",
       {record("10.0.0.3:5000", "GLVE003", kUnknown, 1)},
       {kLeft, 1},
       "10.0.0.3:5000",
       kUnknown,
       ""},
      {"a hand's E is no side",
       {record("10.0.0.3:5000", "HNDE003", kUnknown, 2)},
       {kLeft, kAny},
       "",
       kUnknown,
       none},
      {"a reported side wins over the serial number",
       {record("10.0.0.1:5000", "HNDK001", kLeft, 2)},
       {kRight, kAny},
       "",
       kUnknown,
       none},
      {"the wanted type only",
       {record("10.0.0.1:5000", "HNDK001", kRight, 2)},
       {kRight, 1},
       "",
       kUnknown,
       none},
      {"types from 4 on count as 0",
       {record("10.0.0.1:5000", "XXXK001", kRight, 9)},
       {kRight, 0},
       "10.0.0.1:5000",
       kRight,
       ""},
      {"a record without a serial number is never a candidate",
       {record("10.0.0.1:5000", "", kRight, 2)},
       {kRight, kAny},
       "",
       kUnknown,
       none},
      {"a direct address replaces a Zenoh one and keeps its known side",
       {record("zenoh://HNDX_7", "HNDX.7", kRight, 2),
        record("10.0.0.7:5000", "HNDX_7", kUnknown, 2)},
       {kRight, kAny},
       "10.0.0.7:5000",
       kRight,
       ""},
      {"a duplicate learns the side the first copy lacked",
       {record("10.0.0.7:5000", "HNDX7", kUnknown, 2), record("zenoh://HNDX7", "HNDX7", kLeft, 2)},
       {kLeft, kAny},
       "10.0.0.7:5000",
       kLeft,
       ""},
      {"one device seen twice is no ambiguity",
       {record("10.0.0.2:5000", "HNDK002", kRight, 2),
        record("10.0.0.2:5000", "HNDK002", kRight, 2)},
       {kRight, kAny},
       "10.0.0.2:5000",
       kRight,
       ""},
      {"two right hands",
       {record("10.0.0.2:5000", "HNDK002", kRight, 2),
        record("10.0.0.4:5000", "HNDK004", kUnknown, 2)},
       {kRight, kAny},
       "",
       kUnknown,
       "Multiple right devices found via scan: [HNDK002, HNDK004]. Connect by SN explicitly to "
       "disambiguate."},
      {"nothing scanned", {}, {kLeft, kAny}, "", kUnknown, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto chosen = choose_by_handedness(c.records, c.target);
    if (c.error.empty()) {
      ASSERT_TRUE(chosen.has_value()) << chosen.error().message();
      EXPECT_EQ(chosen->address, c.chosen_address);
      EXPECT_EQ(chosen->handedness, c.chosen_side);
    } else {
      ASSERT_FALSE(chosen.has_value()) << chosen->address;
      EXPECT_EQ(chosen.error().message(), c.error);
      EXPECT_EQ(chosen.error().kind(), c.error == none ? SdkError::Kind::DeviceNotFound
                                                       : SdkError::Kind::AmbiguousHandedness);
    }
  }
}

}  // namespace
}  // namespace ovix::sdk
