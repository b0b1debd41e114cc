// Action runs: parameter and device-type checks, the SDK executors' table, device-side actions
// written through the handle's asynchronous SET with observation, and the tactile feedback.

#include "sdk/typed/action.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "core/compact/compact.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "sdk/subscription_hub/subscription_hub.hpp"
#include "sdk/typed/typed_test_support.hpp"

namespace ovix::sdk::testing {
namespace {

// Numbers of every width an executor accepts read as f64; other kinds count as absent.
TEST(ActionParams, NumberParametersOfEachWidthAndTheOthersAbsent) {
  // 4000000000 is above the largest i32, so a signed read of the u32 would show. 0.25 is exact in
  // binary, so the widened float equals the double literal.
  const ActionParams params{
      {"f64", ActionParamValue::from_f64(2.5)},
      {"f32", ActionParamValue::from_f32(0.25f)},
      {"u32", ActionParamValue::from_u32(4000000000u)},
      {"u8", ActionParamValue::from_u8(7)},
      {"flag", ActionParamValue::from_bool(true)},
      {"text", ActionParamValue::from_string("3")},
  };
  EXPECT_EQ(read_number_param(params, "f64"), 2.5);
  EXPECT_EQ(read_number_param(params, "f32"), 0.25);
  EXPECT_EQ(read_number_param(params, "u32"), 4000000000.0);
  // The u8 is a number too, yet it is not among the accepted widths and counts as absent, just as
  // the text "3" is not parsed.
  EXPECT_EQ(read_number_param(params, "u8"), std::nullopt);
  EXPECT_EQ(read_number_param(params, "flag"), std::nullopt);
  EXPECT_EQ(read_number_param(params, "text"), std::nullopt);
  EXPECT_EQ(read_number_param(params, "missing"), std::nullopt);
}

TEST(ActionChecks, ParametersAreCheckedAgainstTheSdkExecutorsTable) {
  struct Case {
    std::string action;
    std::vector<std::string> names;
    std::string error;
  };
  // "<ok>" marks rows that must pass. The names "b", "a" come back sorted because the parameters
  // sit in an ordered map. "Calibrate" with a capital is not in the executor table, so it is
  // treated like a device-side name and may take no parameters.
  const Case cases[] = {
      {"calibrate",
       {"hand_profile", "color"},
       "Internal error: Unknown parameter 'color' for operation 'calibrate', allowed: "
       "[\"skip_constraints\", \"hand_profile\", \"recording_source\", "
       "\"include_quality_metrics\"]"},
      {"calibrate", {"hand_profile", "skip_constraints"}, "<ok>"},
      {"reboot",
       {"force"},
       "Internal error: Operation 'reboot' does not accept parameters, got: [\"force\"]"},
      {"reboot",
       {"b", "a"},
       "Internal error: Operation 'reboot' does not accept parameters, got: [\"a\", \"b\"]"},
      {"reboot", {}, "<ok>"},
      {"upgrade",
       {"slave_bitmap"},
       "Internal error: Missing required parameter 'file_path' for operation 'upgrade'"},
      // The required names are tested before unknown ones.
      {"upgrade",
       {"zzz"},
       "Internal error: Missing required parameter 'file_path' for operation 'upgrade'"},
      {"upgrade", {"file_path", "upgrade_self"}, "<ok>"},
      {"rollback", {}, "<ok>"},
      {"Calibrate",
       {"hand_profile"},
       "Internal error: Operation 'Calibrate' does not accept parameters, got: [\"hand_profile\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    ActionParams params;
    // Every value is the bool true, whatever the parameter is for, because the check looks at
    // names alone.
    for (const auto& n : c.names) params.insert_or_assign(n, ActionParamValue::from_bool(true));
    EXPECT_EQ(error_of(validate_action_parameters(c.action, params)), c.error);
  }
}

TEST(ActionChecks, DeviceTypesOfTheSdkActions) {
  struct Case {
    std::string action;
    std::optional<std::uint8_t> type;
    std::string error;
  };
  // "rollback" and "calibrate" are tied to types 2 and 1. "upgrade" is in the table without a
  // restriction and "reboot" is not in it at all, so both pass even with an unknown type.
  const Case cases[] = {
      {"rollback", 0x01,
       "Unsupported operation: Operation 'rollback' is not supported by device 0x01. Supported "
       "devices: [2]"},
      {"rollback", 0x02, "<ok>"},
      {"calibrate", 0xfe,
       "Unsupported operation: Operation 'calibrate' is not supported by device 0xFE. Supported "
       "devices: [1]"},
      {"calibrate_tactile", std::nullopt,
       "Unsupported operation: Cannot determine device type for operation 'calibrate_tactile'. "
       "Device "
       "info unavailable."},
      {"upgrade", std::nullopt, "<ok>"},
      {"upgrade", 0x07, "<ok>"},
      {"reboot", std::nullopt, "<ok>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(error_of(check_action_device_support(c.action, c.type)), c.error);
  }
}

// Gives each test a fake device with one plain executable resource, one whose path starts with a
// slash, and one that can be read and set but not executed. "rollback" can run on it because its
// type is 2, the one that action requires.
class ActionRun : public ::testing::Test {
 protected:
  ~ActionRun() override {
    // The hub is global and outlives the fixture, so the device is taken out by its serial number.
    // The destructor body runs before the members are destroyed, so the connection is still there
    // to ask.
    SubscriptionHub::global()->unregister_device(fake.connection->serial_number());
  }

  // Members are built in declaration order: the home comes first, and the device last because it
  // is created from the fake's connection.
  TestHome home;
  FakeDevice fake{{{"reboot", 0, client::kAccessExec | client::kAccessSet},
                   {"/slashed", 0, client::kAccessExec | client::kAccessSet},
                   {"led", 0, client::kAccessGet | client::kAccessSet}},
                  false,
                  2,
                  "act",
                  "ACT-0001"};
  OvixDevice device = OvixDevice::create(fake.connection, false);
};

TEST_F(ActionRun, ADeviceSideActionWritesTrueAndIsObserved) {
  // Subscribed before the run, so that both the start and the end of the write are caught.
  auto events = device.observe_parameter("reboot");
  // The temporary builder lives until the end of this full expression, thus until run_now returns,
  // which run() needs since its body starts late.
  auto outcome = run_now(ExecuteBuilder(device, "reboot").run());
  ASSERT_TRUE(outcome) << error_of(outcome);
  EXPECT_EQ(std::get<DeviceActionOutcome>(*outcome).action, "reboot");
  {
    // The recorded writes are read under the fake's own mutex; the block releases it before the
    // events are checked.
    std::lock_guard lock(fake.state->mutex);
    ASSERT_EQ(fake.state->sets.size(), 1u);
    EXPECT_EQ(fake.state->sets[0].first, "reboot");
    EXPECT_EQ(fake.state->sets[0].second, core::compact_to_bytes(true));
  }
  // try_recv does not wait. It need not, because the run has finished and both events are already
  // queued.
  auto begin = events.try_recv();
  auto end = events.try_recv();
  ASSERT_TRUE(begin && end);
  EXPECT_EQ(begin->kind, ParamObservationKind::Started);
  EXPECT_EQ(end->kind, ParamObservationKind::Succeeded);
}

TEST_F(ActionRun, EachSetterStoresItsOwnTypeAndReplacesAnEarlierValue) {
  ExecuteBuilder builder(device, "calibrate");
  // Five names with five different types, so a setter that stored another's type would show up in
  // the schema ids below.
  builder.param_f64("x", 0.1)
      .param_f32("y", 0.25f)
      .param_u32("n", 7)
      .param_string("s", "t")
      .param_bool("b", true);
  const ActionParams& p = builder.parameters();
  struct Case {
    const char* name;
    std::uint16_t schema_id;
  };
  // The expected ids are 10 for f64, 9 for f32, 3 for u32, 12 for string and 11 for bool.
  for (const Case& c : {Case{"x", 10}, Case{"y", 9}, Case{"n", 3}, Case{"s", 12}, Case{"b", 11}}) {
    // Stops the test when a name is missing, since the next line dereferences the iterator.
    ASSERT_TRUE(p.contains(c.name)) << c.name;
    EXPECT_EQ(p.find(c.name)->second.schema_id, c.schema_id) << c.name;
  }
  EXPECT_EQ(p.find("x")->second.as_f64(), 0.1);  // the whole 64 bits kept
  // A stored f64 is not narrowed on request: the f32 reader gives none.
  EXPECT_EQ(p.find("x")->second.as_f32(), std::nullopt);
  EXPECT_EQ(p.find("y")->second.as_f32(), 0.25f);
  EXPECT_EQ(p.find("n")->second.as_u32(), 7u);
  // A later value under the same name replaces the earlier one, whatever its type.
  builder.param_u32("x", 3);
  // Still five entries: "x" was overwritten in place, and its schema id changed from f64 to u32
  // with it.
  EXPECT_EQ(builder.parameters().size(), 5u);
  EXPECT_EQ(builder.parameters().find("x")->second.as_u32(), 3u);
  EXPECT_EQ(builder.parameters().find("x")->second.as_f64(), std::nullopt);
}

TEST_F(ActionRun, DeviceSideRefusalsComeBeforeAnyWrite) {
  struct Case {
    std::string action;
    std::vector<std::string> params;
    std::string error;
  };
  // "led" accepts SET, so its row shows that the exec right is what counts, not the right to
  // write. "reboot" exists and is executable, but its stray parameter is refused before the
  // resource list is read.
  const Case cases[] = {
      {"reboot",
       {"now"},
       "Internal error: Operation 'reboot' does not accept parameters, got: [\"now\"]"},
      {"led", {}, "Access denied for 'led': resource does not support ACTION operation"},
      {"missing", {}, "Path not found: missing"},
      // Entry paths lose one leading '/', action names keep theirs.
      {"/reboot", {}, "Path not found: /reboot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // A named builder is needed to add parameters in a loop; run() is callable only on an rvalue,
    // hence the move below.
    ExecuteBuilder builder(device, c.action);
    for (const auto& p : c.params) builder.param_bool(p, true);
    EXPECT_EQ(error_of(run_now(std::move(builder).run())), c.error);
  }
  std::lock_guard lock(fake.state->mutex);
  // Checked once after all rows: not one of the refusals may have reached the device.
  EXPECT_TRUE(fake.state->sets.empty());
}

TEST_F(ActionRun, AFailedWriteIsReportedInTheCallersTermsAndObservedAsFailed) {
  auto events = device.observe_parameter("reboot");
  // The fake answers the SET with this client error, which has to come back as an SdkError with
  // the matching text.
  fake.state->set_error = client::ClientError::path_not_found("reboot");
  EXPECT_EQ(error_of(run_now(ExecuteBuilder(device, "reboot").run())), "Path not found: reboot");
  auto begin = events.try_recv();
  auto end = events.try_recv();
  ASSERT_TRUE(begin && end);
  // The start is published although the write fails, so an observer sees a matched pair: Started,
  // then Failed.
  EXPECT_EQ(begin->kind, ParamObservationKind::Started);
  EXPECT_EQ(end->kind, ParamObservationKind::Failed);
}

TEST_F(ActionRun, SdkActionsRunTheirRegisteredExecutorOrSayTheyAreNotInThisBuild) {
  // The registry is shared by the whole process. Registering an empty factory both simulates an
  // executor that is not linked in and hands back the real one, if any, for restoring later.
  auto previous = register_action_executor("rollback", {});
  EXPECT_EQ(error_of(run_now(ExecuteBuilder(device, "rollback").run())),
            "Unsupported operation: action 'rollback' is not available in this build");

  std::optional<ActionParams> seen;
  bool cancelled_seen = false;
  // The lambda captures this test's locals by reference and sits in the global registry, so it
  // must be taken out again before the test ends.
  register_action_executor(
      "rollback", [&](ExecutorRun run) -> asio::awaitable<Result<ActionOutcome, SdkError>> {
        seen = run.parameters;
        cancelled_seen = cancellation_check(run.cancellation);
        emit_feedback(run.progress, FeedbackEvent("rollback").with_u32("step", 1));
        co_return ActionOutcome(DeviceActionOutcome{"rolled back"});
      });
  std::vector<std::string> progress;
  ExecuteBuilder builder(device, "rollback");
  builder.param("slave_bitmap", ActionParamValue::from_u32(5));
  builder.on_progress([&](const FeedbackEvent& e) { progress.push_back(e.name); });
  // Cancelled before the start: run() does not test the token itself, so the executor still runs
  // and finds out through its own check.
  builder.cancellation().cancel();
  auto outcome = run_now(std::move(builder).run());
  // Restored before the first ASSERT after the run. A failing ASSERT returns from the test at once
  // and would leave the registry holding a lambda with dangling references.
  register_action_executor("rollback", std::move(previous));
  ASSERT_TRUE(outcome) << error_of(outcome);
  EXPECT_EQ(std::get<DeviceActionOutcome>(*outcome).action, "rolled back");
  ASSERT_TRUE(seen);
  // The parameter arrives with its schema id and bytes unchanged, as the comparison covers both.
  EXPECT_EQ(seen->at("slave_bitmap"), ActionParamValue::from_u32(5));
  EXPECT_TRUE(cancelled_seen);
  EXPECT_EQ(progress, std::vector<std::string>{"rollback"});
  std::lock_guard lock(fake.state->mutex);
  // An SDK action goes to its executor only; nothing is written to the device on its behalf.
  EXPECT_TRUE(fake.state->sets.empty());
}

TEST(TactileFeedback, NumberReportsBecomeEventsAndTextReportsNothing) {
  std::vector<FeedbackEvent> events;
  ProgressCallback sink = [&](const FeedbackEvent& e) { events.push_back(e); };
  const TactileCollectStep step{2, 5, "fist", 3.5f};
  tactile_collect_feedback(sink, step, std::string("waiting for the glove"));
  tactile_train_feedback(sink, std::string("loading"));
  // Both text reports were dropped although a callback was set, so the two events counted below
  // come from number reports.
  EXPECT_TRUE(events.empty());
  tactile_collect_feedback({}, step, TactileCollectNumbers{1.0f, 10});  // no callback: dropped

  tactile_collect_feedback(sink, step, TactileCollectNumbers{1.25f, 40});
  tactile_train_feedback(sink, TactileTrainNumbers{3, 20, 0.5f, 0.4f, 0.375f});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "calibrate_tactile");
  const auto& c = events[0].values;
  EXPECT_EQ(c.at("state"), ActionParamValue::from_string("collect"));
  EXPECT_EQ(c.at("step_index"), ActionParamValue::from_u32(2));
  EXPECT_EQ(c.at("step_total"), ActionParamValue::from_u32(5));
  EXPECT_EQ(c.at("step_name"), ActionParamValue::from_string("fist"));
  EXPECT_EQ(c.at("collect_elapsed"), ActionParamValue::from_f32(1.25f));
  EXPECT_EQ(c.at("collect_target"), ActionParamValue::from_f32(3.5f));
  EXPECT_EQ(c.at("frames_collected"), ActionParamValue::from_u32(40));
  // The size pins the set of keys, so a value added to the event fails here.
  EXPECT_EQ(c.size(), 7u);
  const auto& t = events[1].values;
  EXPECT_EQ(t.at("state"), ActionParamValue::from_string("train"));
  EXPECT_EQ(t.at("epoch"), ActionParamValue::from_u32(3));
  EXPECT_EQ(t.at("epoch_total"), ActionParamValue::from_u32(20));
  EXPECT_EQ(t.at("best_val"), ActionParamValue::from_f32(0.375f));
  // Four keys only: the losses 0.5 and 0.4 given above do not appear in the event.
  EXPECT_EQ(t.size(), 4u);
  EXPECT_EQ(ActionParamValue::from_u32(2).schema_id, 3);
  EXPECT_EQ(ActionParamValue::from_f32(1).schema_id, 9);
  EXPECT_EQ(ActionParamValue::from_string("x").schema_id, 12);
  EXPECT_EQ(ActionParamValue::from_bool(true).schema_id, 11);
}

TEST(TypedValue, ReadersTakeOnlyTheirOwnSchemaIdAndAWholePayload) {
  const ActionParamValue text = ActionParamValue::from_string("ovix_cli");
  const ActionParamValue flag = ActionParamValue::from_bool(true);
  const ActionParamValue f32 = ActionParamValue::from_f32(0.5f);
  const ActionParamValue f64 = ActionParamValue::from_f64(0.25);
  const ActionParamValue u8 = ActionParamValue::from_u8(200);
  // 70000 does not fit in 16 bits, so a reader that cut the value short would be noticed.
  const ActionParamValue u32 = ActionParamValue::from_u32(70000);
  EXPECT_EQ(text.as_string(), "ovix_cli");
  EXPECT_EQ(flag.as_bool(), true);
  EXPECT_EQ(f32.as_f32(), 0.5f);
  EXPECT_EQ(f64.as_f64(), 0.25);
  EXPECT_EQ(u8.as_u8(), 200);
  EXPECT_EQ(u32.as_u32(), 70000u);
  // Seven bits per byte, low group first: 0xAC carries 44 and a continuation bit, 0x02 adds 2 *
  // 128, together 300.
  EXPECT_EQ((ActionParamValue{2, {0xAC, 0x02}}.as_u16()), 300);
  // Signed values are zigzag coded: odd 3 stands for -(3 + 1) / 2 = -2, and the even 4 on the next
  // line for 4 / 2 = 2.
  EXPECT_EQ((ActionParamValue{7, {0x03}}.as_i32()), -2);
  EXPECT_EQ((ActionParamValue{8, {0x04}}.as_i64()), 2);
  // No coercion between types.
  EXPECT_EQ(f64.as_f32(), std::nullopt);
  EXPECT_EQ(f32.as_f64(), std::nullopt);
  // 200 would fit in a u32, yet the reader refuses it: the schema id decides, not the value.
  EXPECT_EQ(u8.as_u32(), std::nullopt);
  EXPECT_EQ(u32.as_u8(), std::nullopt);
  EXPECT_EQ(flag.as_u8(), std::nullopt);
  EXPECT_EQ(text.as_bool(), std::nullopt);
  EXPECT_EQ(u32.as_i64(), std::nullopt);
  // Payloads that do not decode.
  EXPECT_EQ((ActionParamValue{12, {9, 'a', 'b'}}.as_string()),
            std::nullopt);  // length past the end
  // A bool byte of 2 is refused rather than read as true.
  EXPECT_EQ((ActionParamValue{11, {2}}.as_bool()), std::nullopt);
  // An f32 takes four bytes and only two are given.
  EXPECT_EQ((ActionParamValue{9, {0, 0}}.as_f32()), std::nullopt);
  EXPECT_EQ((ActionParamValue{1, {}}.as_u8()), std::nullopt);
  // 0x80 has its continuation bit set and announces another byte, but the payload ends there.
  EXPECT_EQ((ActionParamValue{3, {0x80}}.as_u32()), std::nullopt);
}

TEST(FeedbackEvent, AKeyHoldsItsLastValueAndReadsByItsType) {
  FeedbackEvent event("calibrate");
  // Three calls leave two keys, because the second "state" replaces the first.
  event.with_string("state", "collecting").with_string("state", "done").with_u8("percent", 40);
  EXPECT_EQ(event.values.size(), 2u);
  EXPECT_EQ(event.string("state"), "done");
  EXPECT_EQ(event.u8("percent"), 40);
  // "percent" was stored as a u8, so asking for a u32 gives the same answer as a missing key.
  EXPECT_EQ(event.u32("percent"), std::nullopt);
  EXPECT_EQ(event.string("missing"), std::nullopt);
  event.with_f64("variance", 0.5);
  EXPECT_EQ(event.f32("variance"), std::nullopt);
  // find returns the stored value itself, so a type without a reader on the event, such as f64,
  // can still be read through it.
  EXPECT_EQ(event.find("variance")->as_f64(), 0.5);
}

}  // namespace
}  // namespace ovix::sdk::testing
