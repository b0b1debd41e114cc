/*
 * Pins the exact JSON of the usage-event payloads, the text that scrubbing removes or keeps, and
 * the record a handshake failure leaves behind. The first two tests compare strings only. The last
 * one follows an event through a Telemetry object into its queue directory and reads it back, so
 * it also shows that scrubbing happens before the event is stored.
 */
#include "sdk/telemetry/usage_events.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "sdk/telemetry/testing/queued_events.hpp"
#include "support/env.hpp"

namespace ovix::sdk {
namespace {

std::string compact(const base::json::Value& v) { return base::json::to_compact(v); }

TEST(UsageEvents, PayloadObjectsLeaveAbsentOptionalKeysOut) {
  // Expected keys stand in alphabetical order, not member order: "frames" precedes "topic"
  // although the topic is initialised first.
  EXPECT_EQ(compact(to_json(CliSubSession{"hand/state", std::nullopt})),
            R"({"topic":"hand/state"})");
  EXPECT_EQ(compact(to_json(CliSubSession{"hand/state", 5})),
            R"({"frames":5,"topic":"hand/state"})");
  EXPECT_EQ(compact(to_json(DoctorCheck{"glove.emf", "device", "warn"})),
            R"({"check_id":"glove.emf","layer":"device","result":"warn"})");
  // Initialisers are positional: 0.25 becomes best_val_loss, 100 alive_taxels and 2.5 dead_pct.
  // The last, empty member leaves no key.
  TactileCalib tactile{"success", 1234, 0.25, 100, 2.5, std::nullopt};
  EXPECT_EQ(
      compact(to_json(tactile)),
      R"({"alive_taxels":100,"best_val_loss":0.25,"dead_pct":2.5,"duration_ms":1234,"result":"success"})");
  EXPECT_EQ(compact(to_json(TactileCalib{"aborted", 7, {}, {}, {}, {}})),
            R"({"duration_ms":7,"result":"aborted"})");
  IkCalib ik;
  ik.result = "success";
  ik.duration_ms = 60000;
  ik.position_rms_mm = 1.5;
  ik.rotation_rms_deg = 2.0;
  // Zero is a present value and must still be written; only an empty optional drops its key.
  ik.hyperext_joints = 0;
  EXPECT_EQ(
      compact(to_json(ik)),
      R"({"duration_ms":60000,"hyperext_joints":0,"position_rms_mm":1.5,"result":"success","rotation_rms_deg":2.0})");
  EXPECT_EQ(compact(to_json(IkCalib{"fail", "timeout", 3, {}, {}, {}, {}})),
            R"({"duration_ms":3,"fail_reason":"timeout","result":"fail"})");
  EXPECT_EQ(compact(to_json(OtaResult{"rollback"})), R"({"status":"rollback"})");
  EXPECT_EQ(compact(to_json(RecordingStop{42})), R"({"duration_ms":42})");
}

TEST(UsageEvents, IdentifyingTextIsScrubbed) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A URL goes as a whole, scheme and port included, while the words around it stay. The last four
  // rows guard against scrubbing too much: a serial port path, a count, a version name and empty
  // text pass unchanged.
  const Case cases[] = {
      {"no response from 192.168.1.20:50000", "no response from <redacted>"},
      {"connect udp://10.0.0.7:50000 failed.", "connect <redacted> failed."},
      {"connected to wrong device: requested sn=ZH2K000000000001, got ZG1K000000000002",
       "connected to wrong device: requested sn=<redacted>, got <redacted>"},
      {"device SIM-HAND-0101 timed out", "device <redacted> timed out"},
      {"device GL0001 is busy", "device <redacted> is busy"},
      {"host [::1]:7447 unreachable", "host <redacted> unreachable"},
      {"serial port /dev/ttyACM0 busy", "serial port /dev/ttyACM0 busy"},
      {"handshake timed out after 3 attempts", "handshake timed out after 3 attempts"},
      {"protocol version 2 not supported: hello_v2", "protocol version 2 not supported: hello_v2"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(scrub_identifying_text(c.in), c.out) << c.in;
}

TEST(UsageEvents, AHandshakeFailureIsRecordedScrubbedAndWithoutADevice) {
  testing::TestHome home;
  // Declared before the Telemetry object, so it is destroyed after it and covers its whole life.
  test::ScopedEnv env("OVIX_TELEMETRY_DISABLE", std::nullopt);
  Telemetry telemetry;
  TelemetryConfig config;
  config.plat_source = "cli";
  config.software_version = "1";
  telemetry.init(config, /*with_worker=*/false);
  record_handshake_fail(HandshakeFail{"no response from 127.0.0.1:50000 (sn ZH2K000000000001)"},
                        telemetry);
  const auto events =
      testing::queued_events_named(telemetry.identity()->queue_dir, "error.handshake_fail");
  ASSERT_EQ(events.size(), 1u);
  // These searches cover the whole properties text, so a leak under a key other than the payload
  // fails too.
  EXPECT_EQ(events[0].properties.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(events[0].properties.find("ZH2K"), std::string::npos);
  const auto properties = base::json::parse(events[0].properties);
  ASSERT_TRUE(properties);
  // The j delimiter is needed because the expected text itself contains a closing parenthesis
  // followed by a quote, which would end a plain raw string.
  EXPECT_EQ(compact(*properties->find("payload")),
            R"j({"reason":"no response from <redacted> (sn <redacted>)"})j");
  EXPECT_EQ(properties->find("event_type")->as_string(), "error");
  EXPECT_EQ(properties->find("sn"), nullptr);
}

}  // namespace
}  // namespace ovix::sdk
