/*
 * Tests the registration rules, the choice of channels that get a timeline, and the timeline topic
 * names. The first test grows a single configuration step by step, so its later checks rely on the
 * order in which the earlier calls were accepted.
 */
#include "recording/recorder_config.hpp"

#include <gtest/gtest.h>

namespace ovix::recording {
namespace {

// The defaults describe a channel that qualifies for a timeline, so a test case passes only the
// arguments that matter to it.
ChannelConfig channel(std::string topic, ChannelScope scope = ChannelScope::Device,
                      std::optional<std::string> sn = std::string("SN1"),
                      std::uint16_t schema = 330) {
  ChannelConfig c;
  c.topic = std::move(topic);
  c.device_sn = std::move(sn);
  c.schema_id = schema;
  c.scope = scope;
  return c;
}

// Turning success into "ok" lets one comparison check both the outcome and the exact message.
std::string error_of(const Result<void, RecorderError>& r) {
  return r ? "ok" : r.error().message();
}

TEST(RecorderConfig, RegistrationRefusesWhatARecordingCannotRunAndKeepsTheFirst) {
  RecorderConfig config;
  EXPECT_EQ(error_of(config.add_channel(channel("/SN1/joint_states"))), "ok");
  EXPECT_EQ(error_of(config.add_channel(channel("/SN1/joint_states", ChannelScope::Device, "SN2"))),
            "duplicate channel: /SN1/joint_states");
  // The refused second registration, with SN2, has not replaced the first one.
  EXPECT_EQ(config.channels[0].device_sn, "SN1");
  EXPECT_EQ(
      error_of(config.add_channel(channel("/SN1/tactile", ChannelScope::Device, std::nullopt))),
      "invalid config: channel '/SN1/tactile' has Device scope but no device_sn");
  EXPECT_EQ(error_of(config.add_channel(channel("/tf", ChannelScope::Global, std::nullopt))), "ok");
  // A global channel is refused as published before any other check.
  EXPECT_EQ(
      error_of(config.add_published_channel(channel("/tf", ChannelScope::Global, std::nullopt))),
      "invalid config: channel '/tf' uses Global scope and cannot be registered as a published "
      "channel");
  EXPECT_EQ(error_of(config.add_published_channel(channel("/SN1/joint_states"))),
            "duplicate channel: /SN1/joint_states");
  // A refused channel must not leave its topic behind: "/SN1/joint_states" in `published` would
  // cost channel 0 its timeline.
  EXPECT_TRUE(config.published.empty());
  EXPECT_EQ(error_of(config.add_published_channel(channel("/SN1/cmd"))), "ok");
  EXPECT_EQ(config.published, (std::set<std::string>{"/SN1/cmd"}));
  // The accepted channels are 0 "/SN1/joint_states", 1 "/tf" and 2 "/SN1/cmd"; the indexes below
  // depend on this.
  ASSERT_EQ(config.channels.size(), 3u);
  // Timelines: a device joint-state channel that is not published.
  EXPECT_TRUE(has_control_mode_timeline(config, config.channels[0]));
  EXPECT_FALSE(has_control_mode_timeline(config, config.channels[2]));  // published
  // Has the joint-state schema and is not published, so the scope alone rules it out.
  auto global_joints = channel("/joints", ChannelScope::Global, std::nullopt);
  EXPECT_FALSE(has_control_mode_timeline(config, global_joints));
  EXPECT_FALSE(
      has_control_mode_timeline(config, channel("/SN1/x", ChannelScope::Device, "SN1", 329)));
  EXPECT_EQ(config.channels[1].subscription_topic(), "/tf");
  config.channels[1].source_topic = "tf";
  EXPECT_EQ(config.channels[1].subscription_topic(), "tf");
}

TEST(RecorderConfig, ControlModeTopics) {
  const std::pair<const char*, const char*> rows[] = {
      {"/H1/joint_states", "H1/joint_states/control_mode"},
      {"H1/joint_states", "H1/joint_states/control_mode"},
      {"//H1/joint_states//", "H1/joint_states/control_mode"},
      {"", "control_mode"},
      {"///", "control_mode"},
      {"/SN1/a/b/", "SN1/a/b/control_mode"},
  };
  // The name is streamed so that a failure shows which row broke.
  for (auto [name, topic] : rows) EXPECT_EQ(control_mode_topic(name), topic) << name;
}

}  // namespace
}  // namespace ovix::recording
