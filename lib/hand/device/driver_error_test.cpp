/*
 * Pins the exact wording of the transport, object-operation and driver errors, along with the
 * conversions between them. Errors are built mostly through their factory functions and compared
 * as whole strings, so a change in padding, letter case or quoting fails here. The status byte
 * mapping is checked on both sides of its upper limit.
 */
#include "hand/device/driver_error.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ovix::hand {
namespace {

using K = HandDriverError::Kind;
using TK = HandTransportError::Kind;

TEST(HandTransportError, Texts) {
  EXPECT_EQ(to_string(HandTransportError{TK::NotFound}), "device not found");
  EXPECT_EQ(to_string(HandTransportError{TK::Busy}), "device busy (claimed by another process)");
  EXPECT_EQ(to_string(HandTransportError{TK::Disconnected}), "device disconnected");
  EXPECT_EQ(to_string(HandTransportError{TK::ReadTimeout}), "read timed out");
  // Of the kinds checked here, only the I/O error carries text of its own, which follows the fixed
  // prefix.
  EXPECT_EQ(to_string(HandTransportError::io("pipe stalled")), "transport I/O error: pipe stalled");
}

TEST(SdoError, Texts) {
  EXPECT_EQ(to_string(SdoError::in_flight({0x2005, 0x13})),
            "SDO object 0x2005.19 already has an operation in flight");
  EXPECT_EQ(to_string(SdoError::in_flight({0x5090, 0})),
            "SDO object 0x5090.0 already has an operation in flight");
  std::vector<SdoKey> twenty;
  // The keys run from 0x2005 in steps of 0x100 up to 0x3305. The sum is an int, and braces refuse
  // to narrow it, hence the cast.
  for (int i = 0; i < 20; ++i)
    twenty.push_back({static_cast<std::uint16_t>(0x2005 + 0x100 * i), 0x13});
  // The text gives the number of keys but names only the first. Here the sub-index is in
  // four-digit hex, 0013, whereas the in-flight text prints it in decimal.
  EXPECT_EQ(to_string(SdoError::no_reply(twenty)),
            "no reply from 20 object(s), first: Some((2005, 0013))");
  EXPECT_EQ(to_string(SdoError::no_reply({{0x00AB, 0xFF}})),
            "no reply from 1 object(s), first: Some((00AB, 00FF))");
  // An empty key list is accepted: the count is 0 and None stands in for the first key.
  EXPECT_EQ(to_string(SdoError::no_reply({})), "no reply from 0 object(s), first: None");
  EXPECT_EQ(to_string(SdoError::transport_failed({TK::Disconnected})),
            "transport failed: device disconnected");
  EXPECT_EQ(to_string(SdoError::transport_failed({TK::ReadTimeout})),
            "transport failed: read timed out");
}

TEST(HandDriverError, Texts) {
  struct Case {
    HandDriverError error;
    std::string text;
  };
  // The rows follow the order of `Kind` and cover each of its values at least once, so a new kind
  // needs a row too. The serial with a quote in it checks the escaping, and the entries given to
  // `init_failed` do not show up in its text.
  std::vector<Case> cases{
      {HandDriverError::not_found(0x0483, 0x5a00, std::nullopt),
       "USB device not found (vid=0483, pid=5a00, sn=None)"},
      {HandDriverError::not_found(0xABCD, 0x0001, "HX-01\"a"),
       "USB device not found (vid=abcd, pid=0001, sn=Some(\"HX-01\\\"a\"))"},
      {HandDriverError::of(K::Busy), "USB device busy (already claimed by another process)"},
      {HandDriverError::session_closed(), "hand session is closed (device was disconnected)"},
      {HandDriverError::of(K::ControllerStillAlive),
       "cannot close hand session while a realtime controller is still alive"},
      {HandDriverError::usb_io("device disconnected"), "USB I/O error: device disconnected"},
      {HandDriverError::timeout(1000), "operation timed out after 1000ms"},
      {HandDriverError::init_failed("joint 3 silent", {{0x01, 0x02}}),
       "hand init failed: joint 3 silent"},
      {HandDriverError::firmware_too_old("6.3.0", "6.4.0"),
       "firmware too old: 6.3.0 < required 6.4.0"},
      {HandDriverError::unsupported("x"), "feature unsupported by current firmware or platform: x"},
      {HandDriverError::invalid_argument("y"), "invalid argument: y"},
      {HandDriverError::of(K::TactileConnectionLost), "tactile USB connection lost"},
      {HandDriverError::of(K::TactileFrameTimeout), "tactile frame timeout"},
      {HandDriverError::bad_wire_status(WireStatus::UnknownCmd),
       "tactile bad wire status: UnknownCmd"},
      {HandDriverError::bad_wire_status(WireStatus::BadCrc), "tactile bad wire status: BadCrc"},
      {HandDriverError::multiple_tactile_devices({"TG1", "TG2"}),
       "multiple tactile devices on bus, specify sn: [\"TG1\", \"TG2\"]"},
      // Controls, C1 controls (U+0085 here) included, are escaped; other text stays as it is.
      {HandDriverError::multiple_tactile_devices({"T\tG\x01", "T\xc2\x85G", "TG\xc3\xa9"}),
       "multiple tactile devices on bus, specify sn: [\"T\\tG\\u{1}\", \"T\\u{85}G\", "
       "\"TG\xc3\xa9\"]"},
      {HandDriverError::multiple_tactile_devices({}),
       "multiple tactile devices on bus, specify sn: []"},
      {HandDriverError::of(K::InvalidBootloaderMagic), "invalid bootloader magic"},
      {HandDriverError::internal("z"), "internal driver error: z"},
  };
  // EXPECT does not stop the test, so one wrong text does not hide mismatches in later rows.
  for (const Case& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

TEST(WireStatus, NamesAndBytes) {
  // A name's position is the byte it belongs to, so this list must stay in the order of the
  // enumerator values.
  const std::vector<std::string> names{"Ok", "BadLength", "BadCrc", "UnknownCmd", "BadPayload"};
  for (std::uint8_t byte = 0; byte < 5; ++byte) {
    auto status = wire_status_from_byte(byte);
    ASSERT_TRUE(status);
    EXPECT_EQ(to_string(*status), names[byte]);
  }
  // 5 is the first byte past `BadPayload`, so it catches a limit that is one too high.
  EXPECT_FALSE(wire_status_from_byte(5));
  EXPECT_FALSE(wire_status_from_byte(0x7F));
}

TEST(ToDriverError, ConvertsEachSdoError) {
  using std::chrono::milliseconds;
  // Two different time-outs are tried, here and below, so a fixed number in the conversion would
  // fail.
  EXPECT_EQ(to_string(to_driver_error(SdoError::no_reply({{0x5090, 0}}), milliseconds(1000))),
            "operation timed out after 1000ms");
  EXPECT_EQ(to_string(to_driver_error(SdoError::no_reply({{0x2005, 0x13}}), milliseconds(2000))),
            "operation timed out after 2000ms");
  // The time-out argument has no influence on this kind: 1000 does not appear in the text.
  EXPECT_EQ(to_string(to_driver_error(SdoError::in_flight({0x5090, 0}), milliseconds(1000))),
            "internal driver error: SDO object 0x5090.0 already has an operation in flight");
  EXPECT_EQ(to_string(to_driver_error(SdoError::transport_failed({TK::Disconnected}),
                                      milliseconds(1000))),
            "USB I/O error: device disconnected");
}

}  // namespace
}  // namespace ovix::hand
