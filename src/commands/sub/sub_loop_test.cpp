/*
 * Drives the receive loop of `sub` and its message texts with scripted input in place of a device.
 * run_loop turns a Script into the callables that sub_receive_loop takes, runs the coroutine on an
 * io_context of its own until it finishes, and returns the result with the captured standard
 * output and standard error. Events and probe answers are taken from the front of the Script, so a
 * Script serves one run. Its call counters remain with the test, which can then check how often
 * the loop asked as well as what it printed.
 */
#include "commands/sub/sub_loop.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <deque>

#include "base/json/reader.hpp"
#include "commands/sub/sub_print.hpp"

namespace ovix::cli {
namespace {

using namespace std::chrono_literals;

// The input has "timestamp_ms" before "data" and the expected texts have them the other way round,
// because members are written in key order. The length 12 given to the human and Jsonl calls must
// not show up in their texts.
TEST(SubPrint, MessageLinesPerMode) {
  const auto value = base::json::parse(R"({"timestamp_ms":5,"data":[1,2]})");
  ASSERT_TRUE(value);
  EXPECT_EQ(sub_message_text(OutputMode::Human, 7, *value, 12),
            "[7] {\"data\":[1,2],\"timestamp_ms\":5}\n");
  EXPECT_EQ(sub_message_text(OutputMode::Human, 0, std::nullopt, 12),
            "[0] <unrecognized message>\n");
  EXPECT_EQ(sub_message_text(OutputMode::Jsonl, 3, *value, 12),
            "{\"data\":[1,2],\"timestamp_ms\":5}\n");
  EXPECT_EQ(sub_message_text(OutputMode::Jsonl, 3, std::nullopt, 12), "null\n");
  // An absent length or value becomes null and its key stays, so a reader of this mode finds the
  // same three members in both cases.
  EXPECT_EQ(sub_message_text(OutputMode::Json, 2, base::json::Value(1), std::nullopt),
            "{\n  \"len\": null,\n  \"seq\": 2,\n  \"value\": 1\n}\n");
  EXPECT_EQ(sub_message_text(OutputMode::Json, 4, std::nullopt, 9),
            "{\n  \"len\": 9,\n  \"seq\": 4,\n  \"value\": null\n}\n");
}

TEST(SubPrint, TimeoutAndStreamEndTexts) {
  const CliError silent = frame_timeout_error(2500ms, true);
  EXPECT_EQ(silent.reason, CliErrorCode::NoData);
  EXPECT_EQ(silent.message, "no frame received within 2.5s; device is online but silent");
  const CliError gone = frame_timeout_error(5s, false);
  EXPECT_EQ(gone.reason, CliErrorCode::ConnectionLost);
  EXPECT_EQ(gone.message, "no frame received within 5s; device may be offline");
  EXPECT_FALSE(gone.hint);
  // Whole seconds show no fraction, and a time-out below one second keeps its leading zero: 100ms
  // gives "0.1".
  EXPECT_EQ(timeout_seconds_text(60s), "60");
  EXPECT_EQ(timeout_seconds_text(100ms), "0.1");
  EXPECT_EQ(stream_ended_message("Device disconnected", 42, 100),
            "stream ended after 42/100 frames: Device disconnected");
  EXPECT_EQ(stream_ended_message("Stream closed", 7, std::nullopt),
            "stream ended after 7 frames: Stream closed");
  EXPECT_EQ(subscribed_line("joint_states", true),
            "subscribed to 'joint_states' (virtual, Ctrl+C to stop)\n");
  EXPECT_EQ(subscribed_line("/a", false), "subscribed to '/a' (Ctrl+C to stop)\n");
}

// A scripted source: the events and probe answers in order. A loop that asks past the end of
// either fails the test and ends (a failing source; an offline device), as a loop that
// waits for more than its script holds must.
struct Script {
  std::deque<SubEvent<int>> events;
  std::deque<SubProbeEvent> probes;
  // Counts the calls, including one that finds no event left, so it can exceed the number of
  // scripted events by one.
  int waits = 0;
  int probe_calls = 0;
};

// The result starts as a success and is replaced when the loop completes; the two strings receive
// what the loop wrote to each stream.
struct LoopRun {
  Result<SubLoopEnd, CommandFailure> result = SubLoopEnd{};
  std::string out;
  std::string err;
};

// `failing` lists item values, not sequence numbers: with {1}, an item 1 that arrives first fails
// as frame 0 with the text "bad 1".
LoopRun run_loop(Script& script, SubLoopParams params, std::vector<int> failing = {}) {
  LoopRun run;
  StreamCapture out(Stream::Stdout, run.out);
  StreamCapture err(Stream::Stderr, run.err);
  asio::io_context io;
  // A lambda coroutine reaches its captures through the closure object, so `next` and `after` are
  // named locals that live until io.run() has returned. A temporary closure would be gone when the
  // coroutine resumes.
  auto next = [&]() -> asio::awaitable<SubEvent<int>> {
    ++script.waits;
    if (script.events.empty()) {
      ADD_FAILURE() << "the loop waited past its script's last event";
      // Ends the loop with an error instead of suspending, since nothing would ever wake the wait
      // and io.run() has to return.
      co_return Result<int, std::string>(fail(std::string("the script has no more events")));
    }
    SubEvent<int> e = std::move(script.events.front());
    script.events.pop_front();
    co_return e;
  };
  // A SubValue holds only a pointer, so the value has to live outside the step that makes it. The
  // next good item overwrites it, which is fine as long as the loop prints an item before it steps
  // the next one.
  base::json::Value printed;  // the value of the item in print
  auto step = [&](int item) {
    SubStepResult r;
    r.len = 4;
    if (std::find(failing.begin(), failing.end(), item) != failing.end()) {
      // `value` stays empty here, which is what makes the item print as null or as the
      // unrecognized message.
      r.failure = "bad " + std::to_string(item);
    } else {
      printed = base::json::Value(item);
      r.value = SubValue::of(printed);
    }
    return r;
  };
  auto after = [&]() -> asio::awaitable<SubProbeEvent> {
    ++script.probe_calls;
    if (script.probes.empty()) {
      ADD_FAILURE() << "the loop probed past its script's last probe answer";
      co_return SubProbeEvent(false);
    }
    SubProbeEvent e = std::move(script.probes.front());
    script.probes.pop_front();
    co_return e;
  };
  asio::co_spawn(io, sub_receive_loop<int>(params, next, step, after),
                 [&](std::exception_ptr e, Result<SubLoopEnd, CommandFailure> r) {
                   // An exception that leaves a completion handler comes out of io.run(), so it
                   // reaches the test instead of leaving the initial success in `run.result`.
                   if (e) std::rethrow_exception(e);
                   run.result = std::move(r);
                 });
  io.run();
  return run;
}

SubEvent<int> item(int i) { return Result<int, std::string>(i); }

// A loop that asks its fake for more than the script holds fails the test that ran it, and
// the test goes on to its end.
TEST(SubLoop, AScriptThatRunsOutFailsItsTestAndEndsTheLoop) {
  Script events{{item(1)}, {}};
  LoopRun run;
  // The macro intercepts the failure raised inside the statement and requires exactly one, with
  // this text in it. The assignment still takes place, so the checks below see the finished run.
  EXPECT_NONFATAL_FAILURE(run = run_loop(events, {std::nullopt, 5s, "decode", OutputMode::Human}),
                          "the loop waited past its script's last event");
  // The first wait delivered item 1 and the second found the script empty, hence one frame in the
  // message below.
  EXPECT_EQ(events.waits, 2);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().text(),
            "stream ended after 1 frames: the script has no more events");

  Script probes{{SubEvent<int>(SubDeadline{})}, {}};
  EXPECT_NONFATAL_FAILURE(run = run_loop(probes, {std::nullopt, 2s, "decode", OutputMode::Human}),
                          "the loop probed past its script's last probe answer");
  EXPECT_EQ(probes.probe_calls, 1);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(classify_command_failure(run.result.error()).first.message,
            "no frame received within 2s; device may be offline");
}

// Four items are scripted for a count of 3. The third frame has to end the loop at once: a fourth
// wait would make a real user wait for a message that is never shown.
TEST(SubLoop, CountStopsWithoutAnotherWait) {
  Script script{{item(10), item(11), item(12), item(13)}, {}};
  const LoopRun run = run_loop(script, {3, 5s, "decode", OutputMode::Human});
  ASSERT_TRUE(run.result);
  EXPECT_FALSE(run.result->interrupted);
  EXPECT_EQ(run.out, "[0] 10\n[1] 11\n[2] 12\n");
  EXPECT_EQ(script.waits, 3);
  EXPECT_EQ(run.err, "");
}

// The script is empty, so even one wait would add a failure of its own besides the wrong counter.
TEST(SubLoop, CountZeroWaitsForNothing) {
  Script script;
  const LoopRun run = run_loop(script, {0, 5s, "decode", OutputMode::Jsonl});
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(script.waits, 0);
}

// Items 1 and 4 fail, yet they take a sequence number, an output line and a place in the count:
// ten items give ten lines and the count of 10 is reached. The first failure is described in full,
// the second appears only in the total, 2/10.
TEST(SubLoop, FailedStepsArePrintedWithoutValueCountedAndWarnedAboutOnce) {
  Script script;
  for (int i = 0; i < 10; ++i) script.events.push_back(item(i));
  const LoopRun run = run_loop(script, {10, 5s, "serialize", OutputMode::Jsonl}, {1, 4});
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.out, "0\nnull\n2\n3\nnull\n5\n6\n7\n8\n9\n");
  EXPECT_EQ(run.err,
            "warning: frame 1 failed to serialize (bad 1) (further failures counted silently)\n"
            "warning: 2/10 frames failed to serialize\n");
}

// An interruption is a successful result with a flag, not an error. The notice comes before the
// summary, and the summary counts the one frame received up to then.
TEST(SubLoop, CtrlCEndsAsInterruptedAfterTheSummary) {
  Script script{{item(1), SubEvent<int>(SubInterrupted{{}})}, {}};
  const LoopRun run = run_loop(script, {std::nullopt, 5s, "decode", OutputMode::Human}, {1});
  ASSERT_TRUE(run.result);
  EXPECT_TRUE(run.result->interrupted);
  EXPECT_EQ(run.out, "[0] <unrecognized message>\n");
  EXPECT_EQ(run.err,
            "warning: frame 0 failed to decode (bad 1) (further failures counted silently)\n"
            "\ninterrupted, disconnecting...\n"
            "warning: 1/1 frames failed to decode\n");
}

// No count is set, so the deadline is what ends the run. The earlier item shows that a time-out
// after received frames gives the same message as one before the first frame.
TEST(SubLoop, SilenceEndsByTheProbe) {
  for (const bool online : {true, false}) {
    Script script{{item(1), SubEvent<int>(SubDeadline{})}, {SubProbeEvent(online)}};
    const LoopRun run = run_loop(script, {std::nullopt, 2s, "decode", OutputMode::Human});
    ASSERT_FALSE(run.result);
    const CliError error = classify_command_failure(run.result.error()).first;
    EXPECT_EQ(error.reason, online ? CliErrorCode::NoData : CliErrorCode::ConnectionLost);
    EXPECT_EQ(error.message, online ? "no frame received within 2s; device is online but silent"
                                    : "no frame received within 2s; device may be offline");
  }
}

// The probe's answer can itself be an interruption, and it then replaces the time-out error. No
// frame failed, so no summary follows the notice.
TEST(SubLoop, CtrlCDuringTheProbeIsAnInterruption) {
  Script script{{SubEvent<int>(SubDeadline{})}, {SubProbeEvent(SubInterrupted{{}})}};
  const LoopRun run = run_loop(script, {std::nullopt, 2s, "decode", OutputMode::Human});
  ASSERT_TRUE(run.result);
  EXPECT_TRUE(run.result->interrupted);
  EXPECT_EQ(run.err, "\ninterrupted, disconnecting...\n");
}

TEST(SubLoop, AProbeThatEndsOnceStoppedIsTheStopNotTheDevice) {
  // The stop gives up the probe's request: the probe ends "offline" before the Ctrl+C wait
  // wakes. Without a stop the same probe is the device's fault.
  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "stopped" : "running");
    Script script{{item(1), SubEvent<int>(SubDeadline{})}, {SubProbeEvent(false)}};
    SubLoopParams params{std::nullopt, 2s, "decode", OutputMode::Human};
    params.stopped = [stopped] { return stopped; };
    const LoopRun run = run_loop(script, params);
    // One probe in both cases: the stop changes how the "offline" answer is read, not whether the
    // device is asked.
    EXPECT_EQ(script.probe_calls, 1);
    if (!stopped) {
      ASSERT_FALSE(run.result);
      EXPECT_EQ(classify_command_failure(run.result.error()).first.reason,
                CliErrorCode::ConnectionLost);
      continue;
    }
    ASSERT_TRUE(run.result);
    EXPECT_TRUE(run.result->interrupted);
    EXPECT_EQ(run.result->frames, 1u);
    EXPECT_EQ(run.err, "\ninterrupted, disconnecting...\n");
  }
}

// Each silence makes the loop ask whether the link is changing. In the first case both answers are
// true, so two silences are waited through and the count of 3 is reached without a probe. In the
// second the second answer is false, and in the third the allowance is zero, so the loop probes
// and ends with the time-out error.
TEST(SubLoop, ATakeoversSilenceIsWaitedThroughWithinItsAllowance) {
  struct Case {
    const char* name;
    std::vector<bool> changing;  ///< what the link-change check answers, call by call
    std::chrono::nanoseconds allowance;
    std::deque<SubEvent<int>> events;
    bool finished;  ///< the count is reached; else the time-out ends the run
  };
  const SubEvent<int> silence{SubDeadline{}};
  const Case cases[] = {
      {"silence during the takeover, then frames",
       {true, true},
       30s,
       {item(1), silence, silence, item(2), item(3)},
       true},
      {"silence once the takeover is over", {true, false}, 30s, {item(1), silence, silence}, false},
      {"a takeover longer than the allowance", {true}, 0s, {item(1), silence}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script{c.events, {SubProbeEvent(false)}};
    SubLoopParams params{3, 2s, "decode", OutputMode::Human};
    std::size_t asked = 0;
    // Answers false once the list is used up; the size check comes first, so `asked` never indexes
    // past the end.
    params.link_changing = [&] { return asked < c.changing.size() && c.changing[asked++]; };
    params.link_change_allowance = c.allowance;
    const LoopRun run = run_loop(script, params);
    if (c.finished) {
      ASSERT_TRUE(run.result);
      // Silences take no sequence number: item 2 is still frame 1.
      EXPECT_EQ(run.out, "[0] 1\n[1] 2\n[2] 3\n");
      EXPECT_EQ(script.probe_calls, 0);
      continue;
    }
    ASSERT_FALSE(run.result);
    EXPECT_EQ(classify_command_failure(run.result.error()).first.message,
              "no frame received within 2s; device may be offline");
    EXPECT_EQ(script.probe_calls, 1);
  }
}

// The same failing source gives three endings. With the link lost, the loop waits out the
// time-out, probes once and reports the silence. With the link intact it reports the stream's own
// error without a probe. With a stop it ends as interrupted before the time-out is over.
TEST(SubLoop, AStreamEndedByATakeoverThatCouldNotReachTheDeviceEndsByTheFrameTimeOut) {
  // The link went with a takeover that found no device: what ended is the device's silence,
  // told by the frame time-out's rule once the time-out has passed since the last frame.
  struct Case {
    const char* name;
    bool link_lost;
    bool stop;          ///< Ctrl+C came during the wait
    std::string error;  ///< empty: interrupted
    int probes;
  };
  const Case cases[] = {
      {"lost with the takeover", true, false,
       "no frame received within 0.3s; device may be offline", 1},
      {"ended by itself", false, false, "stream ended after 1/3 frames: Device disconnected", 0},
      {"Ctrl+C during the wait", true, true, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script{
        {item(1),
         SubEvent<int>(Result<int, std::string>(fail(std::string("Device disconnected"))))},
        {SubProbeEvent(false)}};
    // This time-out passes in real time in the first case, so its length adds directly to the
    // test's duration.
    SubLoopParams params{3, 300ms, "decode", OutputMode::Human};
    params.link_lost = [&] { return c.link_lost; };
    params.stopped = [&] { return c.stop; };
    // Taken before the run and so before the last frame, which means that the lower bound on
    // `took` holds however slow the machine is.
    const auto started = std::chrono::steady_clock::now();
    const LoopRun run = run_loop(script, params);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(script.probe_calls, c.probes);
    if (c.error.empty()) {
      ASSERT_TRUE(run.result);
      EXPECT_TRUE(run.result->interrupted);
      EXPECT_LT(took, 300ms);
      continue;
    }
    ASSERT_FALSE(run.result);
    EXPECT_EQ(classify_command_failure(run.result.error()).first.message, c.error);
    if (c.link_lost) EXPECT_GE(took, 300ms);  // the whole time-out since the last frame
  }
}

// The 43rd wait returns the error, and the message counts the 42 items delivered before it against
// the requested 100.
TEST(SubLoop, AFailingSourceEndsTheStream) {
  Script script;
  for (int i = 0; i < 42; ++i) script.events.push_back(item(i));
  script.events.push_back(Result<int, std::string>(fail(std::string("Device disconnected"))));
  const LoopRun run = run_loop(script, {100, 5s, "serialize", OutputMode::Jsonl});
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().text(), "stream ended after 42/100 frames: Device disconnected");
}

// SubInterrupted also carries the outcome of registering the listener. A failed one must not pass
// for a Ctrl+C, so the run is an error and the interruption notice is not printed.
TEST(SubLoop, ACtrlCWaitThatCannotRegisterIsAnInternalError) {
  Script script{
      {SubEvent<int>(SubInterrupted{fail(std::make_error_code(std::errc::not_supported))})}, {}};
  const LoopRun run = run_loop(script, {std::nullopt, 5s, "decode", OutputMode::Human});
  ASSERT_FALSE(run.result);
  const CliError error = classify_command_failure(run.result.error()).first;
  EXPECT_EQ(error.reason, CliErrorCode::InternalError);
  EXPECT_EQ(error.message, "failed to listen for Ctrl+C: Operation not supported");
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace ovix::cli
