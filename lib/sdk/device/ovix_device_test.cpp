/*
 * Checks how a device handle comes into being: the device class chosen for it, what it tells the
 * hub and in which order, its hand side, its parameter store and its control mode observation. The
 * connections come from a helper whose backend is two lambdas, one saying it is open and one
 * returning a fixed table of three resources. The hub is found through a shared provider, which a
 * scoped object replaces and later restores. Tests that create handles declare their TestHome
 * first, so it is destroyed after them.
 */
#include "sdk/device/ovix_device.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/manager/client_manager.hpp"
#include "client/testing/log_capture.hpp"
#include "sdk/device/hand2/diagnostics/comm_diag.hpp"
#include "sdk/device_log/device_log_loader.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/storage/paths.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "support/files.hpp"

namespace ovix::sdk {
namespace {

using client::kAccessGet;
using client::kAccessSet;
using client::kAccessSub;

// Records the hub calls of a handle's creation.
struct RecordingHub : DeviceHubLink {
  // One entry per call, in call order, so comparing the whole vector checks the order and also
  // catches an extra or repeated call.
  std::vector<std::string> calls;
  // Starts away from zero, so a registration that never happened does not read as class 0.
  std::uint8_t device_class = 0xFF;
  std::shared_ptr<SdkParamStore> store;
  std::shared_ptr<client::ClientManager> connection;
  std::set<std::string> topics;
  std::set<std::string> resources;

  void register_device(const std::string& sn, std::uint8_t cls,
                       std::shared_ptr<SdkParamStore> s) override {
    calls.push_back("register_device " + sn);
    device_class = cls;
    store = std::move(s);
  }
  void set_device(const std::string& sn, std::shared_ptr<client::ClientManager> c) override {
    calls.push_back("set_device " + sn);
    connection = std::move(c);
  }
  void set_real_topics(const std::string& sn, std::set<std::string> t) override {
    calls.push_back("set_real_topics " + sn);
    topics = std::move(t);
  }
  void set_real_resources(const std::string& sn, std::set<std::string> r) override {
    calls.push_back("set_real_resources " + sn);
    resources = std::move(r);
  }
  void unregister_device(const std::string& sn) override { calls.push_back("unregister " + sn); }
};

// Swaps the hub provider for one scope. The hub pointer is not owned, so the hub must be declared
// before this object; handles declared after it are destroyed while the provider is still
// installed.
class ScopedHub {
 public:
  // The setter hands back the provider it replaces, which is kept for the destructor.
  explicit ScopedHub(DeviceHubLink* hub)
      : previous_(set_device_hub_provider([hub] { return hub; })) {}
  ~ScopedHub() { set_device_hub_provider(std::move(previous_)); }

 private:
  DeviceHubProvider previous_;
};

// Each call builds a new manager, so two calls with the same serial number give two distinct
// connections. The device name is "right_hand" whatever the side; the reported side travels only
// in the device info.
std::shared_ptr<client::ClientManager> native_manager(const std::string& sn,
                                                      std::uint8_t device_type,
                                                      std::uint8_t side = client::kHandUnknown) {
  auto backend = std::make_shared<client::NativeBackend>();
  backend->is_open = [] { return true; };
  backend->capability_table = [] {
    // The entries differ on purpose: one name has a leading slash, and control_mode lacks
    // subscribe access. The creation test expects the slash gone, and control_mode among the
    // resources but not among the topics.
    return client::build_capability_table(
        {{5,
          {{"/realtime_stream", 1, 0x0100, false, 0, kAccessSub},
           {"control_mode", 2, 0x0101, false, 0, kAccessGet | kAccessSet},
           {"log", 3, 0x0102, false, 0, kAccessSub}}}},
        {{"", 1, 5}});
  };
  client::DeviceInfo info;
  info.address = "native";
  info.serial_number = sn;
  info.transport = client::DeviceTransport::Native;
  info.device_type = device_type;
  info.handedness = side;
  return client::ClientManager::new_native("right_hand", sn, info, backend);
}

TEST(DeviceClass, FromTheReportedTypeAndTransport) {
  const std::string no_info =
      "Device info unavailable; using default device class. Virtual resources may not be "
      "available.";
  const std::string too_big =
      "Device type value exceeds supported range; virtual resource routing may be limited.";
  struct Case {
    // Wider than the 8-bit class, so that a value past its range can be passed in.
    std::uint16_t reported;
    bool native;
    std::uint8_t device_class;
    std::string warning;
  };
  // A reported 0 gives class 3 on a native connection, without a warning, but class 0 with a
  // warning otherwise. 0x0102 does not fit in 8 bits: its low byte, 2, becomes the class and the
  // range warning is returned.
  for (const Case& c : std::vector<Case>{{0, false, 0, no_info},
                                         {0, true, 3, ""},
                                         {1, false, 1, ""},
                                         {2, true, 2, ""},
                                         {254, false, 254, ""},
                                         {0x0102, false, 2, too_big}}) {
    SCOPED_TRACE(c.reported);
    const DeviceClassChoice choice = choose_device_class(c.reported, c.native);
    EXPECT_EQ(choice.device_class, c.device_class);
    EXPECT_EQ(choice.warning, c.warning);
  }
}

TEST(OvixDeviceCreation, RegistersWithTheHubInOrderWithTopicsAndResources) {
  testing::TestHome home;
  RecordingHub hub;
  ScopedHub installed(&hub);
  auto connection = native_manager("HND-0007", core::kDeviceClassHand2);
  const OvixDevice device = OvixDevice::create(connection, false);

  EXPECT_EQ(hub.calls,
            (std::vector<std::string>{"register_device HND-0007", "set_device HND-0007",
                                      "set_real_topics HND-0007", "set_real_resources HND-0007"}));
  EXPECT_EQ(hub.device_class, core::kDeviceClassHand2);
  // Compares the pointers: the hub must hold the very store the handle uses, not an equal one.
  EXPECT_EQ(hub.store, device.param_store());
  EXPECT_EQ(hub.connection, connection);
  EXPECT_EQ(hub.topics, (std::set<std::string>{"log", "realtime_stream"}));
  EXPECT_EQ(hub.resources, (std::set<std::string>{"control_mode", "log", "realtime_stream"}));

  EXPECT_EQ(device.device_name(), "right_hand");
  EXPECT_EQ(device.serial_number(), "HND-0007");
  EXPECT_EQ(device.device_type(), core::kDeviceClassHand2);
  EXPECT_FALSE(device.creation_flag());
  EXPECT_TRUE(device.same_connection(connection));
  // Same serial number and type but another manager, so the comparison is by connection object and
  // not by device identity.
  EXPECT_FALSE(device.same_connection(native_manager("HND-0007", core::kDeviceClassHand2)));
  EXPECT_EQ(device.param_store()->device_sn(), "HND-0007");
  EXPECT_EQ(device.param_store()->current_sdk_user_id().value(), "");
}

TEST(OvixDeviceCreation, CopiesShareTheirPartsAndTheHandStartsAsDocumented) {
  testing::TestHome home;
  const OvixDevice device = OvixDevice::from_connection(native_manager("HND-0008", 2));
  const OvixDevice copy = device;
  EXPECT_TRUE(copy.creation_flag());
  // Equal addresses show that a copy refers to the same state instead of duplicating it.
  EXPECT_EQ(&copy.hand_state(), &device.hand_state());
  EXPECT_EQ(&copy.tactile_calibration_lock(), &device.tactile_calibration_lock());
  EXPECT_EQ(device.hand_state().control_mode.load(), 255);
  EXPECT_FALSE(device.hand_state().mode_flag.load());
  // NaN is unequal even to itself, so an equality check could never pass here.
  EXPECT_TRUE(std::isnan(device.hand_state().hand_cell_c.load()));
  // The order matters: the copy takes the lock and nothing releases it, so the attempt through the
  // original fails only if both share one lock.
  EXPECT_TRUE(copy.tactile_calibration_lock().try_acquire());
  EXPECT_FALSE(device.tactile_calibration_lock().try_acquire());
}

TEST(OvixDeviceCreation, HandSideFromTheRecordElseTheSerialNumber) {
  testing::TestHome home;
  struct Case {
    std::string sn;
    std::uint8_t reported;
    std::string side;
  };
  // The first two rows share a serial number that alone yields "right", so "left" in the first
  // proves that the reported side wins. With the side unknown, J yields "left" and X yields an
  // empty text.
  for (const Case& c : std::vector<Case>{{"HNDK0001", client::kHandLeft, "left"},
                                         {"HNDK0001", client::kHandUnknown, "right"},
                                         {"HNDJ0001", client::kHandUnknown, "left"},
                                         {"HNDX0001", client::kHandUnknown, ""}}) {
    SCOPED_TRACE(c.sn);
    const OvixDevice device = OvixDevice::create(native_manager(c.sn, 2, c.reported), true);
    EXPECT_EQ(device.handedness_text(), c.side);
  }
}

TEST(OvixDeviceCreation, TheStoreFallsBackToAnEmptyThenAnInMemoryStore) {
  testing::TestHome home;
  client::testing::LogCapture logs;
  // The user's file for this device does not parse: an empty store of the current user.
  test::write_file(user_params_path("", "HND-0009").value(), "a = = 1\n");
  // The broken file is written before this call, since creation is what loads it. The user still
  // resolves; only the stored values are dropped, so the key "a" is not found.
  const OvixDevice empty = OvixDevice::create(native_manager("HND-0009", 2), true);
  EXPECT_EQ(empty.param_store()->current_sdk_user_id().value(), "");
  EXPECT_EQ(empty.param_store()->lookup("a"), nullptr);
  bool warned = false;
  for (const auto& line : logs.lines()) {
    // The flag accumulates over all captured lines, so other messages may come before or after the
    // expected one.
    warned |= line.level == base::log::Level::Warn &&
              line.message.find("HND-0009") != std::string::npos &&
              line.message.ends_with("; starting from an empty store");
  }
  EXPECT_TRUE(warned) << logs.all();

  // The user registry does not parse either: no user, an unbound store.
  test::write_file(user_registry_path(), "not = = toml\n");
  const OvixDevice unbound = OvixDevice::create(native_manager("HND-0010", 2), true);
  // No user at all, unlike the empty id above, which is a resolved user.
  EXPECT_FALSE(unbound.param_store()->current_sdk_user_id());
  bool errored = false;
  for (const auto& line : logs.lines()) {
    errored |=
        line.level == base::log::Level::Error &&
        line.message.starts_with("Failed to resolve current SDK user for HND-0010: ") &&
        line.message.ends_with(". Param persistence is disabled until user switch succeeds.");
  }
  EXPECT_TRUE(errored) << logs.all();
  // The handles' device services end before the log capture and the home folder go.
  for (const char* sn : {"HND-0009", "HND-0010"}) {
    stop_device_log(sn);
    stop_comm_diag_poll(sn);
  }
}

TEST(OvixDeviceCreation, ObservesControlModeFromTheStart) {
  testing::TestHome home;
  const OvixDevice device = OvixDevice::create(native_manager("HND-0011", 2), true);
  // Observing starts before the guard is created, so both events are already queued when try_recv
  // reads them.
  auto events = device.observe_parameter("control_mode");
  // A path below the observed one counts too, and the events carry the full path.
  auto guard = begin_parameter_observation(device.param_observers(), "control_mode/joint_3");
  ASSERT_TRUE(guard);
  guard->finish(true);
  // Nobody observes this path here, so no guard is returned.
  EXPECT_FALSE(begin_parameter_observation(device.param_observers(), "effort_limit"));
  auto first = events.try_recv();
  auto second = events.try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->kind, ParamObservationKind::Started);
  EXPECT_EQ(second->kind, ParamObservationKind::Succeeded);
  EXPECT_EQ(*second->path, "control_mode/joint_3");
}

}  // namespace
}  // namespace ovix::sdk
