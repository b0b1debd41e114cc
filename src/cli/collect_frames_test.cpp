// Frames collected from the simulated glove's subscriptions: the count, the arrival order,
// the time-out text, the stop and the subscription's own failure.
#include "cli/collect_frames.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>

#include "core/schema/types.hpp"
#include "sdk/device/testing/connected_sim.hpp"

namespace ovix::cli {
namespace {

template <class R>
R run_now(asio::awaitable<R> task) {
  asio::io_context io;
  std::optional<R> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, R r) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(r));
  });
  io.run();
  if (!out) throw std::runtime_error("the task did not complete");
  return std::move(*out);
}

TEST(CollectSubscriptionFrames, OnTheSimulatedGlove) {
  sdk::testing::ConnectedSim sim("glove");
  ASSERT_TRUE(sim.device) << sim.error;
  auto tactile = run_now(
      collect_subscription_frames_within<core::TactileFrame>(*sim.device, "tactile", 20, 30000));
  ASSERT_TRUE(tactile) << tactile.error().text();
  ASSERT_EQ(tactile->size(), 20u);
  for (std::size_t i = 1; i < tactile->size(); ++i) {
    EXPECT_GT((*tactile)[i].header.seq, (*tactile)[i - 1].header.seq);  // arrival order
  }
  auto emf = run_now(collect_subscription_frames<core::EmfRawData>(*sim.device, "emf_raw_data", 5));
  ASSERT_TRUE(emf) << emf.error().text();
  EXPECT_EQ(emf->size(), 5u);

  // More frames than can arrive in the limit: the partial frames are dropped.
  auto late = run_now(
      collect_subscription_frames_within<core::TactileFrame>(*sim.device, "tactile", 1000000, 500));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(),
            "timed out after 500ms collecting 1000000 frame(s) from 'tactile'");

  // A stop ends the wait within a poll, long before its limit; one that came already, at once.
  const auto stop_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  const auto stopped = [stop_at] { return std::chrono::steady_clock::now() >= stop_at; };
  auto cut = run_now(collect_subscription_frames_within<core::TactileFrame>(
      *sim.device, "tactile", 1000000, 30000, stopped));
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "interrupted");
  EXPECT_LT(ended - stop_at, std::chrono::seconds(1));
  auto before = run_now(collect_subscription_frames_within<core::TactileFrame>(
      *sim.device, "tactile", 1, 30000, [] { return true; }));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text(), "interrupted");

  auto missing =
      run_now(collect_subscription_frames<core::TactileFrame>(*sim.device, "no_such_topic", 1));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().text().empty());
}

}  // namespace
}  // namespace ovix::cli
