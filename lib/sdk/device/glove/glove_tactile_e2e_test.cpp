// The glove's tactile path against the simulated glove on loopback, through the SDK manager and
// the device handle: with no posture and no trained model, `tactile_residual` publishes the
// fallback residual of each simulated frame and `tactile_binary` follows it.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/schema/types.hpp"
#include "sdk/device/testing/connected_sim.hpp"
#include "sdk/subscription_hub/subscription.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;

TEST(GloveTactileHandlers, ResidualFallbackAndBinaryFlowFromTheSimulatedGlove) {
  testing::ConnectedSim glove("glove");
  ASSERT_TRUE(glove.device) << glove.error;
  const OvixDevice& d = *glove.device;
  auto residual = d.subscribe<core::TactileResidual>("tactile_residual");
  ASSERT_TRUE(residual) << residual.error().message();
  auto binary = d.subscribe<core::TactileBinary>("tactile_binary");
  ASSERT_TRUE(binary) << binary.error().message();
  int residuals = 0, binaries = 0;
  std::uint32_t last_seq = 0;
  for (auto end = std::chrono::steady_clock::now() + 10s;
       (residuals < 20 || binaries < 20) && std::chrono::steady_clock::now() < end;) {
    bool got = false;
    if (auto r = residual->try_recv()) {
      got = true;
      ASSERT_EQ(r->data.size(), 744u);
      // The simulated pressures are never negative: the fallback residual is all zero.
      for (float v : r->data) ASSERT_EQ(v, 0.0f);
      if (residuals > 0) {
        EXPECT_GT(r->header.seq, last_seq);
      }
      last_seq = r->header.seq;
      EXPECT_NE(r->header.timestamp_us, 0u);
      ++residuals;
    }
    if (auto b = binary->try_recv()) {
      got = true;
      ASSERT_EQ(b->data.size(), 744u);
      for (float v : b->data) ASSERT_EQ(v, 0.0f);  // the default calibration: no contact
      ++binaries;
    }
    if (!got) std::this_thread::sleep_for(2ms);
  }
  EXPECT_GE(residuals, 20) << "fewer than 20 tactile_residual frames within 10 s";
  EXPECT_GE(binaries, 20) << "fewer than 20 tactile_binary frames within 10 s";
}

// Two overlapping subscriptions of one topic share its handler: while either is open the
// handler's refusal of the legacy layout is there to be asked for, and it goes with the last.
TEST(GloveTactileHandlers, TheRefusalOfALegacyFrameLastsAsLongAsTheTopicRuns) {
  testing::ConnectedSim glove("glove", {"--device-layer", "--glove-tactile-values", "768"});
  ASSERT_TRUE(glove.device) << glove.error;
  const OvixDevice& d = *glove.device;
  auto first = d.subscribe<core::TactileResidual>("tactile_residual");
  ASSERT_TRUE(first) << first.error().message();
  auto second = d.subscribe<core::TactileResidual>("tactile_residual");
  ASSERT_TRUE(second) << second.error().message();
  auto wait_for = [&](auto done) {
    for (auto end = std::chrono::steady_clock::now() + 10s;
         !done() && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(5ms);
    }
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return d.handler_refusal("tactile_residual").has_value(); }));
  const std::string why = d.handler_refusal("tactile_residual").value();
  EXPECT_TRUE(
      why.starts_with("tactile_len_mismatch: legacy 768 firmware/recording detected; expected 744"))
      << why;
  EXPECT_EQ(d.handler_refusal("tactile_binary"), why) << "the binary topic is computed from it";
  EXPECT_FALSE(first->try_recv()) << "nothing is published from a refused frame";

  first->release();
  // Frames go on arriving and being refused: the note stays with the running handler.
  ASSERT_TRUE(wait_for(
      [&] { return !second->try_recv() && d.handler_refusal("tactile_residual") == why; }));
  EXPECT_EQ(d.handler_refusal("tactile_residual"), why)
      << "the second subscription keeps the handler";
  second->release();
  EXPECT_TRUE(wait_for([&] { return !d.handler_refusal("tactile_residual").has_value(); }))
      << "the handler's end takes its note back";
}

}  // namespace
}  // namespace ovix::sdk
