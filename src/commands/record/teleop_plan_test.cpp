// The teleop plan over topic lists, and the choice of the pair among scanned devices.

#include "commands/record/teleop_plan.hpp"

#include <gtest/gtest.h>

#include "sdk/manager/sdk_manager.hpp"

namespace ovix::cli::record {
namespace {

using sdk::DeviceTopicEntry;

// This helper and pub() give a topic exactly one of the two rights, so a test can offer the right
// name with the wrong access.
DeviceTopicEntry sub(std::string path, std::uint16_t schema, bool global = false) {
  return {.path = std::move(path),
          .schema_id = schema,
          .can_sub = true,
          .can_pub = false,
          .is_global = global};
}
DeviceTopicEntry pub(std::string path, std::uint16_t schema) {
  return {.path = std::move(path), .schema_id = schema, .can_sub = false, .can_pub = true};
}

// The tactile topic is one the plan does not ask for, so the channel counts below also show that
// extra topics are left out.
TeleopEndpoint glove() {
  return {"G1", {sub("emf_poses", 0x8001), sub("hand_skeleton", 0x8006), sub("tactile", 70)}};
}
// Without diagnostics the hand still has both of its required topics, which makes the missing
// optional channel the sole difference.
TeleopEndpoint hand(bool diagnostics = true) {
  TeleopEndpoint h{"H1", {pub("joint_command", 331), sub("joint_states", 330)}};
  if (diagnostics) h.topics.push_back(sub("joint_diagnostics", 0x8009));
  return h;
}
std::vector<DeviceTopicEntry> globals() {
  return {sub("tf", 0x8004, true), sub("tf_static", 0x8004, true)};
}

// Two glove topics, two global ones, two required hand topics and one optional make seven. Their
// order is part of what is checked.
TEST(TeleopPlan, SevenChannelsInOrderWithTheirManifestRecords) {
  auto plan = plan_teleop(glove(), hand(), globals(), false);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->preset, "teleop");
  EXPECT_EQ(plan->config.chunk_size, 4194304u);
  // plan_teleop does not set the chunk duration, so this holds the default of RecorderConfig to
  // one second. The chunk size above is 4 x 1024 x 1024 bytes.
  EXPECT_EQ(plan->config.chunk_duration_ns, 1'000'000'000u);
  EXPECT_EQ(plan->config.compression, recording::Compression::Lz4);
  EXPECT_TRUE(plan->warnings.empty());
  using docs = core::documents::ManifestChannel;
  const std::vector<docs> expected{
      {"/G1/emf_poses", "emf_poses", "subscribe", "device", 0x8001, true},
      {"/G1/hand_skeleton", "hand_skeleton", "subscribe", "device", 0x8006, true},
      {"/tf", "tf", "subscribe", "global", 0x8004, true},
      {"/tf_static", "tf_static", "subscribe", "global", 0x8004, true},
      {"/H1/joint_command", "joint_command", "published_observation", "device", 331, true},
      {"/H1/joint_states", "joint_states", "subscribe", "device", 330, true},
      {"/H1/joint_diagnostics", "joint_diagnostics", "subscribe", "device", 0x8009, false},
  };
  ASSERT_EQ(plan->channels.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& got = plan->channels[i];
    EXPECT_EQ(std::tie(got.name, got.path, got.source, got.scope, got.schema_id, got.required),
              std::tie(expected[i].name, expected[i].path, expected[i].source, expected[i].scope,
                       expected[i].schema_id, expected[i].required))
        << i;
    // The manifest records and the recorder's channels must agree index by index. at() throws if
    // the configuration holds fewer channels than the manifest list.
    const auto& channel = plan->config.channels.at(i);
    EXPECT_EQ(channel.topic, got.name);
    EXPECT_EQ(channel.subscription_topic(), got.path);
    EXPECT_EQ(channel.setting, 0u);
    EXPECT_EQ(channel.device_sn.has_value(), got.scope == "device");
  }
  // The command is the one channel marked as published; a subscribed channel in this set would be
  // a mistake in how add() chose between its two calls.
  EXPECT_EQ(plan->config.published, (std::set<std::string>{"/H1/joint_command"}));
  EXPECT_EQ(plan->optional_topics(), (std::vector<std::string>{"/H1/joint_diagnostics"}));
  EXPECT_EQ(plan->required_topics().size(), 6u);
}

// Both ways of losing the optional channel leave six, but they differ in the warning: refusing it
// is silent, while a hand that does not offer it gives the text about a partial recording.
TEST(TeleopPlan, OptionalChannelsRefusedOrMissing) {
  auto refused = plan_teleop(glove(), hand(), globals(), true);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->channels.size(), 6u);
  EXPECT_TRUE(refused->warnings.empty());
  auto missing = plan_teleop(glove(), hand(false), globals(), false);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->channels.size(), 6u);
  EXPECT_EQ(missing->warnings,
            (std::vector<std::string>{
                "joint_diagnostics is unavailable; the recording will be partial"}));
}

// Lookups run in the order glove, global topics, hand, and stop at the first miss. Each case
// therefore provides what comes before its own gap, so that the expected text names the gap and
// not an earlier topic.
TEST(TeleopPlan, MissingRequiredTopicsAreRefusedWithTheirTexts) {
  struct Case {
    const char* what;
    TeleopEndpoint glove, hand;
    std::vector<DeviceTopicEntry> globals;
    std::string text;
  };
  TeleopEndpoint no_skeleton = glove();
  // Index 1 is hand_skeleton. emf_poses stays in place, so the failure comes from the second glove
  // lookup.
  no_skeleton.topics.erase(no_skeleton.topics.begin() + 1);
  // These two hands list both names but give one of them the opposite right, which must read as
  // unavailable just like an absent topic.
  TeleopEndpoint command_not_published{"H1", {sub("joint_command", 331), sub("joint_states", 330)}};
  TeleopEndpoint states_only_published{"H1", {pub("joint_command", 331), pub("joint_states", 330)}};
  const Case cases[] = {
      {"glove topic", no_skeleton, hand(), globals(),
       "required topic 'hand_skeleton' is unavailable on G1"},
      {"no globals", glove(), hand(), {}, "required global topic 'tf' is unavailable"},
      {"tf only",
       glove(),
       hand(),
       {sub("tf", 0x8004, true)},
       "required global topic 'tf_static' is unavailable"},
      {"command not published", glove(), command_not_published, globals(),
       "required topic 'joint_command' is unavailable on H1"},
      {"states not subscribable", glove(), states_only_published, globals(),
       "required topic 'joint_states' is unavailable on H1"},
  };
  for (const Case& c : cases) {
    auto plan = plan_teleop(c.glove, c.hand, c.globals, false);
    ASSERT_FALSE(plan) << c.what;
    EXPECT_EQ(plan.error().text(), c.text) << c.what;
  }
}

TEST(GlobalTopicList, EachGlobalTopicOnceInTheOrderMet) {
  // The third list repeats tf and tf_static in reverse order. The result still follows the second
  // and third entries of the first list, and the new topic goes to the end. Topics not marked
  // global are dropped.
  const std::vector<std::vector<DeviceTopicEntry>> lists{
      {sub("emf_poses", 0x8001), sub("tf", 0x8004, true), sub("tf_static", 0x8004, true)},
      {sub("joint_states", 330)},
      {sub("tf_static", 0x8004, true), sub("tf", 0x8004, true), sub("other", 9, true)},
  };
  const auto topics = sdk::unique_global_topics(lists);
  std::vector<std::string> names;
  for (const auto& t : topics) names.push_back(t.path);
  EXPECT_EQ(names, (std::vector<std::string>{"tf", "tf_static", "other"}));
  EXPECT_TRUE(sdk::unique_global_topics({}).empty());
  EXPECT_TRUE(sdk::unique_global_topics({{sub("emf_poses", 0x8001)}}).empty());
}

// The selection depends on the serial number and the kind, so the transport is the same for each
// device.
FoundDevice found(std::string sn, std::string kind) {
  FoundDevice d;
  d.serial_number = std::move(sn);
  d.kind_name = std::move(kind);
  d.transport = "Udp";
  return d;
}

TEST(SelectTeleopDevice, ScansWithoutATerminal) {
  // Two gloves force a choice, the single ovix_hand_2 does not, and the ovix_hand checks that a
  // similar kind name neither counts as a second hand nor can be requested as one.
  const std::vector<FoundDevice> scan{found("GA", "ovix_glove"), found("HA", "ovix_hand_2"),
                                      found("GB", "ovix_glove"), found("H0", "ovix_hand")};
  struct Case {
    const char* what;
    std::string type;
    std::optional<std::string> requested;
    std::string option;
    std::string result;  // the serial number, or the failure text
    // Empty for a success and also for failures whose code is not checked, so an empty code alone
    // does not say that a device is expected.
    std::optional<CliErrorCode> code;
  };
  const Case cases[] = {
      {"two gloves", "ovix_glove", std::nullopt, "--glove",
       "multiple ovix_glove devices found: GA, GB; specify one with `--glove <SN>`",
       CliErrorCode::AmbiguousDevice},
      {"a requested glove", "ovix_glove", "GB", "--glove", "GB", std::nullopt},
      {"the one hand", "ovix_hand_2", std::nullopt, "--hand", "HA", std::nullopt},
      {"a wrong hand", "ovix_hand_2", "H0", "--hand",
       "ovix_hand_2 'H0' was not found in the active device scan", std::nullopt},
      {"none", "ovix_hand_2", std::nullopt, "--hand", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // The "none" case replaces the shared scan with a single glove, so no hand of any kind is
    // present. Its `result` stays empty because the expected text is written out in the branch
    // below.
    auto devices =
        std::string(c.what) == "none" ? std::vector<FoundDevice>{found("GA", "ovix_glove")} : scan;
    auto chosen =
        select_teleop_device(OutputMode::Json, devices, c.type, c.requested, c.option, "Select");
    if (std::string(c.what) == "none") {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error().text(),
                "no active teleoperation session found: missing ovix_hand_2");
      continue;
    }
    // A case without a code that fails, such as the wrong hand, falls through to the checks below,
    // where `result` is read as the failure text. An unexpected failure shows up there as well, as
    // a text that differs from the serial number.
    if (!c.code && chosen) {
      EXPECT_EQ(chosen->serial_number, c.result) << c.what;
      continue;
    }
    ASSERT_FALSE(chosen) << c.what;
    EXPECT_EQ(chosen.error().text(), c.result) << c.what;
    if (c.code) {
      // The text alone does not fix the reason that scripts see, so the failure is also classified
      // and its code compared.
      EXPECT_EQ(classify_command_failure(chosen.error()).first.reason, *c.code) << c.what;
    }
  }
}

}  // namespace
}  // namespace ovix::cli::record
