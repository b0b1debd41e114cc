/*
 * Checks the property builder on its own first, then the recording rule from end to end. The
 * end-to-end tests start a telemetry of their own in a test home, record events, and read them
 * back from the queue directory as JSON. Events captured by the disk path can be read at once,
 * while those handed to the worker need a flush first. Devices are recognised by the SHA-256 of
 * their serial number, since that is what an event carries.
 */
#include "sdk/telemetry/event_properties.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "base/sha256.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "sdk/telemetry/testing/queued_events.hpp"
#include "sdk/telemetry/usage_events.hpp"
#include "support/env.hpp"

namespace ovix::sdk {
namespace {

// Starts `telemetry` in the test's home.
void start(Telemetry& telemetry) {
  // The recording functions drop everything until the telemetry is started, so the tests call this
  // before the events they expect to find.
  TelemetryConfig config;
  config.plat_source = "sdk";
  config.software_version = "1";
  config.environment = "test";
  telemetry.init(config);
}

TEST(EventProperties, PayloadCategorySequenceAndContexts) {
  const AppContext app{"cli", "2026.11.23"};
  // An object without members counts as no payload, so the key is missing rather than present and
  // empty.
  const auto empty = build_event_properties(base::json::Value::object({}), EventCategory::Behavior,
                                            app, std::nullopt);
  EXPECT_FALSE(empty.contains("payload"));
  EXPECT_EQ(empty.find("event_type")->as_string(), "behavior");
  EXPECT_EQ(empty.find("plat_source")->as_string(), "cli");
  EXPECT_EQ(empty.find("software_version")->as_string(), "2026.11.23");
  EXPECT_FALSE(empty.contains("sn"));
  // Not an object: left out as well. Each built event takes the next number.
  const auto scalar = build_event_properties(base::json::Value(5), EventCategory::Error,
                                             std::nullopt, std::nullopt);
  EXPECT_FALSE(scalar.contains("payload"));
  EXPECT_FALSE(scalar.contains("plat_source"));
  EXPECT_FALSE(scalar.contains("software_version"));
  // Compared as a difference because the counter belongs to the process: its absolute value
  // depends on how many events earlier tests built. No event may be built between these two, or
  // the step would no longer be 1.
  EXPECT_EQ(*scalar.find("seq")->as_number().as_u64(),
            *empty.find("seq")->as_number().as_u64() + 1);

  // The initialisers follow the declaration order of the struct: type, side, serial digest,
  // firmware version. Only the digest is set, so the other three keys must be absent below.
  DeviceEventKeys keys{std::nullopt, "", base::sha256_hex(std::string_view("SN-1")), ""};
  const auto device = build_event_properties(base::json::Value::object({{"reason", "active"}}),
                                             EventCategory::Status, app, keys);
  EXPECT_EQ(device.find("payload")->as_object().find("reason")->as_string(), "active");
  // A SHA-256 digest has 32 bytes, written as 64 hex digits.
  EXPECT_EQ(device.find("sn")->as_string().size(), 64u);
  EXPECT_FALSE(device.contains("device_type"));
  EXPECT_FALSE(device.contains("device_side"));
  EXPECT_FALSE(device.contains("firmware_version"));
}

TEST(EventProperties, DeviceKeysFromTheRegisteredContext) {
  struct Case {
    std::int64_t type;
    std::optional<std::string> word;
  };
  // The values 0 and 4 lie just outside the known range 1 to 3 and must leave the type unset.
  const Case cases[] = {
      {0, std::nullopt}, {1, "glove"}, {2, "hand2"}, {3, "hand1"}, {4, std::nullopt}};
  for (const auto& c : cases) {
    DeviceTelemetryContext context;
    context.fields.insert("device_type", base::json::Value(c.type));
    context.fields.insert("device_side", base::json::Value("left"));
    const auto keys = device_event_keys("HAND-9", context);
    EXPECT_EQ(keys.device_type, c.word) << c.type;
    EXPECT_EQ(keys.device_side, "left");
    EXPECT_EQ(keys.sn, base::sha256_hex(std::string_view("HAND-9")));
    // The context has no firmware_version field, which reads as an empty string.
    EXPECT_EQ(keys.firmware_version, "");
  }
}

TEST(RecordingRule, DevicesInAnotherModeAreLeftOut) {
  // Declared before the telemetry and therefore destroyed after it, since locals are destroyed in
  // reverse order.
  testing::TestHome home;
  test::ScopedEnv env("OVIX_TELEMETRY_DISABLE", std::nullopt);
  Telemetry telemetry;
  DeviceTelemetryRegistry registry;
  // Not started: nothing.
  record_event("error.code_report", EventCategory::Error, base::json::Value::object({}),
               std::nullopt, CapturePath::Disk, telemetry, registry);
  start(telemetry);
  // Read after the start because identity() is dereferenced here.
  const auto queue = telemetry.identity()->queue_dir;
  struct Case {
    std::string sn;
    std::optional<std::int64_t> mode;  // registered context with this device_mode
    bool registered;
    bool recorded;
  };
  // Modes 1 and 2 are the ones left out; 0, 3 and an absent mode are recorded. The last two rows
  // both lack a mode but differ in registration: one has a context without the field, the other
  // has no context at all.
  const Case cases[] = {
      {"MODE-0", 0, true, true},
      {"MODE-3", 3, true, true},
      {"MODE-1", 1, true, false},
      {"MODE-2", 2, true, false},
      {"MODE-NONE", std::nullopt, true, true},  // mode could not be read
      {"NO-CONTEXT", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    if (c.registered) {
      DeviceTelemetryContext context;
      // Without a mode the context is still registered, only without the field.
      if (c.mode) context.fields.insert("device_mode", base::json::Value(*c.mode));
      registry.register_context(c.sn, context);
    }
    // The disk path writes during the call, so the queue can be read after the loop without a
    // flush.
    record_event("error.code_report", EventCategory::Error,
                 base::json::Value::object({{"active_min", 1}}), c.sn, CapturePath::Disk, telemetry,
                 registry);
  }
  std::vector<std::string> hashed;
  bool keyless = false;
  // Events are collected by digest, so the check does not depend on the order in which the queue
  // returns them.
  for (const auto& e : testing::queued_events_named(queue, "error.code_report")) {
    auto properties = base::json::parse(e.properties);
    ASSERT_TRUE(properties);
    const auto* sn = properties->as_object().find("sn");
    if (sn == nullptr) {
      keyless = true;
    } else {
      hashed.push_back(sn->as_string());
    }
  }
  for (const auto& c : cases) {
    const bool found =
        std::find(hashed.begin(), hashed.end(), base::sha256_hex(c.sn)) != hashed.end();
    // Being found needs both flags, because the digest is present only for a registered device.
    // "NO-CONTEXT" is recorded but has no "sn", so it is not found here and shows up as the
    // keyless event instead.
    EXPECT_EQ(found, c.recorded && c.registered) << c.sn;
  }
  EXPECT_TRUE(keyless);  // the device without a context: recorded without device keys
}

TEST(RecordingRule, AnEventWithATakenContextKeepsItsKeysAfterTheRegistrationGoes) {
  testing::TestHome home;
  test::ScopedEnv env("OVIX_TELEMETRY_DISABLE", std::nullopt);
  Telemetry telemetry;
  start(telemetry);
  DeviceTelemetryRegistry registry;
  DeviceTelemetryContext context;
  context.fields.insert("device_type", base::json::Value(2));
  registry.register_context("CLOSING", context);
  // Taken before the registration goes, as a closing device would do. record_device_event works
  // from the context it is given and does not ask the registry, so the later removal cannot strip
  // the keys.
  const auto taken = registry.context("CLOSING");
  ASSERT_TRUE(taken);
  registry.unregister("CLOSING");  // a release removes the context while the close is reported
  record_device_event("behavior.connect_close", EventCategory::Behavior,
                      base::json::Value::object({{"reason", "active"}}), "CLOSING", *taken,
                      CapturePath::Disk, telemetry);
  // This context is not registered anywhere: the rule must also hold for a context passed in
  // directly.
  DeviceTelemetryContext elsewhere;
  elsewhere.fields.insert("device_mode", base::json::Value(1));
  record_device_event("behavior.connect_close", EventCategory::Behavior,
                      base::json::Value::object({{"reason", "active"}}), "ELSEWHERE", elsewhere,
                      CapturePath::Disk, telemetry);
  const auto events =
      testing::queued_events_named(telemetry.identity()->queue_dir, "behavior.connect_close");
  // Two events were offered under this name, and the one with mode 1 must be missing. The digest
  // checked below shows that the remaining one belongs to "CLOSING".
  ASSERT_EQ(events.size(), 1u);
  const auto properties = base::json::parse(events.front().properties);
  ASSERT_TRUE(properties);
  EXPECT_EQ(properties->as_object().find("sn")->as_string(),
            base::sha256_hex(std::string_view("CLOSING")));
  EXPECT_EQ(properties->as_object().find("device_type")->as_string(), "hand2");
}

// The two older usage events go through the recording rule: their fields under "payload",
// with the category and sequence number; a written parameter names its device by its keys.
TEST(RecordingRule, ParameterWritesAndSubSessionsAreRecordedEvents) {
  testing::TestHome home;
  test::ScopedEnv env("OVIX_TELEMETRY_DISABLE", std::nullopt);
  Telemetry telemetry;
  start(telemetry);
  const auto queue = telemetry.identity()->queue_dir;
  DeviceTelemetryRegistry registry;
  DeviceTelemetryContext context;
  // Type 1 is what the last expectation of this test reads back as "glove".
  context.fields.insert("device_type", base::json::Value(1));
  registry.register_context("PARAMS", context);

  // Written to the queue at once: no flush before reading it.
  record_cli_sub_session(CliSubSession{"hand/state", 5}, telemetry);
  // Without a frame count the payload holds the topic alone, with no null or zero in place of
  // "frames".
  record_cli_sub_session(CliSubSession{"glove/emf", std::nullopt}, telemetry);
  std::vector<std::string> sessions;
  for (const auto& e : testing::queued_events_named(queue, "behavior.cli_sub_session")) {
    auto properties = base::json::parse(e.properties);
    ASSERT_TRUE(properties);
    EXPECT_EQ(properties->find("event_type")->as_string(), "behavior");
    EXPECT_TRUE(properties->find("seq")->is_number());
    // The topic must sit under "payload" and not beside "event_type".
    EXPECT_EQ(properties->find("topic"), nullptr);
    sessions.push_back(base::json::to_compact(*properties->find("payload")));
  }
  // Sorted so that the comparison does not depend on queue order; the text starting with "frames"
  // sorts before the one starting with "topic".
  std::sort(sessions.begin(), sessions.end());
  EXPECT_EQ(sessions, (std::vector<std::string>{R"({"frames":5,"topic":"hand/state"})",
                                                R"({"topic":"glove/emf"})"}));

  record_params_update_event("a.b", "PARAMS", telemetry, registry);
  // The parameter event is handed to the worker, so it has to be flushed before the queue is read.
  telemetry.flush();
  const auto updates = testing::queued_events_named(queue, "behavior.params_update");
  ASSERT_EQ(updates.size(), 1u);
  const auto properties = base::json::parse(updates.front().properties);
  ASSERT_TRUE(properties);
  EXPECT_EQ(base::json::to_compact(*properties->find("payload")), R"({"param_key":"a.b"})");
  EXPECT_EQ(properties->find("event_type")->as_string(), "behavior");
  // The registered context is what gives this event its "sn" and device type; for an unregistered
  // device the same call would record it without them.
  EXPECT_EQ(properties->find("sn")->as_string(), base::sha256_hex(std::string_view("PARAMS")));
  EXPECT_EQ(properties->find("device_type")->as_string(), "glove");
}

// A doctor check's event: its id, layer and result under "payload", status category, the
// device's keys when it ran on one; a device reported elsewhere gets none.
TEST(RecordingRule, DoctorChecksAreStatusEvents) {
  testing::TestHome home;
  test::ScopedEnv env("OVIX_TELEMETRY_DISABLE", std::nullopt);
  Telemetry telemetry;
  start(telemetry);
  DeviceTelemetryRegistry registry;
  DeviceTelemetryContext glove;
  glove.fields.insert("device_type", base::json::Value(1));
  registry.register_context("GLOVE43", glove);
  DeviceTelemetryContext elsewhere;
  elsewhere.fields.insert("device_mode", base::json::Value(1));  // reported through another channel
  registry.register_context("ELSEWHERE", elsewhere);

  // A check that ran on no device, so its event is expected without "sn".
  record_doctor_check(DoctorCheck{"env_software", "env", "warn"}, std::nullopt, telemetry);
  record_doctor_check(DoctorCheck{"emf_disconnect", "device", "fail"}, "GLOVE43",
                      *registry.context("GLOVE43"), telemetry);
  record_doctor_check(DoctorCheck{"tactile_dead_pixel", "device", "pass"}, "ELSEWHERE",
                      *registry.context("ELSEWHERE"), telemetry);
  // Makes sure that everything recorded above is in the queue before it is read.
  telemetry.flush();
  std::vector<std::string> payloads;
  for (const auto& e :
       testing::queued_events_named(telemetry.identity()->queue_dir, "status.doctor_check")) {
    auto properties = base::json::parse(e.properties);
    ASSERT_TRUE(properties);
    EXPECT_EQ(properties->find("event_type")->as_string(), "status");
    const auto* sn = properties->find("sn");
    // The payload and the digest, when there is one, are joined into one string, so a single
    // comparison shows both which checks were recorded and which device each belongs to.
    payloads.push_back(base::json::to_compact(*properties->find("payload")) +
                       (sn ? " " + sn->as_string() : ""));
  }
  std::sort(payloads.begin(), payloads.end());
  // Three checks were reported and two are expected: the one for "ELSEWHERE" is dropped because of
  // its mode. After sorting, "emf_disconnect" comes before "env_software", since m precedes n.
  EXPECT_EQ(payloads, (std::vector<std::string>{
                          R"({"check_id":"emf_disconnect","layer":"device","result":"fail"} )" +
                              base::sha256_hex(std::string_view("GLOVE43")),
                          R"({"check_id":"env_software","layer":"env","result":"warn"})"}));
}

}  // namespace
}  // namespace ovix::sdk
