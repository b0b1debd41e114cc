/*
 * Checks where the serial number is inserted, how words are quoted, and the fallback to the device
 * listing, using the program's real command tree.
 */
#include "commands/common/retry_command.hpp"

#include <gtest/gtest.h>

#include "commands/common/cli_definition.hpp"

namespace ovix::cli {
namespace {

TEST(RetryCommand, RetryCommandQuotesForPosixShells) {
  const args::Command root = cli_command();
  EXPECT_EQ(sn_retry_command(root, {"ovix", "get", "sensor.gain", "--", "x"}, "SN1"),
            "ovix get sensor.gain --sn SN1 -- x");
  // The embedded quote closes the quoted word, adds an escaped quote and reopens it.
  EXPECT_EQ(sn_retry_command(root, {"ovix", "--json", "sub", "it's"}, "S"),
            "ovix --json sub 'it'\\''s' --sn S");
  EXPECT_EQ(sn_retry_command(root, {"ovix", "viz"}, "SN1"), "ovix device list --sn SN1");
  EXPECT_EQ(sn_retry_command(root, {"ovix", "viz"}, "S N;1"), "ovix device list --sn 'S N;1'");
  EXPECT_EQ(posix_single_quoted("a b"), "'a b'");
}

}  // namespace
}  // namespace ovix::cli
