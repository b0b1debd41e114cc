// The typed routines against simulated devices on loopback, connected through the SDK manager:
// a device-side action with its observation, and one global typed subscription fed by two
// devices.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <set>
#include <thread>

#include "client/manager/client_manager.hpp"
#include "client/runtime.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types.hpp"
#include "sdk/device/device_catalog.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/device/testing/connected_sim.hpp"
#include "sdk/device/virtual_resources.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/manager/sharing_hooks.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "sdk/subscription_hub/subscription_hub.hpp"
#include "sdk/subscription_hub/virtual_resources.hpp"
#include "sdk/typed/action.hpp"
#include "sdk/typed/typed_routines.hpp"
#include "sdk/typed/typed_test_support.hpp"
#include "support/sim/launch.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;

using testing::DirectManager;
using testing::error_of;
using testing::run_now;

// Runs one action end to end on a simulated hand, then walks the refusals, each matched by its
// full error text. `run_now` drives every builder on a private io_context, so each outcome is
// complete before the next check starts.
TEST(TypedOnTheSimulator, ADeviceSideActionIsWrittenAndObserved) {
  testing::TestHome home;
  auto sim = test::start_sim("hand2", {"--device-layer", "--trace"});
  DirectManager manager;
  auto device = manager.connect("actions", sim.address);
  ASSERT_TRUE(device) << device.error().message();

  // The observation is opened before the action runs, so that Started and Succeeded are there to
  // be read afterwards, in that order.
  auto events = device->observe_parameter("identify");
  auto outcome = run_now(ExecuteBuilder(*device, "identify").run());
  ASSERT_TRUE(outcome) << error_of(outcome);
  EXPECT_EQ(std::get<DeviceActionOutcome>(*outcome).action, "identify");
  EXPECT_TRUE(sim.wait_for("{\"action\":\"identify\"}", 5s));
  auto begin = events.recv_for(2s);
  auto end = events.recv_for(2s);
  ASSERT_TRUE(begin && end);
  EXPECT_EQ(begin->kind, ParamObservationKind::Started);
  EXPECT_EQ(end->kind, ParamObservationKind::Succeeded);

  // Refused before anything is sent: a parameter, and a resource without ACTION access.
  ExecuteBuilder with_parameter(*device, "identify");
  // The added parameter is the only difference from the run that succeeded above, so the refusal
  // can only come from it. The builder is named here to take the parameter, hence the explicit
  // move into `run()`, which the temporaries elsewhere do not need.
  with_parameter.param_bool("twice", true);
  EXPECT_EQ(error_of(run_now(std::move(with_parameter).run())),
            "Internal error: Operation 'identify' does not accept parameters, got: [\"twice\"]");
  EXPECT_EQ(error_of(run_now(ExecuteBuilder(*device, "hand_side").run())),
            "Access denied for 'hand_side': resource does not support ACTION operation");
  EXPECT_EQ(error_of(run_now(ExecuteBuilder(*device, "no_such_action").run())),
            "Path not found: no_such_action");
  // An SDK action on the wrong device type, and one whose executor is not in this program.
  EXPECT_EQ(error_of(run_now(ExecuteBuilder(*device, "calibrate").run())),
            "Unsupported operation: Operation 'calibrate' is not supported by device 0x02. "
            "Supported devices: [1]");
  // Registering an empty executor hands back the one it replaces. The table is process-wide, so
  // the previous executor is kept in `linked` and put back after the check; otherwise later tests
  // in the same process would find "rollback" unavailable.
  auto linked = register_action_executor("rollback", {});
  EXPECT_EQ(error_of(run_now(ExecuteBuilder(*device, "rollback").run())),
            "Unsupported operation: action 'rollback' is not available in this build");
  register_action_executor("rollback", std::move(linked));
  (void)SdkManager::global().disconnect("actions");
}

// A global topic of the test's own on the glove class, computed from each glove's IMU stream:
// every message becomes one transform whose child frame is the glove's serial number.
std::string imu_topic;
constexpr std::string_view kGlobalTopic = "test_global_tf";

// The parameters are taken by value because the coroutine runs detached: its frame has to own the
// channel ends and the serial after the handler has returned.
asio::awaitable<void> tag_each(HubMessageReceiver input, HubSender output, std::string serial) {
  for (;;) {
    auto item = co_await input.async_recv(asio::use_awaitable);
    if (!item) {
      // Lagging only means that older input was dropped, so the loop goes on with what is still
      // queued. Any other channel error ends the task, and with it the output sender it owns.
      if (item.error().code == base::channel::ChannelErrc::Lagged) continue;
      co_return;
    }
    core::FrameTransforms value;
    // `serial` is copied into each message, not moved, because the next pass needs it again.
    value.transforms.push_back(core::FrameTransform{1, "world", serial, {}, {}});
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(core::compact_to_bytes(value));
    // A failed send ends the task, so it does not go on consuming IMU messages for an output that
    // no longer takes them.
    if (!output.send(std::move(bytes))) co_return;
  }
}

void install_test_global_topic() {
  ensure_device_catalog();
  static std::string input;
  // The assignment must come before `inputs` is initialized: the view takes its pointer and length
  // from the string at that moment, on the first call only. The string, array and table are static
  // so that the views stay valid after this function returns.
  input = imu_topic;
  static const std::string_view inputs[] = {input};
  static const VirtualResourceSpec table[] = {
      {kGlobalTopic,
       inputs,
       {},
       {Access::Sub},
       core::schema_id_of<core::FrameTransforms> | kVirtualGlobal}};
  process_virtual_catalog().set_table(core::kDeviceClassGlove, table);
  process_virtual_catalog().set_handler(
      core::kDeviceClassGlove, std::string(kGlobalTopic),
      [](HubMessageReceiver primary, std::shared_ptr<SdkParamStore> store, VirtualHandlerParams,
         client::Runtime& runtime) -> Result<HubMessageReceiver, SdkError> {
        auto [sender, receiver] = base::channel::make_broadcast<HubMessage>(1024);
        // The strand keeps the coroutine's steps from overlapping on the runtime's executor. The
        // serial comes from the store passed to this handler call, which is what tells the two
        // gloves' transforms apart in the merged stream.
        asio::co_spawn(asio::make_strand(runtime.executor()),
                       tag_each(std::move(primary), std::move(sender), store->device_sn()),
                       asio::detached);
        // A structured binding is not moved implicitly on return, so the move is spelled out.
        return std::move(receiver);
      });
}

// Both gloves feed one topic, and the child frame of each transform shows which glove it came
// from. The first glove connects before the topic is installed because its topic list supplies the
// IMU path that the table names as input.
TEST(TypedOnTheSimulator, AGlobalTypedSubscriptionMergesTwoDevices) {
  testing::TestHome home;
  auto left = test::start_sim("glove", {"--sn", "SIM-GLOVE-LEFT"});
  auto right = test::start_sim("glove", {"--sn", "SIM-GLOVE-RIGHT"});
  DirectManager manager;
  auto a = manager.connect("glove-a", left.address);
  ASSERT_TRUE(a) << a.error().message();
  for (const auto& topic : a->topic_list_all()) {
    if (topic.real && topic.path.ends_with("imu")) imu_topic = topic.path;
  }
  ASSERT_FALSE(imu_topic.empty());
  install_test_global_topic();
  // A failed ASSERT returns from the test at once, so the glove table is restored by a destructor,
  // which runs on that path too. The catalog is shared by the process and would otherwise keep the
  // test's topic.
  struct RestoreGloveTable {
    ~RestoreGloveTable() {
      process_virtual_catalog().set_table(core::kDeviceClassGlove,
                                          virtual_resource_specs(core::kDeviceClassGlove));
    }
  } restore;
  auto b = manager.connect("glove-b", right.address);
  ASSERT_TRUE(b) << b.error().message();

  // Asked with another type: the declared type first, nothing subscribed.
  EXPECT_EQ(
      error_of(subscribe_global<core::JointStateFrame>(SdkManager::global(), kGlobalTopic)),
      "Internal error: Type mismatch for global 'test_global_tf': expected FrameTransforms, got "
      "ovix_core::schemas::generated::joint_state_frame::JointStateFrame");

  auto first = subscribe_global<core::FrameTransforms>(SdkManager::global(), kGlobalTopic);
  ASSERT_TRUE(first) << error_of(first);
  EXPECT_EQ(first->device(), "__global__");
  EXPECT_EQ(first->stream_id(), 0);
  EXPECT_EQ(first->encoding(), 0);
  EXPECT_FALSE(first->handle().released());
  auto second = subscribe_global<core::FrameTransforms>(SdkManager::global(), kGlobalTopic);
  ASSERT_TRUE(second) << error_of(second);

  // The order in which the gloves' messages arrive is not fixed. The set absorbs repeats: after
  // LEFT, LEFT, RIGHT its size is 2 and the loop ends on the third pass.
  std::set<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (seen.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    auto value = run_now(first->recv());
    ASSERT_TRUE(value) << error_of(value);
    ASSERT_EQ(value->transforms.size(), 1u);
    seen.insert(value->transforms[0].child_frame_id);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"SIM-GLOVE-LEFT", "SIM-GLOVE-RIGHT"}));

  // Releasing one subscription leaves the other receiving.
  first->release();
  // The local release is reported as "Stream closed", while both gloves are still connected.
  EXPECT_EQ(error_of(first->try_recv()), "Stream closed");
  auto later = run_now(second->recv());
  EXPECT_TRUE(later) << error_of(later);
  second->release();
  (void)SdkManager::global().disconnect("glove-a");
  (void)SdkManager::global().disconnect("glove-b");
}

}  // namespace
}  // namespace ovix::sdk
