// The device handle's path operations and listings against the simulated device on loopback,
// connected through the SDK manager.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "client/manager/client_manager.hpp"
#include "client/testing/log_capture.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types.hpp"
#include "core/schema/types/emf_imu.hpp"
#include "core/schema/types/fingertip.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/device/testing/connected_sim.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/subscription_hub/subscription.hpp"
#include "sdk/subscription_hub/subscription_hub.hpp"
#include "support/process.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;

// Runs the device handle against a simulated hand or glove and checks returned values, exact error
// texts and log lines. A typical test builds a connected simulator, borrows its device handle and
// calls it directly; where log lines matter, the capture is created before the connection. Streams
// are polled with a deadline because messages arrive asynchronously. One test disconnects and
// starts this same binary again as a child process to read back a stored parameter. The log lines
// expected here carry the prefix "[roads]", which is the handle's device name.
constexpr std::string_view kSensitivity = "algorithms.tactile_binary.sensitivity";

using testing::DirectManager;
using Connected = testing::ConnectedSim;

// Turns success into "<ok>", so comparing it with an expected error fails with readable text
// instead of reading an error that is not there.
template <class R>
std::string error_text(const R& result) {
  return result ? std::string("<ok>") : result.error().message();
}

// The first message of `subscription` within `within`, or none.
template <class S>
auto first_message(S& subscription, std::chrono::milliseconds within) {
  // The message type is deduced from what try_recv yields, so the helper works for subscriptions
  // of any message type.
  std::optional<std::decay_t<decltype(*subscription.try_recv())>> message;
  // The loop ends at the first message or at the deadline. An empty poll sleeps 10 ms before the
  // next try, and a zero `within` returns none without polling.
  for (auto end = std::chrono::steady_clock::now() + within;
       !message && std::chrono::steady_clock::now() < end;) {
    auto got = subscription.try_recv();
    if (got)
      message = std::move(*got);
    else
      std::this_thread::sleep_for(10ms);
  }
  return message;
}

// ---------------------------------------------------------------------------------------------

TEST(DeviceRoads, PathRulesComeFirstOnEveryRoad) {
  // An empty path and a lone slash must be refused with the path rule's own text, not with an
  // error from the device or the store.
  Connected hand("hand2");
  ASSERT_TRUE(hand.device) << hand.error;
  const OvixDevice& d = *hand.device;
  // The text for an empty path is the same for parameters and topics; the one for a leading slash
  // differs, because parameters are written with dots and topics with slashes.
  const std::string empty = "Invalid path format '': path cannot be empty";
  const std::string param_slash =
      "Invalid path format '/': param path must not start with '/'. Use '.' to separate node "
      "levels, e.g., 'sensor.gain' instead of '/sensor/gain'.";
  const std::string topic_slash =
      "Invalid path format '/': topic path must not start with '/'. Use "
      "'sensor/tactile_matrix' instead of '/sensor/tactile_matrix'.";
  struct Case {
    std::string what;
    std::string got_empty;
    std::string got_slash;
    std::string slash_text;
  };
  // The calls run while this table is being built, before the first comparison; the loop below
  // only compares stored texts.
  const Case cases[] = {
      {"typed get", error_text(d.get<std::uint8_t>("")), error_text(d.get<std::uint8_t>("/")),
       param_slash},
      {"typed set", error_text(d.set<std::uint8_t>("", 1)), error_text(d.set<std::uint8_t>("/", 1)),
       param_slash},
      {"raw get", error_text(d.get_raw("")), error_text(d.get_raw("/")), param_slash},
      {"raw set", error_text(d.set_raw("", {})), error_text(d.set_raw("/", {})), param_slash},
      {"execute", error_text(d.execute("")), error_text(d.execute("/")), topic_slash},
      {"subscribe", error_text(d.subscribe<std::uint8_t>("")),
       error_text(d.subscribe<std::uint8_t>("/")), topic_slash},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got_empty, empty);
    EXPECT_EQ(c.got_slash, c.slash_text);
  }
}

// Covers typed and raw access to the same resources, then the error text for each kind of refusal,
// then which of these reach the log.
TEST(DeviceRoads, DeviceParametersByDottedPath) {
  client::testing::LogCapture log;
  Connected hand("hand2");
  ASSERT_TRUE(hand.device) << hand.error;
  const OvixDevice& d = *hand.device;

  // Typed and raw reads of one resource agree; a nested path travels with '/'.
  auto brightness = d.get<std::uint8_t>("led.brightness");
  ASSERT_TRUE(brightness) << error_text(brightness);
  // The simulator's starting value; it has to be read before the sets below change it.
  EXPECT_EQ(*brightness, 128);
  auto contract = d.get<std::uint16_t>("thumb.S1.position_command_contract");
  ASSERT_TRUE(contract) << error_text(contract);
  EXPECT_EQ(*contract, 1);
  EXPECT_TRUE(log.has("[roads] GET led.brightness -> ok")) << log.all();

  ASSERT_TRUE(d.set<std::uint8_t>("led.brightness", 7));
  // value_or(0) turns a failed read into 0, which differs from the 7 just written, so the check
  // also catches a failed get.
  EXPECT_EQ(d.get<std::uint8_t>("led.brightness").value_or(0), 7);
  EXPECT_TRUE(log.has("[roads] SET led.brightness -> ok")) << log.all();
  // One byte is a whole uint8_t value, so the raw payload for this resource is a single element.
  const std::vector<std::uint8_t> raw{9};
  ASSERT_TRUE(d.set_raw("led.brightness", raw));
  auto read_raw = d.get_raw("led.brightness");
  ASSERT_TRUE(read_raw) << error_text(read_raw);
  EXPECT_EQ(*read_raw, raw);

  // Gathers the refusals as text. The calls run while the table is filled, so their log lines
  // already exist when the log is checked after the loop.
  struct Case {
    std::string what;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      // The caller's dotted path in the error, not the wire form.
      {"set of a read-only joint resource",
       error_text(d.set<std::uint16_t>("thumb.S1.position_command_contract", 2)),
       "Access denied for 'thumb.S1.position_command_contract': resource does not support SET "
       "operation"},
      {"get of a set-only trigger", error_text(d.get<std::uint8_t>("motor_disable")),
       "Access denied for 'motor_disable': resource does not support GET operation"},
      {"schema mismatch names the wire path", error_text(d.get<std::uint16_t>("led.brightness")),
       SdkError::schema_mismatch(2, 1, "led/brightness").message()},
      {"raw set of a read-only resource", error_text(d.set_raw("hand_side", raw)),
       "Access denied for 'hand_side': resource does not support SET operation"},
      {"raw get of an unknown path", error_text(d.get_raw("no.such.thing")),
       "Path not found: no.such.thing"},
      {"unknown path with no stored value", error_text(d.get<float>("no.such.thing")),
       "Path not found: no.such.thing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
  // Access refusals are not logged; a device read that failed is.
  EXPECT_FALSE(log.has_prefix("[roads] SET thumb.S1.position_command_contract")) << log.all();
  // In schema_mismatch the first id belongs to the requested type (uint16_t, 2) and the second to
  // the resource (uint8_t, 1).
  EXPECT_TRUE(log.has("[roads] GET led.brightness -> err: " +
                      SdkError::schema_mismatch(2, 1, "led/brightness").message()))
      << log.all();
}

// Checks that the payload is printed just for parameters the log policy lists, and that the
// outcome is logged for success and failure alike.
TEST(DeviceRoads, ALoggedRawSetShowsWhatThePolicyAllows) {
  client::testing::LogCapture log;
  Connected hand("hand2");
  ASSERT_TRUE(hand.device) << hand.error;
  const OvixDevice& d = *hand.device;
  const struct {
    std::string path;
    std::vector<std::uint8_t> payload;
    bool ok;
    std::string line;
  } rows[] = {
      // A listed parameter shows its payload's bytes; any other only its outcome.
      {"motor_enable", {1, 0x80}, true, "[roads] SET motor_enable = [1,128] -> ok"},
      {"led.brightness", {200}, true, "[roads] SET led.brightness -> ok"},
      {"no.such", {1}, false, "[roads] SET no.such -> err: Path not found: no.such"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    // The logged variant must return the same result as the plain set, so success and refusal are
    // both compared.
    EXPECT_EQ(d.set_raw_logged(row.path, row.payload).has_value(), row.ok);
    EXPECT_TRUE(log.has(row.line)) << log.all();
  }
  // The brightness set took effect although its log line did not show the value, and the failed
  // row after it changed nothing.
  EXPECT_EQ(d.get<std::uint8_t>("led.brightness").value_or(0), 200);
}

// Actions need the execute access bit, while raw streams are handed over undecoded.
TEST(DeviceRoads, ActionsAndRawStreams) {
  Connected hand("hand2");
  ASSERT_TRUE(hand.device) << hand.error;
  const OvixDevice& d = *hand.device;
  // The message after << is evaluated only if the expectation fails, so the action normally runs
  // once.
  EXPECT_TRUE(d.execute("action/echo")) << error_text(d.execute("action/echo"));
  // hand_side exists but is not executable, so the refusal speaks of access; the next path does
  // not exist at all and gives a different error.
  EXPECT_EQ(error_text(d.execute("hand_side")),
            "Access denied for 'hand_side': resource does not support ACTION operation");
  EXPECT_EQ(error_text(d.execute("no/such/action")), "Path not found: no/such/action");

  EXPECT_EQ(error_text(d.subscribe_raw("no/such/topic")), "Path not found: no/such/topic");
  // Asserted before use, because reading the receiver of a failed result would be invalid.
  auto stream = d.subscribe_raw("realtime_stream");
  ASSERT_TRUE(stream) << error_text(stream);
  auto message = stream->receiver().recv_for(2s);
  ASSERT_TRUE(message);
  // The outer dereference opens the optional and the inner one the message it holds. Decoding the
  // payload as the frame type shows that the raw stream delivers the encoded form.
  EXPECT_TRUE(core::compact_decode<core::RealtimeStreamFrame>(**message));
}

// Follows prefers_virtual_topic into the typed subscribe: first the choice itself, then the
// refusals, then one message from each kind of source.
TEST(DeviceRoads, TypedSubscriptionsChooseTheRealOrTheVirtualRoad) {
  Connected hand("hand2");
  ASSERT_TRUE(hand.device) << hand.error;
  const OvixDevice& d = *hand.device;

  EXPECT_FALSE(d.prefers_virtual_topic("realtime_stream"));
  // The handle picks the hub's definition for this name, which is why the subscription further
  // down yields a message the hub computes.
  EXPECT_TRUE(d.prefers_virtual_topic("joint_states"));
  // The requested type's id comes first in the mismatch and the resource's own second; here a
  // joint state is asked for on a stream of realtime frames.
  EXPECT_EQ(
      error_text(d.subscribe<core::JointState>("realtime_stream")),
      SdkError::schema_mismatch(core::schema_id_of<core::JointState>,
                                core::schema_id_of<core::RealtimeStreamFrame>, "realtime_stream")
          .message());
  EXPECT_EQ(error_text(d.subscribe<std::uint8_t>("no/such/topic")),
            "Path not found: no/such/topic");
  // The resource exists but lacks the subscribe bit, so the answer is an access refusal rather
  // than an unknown path.
  EXPECT_EQ(error_text(d.subscribe<std::uint8_t>("led/brightness")),
            "Access denied for 'led/brightness': resource does not support SUB operation");

  auto real = d.subscribe<core::RealtimeStreamFrame>("realtime_stream");
  ASSERT_TRUE(real) << error_text(real);
  // A subscription remembers the serial number of the device it belongs to.
  EXPECT_EQ(real->device(), d.serial_number());
  const std::optional<core::RealtimeStreamFrame> frame = first_message(*real, 3s);
  // Asserted so that a timeout stops the test before the empty optional is dereferenced.
  ASSERT_TRUE(frame) << "no realtime frame within 3 s";
  EXPECT_EQ(frame->joints.size(), 20u);

  // joint_states is computed from the same root stream by the hub.
  auto states = d.subscribe<core::JointStateFrame>("joint_states");
  ASSERT_TRUE(states) << error_text(states);
  const std::optional<core::JointStateFrame> joints = first_message(*states, 3s);
  ASSERT_TRUE(joints) << "no joint_states within 3 s";
  EXPECT_EQ(joints->joints.size(), 20u);
}

// Covers the case where the device serves a path of the same name as a virtual topic but with
// another schema.
TEST(DeviceRoads, ARealTwinOfAnotherTypeKeepsTheVirtualTopic) {
  client::testing::LogCapture log;
  // With these options the simulator offers the fingertip image paths itself, as
  // FingertipSensorData, which differs from the virtual topic's output schema.
  Connected hand("hand2", {"--device-layer", "--fingertip-images"});
  ASSERT_TRUE(hand.device) << hand.error;
  const OvixDevice& d = *hand.device;
  // The real entry can be subscribed to, but its schema id is not 0x8103, so the handle keeps the
  // virtual topic and logs the warning checked next.
  EXPECT_TRUE(d.prefers_virtual_topic("fingertip/pinky/image"));
  EXPECT_TRUE(log.has(fmt::format(
      "[roads] device provides real resource 'fingertip/pinky/image' but it cannot shadow the "
      "virtual definition (can_sub=true, schema_id={:#06x}, virtual output 0x8103); keeping "
      "virtual subscription",
      core::schema_id_of<core::FingertipSensorData>)))
      << log.all();

  // The virtual topic assembles the fingertip's image chunks.
  auto images = d.subscribe<core::FingertipImage>("fingertip/index/image");
  ASSERT_TRUE(images) << error_text(images);
  const std::optional<core::FingertipImage> image = first_message(*images, 5s);
  ASSERT_TRUE(image) << "no fingertip image within 5 s";
  // The size belongs to the assembled image, so a chunk passed through unassembled would not
  // satisfy the test.
  EXPECT_EQ(image->width, 64u);
  EXPECT_EQ(image->height, 48u);
}

// Compares the visible and the full listing, then checks that the single-path queries agree with
// them.
TEST(DeviceRoads, ListingsKeepHiddenEntriesApart) {
  Connected hand("hand2");
  ASSERT_TRUE(hand.device) << hand.error;
  const OvixDevice& d = *hand.device;
  // Takes the list by auto so it serves both resource and topic listings; a missing path gives the
  // list's end iterator.
  auto find = [](const auto& list, std::string_view path) {
    return std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.path == path; });
  };

  const auto visible = d.resource_list();
  const auto all = d.resource_names();
  // The device's own entries come first, then the virtual ones.
  auto first_virtual =
      std::find_if(visible.begin(), visible.end(), [](const auto& e) { return !e.real; });
  // Without at least one virtual row, the all_of check on the next line would pass on an empty
  // range and prove nothing about the order.
  ASSERT_NE(first_virtual, visible.end());
  EXPECT_TRUE(std::all_of(first_virtual, visible.end(), [](const auto& e) { return !e.real; }));
  auto brightness = find(visible, "led/brightness");
  ASSERT_NE(brightness, visible.end());
  // The access bits arrive as separate flags: brightness can be read and written but not
  // subscribed to.
  EXPECT_TRUE(brightness->can_get && brightness->can_set && !brightness->can_sub);
  EXPECT_EQ(brightness->schema_id, core::schema_id_of<std::uint8_t>);
  // An internal device resource is listed only with the hidden ones.
  EXPECT_EQ(find(visible, "debug/internal"), visible.end());
  // The internal entry is missing from the visible list and present in the full one, which is the
  // difference hidden_path_status depends on further down.
  EXPECT_NE(find(all, "debug/internal"), all.end());
  auto joint_states = find(visible, "joint_states");
  ASSERT_NE(joint_states, visible.end());
  EXPECT_FALSE(joint_states->real);
  EXPECT_TRUE(joint_states->can_sub);

  const auto topics = d.topic_list();
  EXPECT_NE(find(topics, "realtime_stream"), topics.end());
  EXPECT_NE(find(topics, "joint_states"), topics.end());
  // A readable and writable parameter has neither the subscribe nor the publish bit, so the topic
  // listing drops it.
  EXPECT_EQ(find(topics, "led/brightness"), topics.end());

  // The leading slash is stripped and the dot becomes a slash, giving "led/brightness" before the
  // lookup.
  EXPECT_EQ(d.hidden_path_status("/led.brightness").kind, HiddenPathStatus::Kind::Visible);
  EXPECT_EQ(d.hidden_path_status("debug/internal").kind, HiddenPathStatus::Kind::Hidden);
  // A path in neither listing is unknown, which keeps it apart from one that exists but is hidden.
  EXPECT_EQ(d.hidden_path_status("no/such").kind, HiddenPathStatus::Kind::Unknown);
  EXPECT_TRUE(d.is_virtual_resource("joint_states"));
  EXPECT_FALSE(d.is_virtual_resource("led/brightness"));
  // The error repeats the dotted path although the lookup used "no/such".
  EXPECT_EQ(error_text(d.require_device_resource("no.such")), "Path not found: no.such");
  EXPECT_TRUE(d.require_device_resource("led.brightness"));
}

// Checks which glove topics are listed, which are hidden and which are computed, then takes a
// reading from a raw stream and its computed counterpart.
TEST(DeviceRoads, AGlovesVirtualTopicsFollowItsRawStreamsAndWaitForTheirHandlers) {
  Connected glove("glove");
  ASSERT_TRUE(glove.device) << glove.error;
  const OvixDevice& d = *glove.device;
  const auto topics = d.topic_list();
  const auto all = d.topic_list_all();
  auto find = [](const auto& list, std::string_view path) {
    return std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.path == path; });
  };
  // For each path, `listed` refers to the normal topic list and `listed_with_hidden` to the full
  // one. `real` is false for topics that the hub computes.
  const struct {
    std::string_view path;
    bool listed, listed_with_hidden, real;
    std::uint16_t schema_id;
  } rows[] = {
      {"emf_raw_data", true, true, true, core::schema_id_of<core::EmfRawData>},
      {"imu_raw/palm", true, true, true, core::schema_id_of<core::ImuData>},
      {"imu_raw/pinky", true, true, true, core::schema_id_of<core::ImuData>},
      // Computed from one raw IMU stream each: available.
      {"imu_data/palm", true, true, false, core::schema_id_of<core::ImuData>},
      {"imu_data/thumb", true, true, false, core::schema_id_of<core::ImuData>},
      {"imu_data/pinky", true, true, false, core::schema_id_of<core::ImuData>},
      // They also need the glove's "hand_side" (and the EMF calibration), which it serves;
      // kf_imu/* is internal.
      {"kf_imu/palm", false, true, false, core::schema_id_of<core::ImuData>},
      {"emf_poses", true, true, false, 0x8001},
      {"tf", true, true, false, 0x8004},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto visible = find(topics, row.path);
    EXPECT_EQ(visible != topics.end(), row.listed);
    auto any = find(all, row.path);
    // An assertion rather than an expectation: going on after a mismatch could dereference the end
    // iterator below.
    ASSERT_EQ(any != all.end(), row.listed_with_hidden);
    // A row expected in neither list has no entry to examine, so the remaining checks are skipped
    // for it.
    if (any == all.end()) continue;
    EXPECT_EQ(any->real, row.real);
    EXPECT_EQ(any->schema_id, row.schema_id);
    EXPECT_TRUE(any->can_sub);
  }

  // The raw stream is the device's; the computed one is the glove handler's: the raw reading
  // with the orientation of the IMU's filter.
  auto raw = d.subscribe<core::ImuData>("imu_raw/thumb");
  ASSERT_TRUE(raw) << error_text(raw);
  const std::optional<core::ImuData> reading = first_message(*raw, 3s);
  ASSERT_TRUE(reading) << "no imu_raw/thumb reading within 3 s";
  // The simulated hand moves slowly: the reading is gravity's reaction, turned with the finger.
  const auto& a = reading->linear_acceleration;
  // The length of the acceleration vector is compared, not its components, because the finger's
  // orientation is not fixed. A length from about 9.61 to 10.01 passes.
  EXPECT_NEAR(std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z), 9.80665, 0.2);
  auto fused = d.subscribe<core::ImuData>("imu_data/thumb");
  ASSERT_TRUE(fused) << error_text(fused);
  const std::optional<core::ImuData> estimate = first_message(*fused, 3s);
  ASSERT_TRUE(estimate) << "no imu_data/thumb message within 3 s";
  EXPECT_EQ(estimate->orientation_covariance[0], 0.0);
  const auto& q = estimate->orientation;
  // The squared length of the orientation quaternion must be 1, as for any rotation; an
  // orientation left at zero would give 0 and fail.
  EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0, 1e-9);
}

// The glove does not serve this parameter. Both operations must answer that the path is unknown
// and leave no log line, instead of falling back to the SDK's parameter store as the algorithm
// parameters do.
TEST(DeviceRoads, NativeRateParameterNeverReachesTheStore) {
  client::testing::LogCapture log;
  Connected glove("glove");
  ASSERT_TRUE(glove.device) << glove.error;
  const OvixDevice& d = *glove.device;
  EXPECT_EQ(error_text(d.get<std::uint16_t>("rate.imu_native")), "Path not found: rate.imu_native");
  EXPECT_EQ(error_text(d.set<std::uint16_t>("rate.imu_native", 200)),
            "Path not found: rate.imu_native");
  EXPECT_FALSE(log.has_prefix("[roads] GET rate.imu_native")) << log.all();
  EXPECT_FALSE(log.has_prefix("[roads] SET rate.imu_native")) << log.all();
  // Confirms that the refused set above did not leave 200 behind in the store.
  EXPECT_FALSE(d.param_store()->get_value("rate.imu_native"));
}

// Exercises both ends of the gear polling: a device that reports the new rate in time and one that
// keeps the old rate. The inner block ends the first capture and simulator before the second pair
// is created.
TEST(DeviceRoads, GearChangeWaitsForTheDeviceThenGoesOn) {
  const std::string not_applied = "[roads] gear 400 Hz not applied within 60ms";
  {
    // The simulated hand applies a new gear to its "imu" stream a few milliseconds later.
    client::testing::LogCapture log;
    Connected hand("hand2");
    ASSERT_TRUE(hand.device) << hand.error;
    // Setting this parameter makes the handle read the gear back and poll the capabilities until
    // the "imu" stream reports 400.
    ASSERT_TRUE(hand.device->set<std::uint16_t>("rate.imu_native", 400));
    EXPECT_FALSE(log.has_prefix(not_applied)) << log.all();
    // No rate was requested for the stream, so the method stops after the wait with this message
    // and sets nothing.
    EXPECT_TRUE(log.has_prefix("[roads] no stream rate to re-apply on 'imu'")) << log.all();
    auto caps = hand.device->connection()->refresh_rate_capabilities();
    ASSERT_TRUE(caps && *caps);
    // The wait should have ended because the device reported the rate, so a fresh request must
    // show 400 as well.
    EXPECT_NE(std::find((*caps)->begin(), (*caps)->end(), client::RateCapability{"imu", 400}),
              (*caps)->end());
  }
  // A device that never applies it: the wait runs out, and the SET still succeeds.
  client::testing::LogCapture log;
  Connected hand("hand2", {"--device-layer", "--imu-gear-never"});
  ASSERT_TRUE(hand.device) << hand.error;
  // The clock starts before the set, because the wait takes place inside that call.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(hand.device->set<std::uint16_t>("rate.imu_native", 400));
  const auto took = std::chrono::steady_clock::now() - start;
  // The polling loop leaves early only on a matching rate. This device reports 200 against a gear
  // of 400, so the full 60 ms must pass; the upper limit leaves ample room for a slow machine.
  EXPECT_GE(took, 60ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(
      log.has(not_applied + " (device still reports 200); re-applying the stream rate anyway"))
      << log.all();
  EXPECT_TRUE(log.has_prefix("[roads] no stream rate to re-apply on 'imu'")) << log.all();
}

// Unlike the previous test, a rate is requested first, so the last step of the gear change has
// something to apply.
TEST(DeviceRoads, AnAppliedGearAsksTheDeviceForTheRequestedStreamRateAgain) {
  client::testing::LogCapture log;
  // The trace option is needed because the test waits for the simulator's printed rate requests.
  Connected hand("hand2", {"--device-layer", "--trace"});
  ASSERT_TRUE(hand.device) << hand.error;
  const OvixDevice& d = *hand.device;
  auto imu = d.subscribe<core::ImuData>("imu");
  ASSERT_TRUE(imu) << imu.error().message();
  // 50 Hz is the rate that the hub must send again after the native rate changes.
  auto requested = SubscriptionHub::global()->set_stream_rate(d.serial_number(), "imu", 50);
  ASSERT_TRUE(requested) << requested.error().message();
  // Both requests print the same text, so the first is awaited before the gear changes.
  ASSERT_TRUE(hand.sim.wait_for(R"({"rate_request":"imu","hz":50})", 3s));

  ASSERT_TRUE(d.set<std::uint16_t>("rate.imu_native", 400));
  // These three messages mark the ways the method can end without a confirmed new rate request:
  // the gear did not arrive in time, no rate was known, or applying it failed.
  EXPECT_FALSE(log.has_prefix("[roads] gear 400 Hz not applied")) << log.all();
  EXPECT_FALSE(log.has_prefix("[roads] no stream rate to re-apply")) << log.all();
  EXPECT_FALSE(log.has_prefix("[roads] native rate changed but re-applying")) << log.all();
  // The decimation the hub keeps for the stream is asked for again under the new gear.
  EXPECT_TRUE(hand.sim.wait_for(R"({"rate_request":"imu","hz":50})", 3s));
}

// Parameters the glove does not serve but the SDK keeps itself: unset, set, read as another type,
// deprecated and refused.
TEST(DeviceRoads, SdkSideParametersAndTheirRules) {
  client::testing::LogCapture log;
  Connected glove("glove");
  ASSERT_TRUE(glove.device) << glove.error;
  const OvixDevice& d = *glove.device;

  // An SDK parameter without a value gets its own error, distinct from the unknown path that other
  // names give.
  EXPECT_EQ(error_text(d.get<float>(kSensitivity)),
            "Parameter not set: " + std::string(kSensitivity));
  ASSERT_TRUE(d.set<float>(kSensitivity, 0.75f));
  // 0.75 is exactly representable in binary floating point, so exact comparison holds after the
  // round trip through the store.
  EXPECT_EQ(d.get<float>(kSensitivity).value_or(0), 0.75f);
  EXPECT_TRUE(log.has("[roads] SET algorithms.tactile_binary.sensitivity = 0.75 -> ok"))
      << log.all();
  EXPECT_TRUE(log.has("[roads] GET algorithms.tactile_binary.sensitivity -> 0.75")) << log.all();
  // A stored value of another shape does not convert.
  EXPECT_TRUE(error_text(d.get<core::HwVersion>(kSensitivity))
                  .starts_with("Internal error: SdkParamStore type conversion failed for "
                               "'algorithms.tactile_binary.sensitivity': "))
      << error_text(d.get<core::HwVersion>(kSensitivity));

  // The deprecated name still answers from the store, after its warning.
  toml::value<std::string> offsets("x");
  // Written straight into the store, so the get that follows is the call that has to give the
  // deprecation warning.
  ASSERT_TRUE(d.param_store()->set_value("calibration.tip_offsets", offsets));
  EXPECT_EQ(d.get<std::string>("calibration.tip_offsets").value_or(""), "x");
  EXPECT_TRUE(
      log.has("[roads] Param 'calibration.tip_offsets' is deprecated and no longer consumed "
              "by SDK; use 'calibration.hand_model_path' instead"))
      << log.all();

  // The default user has no custom hand model: refused before anything is stored.
  EXPECT_EQ(error_text(d.set<std::string>("calibration.hand_model_path", "/tmp/h.urdf")),
            "Unsupported operation: the default SDK user does not support a custom "
            "hand_model_path: online IK always uses the built-in default URDF. Switch to a named "
            "SDK user (SdkManager::switch_user) before setting hand_model_path");
  // The refusal must come before the write; otherwise the path would remain in the store even
  // though the caller received an error.
  EXPECT_FALSE(d.param_store()->get_value("calibration.hand_model_path"));
}

// Started by the test below as a second process: reads the glove's sensitivity and prints it.
TEST(DeviceRoadsChild, DISABLED_PrintsTheStoredSensitivity) {
  // The parent passes the simulator's address through the environment. Run on its own without that
  // variable, the test fails at the next line.
  const char* address = std::getenv("ROADS_CHILD_ADDRESS");
  ASSERT_NE(address, nullptr);
  DirectManager manager;
  auto device = manager.connect("child", address);
  ASSERT_TRUE(device) << device.error().message();
  // Nothing is set in this process, so a value can only come from what another process stored.
  auto value = device->get<float>(kSensitivity);
  ASSERT_TRUE(value) << value.error().message();
  // The parent searches the output for this text. Three decimals show 0.625 in full, since it is
  // exactly 5/8.
  std::printf("sensitivity=%.3f\n", *value);
  (void)SdkManager::global().disconnect("child");
}

// Shows that a set is written to lasting storage rather than held in this process's memory.
TEST(DeviceRoads, AnSdkSideSetIsReadBackByANewProcess) {
  Connected glove("glove");
  ASSERT_TRUE(glove.device) << glove.error;
  ASSERT_TRUE(glove.device->set<float>(kSensitivity, 0.625f));
  // The connection is closed and the handle dropped before the child connects; the simulator
  // object stays alive, because the child uses its address.
  ASSERT_TRUE(SdkManager::global().disconnect(glove.name));
  glove.device.reset();

  test::RunOptions options;
  // The child gets the home directory of this fixture along with the address, so that both
  // processes work with the same stored parameters.
  options.env = {{"HOME", glove.home.path().string()}, {"ROADS_CHILD_ADDRESS", glove.sim.address}};
  // Limits the child's run time, so a hanging connection cannot block the whole test run.
  options.timeout = 20s;
  // On Linux /proc/self/exe links to the running binary. The filter selects the single child test,
  // and the extra flag is needed because gtest skips names starting with DISABLED_ by default.
  const auto child =
      test::run_program(std::filesystem::read_symlink("/proc/self/exe"),
                        {"--gtest_also_run_disabled_tests",
                         "--gtest_filter=DeviceRoadsChild.DISABLED_PrintsTheStoredSensitivity"},
                        options);
  // A failed assertion in the child gives a non-zero exit code. The output is checked as well,
  // because the exit code alone would not show which value was read.
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
  EXPECT_NE(child.out.find("sensitivity=0.625"), std::string::npos) << child.out << child.err;
}

// A copy of the handle that outlives the connection must answer with one clear error, whichever
// operation is called.
TEST(DeviceRoads, ADisconnectedDeviceAnswersNothing) {
  Connected glove("glove");
  ASSERT_TRUE(glove.device) << glove.error;
  // The copy is made before disconnecting, so the calls below still have a handle after the
  // fixture's own is reset.
  OvixDevice d = *glove.device;
  ASSERT_TRUE(d.disconnect()) << error_text(d.disconnect());
  EXPECT_FALSE(SdkManager::global().device(glove.name));
  glove.device.reset();
  // This parameter is kept by the SDK and not by the glove, yet the closed connection takes
  // precedence and even the store is not consulted for an answer.
  EXPECT_EQ(error_text(d.get<float>(kSensitivity)), "Device disconnected");
  EXPECT_EQ(error_text(d.set<float>(kSensitivity, 1.0f)), "Device disconnected");
  EXPECT_EQ(error_text(d.subscribe<core::ImuData>("glove/imu")), "Device disconnected");
}

}  // namespace
}  // namespace ovix::sdk
