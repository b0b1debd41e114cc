/*
 * Compares the text of a takeover notice, word for word, with a table that has a row for each
 * branch of the switch behind it.
 */
#include "cli/takeover_notice.hpp"

#include <gtest/gtest.h>

namespace ovix::cli {
namespace {

using namespace std::chrono_literals;
using Kind = sdk::sharing::TakeoverNotice::Kind;

TEST(TakeoverNotice, SaysWhatTheTakeoverWaitsForAndHowItEnded) {
  struct Case {
    Kind kind;
    std::chrono::milliseconds wait;
    std::string error;
    std::string text;
  };
  // The two Held rows differ only in their wait, 2950 ms against 0 ms, so they reach both wordings
  // of that kind.
  const Case cases[] = {
      {Kind::Held, 2950ms, "",
       "device ZH2K000000000072 holds another session; trying again in 2.95s (after its "
       "heartbeat time-out), for up to 60s"},
      {Kind::Held, 0ms, "",
       "device ZH2K000000000072 holds another session; trying again now (its heartbeat time-out "
       "has passed), for up to 60s"},
      {Kind::StillHeld, 3000ms, "",
       "device ZH2K000000000072 is still held by another session; waiting for it to let go, for "
       "up to 60s in all"},
      {Kind::Failed, 0ms, "Device not found",
       "device ZH2K000000000072 could not be taken over: Device not found"},
  };
  for (const Case& c : cases) {
    sdk::sharing::TakeoverNotice notice;
    notice.kind = c.kind;
    // No expected text contains the name; the device is identified by its serial number.
    notice.name = "cli";
    notice.serial_number = "ZH2K000000000072";
    notice.wait = c.wait;
    // Shared by all rows, though the Failed text leaves the bound out.
    notice.bound = 60s;
    notice.error = c.error;
    EXPECT_EQ(takeover_notice_text(notice), c.text);
  }
}

}  // namespace
}  // namespace ovix::cli
