/*
 * Pins the exact wording of the messages and hints, so a change of text in the tested functions
 * has to be repeated here. The error tests pass hand-made chains of SDK errors, and no device is
 * involved.
 */
#include "commands/param/param_write.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ovix::cli {
namespace {

using sdk::SdkError;

// Neither kind in this chain is a time-out or a drop, and the empty chain has no link to set a
// flag, so both calls return nothing.
TEST(OutcomeUnknown, FailuresThatSayNothingAboutTheWriteStand) {
  const std::vector<SdkError> chain = {SdkError::path_not_found("x"),
                                       SdkError::schema_mismatch(2, 3, "x")};
  EXPECT_FALSE(
      outcome_unknown_error(chain, "Path not found: x", "x", "--sn S", ReadbackMode::Readable));
  EXPECT_FALSE(outcome_unknown_error({}, "plain", "x", "--sn S", ReadbackMode::Readable));
}

TEST(OutcomeUnknown, MessagesByCauseAndReadbackMode) {
  struct Case {
    std::vector<SdkError> chain;
    ReadbackMode mode;
    std::string path;
    // This is the selector text passed in, such as "--sn S"; the hint of the resulting error is
    // compared with `command` instead.
    std::string hint;
    std::string message;
    std::string command;
  };
  const std::vector<Case> cases = {
      {{SdkError::disconnected()},
       ReadbackMode::Readable,
       "gain",
       "--address 127.0.0.1:7400",
       "the write result is unknown: the connection dropped before the request was confirmed "
       "sent; the device may have applied it — verify with `ovix get gain --address "
       "127.0.0.1:7400` before retrying (Device disconnected)",
       "ovix get gain --address 127.0.0.1:7400"},
      // A time-out anywhere in the chain decides the first sentence.
      {{SdkError::stream_closed(), SdkError::operation_timeout()},
       ReadbackMode::AddressOnly,
       "ip_address",
       "--sn OVXH2R-1",
       "the write request was sent but no response was received; Zede 2 readback only shows the "
       "running address, so whether 'ip_address' was saved remains unknown — check device "
       "status with `ovix device list --sn OVXH2R-1` before deciding whether to retry (Device "
       "disconnected)",
       "ovix device list --sn OVXH2R-1"},
      {{SdkError::connection_timeout()},
       ReadbackMode::NotReadable,
       "motor_enable",
       "--sn S",
       "the write request was sent but no response was received; 'motor_enable' is not readable "
       "so its outcome remains unknown — check device status with `ovix device list --sn S` "
       "before deciding whether to retry (Device disconnected)",
       "ovix device list --sn S"},
  };
  for (const Case& c : cases) {
    // The failure text is the same in each case, so "Device disconnected" closes the time-out
    // messages too: the text is copied into the parentheses, not derived from the chain.
    const auto error =
        outcome_unknown_error(c.chain, "Device disconnected", c.path, c.hint, c.mode);
    // An assertion that stops the test, because the lines below dereference the optional.
    ASSERT_TRUE(error) << c.path;
    EXPECT_EQ(error->reason, CliErrorCode::OutcomeUnknown);
    EXPECT_EQ(error->message, c.message);
    EXPECT_EQ(error->hint, c.command);
    // Only the hint is filled in after CliError::make, so these two fields stay empty.
    EXPECT_FALSE(error->docs);
    EXPECT_TRUE(error->extra.empty());
  }
}

TEST(RebootNotice, OnlyTheTwoAddressParameters) {
  EXPECT_EQ(reboot_notice("data_port"),
            "💡 'data_port' is saved but takes effect after device reboot (power-cycle the "
            "device); until then the running value stays unchanged\n");
  EXPECT_TRUE(reboot_notice("ip_address"));
  // The path is compared as a whole, so a longer name that starts with "ip_address" gets no
  // notice.
  EXPECT_FALSE(reboot_notice("ip_address.x"));
  EXPECT_FALSE(reboot_notice("gain"));
}

}  // namespace
}  // namespace ovix::cli
