/*
 * Checks the telemetry context, its event records and the device registry through the files that
 * end up in the queue. Tests that start telemetry work in a `TestHome` with the disable switch set
 * explicitly, capture events through a local `Telemetry`, and read the queue back after a flush or
 * the object's end. A flush ends the worker, so captures after one exercise the direct write
 * instead. The rest call the configuration, property and registry functions directly and compare
 * exact values.
 */
#include "sdk/telemetry/telemetry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "sdk/telemetry/event_properties.hpp"
#include "sdk/telemetry/telemetry_worker.hpp"
#include "sdk/telemetry/testing/queued_events.hpp"
#include "support/env.hpp"
#include "support/files.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;

using testing::queued_events;

// The blanks around the id make every start with this configuration depend on `init` trimming it.
// The key stays empty, so nothing is marked for upload and no privacy notice is due.
TelemetryConfig config(std::string source, std::string version) {
  TelemetryConfig c;
  c.plat_source = std::move(source);
  c.software_version = std::move(version);
  c.environment = "production";
  c.installation_id = "  install-1 \n";
  return c;
}

// Starts the same object twice with different configurations; every value checked afterwards must
// come from the first.
TEST(Telemetry, TheFirstStartFixesTheContexts) {
  testing::TestHome home;
  test::ScopedEnv env("OVIX_TELEMETRY_DISABLE", std::nullopt);
  Telemetry t;
  t.capture("before.init", base::json::Value::object({}));  // discarded: no context yet
  t.init(config("desktop", "1.0"));
  // Must change nothing and record nothing: a second start event would make the count of one below
  // fail.
  t.init(config("cli", "2.0"));
  ASSERT_TRUE(t.app_context());
  EXPECT_EQ(t.app_context()->plat_source, "desktop");
  EXPECT_EQ(t.app_context()->software_version, "1.0");
  const auto id = t.identity();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->distinct_id, "install-1");
  // "desktop" is not a registered source, so the queue is the one of "sdk", although the
  // application context above still says "desktop".
  EXPECT_EQ(id->queue_dir, home.path() / ".ovix" / "telemetry" / "sdk" / "queue");
  EXPECT_FALSE(id->upload);
  // A hyphenated UUID: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(id->session_id.size(), 36u);
  // The start records its own event.
  t.flush();
  ASSERT_EQ(queued_events(id->queue_dir).size(), 1u);
  EXPECT_EQ(queued_events(id->queue_dir)[0].event, "behavior.sdk_init");

  // The flush above has ended the worker, so this event takes the fallback in `capture` and is
  // written by the calling thread.
  t.capture("behavior.params_update", base::json::Value::object({{"key", "a.b"}}));
  t.flush();
  const auto events = queued_events(id->queue_dir);
  ASSERT_EQ(events.size(), 2u);
  // Index 1 relies on `queued_events` giving the events in the order they were captured.
  const TelemetryEvent& e = events[1];
  EXPECT_EQ(e.event, "behavior.params_update");
  EXPECT_EQ(e.distinct_id, "install-1");
  // The record holds its properties as JSON text, so they are parsed back before single members
  // are compared.
  const auto props = base::json::parse(e.properties);
  ASSERT_TRUE(props);
  EXPECT_EQ(props->find("key")->as_string(), "a.b");
  EXPECT_EQ(props->find("env")->as_string(), "production");
  EXPECT_EQ(props->find("session_id")->as_string(), id->session_id);
  EXPECT_TRUE(e.timestamp.ends_with("+00:00"));
}

// The names in the order `queued_events` gives them; the tests that compare whole lists thereby
// check order as well as presence.
std::vector<std::string> event_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : queued_events(dir)) names.push_back(e.event);
  return names;
}

TEST(Telemetry, TheStartRunsTheWorkerAndNoEventIsLostAtTheEnd) {
  testing::TestHome home;
  test::ScopedEnv env("OVIX_TELEMETRY_DISABLE", std::nullopt);
  // Declared outside the block, since the queue is read once more after the `Telemetry` object is
  // gone.
  fs::path queue;
  {
    Telemetry t;
    t.init(config("cli", "1.0"));
    EXPECT_TRUE(t.has_worker());
    // Set by `init` once the context is published.
    EXPECT_TRUE(telemetry_switches().first);  // start-up completed
    queue = t.identity()->queue_dir;
    t.capture("behavior.one", base::json::Value::object({}));
    t.flush();  // written when the flush returns
    EXPECT_EQ(event_names(queue), (std::vector<std::string>{"behavior.sdk_init", "behavior.one"}));
    // Captured after a flush, so a worker that has ended refuses them and `capture` writes them
    // itself. Either way they must be on disk when the block ends.
    t.capture("behavior.two", base::json::Value::object({}));
    t.capture("behavior.three", base::json::Value::object({}));
  }  // the end flushes what the worker still holds
  EXPECT_EQ(event_names(queue), (std::vector<std::string>{"behavior.sdk_init", "behavior.one",
                                                          "behavior.two", "behavior.three"}));
}

TEST(Telemetry, EventsAfterTheFinalFlushAreWrittenAtOnce) {
  testing::TestHome home;
  test::ScopedEnv env("OVIX_TELEMETRY_DISABLE", std::nullopt);
  Telemetry t;
  t.init(config("cli", "1.0"));
  ASSERT_TRUE(t.has_worker());
  const fs::path queue = t.identity()->queue_dir;
  // From here on `worker_` still holds a sender, but sending to it fails; `capture` must notice
  // that and not drop the event.
  t.flush();  // the worker writes, answers and ends
  t.capture("behavior.late", base::json::Value::object({}));
  // No worker takes it any more: it is on disk without another flush.
  EXPECT_EQ(event_names(queue), (std::vector<std::string>{"behavior.sdk_init", "behavior.late"}));
}

// Covers the last two of the three sources of an identity; the configured one is checked by the
// first test.
TEST(Telemetry, TheIdentityIsTheConfiguredOneElseTheInstallationsElseOneOfTheProcess) {
  test::ScopedEnv env("OVIX_TELEMETRY_DISABLE", std::nullopt);
  {
    testing::TestHome home;
    std::string first;
    // Each round makes a new object in the same home: the first creates the stored id, the second
    // has to load it.
    for (int run = 0; run < 2; ++run) {
      Telemetry t;
      TelemetryConfig c = config("cli", "1.0");
      c.installation_id = " \n";  // blank: not a configured identity
      t.init(c);
      const std::string id = t.identity()->distinct_id;
      // The file holds the id and nothing else; a trailing newline would already fail this
      // comparison.
      EXPECT_EQ(id, test::read_file(home.path() / ".ovix" / "telemetry" / "telemetry_id"));
      if (run == 0) first = id;
      EXPECT_EQ(id, first);  // every process of the installation shares it
    }
    EXPECT_EQ(first.size(), 36u);
  }
  {
    // An installation identity that cannot be stored: each process takes one of its own.
    testing::TestHome home;
    // A plain file at the folder's path keeps the id from being stored below it. The start must
    // still succeed, which the two identity assertions check.
    test::write_file(home.path() / ".ovix" / "telemetry", "a file where the folder belongs");
    TelemetryConfig c = config("cli", "1.0");
    c.installation_id.reset();
    // Two objects stand for two processes here: with nothing stored to share, each draws its own
    // random UUID.
    Telemetry a;
    a.init(c);
    Telemetry b;
    b.init(c);
    ASSERT_TRUE(a.identity());
    ASSERT_TRUE(b.identity());
    EXPECT_EQ(a.identity()->distinct_id.size(), 36u);
    EXPECT_NE(a.identity()->distinct_id, b.identity()->distinct_id);
  }
}

TEST(Telemetry, TheComputerModelIsTheTrimmedProductName) {
  test::TempDir dir;
  struct Case {
    // Also used as the file's name in the temporary folder, so the names must differ from one
    // another.
    const char* name;
    std::optional<std::string> content;
    std::optional<std::string> model;
  };
  // "longest" is exactly at the limit of 4096 bytes and is accepted whole; "huge" is 1 MiB, of
  // which reading stops at byte 4097, and gives none. Blank and empty files give none too, not an
  // empty model.
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"blank", " \n\t\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"trimmed", "  ThinkPad X1 Carbon Gen 11 \n", "ThinkPad X1 Carbon Gen 11"},
      {"longest", std::string(kComputerModelReadLimit, 'm'),
       std::string(kComputerModelReadLimit, 'm')},
      {"huge", std::string(1 << 20, 'm'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / c.name;
    // Without content the file is not created, so the open itself fails.
    if (c.content) test::write_file(file, *c.content);
    EXPECT_EQ(read_computer_model(file), c.model);
  }
  // Determined once: every event of the process carries the same value.
  EXPECT_EQ(&telemetry_hardware_description(), &telemetry_hardware_description());
}

TEST(Telemetry, TheDisableSwitchLeavesEverythingOff) {
  testing::TestHome home;
  // The home is shared by both rounds, so the check at the end covers both spellings of the
  // switch.
  for (const char* value : {"1", "TRUE"}) {
    test::ScopedEnv env("OVIX_TELEMETRY_DISABLE", std::string(value));
    Telemetry t;
    t.init(config("cli", "2.0"));
    EXPECT_FALSE(t.identity());
    EXPECT_FALSE(t.app_context());
    // With no context even the direct path has to discard the event and not create a folder.
    t.capture_to_disk("x", base::json::Value::object({}));
  }
  // The parent folder is checked, not just the queue, so a stored installation id would be noticed
  // too.
  EXPECT_FALSE(fs::exists(home.path() / ".ovix" / "telemetry"));
}

// Walks through three settings: key set but uploading switched off, key set and allowed, and no
// key at all.
TEST(Telemetry, SdkConfigurationUploadsNothingUnlessConfigured) {
  test::ScopedEnv env({{"OVIX_ANALYTICS_KEY", "secret-key"},
                       {"OVIX_ANALYTICS_HOST", "https://127.0.0.1:1"},
                       {"OVIX_TELEMETRY_NO_UPLOAD", "1"},
                       {"OVIX_TELEMETRY_DISABLE", std::nullopt}});
  const TelemetryConfig c = sdk_telemetry_config();
  EXPECT_EQ(c.analytics_key, "");
  EXPECT_EQ(c.plat_source, "sdk");
  EXPECT_EQ(c.software_version, "2026.11.9");
  // The environment is read at each call of `sdk_telemetry_config`, so the configuration is made
  // anew after each change; `c` keeps its old values.
  test::ScopedEnv upload("OVIX_TELEMETRY_NO_UPLOAD", std::nullopt);
  EXPECT_EQ(sdk_telemetry_config().analytics_key, "secret-key");
  test::ScopedEnv none({{"OVIX_ANALYTICS_KEY", std::nullopt}});
  EXPECT_EQ(sdk_telemetry_config().analytics_key, "");
}

TEST(Telemetry, EitherSwitchOnEmptiesTheUploadSettingsOfTheSdkConfiguration) {
  // A switch is on for "1" and for "true" in any letter case; anything else leaves uploading
  // configured. The record is built either way.
  struct Row {
    const char* variable;
    std::optional<std::string> value;
    bool uploads;
  };
  // "yes", "on", "0", an empty text and " 1" all leave uploading configured: the value is neither
  // trimmed nor read as a general yes or no.
  const Row rows[] = {
      {"OVIX_TELEMETRY_NO_UPLOAD", "1", false},    {"OVIX_TELEMETRY_NO_UPLOAD", "TRUE", false},
      {"OVIX_TELEMETRY_NO_UPLOAD", "tRuE", false}, {"OVIX_TELEMETRY_NO_UPLOAD", "yes", true},
      {"OVIX_TELEMETRY_NO_UPLOAD", "0", true},     {"OVIX_TELEMETRY_NO_UPLOAD", "", true},
      {"OVIX_TELEMETRY_NO_UPLOAD", " 1", true},    {"OVIX_TELEMETRY_NO_UPLOAD", std::nullopt, true},
      {"OVIX_TELEMETRY_DISABLE", "1", false},      {"OVIX_TELEMETRY_DISABLE", "True", false},
      {"OVIX_TELEMETRY_DISABLE", "on", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.variable << "=" << row.value.value_or("(unset)"));
    // Gives each row the same start, with key and host set and both switches unset, so that only
    // the row's own variable decides.
    test::ScopedEnv env({{"OVIX_ANALYTICS_KEY", "secret-key"},
                         {"OVIX_ANALYTICS_HOST", "https://127.0.0.1:1"},
                         {"OVIX_TELEMETRY_NO_UPLOAD", std::nullopt},
                         {"OVIX_TELEMETRY_DISABLE", std::nullopt}});
    // Has to come after the common settings, which would otherwise unset the row's switch again.
    test::ScopedEnv switched(row.variable, row.value);
    const TelemetryConfig c = sdk_telemetry_config();
    EXPECT_EQ(c.analytics_key, row.uploads ? "secret-key" : "");
    EXPECT_EQ(c.analytics_host, row.uploads ? "https://127.0.0.1:1" : "");
    // The fields that do not concern uploading must be the same in every row, even with
    // `OVIX_TELEMETRY_DISABLE` on.
    EXPECT_EQ(c.plat_source, "sdk");
    EXPECT_EQ(c.environment, "production");
    EXPECT_EQ(c.software_version, "2026.11.9");
  }
}

// Numbers count registrations across all devices: A gets 0, B gets 1, and A registered again gets
// 2.
TEST(DeviceTelemetryRegistry, SequenceNumbersAndTheOneTimeReport) {
  DeviceTelemetryRegistry r;
  r.register_context("A", {});
  r.register_context("B", {});
  EXPECT_EQ(r.context("A")->sequence, 0u);
  EXPECT_EQ(r.context("B")->sequence, 1u);
  EXPECT_TRUE(r.mark_reported_once("A"));
  EXPECT_FALSE(r.mark_reported_once("A"));
  // An unknown serial number is never reported and is not added by asking.
  EXPECT_FALSE(r.mark_reported_once("unknown"));
  DeviceTelemetryContext second;
  second.fields.insert("model", "glove");
  // Replaces A's entry as a whole: new fields, a new number, and a cleared flag, so the next
  // report succeeds again.
  r.register_context("A", second);
  EXPECT_EQ(r.context("A")->sequence, 2u);
  EXPECT_EQ(r.context("A")->fields.find("model")->as_string(), "glove");
  EXPECT_TRUE(r.mark_reported_once("A"));
  r.unregister("A");
  // Removing what was never registered must be harmless.
  r.unregister("nothing");
  EXPECT_FALSE(r.context("A"));
  // Registering after a removal starts afresh, like replacing an entry does.
  r.register_context("A", {});
  EXPECT_TRUE(r.mark_reported_once("A"));
}

TEST(Telemetry, StandardPropertiesKeepTheCallersOwn) {
  base::json::Object map;
  map.insert("env", "staging");
  add_standard_properties(map, "production", "s-1");
  EXPECT_EQ(map.find("env")->as_string(), "staging");
  EXPECT_EQ(map.find("session_id")->as_string(), "s-1");
  EXPECT_EQ(map.find("system")->as_string(), "Linux");
  // Depends on the machine running the test: many containers and virtual machines have no readable
  // product name. The property must then be absent, not empty.
  const auto& hardware = telemetry_hardware_description();
  if (hardware) {
    EXPECT_EQ(map.find("hardware")->as_string(), *hardware);
    EXPECT_FALSE(hardware->empty());
  } else {
    EXPECT_EQ(map.find("hardware"), nullptr);
  }
}

// The record's properties text is the caller's object with the standard properties added
// (the caller's own value of such a key kept), written compactly in key order, wherever the
// caller's keys fall among the standard ones.
TEST(Telemetry, AnEventRecordsPropertiesAreTheCallersWithTheStandardOnesInKeyOrder) {
  using base::json::Value;
  const TelemetryRecordContext context{"d-1", "production", "0f8fad5b-d9cb-469f-a165-70867728950e"};
  // The cases move the caller's keys around the four standard ones. "en", "env", "envy" and
  // "session_id", "session_idx" catch a comparison that stops at a common prefix. The key starting
  // with byte 0xC3 sorts last only when bytes are compared unsigned. The null given for
  // "session_id" must stay null and not be filled in.
  const struct Case {
    const char* what;
    Value properties;
  } cases[] = {
      {"empty object", Value::object({})},
      {"not an object", Value::array({1, 2})},
      {"a text", Value("env")},
      {"before every standard key", Value::object({{"a", 1}, {"device_type", "glove"}})},
      {"between them", Value::object({{"event_type", "behavior"},
                                      {"payload", Value::object({{"z", 1}, {"a", "x"}})},
                                      {"seq", 4},
                                      {"sn", "ab"},
                                      {"software_version", "1.0"}})},
      {"after every one", Value::object({{"z", true}, {"\xc3\xa9", nullptr}})},
      {"prefixes of standard keys", Value::object({{"en", 1},
                                                   {"envy", 2},
                                                   {"session", 3},
                                                   {"session_idx", 4},
                                                   {"sys", 5},
                                                   {"systems", 6},
                                                   {"hardwar", 7}})},
      {"the caller's env and system", Value::object({{"env", "staging"}, {"system", "Other"}})},
      {"the caller's hardware and session",
       Value::object({{"hardware", "board"}, {"session_id", Value()}})},
      {"keys and texts to escape", Value::object({{"q\"k", "a\\b\n"}, {"ctl\x01", "\x1f"}})},
  };
  // A fixed time makes the timestamp exact; its 120 milliseconds show that the trailing zero is
  // kept.
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1798314125120));
  for (const Case& c : cases) {
    // Builds the expected text another way: the standard properties are inserted into the object,
    // which does the ordering itself, and the whole is then written. The streaming merge must give
    // the same bytes.
    base::json::Object map =
        c.properties.is_object() ? c.properties.as_object() : base::json::Object{};
    add_standard_properties(map, context.environment, context.session_id);
    const TelemetryEvent event =
        make_event_record(context, "behavior.cli_command", c.properties, at);
    EXPECT_EQ(event.properties, base::json::to_compact(Value(std::move(map)))) << c.what;
    EXPECT_EQ(event.event, "behavior.cli_command") << c.what;
    EXPECT_EQ(event.distinct_id, "d-1") << c.what;
    EXPECT_EQ(event.timestamp, "2026-12-26T19:42:05.120+00:00") << c.what;
  }
}

// The registry is a local one passed to each call, so devices registered here do not reach the
// process-wide registry.
TEST(Telemetry, ParamsUpdateEventsSkipDevicesReportedElsewhere) {
  testing::TestHome home;
  test::ScopedEnv env("OVIX_TELEMETRY_DISABLE", std::nullopt);
  Telemetry t;
  DeviceTelemetryRegistry registry;
  record_params_update_event("a.b", "S0", t, registry);  // not started: nothing
  t.init(config("cli", "1.0"));
  const fs::path queue = t.identity()->queue_dir;
  const auto with_mode = [](std::uint64_t mode) {
    DeviceTelemetryContext c;
    c.fields.insert("device_mode", base::json::Value(mode));
    return c;
  };
  registry.register_context("S1", with_mode(1));
  registry.register_context("S3", with_mode(3));
  record_params_update_event("x.one", "S1", t, registry);    // reported elsewhere
  record_params_update_event("x.three", "S3", t, registry);  // recorded
  record_params_update_event("x.none", "S9", t, registry);   // no context: recorded
  t.flush();
  std::vector<std::string> keys;
  for (const auto& e : queued_events(queue)) {
    // Passes over the start event, which is in the same queue.
    if (e.event != "behavior.params_update") continue;
    const auto props = base::json::parse(e.properties);
    ASSERT_TRUE(props);
    keys.push_back(props->find("payload")->find("param_key")->as_string());
    // The event for S3 is recorded, but its serial number must not appear anywhere in the
    // properties.
    EXPECT_EQ(e.properties.find("S3"), std::string::npos) << e.properties;
  }
  // Sorted so that the check does not depend on the order in the queue. "a.b" is missing because
  // telemetry had not started, "x.one" because its device has mode 1.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"x.none", "x.three"}));
}

}  // namespace
}  // namespace ovix::sdk
