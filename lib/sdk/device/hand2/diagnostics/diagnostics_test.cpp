/*
 * Feeds hand-built device frames to build_diagnostics one tick at a time and checks the two
 * reports that come back, the full one and the one filtered for an audience. The helpers make a
 * healthy frame and a connected host link, and a test changes just the part it is about. What was
 * seen, cleared, escalated or cached lives in the tracker passed to successive ticks, so the order
 * of ticks within a test is part of what it checks. The last two tests build records by hand and
 * pin their exact JSON text.
 */
#include "sdk/device/hand2/diagnostics/diagnostics.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/json/write.hpp"

namespace ovix::sdk::diagnostics {
namespace {

// Serves as both the frame timestamp and the default tick time, so a frame has age zero unless a
// test changes one of them.
constexpr std::uint64_t kNow = 1'800'000'000'000'000;  // microseconds

HostLinkStats connected() {
  HostLinkStats h;
  h.connected = true;
  h.connected_s = 12;
  return h;
}

// The defaults describe an online joint with data. Passing valid 0 and run state 255 gives a joint
// that is online but delivers no values.
core::DiagJoint joint(std::uint8_t id, std::uint8_t valid = 0x0F, std::uint8_t run = 1) {
  core::DiagJoint j;
  j.component_id = id;
  j.state = 1;  // online
  j.run_state = run;
  j.valid = valid;
  j.mcu_temp_max_c = 40;
  return j;
}

// Codes are the usual variable; joints 1 and 7, bus 31, fingertip 5 and the IMU are there in each
// frame. Power-on seconds must not fall between two ticks unless the test means a restart.
core::DiagFrame diag_frame(std::vector<core::DiagCode> codes = {}, std::uint32_t power_on = 100) {
  core::DiagFrame f;
  f.header.seq = 7;
  f.header.timestamp_us = kNow;
  f.power_on_s = power_on;
  f.joints = {joint(1), joint(7)};
  f.buses = {{31, 1, 4}};
  f.fingertips = {{5, 1, 1, 3}};
  f.imu = {1, 1, 200};
  f.codes = std::move(codes);
  return f;
}

// The frame is taken by value, so a test can alter its own copy and send it again. Audience 2 is
// the default; the user view is asked for with 0.
TickOutput tick(DiagnosticsTracker& t, DeviceFrame f, HostLinkStats host = connected(),
                std::uint8_t audience = 2, std::uint64_t now = kNow) {
  TickInput in;
  in.serial_number = "SN";
  in.now_us = now;
  in.frame = std::move(f);
  in.host = std::move(host);
  in.audience = audience;
  return build_diagnostics(t, in);
}

// The reference points into the report, so a call on a temporary tick result must be used up
// within the same expression. A missing id records a failure but does not stop the test; the
// static object keeps the returned reference valid in that case.
const ComponentDiagnostics& component(const Diagnostics& d, std::uint8_t id) {
  for (const auto& c : d.components) {
    if (c.id == id) return c;
  }
  static ComponentDiagnostics none;
  ADD_FAILURE() << "no component " << int(id);
  return none;
}

TEST(DiagnosticsBuilder, FirstTickWithoutFrame) {
  DiagnosticsTracker t;
  // The monostate alternative stands for a tick on which no device frame is available.
  auto out = tick(t, std::monostate{});
  ASSERT_EQ(out.full.components.size(), 2u);
  EXPECT_EQ(out.full.seq, 0u);
  EXPECT_EQ(out.full.components[0].state, ComponentState::Unknown);
  EXPECT_EQ(out.full.own_device_level, DiagLevel::Stale);
  EXPECT_EQ(out.full.components[1].id, 99);
  // This comparison relies on the enumerators of DiagLevel being ordered by severity; the overall
  // level may be worse than Stale but not better.
  EXPECT_GE(out.full.level, DiagLevel::Stale);
  EXPECT_FALSE(out.full.live);
  // The report's own sequence number starts at 0 and advances per tick, even when no frame came.
  EXPECT_EQ(tick(t, std::monostate{}).full.seq, 1u);
}

TEST(DiagnosticsBuilder, SampleTimes) {
  DiagnosticsTracker t;
  auto f = diag_frame();
  // The largest 16-bit age means that no sample time is known, so the result is an absent value
  // and not a time 65 seconds back.
  f.joints[0].sample_age_ms = 0xFFFF;
  f.joints[1].sample_age_ms = 250;
  // An age of 250 ms is 250'000 us, more than the 100'000 us timestamp. The unsigned difference
  // would wrap, so 0 is expected instead.
  f.header.timestamp_us = 100'000;  // shorter than the second joint's age
  f.joints.push_back(joint(2));
  // 20 ms is 20'000 us, and 100'000 - 20'000 gives the 80'000 expected below.
  f.joints[2].sample_age_ms = 20;
  auto out = tick(t, f);
  EXPECT_FALSE(component(out.full, 1).sampled_at_us);
  EXPECT_EQ(component(out.full, 7).sampled_at_us, 0u);
  EXPECT_EQ(component(out.full, 2).sampled_at_us, 80'000u);
  // This is the header's sequence number from the device, separate from the report's own counter.
  EXPECT_EQ(out.full.device_frame_seq, 7u);
}

TEST(DiagnosticsBuilder, JointWithoutDataTurnsStaleOnTheThirdTick) {
  DiagnosticsTracker t;
  auto f = diag_frame();
  f.joints[0] = joint(1, 0, 255);
  // Each call to tick here advances the tracker, so these lines are ticks one, two and three
  // without data. Two are tolerated at level Ok and the third turns the joint Stale.
  EXPECT_EQ(component(tick(t, f).full, 1).level, DiagLevel::Ok);
  EXPECT_EQ(component(tick(t, f).full, 1).level, DiagLevel::Ok);
  EXPECT_EQ(component(tick(t, f).full, 1).level, DiagLevel::Stale);
  // One valid bit is enough to bring the joint back to Ok on the very next tick, with no delay as
  // there was on the way down. The run state stays 255.
  f.joints[0].valid = 1;
  EXPECT_EQ(component(tick(t, f).full, 1).level, DiagLevel::Ok);
  // The missing run state is an absent value.
  EXPECT_FALSE(component(tick(t, f).full, 1).values[0].value);
}

TEST(DiagnosticsBuilder, CodesLevelsAndMessages) {
  DiagnosticsTracker t;
  // Joint 7 gets three codes, joint 1 gets the same code both active and inactive, and bus 31 gets
  // a code without a known name.
  auto out = tick(t, diag_frame({{7, 0x0002, true},
                                 {7, 0x0017, true},
                                 {7, 0x0001, true},
                                 {1, 0x0002, true},
                                 {1, 0x0002, false},
                                 {31, 0x7777, true}}));
  const auto& j7 = component(out.full, 7);
  EXPECT_EQ(j7.level, DiagLevel::Warn);
  // One code supplies the text and the count is appended. It is not simply the first code listed:
  // 0x0002 comes first, and its text is the temperature message seen on joint 1.
  EXPECT_EQ(j7.message, "Joint moved past the soft limit (3 codes active)");
  const auto& j1 = component(out.full, 1);
  // The two entries for the same code collapse into one, and the active entry wins over the later
  // inactive one.
  ASSERT_EQ(j1.codes.size(), 1u);
  EXPECT_TRUE(j1.codes[0].active);
  EXPECT_EQ(j1.message, "Temperature approaching the limit");
  const auto& bus = component(out.full, 31);
  ASSERT_EQ(bus.codes.size(), 1u);
  EXPECT_EQ(bus.codes[0].name, "Unknown");
  EXPECT_EQ(bus.codes[0].display_level, "red");
  // The parts are device 01, the component in decimal and the code in hexadecimal.
  EXPECT_EQ(bus.codes[0].full_code, "01-31-7777");
  // A code without a known name counts as an error rather than being dropped, so it still reaches
  // the operator with a message and an action.
  EXPECT_EQ(bus.level, DiagLevel::Error);
  EXPECT_EQ(bus.message, "Unknown fault code");
  EXPECT_EQ(bus.action, "Export a support package and contact after-sales support");
  EXPECT_EQ(out.full.level, DiagLevel::Error);
  // The error on bus 31 rises to component 0 and to the overall level, while own_device_level
  // stays Ok because no code was reported on component 0 itself.
  EXPECT_EQ(component(out.full, 0).level, DiagLevel::Error);
  EXPECT_EQ(out.full.own_device_level, DiagLevel::Ok);
}

TEST(DiagnosticsBuilder, RecordedCodeThatReturnsIsEscalated) {
  DiagnosticsTracker t;
  // First sight of a recorded code puts it in seen and raises dirty, which tells that the
  // escalation state has changed.
  tick(t, diag_frame({{7, 0x1002, true}}));
  EXPECT_TRUE(t.seen.contains({7, 0x1002}));
  EXPECT_TRUE(t.dirty);
  // Lowered by hand so that the next check proves the following tick raised it again.
  t.dirty = false;
  // A frame that no longer lists the code marks it as cleared. Only a code that has gone through
  // this step can escalate when it returns.
  tick(t, diag_frame());
  EXPECT_TRUE(t.cleared.contains({7, 0x1002}));
  EXPECT_TRUE(t.dirty);
  t.dirty = false;
  auto out = tick(t, diag_frame({{7, 0x1002, true}}));
  EXPECT_TRUE(t.escalated.contains({7, 0x1002}));
  EXPECT_TRUE(t.dirty);
  const auto& c = component(out.full, 7);
  ASSERT_EQ(c.codes.size(), 1u);
  // Escalation shows in the report as grade 3 and changes the action to contacting support.
  EXPECT_EQ(c.codes[0].grade, 3);
  EXPECT_TRUE(c.codes[0].escalated);
  EXPECT_EQ(c.action, "Export a support package and contact after-sales support");
  // A code that is not recorded on first sight never escalates.
  tick(t, diag_frame({{7, 0x1003, true}}));
  tick(t, diag_frame());
  tick(t, diag_frame({{7, 0x1003, true}}));
  EXPECT_FALSE(t.escalated.contains({7, 0x1003}));
}

TEST(DiagnosticsBuilder, RestartAndCarriedCodes) {
  DiagnosticsTracker t;
  tick(t, diag_frame({{7, 0x2002, true}, {1, 0x2003, true}}, 100));
  // Power-on time falling from 100 to 50 is what marks the restart. The later frames count up from
  // 60 to 65 so that none of them looks like another one.
  tick(t, diag_frame({}, 50));  // restart: everything clears
  EXPECT_TRUE(t.active.empty());

  // While codes are missed, those no longer listed stay unless listed inactive.
  tick(t, diag_frame({{7, 0x2002, true}, {1, 0x2003, true}}, 60));
  auto f = diag_frame({{1, 0x2003, false}}, 61);
  // With frames missed, absence from the list proves nothing: 0x2002 on joint 7 is not listed and
  // stays, while 0x2003 on joint 1 is listed inactive and goes.
  f.missed = 2;
  tick(t, f);
  EXPECT_EQ(t.active, (std::set<Pair>{{7, 0x2002}}));

  // A truncated component keeps a code below its smallest listed active one.
  tick(t, diag_frame({{7, 0x2002, true}, {7, 0x2003, true}}, 62));
  auto cut = diag_frame({{7, 0x2003, true}}, 63);
  // The list of joint 7 was cut short and its smallest active code is 0x2003. Since 0x2002 lies
  // below that, its absence is not taken as cleared.
  cut.truncated_components = {7};
  tick(t, cut);
  EXPECT_TRUE(t.active.contains({7, 0x2002}));

  // JointOffline is not carried because its component is offline; another code is.
  auto off = diag_frame({{7, 0x1081, true}, {7, 0x2002, true}}, 64);
  tick(t, off);
  auto gone = diag_frame({}, 65);
  gone.joints[1].state = 2;  // joint 7 offline
  auto out = tick(t, gone);
  EXPECT_FALSE(t.active.contains({7, 0x1081}));
  EXPECT_TRUE(t.active.contains({7, 0x2002}));
  EXPECT_EQ(component(out.full, 7).state, ComponentState::Offline);
  EXPECT_EQ(component(out.full, 7).level, DiagLevel::Error);
}

TEST(DiagnosticsBuilder, UserViewAndHostLink) {
  DiagnosticsTracker t;
  // The same frame must give two different views: joint 7 carries a warning in the full report
  // that the user report may not hint at.
  auto f = diag_frame({{7, 0x0001, true}});  // a test code: hidden from users
  f.joints.push_back(joint(60));             // no row in the component table
  auto out = tick(t, f, connected(), 0);
  for (const auto& c : out.filtered.components) {
    EXPECT_NE(c.id, 5);
    EXPECT_NE(c.id, 41);
    EXPECT_NE(c.id, 60);
  }
  // The value is the last field of the frame's IMU entry, so id 41 is the IMU's component in the
  // report.
  EXPECT_EQ(component(out.full, 41).values[0].value, 200.0);
  // Filtering works on single values too: the user view keeps three of the six values of component
  // 0.
  EXPECT_EQ(component(out.filtered, 0).values.size(), 3u);
  EXPECT_EQ(component(out.full, 0).values.size(), 6u);
  EXPECT_EQ(component(out.full, 7).level, DiagLevel::Warn);
  // The filtered level is Ok because the hidden code does not count towards it; a Warn without a
  // visible code could not be explained to a user.
  EXPECT_EQ(component(out.filtered, 7).level, DiagLevel::Ok);
  EXPECT_TRUE(component(out.filtered, 7).codes.empty());

  HostLinkStats down;
  down.connected = false;
  // The same frame is still passed in, yet the lost host link alone makes the report not live.
  auto off = tick(t, f, down);
  const auto& host = component(off.full, 99);
  EXPECT_EQ(host.state, ComponentState::Offline);
  EXPECT_EQ(host.level, DiagLevel::Error);
  EXPECT_EQ(host.message, "Component is offline");
  EXPECT_FALSE(off.full.live);
  EXPECT_EQ(component(off.full, 7).level, DiagLevel::Stale);  // cached from the last live tick
  EXPECT_EQ(off.full.level, DiagLevel::Error);
}

TEST(DiagnosticsBuilder, SupportStateAddsTheUnsupportedCode) {
  DiagnosticsTracker t;
  // Filled in directly because the tick helper has no parameter for the support state. No frame is
  // set, so the code on component 0 comes from the support state alone.
  TickInput in;
  in.serial_number = "SN";
  in.host = connected();
  in.support_state = 2;
  auto out = build_diagnostics(t, in);
  const auto& device = component(out.full, 0);
  ASSERT_EQ(device.codes.size(), 1u);
  EXPECT_EQ(device.codes[0].code, 0x0094);
  EXPECT_EQ(device.level, DiagLevel::Warn);
}

TEST(DiagnosticsRecords, JsonForm) {
  Diagnostics d;
  d.serial_number = "SN";
  auto empty = base::json::to_compact(to_json(d));
  // Keys appear in ascending order and an absent device_frame_seq is written as null, not left
  // out.
  EXPECT_EQ(
      empty,
      R"({"before_power_off":[],"components":[],"device_frame_seq":null,"level":"ok","seq":0,"serial_number":"SN","timestamp_us":0})");
  DiagCode code;
  // The code appears twice in the output: 0x91 as the decimal number 145, and as hexadecimal text
  // within full_code.
  code.code = 0x91;
  code.full_code = "01-99-0091";
  code.name = "HostLinkLossHigh";
  code.display_level = "yellow";
  EXPECT_EQ(
      base::json::to_compact(to_json(code)),
      R"({"active":false,"audience":"user","code":145,"display_level":"yellow","escalated":false,"full_code":"01-99-0091","grade":0,"name":"HostLinkLossHigh"})");
  // JSON has no infinity, so a value that is not finite is written as null.
  DiagValue inf{"v", "u", "s", std::numeric_limits<double>::infinity()};
  EXPECT_EQ(base::json::to_compact(to_json(inf)),
            R"({"name":"v","stat":"s","unit":"u","value":null})");
  // Id 60 has no table row, so the name is built from the id, the kind is unknown and the audience
  // is internal, which keeps it out of the user view.
  ComponentDiagnostics c = new_component(60);
  c.state = ComponentState::Unknown;
  c.level = DiagLevel::Stale;
  EXPECT_EQ(
      base::json::to_compact(to_json(c)),
      R"({"action":"","audience":"internal","codes":[],"id":60,"kind":"unknown","level":"stale","message":"","name":"component_60","sampled_at_us":null,"state":"unknown","values":[]})");
}

// The whole record's bytes, every field set: nested lists, an audience byte above the named
// ones (written as the last name), a NaN value, text that needs escaping.
TEST(DiagnosticsRecords, WholeRecordBytes) {
  Diagnostics d;
  d.seq = 7;
  d.timestamp_us = 1'700'000'000'000'000;
  d.serial_number = "SN\"1";
  d.level = DiagLevel::Error;
  // Larger than a signed 32-bit integer can hold, so a writer that narrows the number would show
  // up here.
  d.device_frame_seq = 4'000'000'000u;
  ComponentDiagnostics c;
  c.id = 3;
  c.name = "thumb";
  c.kind = "joint";
  c.audience = 9;
  c.state = ComponentState::NotInstalled;
  c.level = DiagLevel::Warn;
  c.message = "line\nbreak";
  c.action = "Check the cable";
  c.sampled_at_us = 12;
  DiagCode code;
  code.code = 0x0094;
  code.full_code = "01-03-0094";
  code.name = "Overheat";
  code.active = true;
  code.display_level = "red";
  code.grade = 2;
  code.escalated = true;
  code.audience = 1;
  c.codes.push_back(code);
  c.values.push_back({"temperature", "C", "max", 41.5});
  c.values.push_back({"current", "A", "mean", std::numeric_limits<double>::quiet_NaN()});
  c.values.push_back({"torque", "Nm", "last", std::nullopt});
  d.components.push_back(c);
  // push_back copied the code, so these changes affect only the entry before power-off: the
  // component's copy stays active and internal, this one becomes inactive and test.
  code.audience = 2;
  code.active = false;
  d.before_power_off.push_back(code);
  const std::string expected =
      R"({"before_power_off":[{"active":false,"audience":"test","code":148,"display_level":"red","escalated":true,"full_code":"01-03-0094","grade":2,"name":"Overheat"}],)"
      R"("components":[{"action":"Check the cable","audience":"test","codes":[{"active":true,"audience":"internal","code":148,"display_level":"red","escalated":true,"full_code":"01-03-0094","grade":2,"name":"Overheat"}],)"
      R"("id":3,"kind":"joint","level":"warn","message":"line\nbreak","name":"thumb","sampled_at_us":12,"state":"not_installed",)"
      R"("values":[{"name":"temperature","stat":"max","unit":"C","value":41.5},{"name":"current","stat":"mean","unit":"A","value":null},{"name":"torque","stat":"last","unit":"Nm","value":null}]}],)"
      R"("device_frame_seq":4000000000,"level":"error","seq":7,"serial_number":"SN\"1","timestamp_us":1700000000000000})";
  EXPECT_EQ(base::json::to_compact(to_json(d)), expected);
}

}  // namespace
}  // namespace ovix::sdk::diagnostics
