/*
 * Pins the exact wording, key order and precedence of what `viz` reports, and the stale and live
 * transitions of `LiveState`. Functions that return text are compared directly, while the glove
 * rate report is read back through a capture of standard error. Changing a message therefore means
 * changing the expected string here too.
 */
#include "commands/viz/run/viz_report.hpp"

#include <gtest/gtest.h>

#include "commands/viz/run/live_state.hpp"
#include "output/stream.hpp"

namespace ovix::cli::viz {
namespace {

using namespace std::chrono_literals;

TEST(VizReport, StartupDocumentKeysInOrder) {
  // Aggregate initialisation: the values follow the field order `sn`, `handedness`, `url`, `lan`.
  const VizStartupReport r{"ZH2K0001", "right", "http://127.0.0.1:1?theme=dark", true};
  EXPECT_EQ(viz_startup_json(r, true),
            "{\n  \"status\": \"running\",\n  \"device\": {\n    \"sn\": \"ZH2K0001\",\n    "
            "\"handedness\": \"right\"\n"
            "  },\n  \"viewer\": {\n    \"url\": \"http://127.0.0.1:1?theme=dark\",\n    \"lan\": "
            "true\n  }\n}");
  EXPECT_EQ(viz_startup_json(r, false),
            "{\"status\":\"running\",\"device\":{\"sn\":\"ZH2K0001\",\"handedness\":\"right\"},"
            "\"viewer\":{\"url\":"
            "\"http://127.0.0.1:1?theme=dark\",\"lan\":true}}");
}

TEST(VizReport, NoStreamErrorNamesSixStreams) {
  std::array<bool, 5> none{};
  // Only index 2, the middle finger, gets a reason; the other four stay empty and must show the
  // fallback "subscription unavailable".
  std::array<std::optional<std::string>, 5> reasons;
  reasons[2] = "metadata unavailable: x";
  EXPECT_EQ(no_stream_error(false, std::string("subscription failed: Path not found: joint_states"),
                            none, reasons),
            "ovix viz cannot start because all real-time data streams are unavailable:\n"
            "  joint state: subscription failed: Path not found: joint_states\n"
            "  thumb fingertip: subscription unavailable\n"
            "  index fingertip: subscription unavailable\n"
            "  middle fingertip: metadata unavailable: x\n"
            "  ring fingertip: subscription unavailable\n"
            "  pinky fingertip: subscription unavailable");
  EXPECT_FALSE(no_stream_error(true, std::nullopt, none, reasons));
  std::array<bool, 5> one{};
  // The last finger alone is up, which shows that the search covers the whole array and that one
  // fingertip suffices without joint state.
  one[4] = true;
  EXPECT_FALSE(no_stream_error(false, std::nullopt, one, reasons));
}

TEST(VizReport, SettlingAStreamPhase) {
  // The first two rows show that an error wins over an end reason and over an interrupt. Rows
  // three and five give the same end reason with and without an interrupt: success in one, failure
  // in the other.
  const struct {
    bool error;
    bool interrupted;
    bool reason;
    std::string expected;  // "fail:<text>", "interrupted", "completed"
  } cases[] = {
      {true, false, true, "fail:scene broke"},
      {true, true, false, "fail:scene broke"},
      {false, true, true, "interrupted"},
      {false, true, false, "interrupted"},
      {false, false, true, "fail:all device streams ended"},
      {false, false, false, "completed"},
  };
  for (const auto& c : cases) {
    auto r = settle_stream_outcome(
        c.error ? std::optional<CommandFailure>(sdk_error_failure("scene broke")) : std::nullopt,
        c.reason ? std::optional<std::string>("all device streams ended") : std::nullopt,
        c.interrupted);
    // Three outcomes are folded into one string: a failed result, then `true` for interrupted and
    // `false` for a normal end.
    const std::string got = !r ? "fail:" + r.error().text() : (*r ? "interrupted" : "completed");
    EXPECT_EQ(got, c.expected);
  }
}

TEST(VizReport, GloveStreamRatesAllSomeOrNoneRefused) {
  using R = Result<std::uint16_t, sdk::SdkError>;
  // The three kinds of result the report tells apart: an applied rate, a refusal as unsupported,
  // and any other error, here a timeout.
  const R granted(std::uint16_t{60});
  const R refused = fail(sdk::SdkError::unsupported_operation("rate control"));
  const R timed_out = fail(sdk::SdkError::operation_timeout());
  static constexpr std::string_view kNames[4] = {"emf_poses", "imu", "tactile", "zones"};
  const std::string some =
      "warning: Ovix Glove rate control is unavailable for some streams; default stream rates "
      "remain active. "
      "Viewer updates remain capped at 60 Hz.\n";
  const std::string other =
      "warning: could not set a Glove stream to 60 Hz; default stream rate remains active: " +
      sdk::SdkError::operation_timeout().message() + "\n";
  // Streams are reported in array order, with the summary last. In the fourth row a timeout alone
  // brings no summary; in the fifth, three refusals out of four bring the "some streams" text, not
  // the firmware one.
  const struct {
    std::array<R, 4> results;
    std::string expected;
  } cases[] = {
      {{granted, granted, granted, granted},
       "Stream: emf_poses at 60 Hz\nStream: imu at 60 Hz\nStream: tactile at 60 Hz\nStream: zones "
       "at 60 Hz\n"},
      {{refused, refused, refused, refused},
       "warning: Ovix Glove firmware does not support rate control; default stream rates remain "
       "active. Viewer "
       "updates remain capped at 60 Hz.\n"},
      {{granted, refused, granted, refused},
       "Stream: emf_poses at 60 Hz\nStream: tactile at 60 Hz\n" + some},
      {{timed_out, granted, granted, granted},
       other + "Stream: imu at 60 Hz\nStream: tactile at 60 Hz\nStream: zones at 60 Hz\n"},
      {{refused, timed_out, refused, refused}, other + some},
  };
  for (const auto& c : cases) {
    std::string err;
    {
      // The inner block ends the capture before `err` is compared.
      StreamCapture capture(Stream::Stderr, err);
      report_glove_stream_rates(kNames, 60, c.results);
    }
    EXPECT_EQ(err, c.expected);
  }
}

TEST(LiveState, StalenessOnceAndProblemsOnce) {
  EXPECT_EQ(staleness_text(1s), "no frame received for 1.0 s");
  EXPECT_EQ(staleness_text(1500ms), "no frame received for 1.5 s");
  LiveState s;
  const auto t0 = LiveClock::now();
  // All later times are offsets from `t0`, so the test needs no sleeping and does not depend on
  // the machine's speed.
  s.set_live(t0);
  EXPECT_FALSE(check_staleness(s, t0 + 1s, 1s)) << "exactly the threshold is not stale";
  // One millisecond past the threshold is enough, and the call also changes the state to `Stale`,
  // which silences the next check.
  EXPECT_EQ(check_staleness(s, t0 + 1001ms, 1s), "no frame received for 1.0 s");
  EXPECT_EQ(s.kind, LiveState::Kind::Stale);
  EXPECT_FALSE(check_staleness(s, t0 + 5s, 1s)) << "a stale stream is not warned again";
  LiveState never;
  // A state that was never live becomes `Unavailable` when it is given a problem.
  never.set_problem("x");
  EXPECT_EQ(never.kind, LiveState::Kind::Unavailable);
  // A new frame brings the stale stream back to `Live`.
  s.set_live(t0);
  EXPECT_EQ(s.kind, LiveState::Kind::Live);
  EXPECT_FALSE(s.problem_text());
}

}  // namespace
}  // namespace ovix::cli::viz
