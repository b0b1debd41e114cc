/*
 * Feeds hand-made samples to evaluate_host_link and checks the codes it returns. Each
 * HostLinkState carries the sample history from one call to the next, so the expectations depend
 * on the order of the calls, and a fresh state starts a separate scenario.
 */
#include "sdk/device/hand2/diagnostics/host_link.hpp"

#include <gtest/gtest.h>

namespace ovix::sdk {
namespace {

using Codes = std::vector<std::uint16_t>;

// Ten samples whose totals are `received` and `lost`, spread over the samples.
Codes after_ten(HostLinkState& state, std::uint64_t received, std::uint64_t lost) {
  Codes codes;
  for (int i = 0; i < 10; ++i) {
    HostLinkSample s;
    // The remainder goes to the first samples, so the ten add up exactly: 97 gives seven samples
    // of 10 and three of 9.
    s.frames_received = received / 10 + (i < int(received % 10) ? 1 : 0);
    s.frames_lost = lost / 10 + (i < int(lost % 10) ? 1 : 0);
    codes = evaluate_host_link(state, s);
  }
  return codes;
}

TEST(HostLink, LossThreshold) {
  HostLinkState below;
  // 2 of 99 frames is 2.02 %, a higher rate than the 2 of 100 that raises the code below; the pair
  // differs in the frame total.
  EXPECT_EQ(after_ten(below, 97, 2), Codes{});
  HostLinkState at;
  EXPECT_EQ(after_ten(at, 98, 2), Codes{kHostLinkLossHigh});
}

TEST(HostLink, LossClearsOnlyWhenTheLastFiveAreClean) {
  HostLinkState state;
  ASSERT_EQ(after_ten(state, 900, 100), Codes{kHostLinkLossHigh});
  // 1 % loss: below the raise rule, above the clear rule: stays.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(evaluate_host_link(state, {99, 1, 0, 0, 0, true}), Codes{kHostLinkLossHigh}) << i;
  }
  // Clean samples: the last five lose 0.8 %, 0.6 %, then 0.4 %, which clears.
  EXPECT_EQ(evaluate_host_link(state, {100, 0, 0, 0, 0, true}), Codes{kHostLinkLossHigh});
  EXPECT_EQ(evaluate_host_link(state, {100, 0, 0, 0, 0, true}), Codes{kHostLinkLossHigh});
  EXPECT_EQ(evaluate_host_link(state, {100, 0, 0, 0, 0, true}), Codes{});
}

TEST(HostLink, TimeoutsDropsAndLinkDown) {
  HostLinkState state;
  Codes codes;
  for (int i = 0; i < 10; ++i)
    codes = evaluate_host_link(state, {10, 0, 0, 2, i < 2 ? 1u : 0u, true});
  EXPECT_EQ(codes, Codes{kHostRequestTimeoutHigh});  // 2 of 20 = 10 %
  for (int i = 0; i < 5; ++i) codes = evaluate_host_link(state, {10, 0, 0, 2, 0, true});
  EXPECT_EQ(codes, Codes{});

  HostLinkState drops;
  EXPECT_EQ(evaluate_host_link(drops, {10, 0, 3, 0, 0, true}), Codes{kHostFrameDropped});
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(evaluate_host_link(drops, {10, 0, 0, 0, 0, true}), Codes{kHostFrameDropped}) << i;
  }
  // The one sample with drops keeps the code up for four further samples; the fifth clears it.
  EXPECT_EQ(evaluate_host_link(drops, {10, 0, 0, 0, 0, true}), Codes{});
  EXPECT_EQ(evaluate_host_link(drops, {0, 0, 0, 0, 0, false}), Codes{kHostLinkDown});
  // 1 + 4 + 1 + 1 samples: the lost link did not empty the history.
  EXPECT_EQ(drops.samples.size(), 7u);
}

}  // namespace
}  // namespace ovix::sdk
