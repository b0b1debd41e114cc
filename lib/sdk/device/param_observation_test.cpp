/*
 * Checks which events observed operations send, in what order and with which in-flight counts,
 * using a registry alone and no device. Each test subscribes, runs operations through guards and
 * then drains the receiver, so an expected list is the full history since that receiver's previous
 * drain.
 */
#include "sdk/device/param_observation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace ovix::sdk {
namespace {

using Kind = ParamObservationKind;

// Takes what is already queued and stops at the first empty receive. `first_seq` is written only
// when an event arrives, so it keeps its old value after an empty drain.
std::vector<std::pair<Kind, std::uint64_t>> drain(
    base::channel::BroadcastReceiver<ParamObservationEvent>& events, std::uint64_t* first_seq) {
  std::vector<std::pair<Kind, std::uint64_t>> out;
  while (true) {
    auto event = events.try_recv();
    if (!event) break;
    if (first_seq != nullptr && out.empty()) *first_seq = event->seq;
    out.emplace_back(event->kind, event->active);
  }
  return out;
}

TEST(ParamObservation, NodesOfPaths) {
  // The earliest separator of either sort decides: "a.b/c" is cut at index 1. Without a separator
  // the whole path is the node, which for an empty path is empty.
  for (const auto& [path, node] :
       std::vector<std::pair<std::string, std::string>>{{"control_mode", "control_mode"},
                                                        {"control_mode/joint_3", "control_mode"},
                                                        {"control_mode.joint_3", "control_mode"},
                                                        {"a.b/c", "a"},
                                                        {"", ""}}) {
    EXPECT_EQ(observed_node_of(path), node) << path;
  }
}

TEST(ParamObservation, EventsOfOneWriteAndOfOverlappingWrites) {
  ParamObservationRegistry registry({"control_mode"});
  // Subscribing comes before `begin`, or the Started event would be missed.
  auto [observation, events] = registry.observe_parameter("control_mode");

  auto one = begin_parameter_observation(registry, "control_mode");
  ASSERT_TRUE(one);
  Result<int, std::string> ok = 5;
  EXPECT_EQ(finish_parameter_observation(std::move(one), std::move(ok)).value(), 5);
  std::uint64_t seq = 0;
  EXPECT_EQ(drain(events, &seq), (std::vector<std::pair<Kind, std::uint64_t>>{
                                     {Kind::Started, 1}, {Kind::Succeeded, 0}}));
  EXPECT_EQ(seq, 1u);

  // Overlapping writes under one node: in flight 1, 2, 1, 0.
  auto a = registry.begin("control_mode/joint_1");
  auto b = registry.begin("control_mode.joint_2");
  Result<void, std::string> failed = fail(std::string("refused"));
  // A result holding an error has no value, so the guard ends as Failed while `b` is still in
  // flight, leaving a count of 1.
  EXPECT_FALSE(finish_parameter_observation(std::move(a), std::move(failed)));
  b->finish(true);
  EXPECT_EQ(drain(events, &seq),
            (std::vector<std::pair<Kind, std::uint64_t>>{
                {Kind::Started, 1}, {Kind::Started, 2}, {Kind::Failed, 1}, {Kind::Succeeded, 0}}));
  // The first write used numbers 1 and 2, so this batch starts at 3.
  EXPECT_EQ(seq, 3u);
}

TEST(ParamObservation, UnobservedNodesAbandonedWritesAndLateSubscribers) {
  ParamObservationRegistry registry({"control_mode"});
  EXPECT_FALSE(registry.begin("effort_limit"));
  // Nodes match by whole name, not by prefix.
  EXPECT_FALSE(registry.begin("control_modes"));

  auto early = registry.observe_parameter("control_mode").second;
  std::optional<ParamObservationGuard> pending = registry.begin("control_mode");
  auto late = registry.observe_parameter("control_mode").second;
  pending.reset();  // the write was dropped before its reply
  EXPECT_EQ(drain(early, nullptr), (std::vector<std::pair<Kind, std::uint64_t>>{
                                       {Kind::Started, 1}, {Kind::Abandoned, 0}}));
  EXPECT_EQ(drain(late, nullptr),
            (std::vector<std::pair<Kind, std::uint64_t>>{{Kind::Abandoned, 0}}));

  // Without a guard the result passes through; a finished guard sends nothing more.
  Result<int, std::string> value = 7;
  EXPECT_EQ(finish_parameter_observation(std::nullopt, std::move(value)).value(), 7);
  auto guard = registry.begin("control_mode");
  guard->finish(false);
  guard->finish(true);
  guard.reset();
  // `early` was drained above, so this list also shows that the call without a guard sent nothing.
  EXPECT_EQ(drain(early, nullptr),
            (std::vector<std::pair<Kind, std::uint64_t>>{{Kind::Started, 1}, {Kind::Failed, 0}}));
}

TEST(ParamObservation, NodesCreatedOnFirstUseAndTimesAfter1970) {
  ParamObservationRegistry registry({});
  EXPECT_FALSE(registry.begin("gain"));
  // Observing the node creates it, which is why `begin` now succeeds where it returned nothing
  // just before.
  auto events = registry.observe_parameter("gain").second;
  EXPECT_EQ(registry.observation_for("gain"), registry.observation_for("gain"));
  registry.begin("gain.x")->finish(true);
  auto first = events.try_recv();
  ASSERT_TRUE(first);
  // The bound is 1.6 billion seconds in nanoseconds; a time in microseconds would fall about a
  // thousandfold short.
  EXPECT_GT(first->time_ns, 1'600'000'000'000'000'000ull);
}

}  // namespace
}  // namespace ovix::sdk
