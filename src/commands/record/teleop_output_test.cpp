// What `record teleop` prints for each event in each output mode, as a terminal (interactive,
// standard error a terminal) and without one; and the report's three forms.

#include "commands/record/teleop_output.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "cli/theme.hpp"

namespace ovix::cli::record {
namespace {

// The callbacks that terminal() hands out hold a pointer to this object and append to its strings,
// so a Captured has to outlive the TeleopOutput built from it and must not be moved in between.
struct Captured {
  std::string out, err;
  /// The errno of a failed write to standard output; none: its writes succeed.
  std::optional<int> out_failure;
  // This flag changes what reader_gone answers and nothing else. A write is refused through
  // out_failure, so a case for a reader that has gone sets both, with EPIPE as the errno.
  bool out_reader_gone = false;
  // With `fail` both streams refuse every write, while out_failure refuses standard output alone.
  // `fail` by itself leaves failed_write without an errno, since that answer comes from
  // out_failure.
  TeleopTerminal terminal(bool interactive, bool fail = false) {
    TeleopTerminal t;
    t.interactive = interactive;
    t.stderr_terminal = interactive;
    t.write = [this, fail](Stream stream, std::string_view text) {
      // `fail` is copied when the terminal is made, but out_failure is read at each write, so
      // setting the field later still takes effect.
      if (fail || (stream == Stream::Stdout && out_failure)) return false;
      (stream == Stream::Stdout ? out : err) += text;
      return true;
    };
    // The report goes through the same capture. Without this the default would write it to the
    // real standard output of the test process, and `out` would stay empty.
    t.write_report = t.write;
    t.reader_gone = [this](Stream stream) { return stream == Stream::Stdout && out_reader_gone; };
    t.failed_write = [this](Stream stream) {
      return stream == Stream::Stdout ? out_failure : std::nullopt;
    };
    return t;
  }
};

// Colours off on both streams, Unicode glyphs on, for the length of a test.
class TeleopOutputTest : public ::testing::Test {
 protected:
  // The colour switches outlive a test, so their values are saved here and put back in TearDown.
  // With colour off the expected strings need no colour codes, and a test that wants them switches
  // a stream on for itself.
  void SetUp() override {
    saved_out_ = colour_enabled(Stream::Stdout);
    saved_err_ = colour_enabled(Stream::Stderr);
    set_colour_enabled(Stream::Stdout, false);
    set_colour_enabled(Stream::Stderr, false);
    set_unicode_symbols(true);
  }
  void TearDown() override {
    set_colour_enabled(Stream::Stdout, saved_out_);
    set_colour_enabled(Stream::Stderr, saved_err_);
  }
  bool saved_out_ = false, saved_err_ = false;
};

// One event of each status. The first two share a topic, so a drop and its recovery are rendered
// as two separate lines, not merged into one.
const std::vector<ChannelEvent> kEvents{{ChannelEventStatus::Dropped, "/G1/emf_poses"},
                                        {ChannelEventStatus::Recovered, "/G1/emf_poses"},
                                        {ChannelEventStatus::Interrupted, "/tf"}};

// Runs the same four calls in each mode and compares both streams whole, so a line that is
// missing, out of order or on the wrong stream fails as well as a misspelt one.
TEST_F(TeleopOutputTest, EachEventInEachMode) {
  struct Case {
    OutputMode mode;
    bool interactive;
    std::string out, err;
  };
  // The interactive progress line ends without a newline, so whatever is written next has to wipe
  // it first. That is why this prefix stands before each piece of the interactive text.
  const std::string clear = "\r\x1b[2K";
  // The figures come from progress(5.25, 1258291): 5.25 s is cut to 00:00:05 or 5s for people but
  // kept whole in JSON lines, and 1258291 / 1048576 is 1.2 MiB. Some calls print nothing:
  // started() on an interactive terminal, teleop_ended() for people without one, and both
  // started() and progress() in JSON mode.
  const Case cases[] = {
      {OutputMode::Human, true, "",
       clear + "Recording 00:00:05 · 1.2 MiB · Ctrl+C to stop" + clear +
           "warning: /G1/emf_poses stopped producing data\n" + clear +
           "recovered: /G1/emf_poses\n" + clear +
           "warning: /tf was briefly interrupted and recovered\n" + clear +
           "Teleoperation ended\n"},
      {OutputMode::Human, false, "",
       "Recording started\nRecording 5s · 1.2 MiB\nwarning: /G1/emf_poses stopped producing data\n"
       "recovered: /G1/emf_poses\nwarning: /tf was briefly interrupted and recovered\n"},
      {OutputMode::Json, false, "",
       "warning: /G1/emf_poses dropped\nwarning: /G1/emf_poses recovered\nwarning: /tf "
       "interrupted\n"
       "warning: Teleoperation ended; finalizing data captured so far.\n"},
      {OutputMode::Jsonl, false,
       R"({"event":"started","duration_s":null,"size_bytes":null})"
       "\n"
       R"({"event":"progress","duration_s":5.25,"size_bytes":1258291})"
       "\n"
       R"({"event":"warning","run_id":"rec_1","channel":"/G1/emf_poses","status":"dropped"})"
       "\n"
       R"({"event":"warning","run_id":"rec_1","channel":"/G1/emf_poses","status":"recovered"})"
       "\n"
       R"({"event":"warning","run_id":"rec_1","channel":"/tf","status":"interrupted"})"
       "\n"
       R"({"event":"teleoperation_ended","run_id":"rec_1","device_sn":"H1"})"
       "\n",
       ""},
  };
  for (const Case& c : cases) {
    Captured captured;
    TeleopOutput output(c.mode, "rec_1", captured.terminal(c.interactive));
    ASSERT_TRUE(output.started());
    ASSERT_TRUE(output.progress(5.25, 1258291));
    ASSERT_TRUE(output.channel_events(kEvents));
    ASSERT_TRUE(output.teleop_ended("H1"));
    // The cases have no names, so a failure prints the number of the mode and the interactive flag
    // to tell them apart.
    EXPECT_EQ(captured.out, c.out) << static_cast<int>(c.mode) << c.interactive;
    EXPECT_EQ(captured.err, c.err) << static_cast<int>(c.mode) << c.interactive;
  }
  // An end without a serial number, which the run reports when the device event stream itself
  // ends, keeps the device_sn key with null, so consumers see the same set of keys either way.
  Captured without_sn;
  TeleopOutput jsonl(OutputMode::Jsonl, "rec_1", without_sn.terminal(false));
  ASSERT_TRUE(jsonl.teleop_ended(std::nullopt));
  EXPECT_EQ(without_sn.out, R"({"event":"teleoperation_ended","run_id":"rec_1","device_sn":null})"
                            "\n");
}

// 3725.9 s is 1 h (3600) + 2 min (120) + 5.9 s, and the fraction is cut, not rounded, giving
// 01:02:05. A size of 512 stays below 1 KiB and is shown in bytes. Colour is on for standard error
// alone, the stream this line goes to.
TEST_F(TeleopOutputTest, TheProgressLineIsRedrawnInColourOnATerminal) {
  set_colour_enabled(Stream::Stderr, true);
  Captured captured;
  TeleopOutput output(OutputMode::Human, "rec_1", captured.terminal(true));
  ASSERT_TRUE(output.progress(3725.9, 512));
  const std::string cyan = "\x1b[38;5;14m", reset = "\x1b[0m";
  EXPECT_EQ(captured.err, "\r\x1b[2K" + cyan + "Recording" + reset + " " + cyan + "01:02:05" +
                              reset + " · " + cyan + "512 B" + reset + " · \x1b[2mCtrl+C to stop" +
                              reset);
}

// The duration in the report is rounded, unlike the progress clock: 65.5 s becomes 1m 06s. The
// size 2048 / 1024 becomes 2.0 KiB.
TEST_F(TeleopOutputTest, TheReportInItsThreeForms) {
  RecordingReport report{.status = "completed",
                         .duration_s = 65.5,
                         .size_bytes = 2048,
                         .output_path = "/h/.ovix/recordings/rec_1/recording.mcap",
                         .warnings = {}};
  Captured jsonl;
  ASSERT_TRUE(TeleopOutput(OutputMode::Jsonl, "rec_1", jsonl.terminal(false)).report(report));
  EXPECT_EQ(jsonl.out,
            R"({"event":"stopped","status":"completed","duration_s":65.5,"size_bytes":2048,)"
            R"("output_path":"/h/.ovix/recordings/rec_1/recording.mcap","warnings":[]})"
            "\n");
  Captured json;
  ASSERT_TRUE(TeleopOutput(OutputMode::Json, "rec_1", json.terminal(false)).report(report));
  // These 24 characters are the opening brace and the first indented member, enough to tell the
  // multi-line document from the single line that JSON-lines mode writes.
  EXPECT_EQ(json.out.substr(0, 24), "{\n  \"event\": \"stopped\",\n");
  EXPECT_TRUE(json.err.empty());

  const std::string completed = human_text(report);
  EXPECT_NE(completed.find("Recording finished"), std::string::npos);
  EXPECT_NE(completed.find("Recording completed"), std::string::npos);
  EXPECT_NE(completed.find("Duration: 1m 06s"), std::string::npos);
  EXPECT_NE(completed.find("Size: 2.0 KiB"), std::string::npos);
  EXPECT_NE(completed.find("Output: /h/.ovix/recordings/rec_1/recording.mcap"), std::string::npos);
  EXPECT_NE(completed.find("\nNext steps:\nView recordings: ovix record list\n"
                           "Export a recording: ovix logs export --recording <RUN_ID>"),
            std::string::npos);

  // The same report is reused with a status other than completed, which has to add the warning
  // line and take the next steps away.
  report.status = "partial";
  report.warnings = {"no frames were recorded"};
  const std::string partial = human_text(report);
  EXPECT_NE(partial.find("warning: no frames were recorded"), std::string::npos);
  EXPECT_EQ(partial.find("Next steps:"), std::string::npos);
}

TEST_F(TeleopOutputTest, ALineStandardOutputCannotTakeFailsWithTheReasonAndIsToldOnStderr) {
  struct Case {
    const char* what;
    OutputMode mode;
    std::optional<int> out_failure;
    bool reader_gone;
    std::string failure;  ///< of the JSON-lines "started"; empty: none
    std::string err;      ///< after the run's failure "F"
  };
  // The started event touches standard output in JSON-lines mode alone, so the other two modes
  // succeed here even on a full disk. A reader that has gone gets the plain text without a reason,
  // while the other errnos add theirs. People get no second "error:" line, because for them the
  // failure goes to standard error anyway.
  const Case cases[] = {
      {"a full disk", OutputMode::Jsonl, ENOSPC, false,
       "failed to write to standard output: No space left on device", "error: F\n"},
      {"a closed descriptor", OutputMode::Jsonl, EBADF, false,
       "failed to write to standard output: Bad file descriptor", "error: F\n"},
      {"a reader gone", OutputMode::Jsonl, EPIPE, true, "failed to write to standard output",
       "error: F\n"},
      {"a full disk under a document", OutputMode::Json, ENOSPC, false, "", "error: F\n"},
      {"a full disk for people", OutputMode::Human, ENOSPC, false, "", ""},
      {"a standard output that takes it", OutputMode::Jsonl, std::nullopt, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Captured captured;
    captured.out_failure = c.out_failure;
    captured.out_reader_gone = c.reader_gone;
    TeleopOutput output(c.mode, "rec_1", captured.terminal(false));
    const auto started = output.started();
    EXPECT_EQ(started ? std::string() : started.error(), c.failure);
    captured.err.clear();  // the human "Recording started"
    output.failure_without_reader("F");
    EXPECT_EQ(captured.err, c.err);
  }
}

TEST_F(TeleopOutputTest, AFailedWriteIsTheRenderingsError) {
  Captured captured;
  // The second argument makes both streams refuse their writes. teleop_ended() then reports its
  // own fixed text in place of the general one about writing to standard output.
  TeleopOutput output(OutputMode::Jsonl, "rec_1", captured.terminal(false, true));
  EXPECT_FALSE(output.started());
  auto ended = output.teleop_ended("H1");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "failed to render teleoperation end status");
}

}  // namespace
}  // namespace ovix::cli::record
