/*
 * Tests the process-wide SdkManager: connecting, scan records, registration and release of
 * connections, the sharing host and SDK users. Most tests install Hooked, register a connection
 * that needs no device, and then check what the hooks wrote to a shared Journal and what
 * holdings() still reports; the last group runs against a simulated device or an unserved port on
 * loopback. The manager outlives each test, so a test that registers a connection also lets go of
 * it before the earlier hooks are put back. Tasks write to the journal from their own threads, so
 * the lines of such a task are polled for with a deadline unless the manager has already waited
 * for it. Order is proved by comparing positions in the journal.
 */
#include "sdk/manager/sdk_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.hpp"
#include "base/sha256.hpp"
#include "client/manager/client_manager.hpp"
#include "client/runtime.hpp"
#include "client/testing/log_capture.hpp"
#include "sdk/manager/device_hooks.hpp"
#include "sdk/manager/sdk_manager_internal.hpp"
#include "sdk/manager/sharing_defaults.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/storage/paths.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "sdk/storage/user_registry.hpp"
#include "sdk/telemetry/telemetry.hpp"
#include "sdk/telemetry/testing/fresh_serial.hpp"
#include "sdk/telemetry/testing/process_telemetry.hpp"
#include "sdk/telemetry/testing/queued_events.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/sim/launch.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;
using client::DeviceTransport;
using client::ScannedDevice;

// ---------------------------------------------------------------------------------------------
// Fixtures

// Everything the manager's hooks were asked, in order.
class Journal {
 public:
  // Hooks call this from task threads while the test thread reads, so each access to the lines
  // goes through the mutex.
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy, so a caller can walk the lines without the lock while tasks keep adding to the
  // journal.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Searches a snapshot for the whole line, not for a part of it. The lock is taken inside lines()
  // alone; std::mutex is not recursive, so holding it here as well would deadlock.
  bool has(const std::string& line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // Index of the first line, or -1.
  int index(const std::string& line) const {
    // With a repeated line the first position counts, so a later connection under the same name
    // does not hide when an earlier one ended.
    const auto all = lines();
    auto found = std::find(all.begin(), all.end(), line);
    return found == all.end() ? -1 : static_cast<int>(found - all.begin());
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Stands in for the device hub and journals only registration and unregistration, by serial number
// and not by connection name. It refers to a journal it does not own; both live in the same State,
// so neither outlasts the other for long enough to matter.
struct JournalHub : DeviceHubLink {
  explicit JournalHub(Journal& j) : journal(j) {}
  Journal& journal;
  void register_device(const std::string& sn, std::uint8_t,
                       std::shared_ptr<SdkParamStore>) override {
    journal.add("hub register " + sn);
  }
  // This call and the two below leave no trace, since no test here checks them.
  void set_device(const std::string&, std::shared_ptr<client::ClientManager>) override {}
  void set_real_topics(const std::string&, std::set<std::string>) override {}
  void set_real_resources(const std::string&, std::set<std::string>) override {}
  void unregister_device(const std::string& sn) override { journal.add("hub unregister " + sn); }
};

// Installs recording hooks for one test and puts the earlier ones back at its end. The hooks
// share their journal, so tasks that end after the test (aborted without a wait) stay safe.
class Hooked {
 public:
  // The defaults describe a connection that is not Zenoh, whose token task reports 4 at once and
  // whose bridge ends when it is told to. Tests name only the fields they change; designated
  // initializers must follow the order of declaration, so moving a field can stop a test from
  // compiling.
  struct Options {
    bool zenoh_backend = false;
    bool direct_access = false;
    bool bridge_hangs = false;
    // With no value the token task never reports, which makes registration run into its time
    // limit. The 4 comes back in the journal as the priority handed to the bridge watcher.
    std::optional<std::uint32_t> node_number = 4;
    // Runs inside the token task just before it reports, while registration is still waiting for
    // the number.
    std::function<void()> before_node_report;
    std::function<void()> open_shared_session;  // none: the manager opens nothing beside a connect
  };

  explicit Hooked(Options options)
      : state_(std::make_shared<State>(std::move(options))), journal(state_->journal) {
    // The manager's first use installs its own sharing hooks unless some are set: it comes
    // first, so that the hooks put back at the end are the manager's for the tests after this.
    (void)SdkManager::global();
    // Every hook captures this copy of the pointer and none captures the fixture itself, so a task
    // still running after the fixture is gone writes to a journal that still exists.
    auto st = state_;
    ManagerSharingHooks s;
    s.is_zenoh_backend = [st](const client::ClientManager&) { return st->options.zenoh_backend; };
    s.direct_access = [st](const client::ClientManager&) { return st->options.direct_access; };
    // Plays the whole life of a bridge: it blocks until the manager cancels its token, so the end
    // line shows that the bridge was told to stop and not that it ran out of work.
    s.run_device_bridge = [st](const std::string& name, std::shared_ptr<client::ClientManager>,
                               base::channel::CancellationToken shutdown) {
      st->journal.add("bridge start " + name);
      if (st->options.bridge_hangs) {
        // Ignores the shutdown token and outlasts the two seconds a release waits for a bridge, so
        // that wait has to time out.
        std::this_thread::sleep_for(3s);
      } else {
        shutdown.wait();
      }
      st->journal.add("bridge end " + name);
    };
    // The task lives as long as the token is held: after reporting it blocks on stop, so its end
    // line can appear only once the manager has given the token up.
    s.node_token_task = [st](const std::string& name, const std::string& key,
                             std::function<void(std::optional<std::uint32_t>)> report,
                             base::channel::CancellationToken stop) {
      st->journal.add("node token " + name + " " + key);
      if (st->options.before_node_report) st->options.before_node_report();
      if (st->options.node_number) report(st->options.node_number);
      stop.wait();
      st->journal.add("node token end " + name);
    };
    // Left unset when the test gives no function. A lambda wrapped around an empty std::function
    // would count as set and throw std::bad_function_call when called.
    if (st->options.open_shared_session)
      s.open_shared_session = [st] { st->options.open_shared_session(); };
    // Journals the priority it receives, which lets a test see the number that registration
    // settled on, whether reported or fallen back to.
    s.bridge_watcher_task = [st](const std::string& name, const std::string&,
                                 std::shared_ptr<client::ClientManager>, std::uint32_t priority,
                                 base::channel::CancellationToken stop) {
      st->journal.add("bridge watcher " + name + " priority " + std::to_string(priority));
      stop.wait();
      st->journal.add("watcher end " + name);
    };
    s.disconnect_only_watcher_task = [st](const std::string& name, const std::string&,
                                          std::shared_ptr<client::ClientManager>,
                                          base::channel::CancellationToken stop) {
      st->journal.add("disconnect-only watcher " + name);
      stop.wait();
      st->journal.add("watcher end " + name);
    };
    // The setter hands back the hooks it replaces; they are kept for the destructor.
    previous_sharing_ = set_manager_sharing_hooks(std::move(s));

    // The start and readback hooks journal the connection name, the stop and remove hooks the
    // serial number. A test must search for the matching one.
    DeviceLayerHooks d;
    d.start_glove_error_code_log = [st](const std::string& name, const OvixDevice&) {
      st->journal.add("glove error-code log " + name);
    };
    d.start_hand2_error_code_log = [st](const std::string& name, const OvixDevice&) {
      st->journal.add("hand2 error-code log " + name);
    };
    d.start_hand2_diagnostics = [st](const std::string& name, const OvixDevice&) {
      st->journal.add("hand2 diagnostics " + name);
    };
    d.readback_control_mode = [st](const std::string& name, const OvixDevice&) {
      st->journal.add("control mode readback " + name);
    };
    d.stop_hand2_diagnostics = [st](const std::string& sn) {
      st->journal.add("hand2 diagnostics stop " + sn);
    };
    d.stop_comm_diag_poll = [st](const std::string& sn) {
      st->journal.add("comm-diag stop " + sn);
    };
    d.remove_emf_confidence_state = [st](const std::string& sn) {
      st->journal.add("emf remove " + sn);
    };
    d.stop_device_log_subscription = [st](const std::string& sn) {
      // Looks the context up at the moment of the call and writes its line before the stop line.
      // The line therefore appears only if the release dropped the telemetry context before it
      // stopped the log subscription.
      if (!DeviceTelemetryRegistry::process().context(sn))
        st->journal.add("telemetry context gone " + sn);
      st->journal.add("device log stop " + sn);
    };
    previous_device_ = set_device_layer_hooks(std::move(d));
    // The provider returns a plain pointer into State. The captured shared pointer keeps that hub
    // alive for as long as the provider is installed.
    previous_hub_ = set_device_hub_provider([st] { return &st->hub; });
  }
  // Restores all three sets of hooks. Tasks that have not ended keep State alive through their own
  // captures, so nothing is waited for here.
  ~Hooked() {
    set_manager_sharing_hooks(std::move(previous_sharing_));
    set_device_layer_hooks(std::move(previous_device_));
    set_device_hub_provider(std::move(previous_hub_));
  }

 private:
  // The order of the members matters: the hub is built with a reference to the journal, so the
  // journal is declared before it and destroyed after it.
  struct State {
    explicit State(Options o) : options(std::move(o)), hub(journal) {}
    Options options;
    Journal journal;
    JournalHub hub;
  };
  // Declared above the journal reference on purpose. Members are initialised in order of
  // declaration, and the constructor binds that reference through this pointer.
  std::shared_ptr<State> state_;

 public:
  // Refers into State, so tests and hooks see the same lines. It is valid while the fixture lives.
  Journal& journal;

 private:
  ManagerSharingHooks previous_sharing_;
  DeviceLayerHooks previous_device_;
  DeviceHubProvider previous_hub_;
};

// A connection that needs no device: a native backend with a small table. `on_close` is
// called as the connection closes.
std::shared_ptr<client::ClientManager> fake_connection(const std::string& name,
                                                       const std::string& sn,
                                                       std::uint8_t device_type,
                                                       std::function<void()> on_close = nullptr) {
  auto backend = std::make_shared<client::NativeBackend>();
  // Shared by the two closures below, which the backend may keep after this function has returned.
  auto open = std::make_shared<std::atomic<bool>>(true);
  backend->is_open = [open] { return open->load(); };
  backend->close = [open, on_close = std::move(on_close)]() -> Result<void, client::ClientError> {
    // Runs while the flag is still true and before it is cleared, so closing an already closed
    // connection reports success without calling on_close again.
    if (on_close && open->load()) on_close();
    open->store(false);
    return {};
  };
  backend->capability_table = [] {
    return client::build_capability_table(
        {{5, {{"state", 2, 0x0100, false, 0, client::kAccessGet}}}}, {{"", 1, 5}});
  };
  client::DeviceInfo info;
  info.address = "native";
  info.serial_number = sn;
  info.transport = DeviceTransport::Udp;
  // Decides which device-layer hooks a registration calls: 1 brings the glove hook, 2 the hand2
  // hooks and 0 none of them, as DiagnosticsTasksByClass checks.
  info.device_type = device_type;
  return client::ClientManager::new_native(name, sn, info, backend);
}

// A fake connection in the process's device registry too, as a connect leaves it: a
// disconnect closes it there.
std::shared_ptr<client::ClientManager> registered_connection(const std::string& name,
                                                             const std::string& sn,
                                                             std::function<void()> on_close) {
  auto connection = fake_connection(name, sn, 0, std::move(on_close));
  // Fails the test if the registry refuses the name, for example while it is still taken. EXPECT
  // is used because ASSERT returns without a value, which does not compile in a function that
  // returns one.
  EXPECT_TRUE(client::registry_global().register_existing(name, connection));
  return connection;
}

// Fills only the two fields the summary line depends on; a test that needs more sets them itself.
ScannedDevice scanned(DeviceTransport transport, std::string address) {
  ScannedDevice d;
  d.transport = transport;
  d.address = std::move(address);
  return d;
}

// Clears the time sync interval, so that a connect in these tests does not depend on whatever
// default the options carry.
SdkConnectOptions test_options() {
  SdkConnectOptions o;
  o.auto_time_sync_interval_ms = std::nullopt;
  return o;
}

// ---------------------------------------------------------------------------------------------
// Names, addresses, scan summary

// A takeover connects the device again with what its last connect asked for: its handshake,
// heartbeat, time sync, endpoint and whether it may only attach. Only the held retry is left to
// the takeover's watcher, and a share is waited for only when one is there.
TEST(ManagerConnect, AReconnectByNameKeepsTheLastConnectsOptions) {
  // Each field a reconnect must keep gets an explicit value here and a check below. An option
  // added later that has to survive a takeover needs both, or its loss goes unnoticed.
  SdkConnectOptions asked;
  asked.auto_time_sync_interval_ms.reset();
  asked.handshake_attempt_timeout_ms = 250;
  asked.handshake_retries = 3;
  // From the range reserved for documentation. Nothing is dialled: the test only passes options
  // through a function.
  asked.zenoh_connect_endpoint = "192.0.2.7:7447";
  asked.heartbeat_interval_ms = 200;
  asked.heartbeat_miss_limit = 5;
  asked.attach_only = true;
  asked.zenoh_session_role = kZenohRoleClientAttach;
  asked.held_retry_within = 10s;
  const SdkConnectOptions again = internal::reconnect_options(asked);
  EXPECT_FALSE(again.auto_time_sync_interval_ms);
  EXPECT_EQ(again.handshake_attempt_timeout_ms, std::optional<std::uint16_t>(250));
  EXPECT_EQ(again.handshake_retries, std::optional<std::uint16_t>(3));
  EXPECT_EQ(again.zenoh_connect_endpoint, std::optional<std::string>("192.0.2.7:7447"));
  EXPECT_EQ(again.heartbeat_interval_ms, 200);
  EXPECT_EQ(again.heartbeat_miss_limit, 5);
  EXPECT_TRUE(again.attach_only);
  EXPECT_EQ(again.zenoh_session_role, kZenohRoleClientAttach);
  EXPECT_FALSE(again.held_retry_within) << "the watcher's retry would run inside each of its tries";
  EXPECT_TRUE(again.share_wait_only_when_shared);

  // A name never connected through `connect` (registered by hand): the defaults.
  const SdkConnectOptions defaults;
  const SdkConnectOptions unsaved = internal::reconnect_options(std::nullopt);
  EXPECT_EQ(unsaved.auto_time_sync_interval_ms, defaults.auto_time_sync_interval_ms);
  EXPECT_EQ(unsaved.heartbeat_interval_ms, defaults.heartbeat_interval_ms);
  EXPECT_FALSE(unsaved.attach_only);
  EXPECT_FALSE(unsaved.held_retry_within);
  // Set even though no options were saved, so it is the reconnect itself that turns this on and
  // not something the last connect asked for.
  EXPECT_TRUE(unsaved.share_wait_only_when_shared);
}

// Walks a table of refusals and compares the complete message text, so rewording an error in the
// manager means changing its row here. No hooks are installed, because a refused connect must end
// before anything is registered.
TEST(ManagerConnect, RefusedNamesAndAddressesReachNoDevice) {
  testing::TestHome home;
  struct Case {
    std::string name;
    ConnectTarget target;
    bool attach_only;
    std::string message;
  };
  // The order of the checks shows in the rows. A bad name is reported although its address is well
  // formed. Colons inside the brackets of an IPv6 address do not count as a port. The same usb
  // address appears twice: with attach_only the attach rule answers, without it the connect gets
  // as far as opening the driver. The two driver rows hold only for a build without the USB
  // driver.
  const std::vector<Case> cases = {
      {"", ByAddress{"127.0.0.1:9"}, false, "Invalid device name '': device name cannot be empty"},
      {"a/b.c", ByAddress{"127.0.0.1:9"}, false,
       "Invalid device name 'a/b.c': device name cannot contain '/' character"},
      {"__global__", ByAddress{"127.0.0.1:9"}, false,
       "Invalid device name '__global__': device name '__global__' is reserved for "
       "device-independent subscriptions"},
      {"hand", ByAddress{"192.168.1.10"}, false,
       "Unsupported operation: connecting by address requires a port, e.g. \"192.168.1.10:7447\" "
       "— got \"192.168.1.10\""},
      {"hand", ByAddress{"[fe80::1]"}, false,
       "Unsupported operation: connecting by address requires a port, e.g. \"[fe80::1]:7447\" — "
       "got \"[fe80::1]\""},
      {"hand", ByAddress{"/dev/ttyACM0"}, false,
       "Unsupported operation: Direct USB path connection not yet supported. Use scan() + connect "
       "by SN."},
      {"hand", ByAddress{"127.0.0.1:9"}, true,
       "Unsupported operation: attach-only connections require a discovered shared Zenoh device"},
      {"hand", ByAddress{"usb:0483:2000:ABC"}, true,
       "Unsupported operation: attach-only connections require a shared Zenoh device target"},
      {"hand", ByAddress{"usb:0483:2000:ABC"}, false,
       "Internal error: hand open: feature unsupported by current firmware or platform: OvixHand "
       "USB driver is not included in this build"},
      {"hand", NativeTarget{"", false}, false,
       "Internal error: hand open: feature unsupported by current firmware or platform: OvixHand "
       "USB driver is not included in this build"},
      {"hand", NativeTarget{"ABC", true}, true,
       "Unsupported operation: attach-only connections are unavailable for native USB targets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SdkConnectOptions options = test_options();
    options.attach_only = c.attach_only;
    auto result = SdkManager::global().connect(c.name, c.target, options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    // Most rows use the same name, so a registration left behind by one of them would also show up
    // in the rows after it.
    EXPECT_FALSE(SdkManager::global().holdings(c.name).device);
  }
}

// A label with no device is left out of the line, and the order follows the label and not the
// scan: in the second case the Zenoh record is scanned first but printed last. The total counts
// every record, here 2 + 1 = 3.
TEST(ManagerScan, SummaryLine) {
  struct Case {
    std::vector<ScannedDevice> devices;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{}, "scan complete: no devices found"},
      {{scanned(DeviceTransport::Zenoh, "zenoh://SN_1"),
        scanned(DeviceTransport::Udp, "10.0.0.2:5000"),
        scanned(DeviceTransport::Udp, "10.0.0.3:5000")},
       "scan complete: 3 device(s) total (Udp: 2, Zenoh: 1)"},
      // A Zenoh record with a direct address counts as Udp; labels in byte order.
      {{scanned(DeviceTransport::Zenoh, "10.0.0.4:7447"),
        scanned(DeviceTransport::Usb, "/dev/ttyACM0"),
        scanned(DeviceTransport::Native, "usb:0483:2000:X")},
       "scan complete: 3 device(s) total (Native: 1, Udp: 1, Usb: 1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(scan_summary_line(c.devices), c.line);
}

// Checks the copy field by field. Transport and device type pass through unchanged, while an empty
// local address becomes no value, so readers of a record test for presence and not for empty text.
TEST(ManagerScan, RecordsCarryTheScanFields) {
  ScannedDevice d = scanned(DeviceTransport::Usb, "/dev/ttyACM3");
  d.serial_number = "GLV-1";
  d.firmware_version = "2.8.0";
  d.local_ip = "";
  d.handedness = 1;
  d.device_type = 1;
  const DiscoveryRecord r = discovery_record_from(d);
  EXPECT_EQ(r.address, "/dev/ttyACM3");
  EXPECT_EQ(r.serial_number, "GLV-1");
  EXPECT_EQ(r.firmware_version, "2.8.0");
  EXPECT_FALSE(r.local_ip);  // an empty second text is not taken
  EXPECT_EQ(r.handedness, 1);
  EXPECT_EQ(r.transport, DeviceTransport::Usb);
  EXPECT_EQ(r.device_type, 1);
}

// The lookup filters by transport, compares the address as plain text and returns only the serial
// number. Where two Zenoh records share an address the first in the list wins, so the order of the
// records decides the result.
TEST(ManagerScan, AZenohRecordIsFoundByItsExactAddress) {
  auto record = [](DeviceTransport t, std::string address, std::string sn) {
    DiscoveryRecord r;
    r.transport = t;
    r.address = std::move(address);
    r.serial_number = std::move(sn);
    return r;
  };
  const std::vector<DiscoveryRecord> records = {
      record(DeviceTransport::Udp, "10.0.0.5:7447", "UDP-1"),
      record(DeviceTransport::Zenoh, "10.0.0.5:7447", "ZEN-1"),
      record(DeviceTransport::Zenoh, "10.0.0.5:7447", "ZEN-2"),
      record(DeviceTransport::Zenoh, "zenoh://AB_1", "AB_1"),
  };
  struct Case {
    std::string address;
    std::optional<std::string> serial;
  };
  const Case cases[] = {
      {"10.0.0.5:7447", "ZEN-1"},  // the first Zenoh record; the UDP one before it does not count
      {"zenoh://AB_1", "AB_1"},
      {"10.0.0.5:7448", std::nullopt},
      {"10.0.0.5:7447 ", std::nullopt},  // exactly, not after trimming
      {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(find_zenoh_record(records, c.address), c.serial) << c.address;
  // An empty record list gives the same answer as an address that is not listed: no value, and no
  // error.
  EXPECT_EQ(find_zenoh_record({}, "10.0.0.5:7447"), std::nullopt);
}

TEST(ManagerConnect, ADisconnectRecordsItsReasonInTheCloseEvent) {
  using R = client::DisconnectReason;
  const std::filesystem::path& queue = testing::started_process_telemetry();
  testing::TestHome home;
  // Clears the opt-out variable for the length of the test, so that a value set on the machine
  // cannot keep the close event from being queued.
  test::ScopedEnv device_telemetry("OVIX_DEVICE_TELEMETRY_DISABLE", std::nullopt);
  Hooked hooked({.zenoh_backend = false});
  SdkManager& manager = SdkManager::global();
  // Four reasons map to three recorded words: a transport error and an invalid session are both
  // recorded as "error", so the event alone cannot tell them apart.
  const struct {
    R reason;
    std::string sn;
    std::string recorded;
  } rows[] = {
      {R::HeartbeatTimeout, "CLOSE.HEARTBEAT", "timeout"},
      {R::UserInitiated, "CLOSE.USER", "active"},
      {R::TransportError, "CLOSE.TRANSPORT", "error"},
      {R::SessionInvalid, "CLOSE.SESSION", "error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sn);
    // The queue belongs to the process and may hold close events from other rows and tests. A
    // serial number of its own lets each row find exactly its event.
    const std::string sn = testing::fresh_serial(row.sn + ".");
    const std::string name = "close_event";
    manager.register_connection(name, fake_connection(name, sn, 2), false, false);
    auto done = manager.disconnect_with_reason(name, row.reason, nullptr);
    ASSERT_TRUE(done) << done.error().message();
    // Events have to reach the queue on disk before it is read below; without the flush the new
    // event could be missing.
    process_telemetry().flush();
    std::vector<std::string> reasons;
    for (const auto& e : testing::queued_events_named(queue, "behavior.connect_close")) {
      auto properties = base::json::parse(e.properties);
      ASSERT_TRUE(properties && properties->is_object()) << e.properties;
      // The event carries the serial number only as a SHA-256 hex digest, so the test hashes its
      // own serial to compare. Events of other devices, or without a text in this field, are
      // passed over.
      const auto* hashed = properties->as_object().find("sn");
      if (hashed == nullptr || !hashed->is_string() || hashed->as_string() != base::sha256_hex(sn))
        continue;
      reasons.push_back(
          properties->as_object().find("payload")->as_object().find("reason")->as_string());
    }
    // Comparing the whole list also proves that the disconnect recorded one close event and not
    // two.
    EXPECT_EQ(reasons, std::vector<std::string>{row.recorded});
  }
}

// ---------------------------------------------------------------------------------------------
// Registration

TEST(ManagerRegistration, TasksPerConnectionKind) {
  // Registers one connection of each kind and checks which tasks start and which of them the
  // manager then holds.
  testing::TestHome home;
  struct Case {
    std::string label;
    bool zenoh_backend;
    bool direct_access;
    bool sharing;
    bool attach;
    std::vector<std::string> started;  // journal lines expected, besides the hub's
    // Filled in the order device, bridge, node_token, watcher. So {true, false, true, true} for
    // zenoh_shared means a device, a token and a watcher, but no bridge.
    SdkManager::Holdings holdings;
  };
  // Without sharing a connection gets no task at all. A shared direct connection runs its own
  // bridge and claims a node token. A shared Zenoh connection gets a watcher instead of a bridge:
  // the disconnect-only one when it is attached or has direct access, otherwise the bridge
  // watcher, which needs a token for its priority. That priority is 4 because the fixture's token
  // task reports 4.
  const std::vector<Case> cases = {
      {"direct_shared",
       false,
       false,
       true,
       false,
       {"node token direct_shared SN_1_0", "bridge start direct_shared"},
       {true, true, true, false}},
      {"direct_private", false, false, false, false, {}, {true, false, false, false}},
      {"zenoh_attach",
       true,
       false,
       true,
       true,
       {"disconnect-only watcher zenoh_attach"},
       {true, false, false, true}},
      {"zenoh_direct_access",
       true,
       true,
       true,
       false,
       {"disconnect-only watcher zenoh_direct_access"},
       {true, false, false, true}},
      {"zenoh_not_sharing", true, false, false, false, {}, {true, false, false, false}},
      {"zenoh_shared",
       true,
       false,
       true,
       false,
       {"node token zenoh_shared SN_1_0", "bridge watcher zenoh_shared priority 4"},
       {true, false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Hooked hooked({.zenoh_backend = c.zenoh_backend, .direct_access = c.direct_access});
    SdkManager& manager = SdkManager::global();
    // The dots in this serial show where it is rewritten: the node token key carries SN_1_0, while
    // the hub is given SN.1.0 unchanged.
    const OvixDevice device = manager.register_connection(
        c.label, fake_connection(c.label, "SN.1.0", 0), c.sharing, c.attach);
    for (const auto& line : c.started) {
      // The tasks start on threads of their own, so a line may arrive after register_connection
      // has returned. Each line gets up to two seconds; one that never comes fails at the check
      // below and does not hang the test.
      const auto deadline = std::chrono::steady_clock::now() + 2s;
      while (!hooked.journal.has(line) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
      }
      EXPECT_TRUE(hooked.journal.has(line)) << line;
    }
    const auto h = manager.holdings(c.label);
    EXPECT_EQ(h.device, c.holdings.device);
    EXPECT_EQ(h.bridge, c.holdings.bridge);
    EXPECT_EQ(h.node_token, c.holdings.node_token);
    EXPECT_EQ(h.watcher, c.holdings.watcher);
    // Not polled for, since the hub is told during the registration call itself.
    EXPECT_TRUE(hooked.journal.has("hub register SN.1.0"));
    // A null connection means none in particular is expected, so the release takes whatever the
    // name holds. It has to happen in this round, before the round's hooks are replaced.
    ASSERT_TRUE(manager.release(c.label, nullptr, device.serial_number()));
    EXPECT_FALSE(manager.holdings(c.label).device);
  }
}

// The token task starts but never reports a number. Registration must still finish, give the token
// up and carry on with priority 1.
TEST(ManagerRegistration, ANodeTokenThatNeverReportsLeavesPriorityOne) {
  testing::TestHome home;
  Hooked hooked({.zenoh_backend = true, .node_number = std::nullopt});
  SdkManager& manager = SdkManager::global();
  const auto started = std::chrono::steady_clock::now();
  const OvixDevice device = manager.register_connection(
      "silent_token", fake_connection("silent_token", "SN2", 0), true, false);
  // Registration blocks while it waits about five seconds for the number. The bound sits slightly
  // lower to leave room for timer rounding, so this test is slow by design.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
  EXPECT_FALSE(manager.holdings("silent_token").node_token);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  // The two lines come from different tasks and may arrive in either order, so the loop waits
  // until both are there.
  while ((!hooked.journal.has("bridge watcher silent_token priority 1") ||
          !hooked.journal.has("node token end silent_token")) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(hooked.journal.has("bridge watcher silent_token priority 1"));
  // The fixture's token task ends only when its stop token is cancelled, so this line proves that
  // the manager cancelled it and did not merely forget it.
  EXPECT_TRUE(hooked.journal.has("node token end silent_token"));  // aborted
  ASSERT_TRUE(manager.disconnect("silent_token"));
}

// The device type alone chooses the diagnostics: 1 for the glove, 2 for the hand, and 0, which
// gets none. Sharing is off so that no bridge or token lines mix in.
TEST(ManagerRegistration, DiagnosticsTasksByClass) {
  testing::TestHome home;
  Hooked hooked({});
  SdkManager& manager = SdkManager::global();
  manager.register_connection("diag_glove", fake_connection("diag_glove", "G1", 1), false, false);
  manager.register_connection("diag_hand", fake_connection("diag_hand", "H2", 2), false, false);
  manager.register_connection("diag_other", fake_connection("diag_other", "X0", 0), false, false);
  const auto lines = hooked.journal.lines();
  EXPECT_TRUE(hooked.journal.has("glove error-code log diag_glove"));
  // The hand's three steps run in a fixed order: control mode readback, error-code log,
  // diagnostics. They are checked without polling because they are called during registration.
  EXPECT_LT(hooked.journal.index("control mode readback diag_hand"),
            hooked.journal.index("hand2 error-code log diag_hand"));
  EXPECT_LT(hooked.journal.index("hand2 error-code log diag_hand"),
            hooked.journal.index("hand2 diagnostics diag_hand"));
  // The hub's lines name the serial X0 and not the connection, so a line containing diag_other
  // could come only from a task or a diagnostics hook.
  for (const auto& line : lines) EXPECT_EQ(line.find("diag_other"), std::string::npos) << line;
  EXPECT_FALSE(hooked.journal.has("control mode readback diag_glove"));
  for (const char* name : {"diag_glove", "diag_hand", "diag_other"})
    ASSERT_TRUE(manager.disconnect(name));
}

// Registering a name that is already in use replaces the old connection, and the old one must be
// fully released before the new one is announced.
TEST(ManagerRegistration, APredecessorIsReleasedFirst) {
  testing::TestHome home;
  client::testing::LogCapture logs;
  Hooked hooked({});
  SdkManager& manager = SdkManager::global();
  manager.register_connection("again", fake_connection("again", "OLD.1", 0), true, false);
  const auto newer = fake_connection("again", "NEW.2", 0);
  manager.register_connection("again", newer, true, false);
  EXPECT_TRUE(
      logs.has("[again] cleaning up predecessor connection state (sn OLD.1) before re-register"))
      << logs.all();
  // Only the first bridge can have ended at this point, so its end line is unambiguous. It must
  // come before the new hub registration; otherwise two bridges would serve one name at the same
  // time.
  EXPECT_LT(hooked.journal.index("bridge end again"), hooked.journal.index("hub register NEW.2"));
  EXPECT_TRUE(hooked.journal.has("hub unregister OLD.1"));
  EXPECT_TRUE(manager.device("again")->same_connection(newer));
  // Releasing the predecessor must not take the newer connection's bridge with it.
  EXPECT_TRUE(manager.holdings("again").bridge);
  ASSERT_TRUE(manager.disconnect("again"));
}

// A disconnect that runs while registration is still starting tasks: each late task sees that
// the name no longer holds its connection and is stopped at once.
TEST(ManagerRegistration, ARacingDisconnectLeavesNoTaskBehind) {
  testing::TestHome home;
  SdkManager& manager = SdkManager::global();
  // The disconnect runs on a thread of its own and is joined, so it has finished before the token
  // number is reported. When registration goes on, the name is certain to be empty, and the race
  // has the same outcome on every run.
  Hooked hooked({.before_node_report = [&manager] {
    std::thread([&manager] { (void)manager.disconnect("racing"); }).join();
  }});
  manager.register_connection("racing", fake_connection("racing", "RACE", 0), true, false);
  // Registration returns normally although its connection is already gone, and it must not put its
  // late tasks back under the name.
  const auto h = manager.holdings("racing");
  EXPECT_FALSE(h.device);
  EXPECT_FALSE(h.node_token);
  EXPECT_FALSE(h.bridge);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  // The late tasks are told to stop, but their last lines may be written after register_connection
  // returns.
  while (
      (!hooked.journal.has("bridge end racing") || !hooked.journal.has("node token end racing")) &&
      std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(hooked.journal.has("node token end racing"));
  EXPECT_TRUE(hooked.journal.has("bridge end racing"));
}

// ---------------------------------------------------------------------------------------------
// Release

TEST(ManagerRelease, FixedOrderAndAPromptBridge) {
  testing::TestHome home;
  client::testing::LogCapture logs;
  Hooked hooked({.zenoh_backend = false});
  SdkManager& manager = SdkManager::global();
  manager.register_connection("ordered", fake_connection("ordered", "ORD", 0), true, false);
  // The context has to exist before the disconnect. Without this check, the line that reports it
  // gone would prove nothing.
  ASSERT_TRUE(DeviceTelemetryRegistry::process().context("ORD"));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(manager.disconnect("ordered"));
  // The fixture's bridge returns as soon as it is signalled, so the release must not use up its
  // two-second limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // The node token is aborted without a wait: its end is not ordered.
  const std::vector<std::string> order = {
      "bridge end ordered", "comm-diag stop ORD",         "emf remove ORD",
      "hub unregister ORD", "telemetry context gone ORD", "device log stop ORD"};
  // Checks neighbouring pairs: six lines give five pairs, and together those fix the whole order.
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    // A missing line has index -1, which is below every real position and would pass the
    // comparison that follows. With the left line of each pair known to be present, the last line
    // must be present too.
    EXPECT_GE(hooked.journal.index(order[i]), 0) << order[i];
    EXPECT_LT(hooked.journal.index(order[i]), hooked.journal.index(order[i + 1])) << order[i];
  }
  EXPECT_TRUE(logs.has("Sent shutdown signal to DeviceBridge for 'ordered'"));
  EXPECT_FALSE(logs.has("Bridge task for 'ordered' did not complete within 2s timeout"));
  // Once the disconnect is over, the name must hold none of the four things a registration can
  // leave under it.
  const auto h = manager.holdings("ordered");
  EXPECT_FALSE(h.device || h.bridge || h.node_token || h.watcher);
  // Disconnecting a name that was never connected succeeds and releases nothing.
  EXPECT_TRUE(manager.disconnect("never_connected"));
}

// The hand's diagnostics are stopped by a user's disconnect only, before the release; any other
// reason, and a release on its own, leave them to end with their connection.
TEST(ManagerRelease, OnlyAUsersDisconnectStopsTheHandsDiagnostics) {
  using R = client::DisconnectReason;
  testing::TestHome home;
  Hooked hooked({.zenoh_backend = false});
  SdkManager& manager = SdkManager::global();
  const struct {
    std::optional<R> reason;  // none: a release without a disconnect
    std::string sn;
    bool stopped;
  } rows[] = {
      {R::UserInitiated, "DS.USER", true},        {R::HeartbeatTimeout, "DS.HEARTBEAT", false},
      {R::TransportError, "DS.TRANSPORT", false}, {R::SessionInvalid, "DS.SESSION", false},
      {std::nullopt, "DS.RELEASE", false},
  };
  for (const auto& row : rows) {
    const std::string name = "diag_stop";
    // The rows share a name but not a serial number. The stop lines carry the serial, so a line
    // left by an earlier row cannot be taken for this one's.
    manager.register_connection(name, fake_connection(name, row.sn, 2), false, false);
    if (row.reason) {
      auto done = manager.disconnect_with_reason(name, *row.reason, nullptr);
      ASSERT_TRUE(done) << row.sn << ": " << done.error().message();
    } else {
      ASSERT_TRUE(manager.release(name, nullptr, row.sn)) << row.sn;
      ASSERT_TRUE(manager.disconnect(name));  // the registry entry is gone: nothing is stopped
    }
    const int stop = hooked.journal.index("hand2 diagnostics stop " + row.sn);
    EXPECT_EQ(stop >= 0, row.stopped) << row.sn;
    // Expected in every row, because it shows that the release ran. A missing diagnostics stop is
    // then a decision of the manager and not a release that never happened.
    EXPECT_GE(hooked.journal.index("comm-diag stop " + row.sn), 0) << row.sn;
    if (row.stopped) {
      EXPECT_LT(stop, hooked.journal.index("comm-diag stop " + row.sn)) << row.sn;
    }
  }
}

// A bridge that ignores its shutdown signal may delay a disconnect, but it may not block it or
// make it fail.
TEST(ManagerRelease, AHangingBridgeIsAbandonedAfterTwoSeconds) {
  testing::TestHome home;
  client::testing::LogCapture logs;
  Hooked hooked({.bridge_hangs = true});
  SdkManager& manager = SdkManager::global();
  manager.register_connection("hanging", fake_connection("hanging", "HANG", 0), true, false);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(manager.disconnect("hanging"));
  const auto took = std::chrono::steady_clock::now() - started;
  // The bounds frame the two-second limit. The lower one shows that the bridge was given its time;
  // the upper one stays under the hook's three-second sleep, so the release cannot have waited for
  // the bridge to end.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 2800ms);
  EXPECT_TRUE(logs.has("Bridge task for 'hanging' did not complete within 2s timeout"))
      << logs.all();
  // The steps after the bridge still run when it is given up. Its thread may outlast the test and
  // then writes its end line into the State it keeps alive.
  EXPECT_TRUE(hooked.journal.has("hub unregister HANG"));
  EXPECT_FALSE(manager.holdings("hanging").device);
}

// Both connections have the same name and the same serial number, so only the identity of the
// connection object can tell the late cleanup that its own is gone.
TEST(ManagerRelease, ALateCleanupLeavesANewerConnectionAlone) {
  testing::TestHome home;
  Hooked hooked({});
  SdkManager& manager = SdkManager::global();
  const auto older = fake_connection("reused", "R1", 0);
  manager.register_connection("reused", older, true, false);
  const auto newer = fake_connection("reused", "R1", 0);
  manager.register_connection("reused", newer, true, false);
  auto late = manager.release("reused", older, std::string("R1"));
  ASSERT_TRUE(late);
  // False inside a successful result means that the name now belongs to another connection and
  // nothing was released. It is not an error.
  EXPECT_FALSE(*late);
  const auto h = manager.holdings("reused");
  EXPECT_TRUE(h.device && h.bridge);
  EXPECT_TRUE(manager.device("reused")->same_connection(newer));
  ASSERT_TRUE(manager.disconnect("reused"));
}

// Waiting for a bridge would block the only thread of such a runtime, so the release refuses
// before it changes anything.
TEST(ManagerRelease, RefusedOnASingleThreadedRuntimeWhenABridgeMustBeAwaited) {
  testing::TestHome home;
  Hooked hooked({});
  SdkManager& manager = SdkManager::global();
  manager.register_connection("single", fake_connection("single", "ONE", 0), true, false);
  auto runtime = client::Runtime::create("single-rt", 1);
  std::promise<Result<bool, SdkError>> outcome;
  // Runs the release on the runtime's single thread, which is what makes it refuse; the same call
  // from the test thread would go through.
  asio::post(runtime->executor(),
             [&] { outcome.set_value(manager.release("single", nullptr, std::string("ONE"))); });
  auto future = outcome.get_future();
  // The limit is longer than the two seconds a release may spend on a bridge, so running out of it
  // means the call blocked.
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  auto refused = future.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message(),
      "Internal error: Sync API not supported in current-thread runtime. Please use async API "
      "instead.");
  // The refusal must leave the bridge in place, so that a later call from another thread can still
  // release everything, as the disconnect at the end does.
  EXPECT_TRUE(manager.holdings("single").bridge);
  runtime->shutdown();
  ASSERT_TRUE(manager.disconnect("single"));
}

TEST(ManagerSharingHost, TheInnerDisconnectReleasesOnlyTheExpectedConnection) {
  testing::TestHome home;
  Hooked hooked({});
  // The manager seen through the interface the sharing layer uses. It shares its state with the
  // reference below, so a connection registered through one can be disconnected through the other.
  std::shared_ptr<sharing::SharingHost> host = SdkManager::global_shared();
  SdkManager& manager = SdkManager::global();
  const auto current = fake_connection("hosted", "HOST-1", 0);
  manager.register_connection("hosted", current, true, false);
  // The expected connection matches in name and serial but is a different object, so the host must
  // answer false and leave the device and its bridge alone.
  auto stale = host->disconnect_by_name("hosted", sharing::kCloseReasonBridgeDown,
                                        fake_connection("hosted", "HOST-1", 0));
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);
  EXPECT_TRUE(manager.holdings("hosted").device && manager.holdings("hosted").bridge);
  // The same call with the registered connection itself goes through, so identity is the only
  // thing that differed.
  ASSERT_TRUE(host->disconnect_by_name("hosted", sharing::kCloseReasonBridgeDown, current));
  EXPECT_FALSE(manager.holdings("hosted").device || manager.holdings("hosted").bridge);
  // Nothing to reconnect under a name that was never connected.
  auto unknown = host->connect_by_name("never_hosted");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), SdkError::Kind::DeviceNotFound);
}

// A process that lets go of a shared device takes its node token away before the device's
// connection closes (which ends the bridge): a process that sees the bridge go ranks itself
// among the tokens left, without this one.
TEST(ManagerRelease, TheNodeTokenGoesBeforeTheConnectionCloses) {
  testing::TestHome home;
  Hooked hooked({});
  SdkManager& manager = SdkManager::global();
  Journal& journal = hooked.journal;
  // The connection goes into the process registry as well, because the disconnect closes it there.
  // Its close callback writes to the same journal as the token hook, which makes the two moments
  // comparable.
  manager.register_connection(
      "token_first",
      registered_connection("token_first", "TOKEN", [&journal] { journal.add("close"); }), true,
      false);
  // Without a held token there would be no order to check.
  ASSERT_TRUE(manager.holdings("token_first").node_token);
  ASSERT_TRUE(manager.disconnect("token_first"));
  // Read straight after the disconnect without polling, so the token's end has to be in the
  // journal by the time the call returns.
  const int token_end = journal.index("node token end token_first");
  ASSERT_GE(token_end, 0);
  ASSERT_GE(journal.index("close"), 0);
  EXPECT_LT(token_end, journal.index("close"));
}

// After a takeover, whoever holds the handle of the connection it replaced closes the device
// through that handle: the connection that replaced it goes, and the device is free.
TEST(ManagerSharingHost, AHandleATakeoverReplacedClosesTheConnectionThatReplacedIt) {
  testing::TestHome home;
  Hooked hooked({});
  SdkManager& manager = SdkManager::global();
  Journal& journal = hooked.journal;
  const auto old =
      registered_connection("taken", "TAKEN", [&journal] { journal.add("close old"); });
  manager.register_connection("taken", old, true, false);
  // Follows the calls of a takeover: announce it with the old connection, let that connection go,
  // register the replacement, then report the end as successful. The manager needs the first and
  // the last call to link the old handle to the new connection.
  manager.takeover_started("taken", old);
  auto let_go = manager.disconnect_by_name("taken", sharing::kCloseReasonUser, old);
  ASSERT_TRUE(let_go && *let_go);
  // Uses the name again, which works only because the disconnect above removed the old entry from
  // the process registry.
  const auto replacing =
      registered_connection("taken", "TAKEN", [&journal] { journal.add("close new"); });
  manager.register_connection("taken", replacing, true, false);
  manager.takeover_ended("taken", old, true);

  // The old handle is no longer registered, yet the call must answer true and close the
  // replacement. In ALateCleanupLeavesANewerConnectionAlone, where no takeover was announced, an
  // older handle releases nothing.
  auto closed = manager.disconnect_if_current("taken", old);
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_TRUE(*closed);
  EXPECT_TRUE(journal.has("close new"));
  EXPECT_FALSE(manager.holdings("taken").device);
}

TEST(ManagerSharingHost, TheSharingLayerHooksTellZenohConnections) {
  // Builds the real hooks and calls them directly; nothing is installed in the manager, so there
  // is nothing to restore.
  auto hooks = sharing_layer_hooks({}, [](const std::string&, std::uint8_t) {});
  auto backend = std::make_shared<client::NativeBackend>();
  backend->capability_table = [] { return client::CapabilityTable{}; };
  client::DeviceInfo shared;
  shared.transport = DeviceTransport::Zenoh;
  // The backend kind decides, not what the record says.
  EXPECT_TRUE(
      hooks.is_zenoh_backend(*client::ClientManager::new_zenoh("z", "Z1", shared, backend, false)));
  EXPECT_FALSE(
      hooks.is_zenoh_backend(*client::ClientManager::new_native("n", "N1", shared, backend)));
  EXPECT_FALSE(hooks.is_zenoh_backend(*fake_connection("d", "D1", 0)));
  // Checks only that both hooks are set. Calling them would start a connect.
  EXPECT_TRUE(hooks.connect_by_serial);
  EXPECT_TRUE(hooks.connect_by_locator);
}

// ---------------------------------------------------------------------------------------------
// Users

TEST(ManagerUsers, TwoPhaseSwitchAndDelete) {
  // A switch first loads the new user's parameters for the device and only then changes the
  // current user and the store, so a failure in the first phase leaves both as they were.
  testing::TestHome home;
  Hooked hooked({});
  SdkManager& manager = SdkManager::global();
  auto ana = create_sdk_user("Ana", std::nullopt, std::nullopt);
  ASSERT_TRUE(ana);
  // Both files are in place before the device is registered: registration reads gain 1 from the
  // default user's file, and the later switch reads 7 from this one.
  test::write_file(user_params_path(ana->user_id, "USR-1").value(), "gain = 7\n");
  test::write_file(user_params_path("", "USR-1").value(), "gain = 1\n");
  const OvixDevice device = manager.register_connection(
      "user_dev", fake_connection("user_dev", "USR-1", 0), false, false);
  EXPECT_EQ(device.param_store()->lookup("gain")->value<std::int64_t>(), 1);

  // An unknown user is refused before the device's store is touched.
  auto unknown = manager.switch_user("Bob");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Internal error: SDK user 'Bob' not found");
  EXPECT_EQ(device.param_store()->current_sdk_user_id().value(), "");

  auto switched = manager.switch_user("Ana");
  ASSERT_TRUE(switched) << switched.error().message();
  EXPECT_EQ(switched->user_id, ana->user_id);
  EXPECT_EQ(device.param_store()->current_sdk_user_id().value(), ana->user_id);
  EXPECT_EQ(device.param_store()->lookup("gain")->value<std::int64_t>(), 7);

  // A file that does not load stops the switch before the registry changes.
  auto bea = create_sdk_user("Bea", std::nullopt, std::nullopt);
  ASSERT_TRUE(bea);
  // The doubled equals sign keeps the file from loading, which makes the switch fail in its first
  // phase although the user exists.
  test::write_file(user_params_path(bea->user_id, "USR-1").value(), "gain = = 2\n");
  ASSERT_FALSE(manager.switch_user("Bea"));
  // The registry and the device's store must still agree on the user from before the failed
  // switch. If only one had moved, parameters would be kept under the wrong user.
  EXPECT_EQ(current_sdk_user()->user_id, ana->user_id);
  EXPECT_EQ(device.param_store()->current_sdk_user_id().value(), ana->user_id);

  // Deleting another user touches no device; deleting the current one moves it to the default.
  ASSERT_TRUE(manager.delete_user(bea->user_id));
  EXPECT_EQ(device.param_store()->current_sdk_user_id().value(), ana->user_id);
  ASSERT_TRUE(manager.delete_user(ana->user_id));
  EXPECT_EQ(device.param_store()->current_sdk_user_id().value(), "");
  // The value is back to 1, so the default user's file was loaded again and not just the id
  // changed.
  EXPECT_EQ(device.param_store()->lookup("gain")->value<std::int64_t>(), 1);
  ASSERT_TRUE(manager.disconnect("user_dev"));
}

// ---------------------------------------------------------------------------------------------
// Against the simulated device on loopback

TEST(ManagerSim, ConnectByAddressRegistersAndDisconnectReleases) {
  testing::TestHome home;
  Hooked hooked({});
  // The trace option makes the simulator print what it receives; the check after the disconnect
  // looks for a received frame in that output.
  auto sim = test::start_sim("hand2", {"--trace"});
  ASSERT_FALSE(sim.address.empty());
  SdkManager& manager = SdkManager::global();
  SdkConnectOptions options = test_options();
  // Sharing is off, so the test covers the connection and its diagnostics without a bridge, a
  // token or a shared session.
  options.zenoh_sharing = false;
  auto device = manager.connect("sim_hand", ByAddress{sim.address}, options);
  ASSERT_TRUE(device) << device.error().message();
  // The connect was given only an address, so the serial number and the device class must have
  // come from the device.
  EXPECT_EQ(device->serial_number(), sim.sn);
  EXPECT_EQ(device->device_type(), core::kDeviceClassHand2);
  EXPECT_EQ(device->device_name(), "sim_hand");
  EXPECT_TRUE(hooked.journal.has("hub register " + sim.sn));
  EXPECT_TRUE(hooked.journal.has("hand2 diagnostics sim_hand"));
  const auto listed = manager.list_devices();
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                          [](const auto& p) { return p.first == "sim_hand"; }));

  ASSERT_TRUE(manager.disconnect("sim_hand"));
  EXPECT_TRUE(sim.wait_for(R"("rx":"0x06")", 2s));  // the session was closed at the device
  EXPECT_FALSE(manager.holdings("sim_hand").device);
  EXPECT_TRUE(hooked.journal.has("hub unregister " + sim.sn));
  const auto after = manager.list_devices();
  EXPECT_FALSE(
      std::any_of(after.begin(), after.end(), [](const auto& p) { return p.first == "sim_hand"; }));
}

// A device that will be shared: its connect opens the shared session beside the device's
// handshake (registration claims the node number through it, and the open takes about as long
// as the handshake), and registration claims the number only once the open has ended. A connect
// that fails has waited for its open when it returns; an unshared device opens nothing.
TEST(ManagerSim, TheSharedSessionOpensBesideTheHandshakeOfASharedDevice) {
  using Clock = std::chrono::steady_clock;
  // One row for each relation between the two durations, one for a device that is not shared and
  // one for a handshake that fails.
  struct Case {
    std::string label;
    bool sharing;
    std::vector<std::string> sim_args;
    std::chrono::milliseconds open_time;
    bool reachable;
  };
  const Case cases[] = {
      // 12 exchanges at 40 ms each (480 ms): the open ends long before the handshake does.
      {"device_slower", true, {"--reply-delay-ms", "40"}, 100ms, true},
      {"open_slower", true, {}, 300ms, true},
      {"not_shared", false, {}, 100ms, true},
      // The device refuses its handshake at once.
      {"refused", true, {"--reply-status", "0x02:3"}, 300ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TestHome home;
    // Filled by hooks on other threads and read by the test, hence the mutex. The hooks hold it
    // through a shared pointer, so it stays valid for a hook that outlives the round.
    struct Opens {
      std::mutex mutex;
      std::optional<Clock::time_point> start, end, claim;
    };
    auto opens = std::make_shared<Opens>();
    const std::chrono::milliseconds open_time = c.open_time;
    Hooked hooked({.before_node_report =
                       [opens] {
                         std::lock_guard lock(opens->mutex);
                         opens->claim = Clock::now();
                       },
                   .open_shared_session =
                       [opens, open_time] {
                         {
                           // The lock is dropped before the sleep. If it were held, a claim made
                           // too early would wait for the mutex, take its time after the open had
                           // ended, and pass as correctly ordered.
                           std::lock_guard lock(opens->mutex);
                           opens->start = Clock::now();
                         }
                         std::this_thread::sleep_for(open_time);
                         std::lock_guard lock(opens->mutex);
                         opens->end = Clock::now();
                       }});
    auto sim = test::start_sim("hand2", c.sim_args);
    ASSERT_FALSE(sim.address.empty());
    SdkManager& manager = SdkManager::global();
    SdkConnectOptions options = test_options();
    options.zenoh_sharing = c.sharing;
    const auto started = Clock::now();
    auto device = manager.connect(c.label, ByAddress{sim.address}, options);
    const auto returned = Clock::now();
    ASSERT_EQ(device.has_value(), c.reachable) << (device ? "" : device.error().message());
    std::lock_guard lock(opens->mutex);
    if (!c.sharing) {
      // Without sharing the hook must not run at all, although it is installed.
      EXPECT_FALSE(opens->start.has_value());
    } else {
      ASSERT_TRUE(opens->start && opens->end);
      // Beside the handshake, not after it (a loaded machine may start the thread late).
      EXPECT_LT(*opens->start - started, 300ms);
      // Matters most in the refused row: the handshake fails at once, but connect may return only
      // when the 300 ms open has ended.
      EXPECT_LE(*opens->end, returned);
    }
    if (c.reachable && c.sharing) {
      ASSERT_TRUE(opens->claim.has_value());
      EXPECT_GE(*opens->claim, *opens->end);  // the claim finds the session open
    }
    // The refused connect registered nothing, so only the reachable rows have something to let go
    // of.
    if (c.reachable) {
      ASSERT_TRUE(manager.disconnect(c.label));
    }
  }
}

// Runs without the recording hooks, since a connect that fails must not reach registration.
// Sharing is off so that only the connection attempt itself is tested.
TEST(ManagerSim, AnUnreachableAddressFailsWithoutARegistration) {
  testing::TestHome home;
  SdkManager& manager = SdkManager::global();
  SdkConnectOptions options = test_options();
  options.zenoh_sharing = false;
  // A loopback port nobody serves: the client gives up; nothing is registered.
  auto refused = manager.connect("nobody", ByAddress{"127.0.0.1:9"}, options);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(manager.holdings("nobody").device);
}

}  // namespace
}  // namespace ovix::sdk
