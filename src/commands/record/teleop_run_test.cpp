// The recording run of `record teleop` over scripted inputs: a fake recording whose watches
// and stop result the test decides, scripted Ctrl+C presses and device events. Each case
// checks the exit status, the manifest as written and the report.

#include "commands/record/teleop_run.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "base/channel/queue.hpp"
#include "base/json/reader.hpp"
#include "commands/record/run_directory.hpp"
#include "output/stream.hpp"
#include "sdk/storage/storage_test_home.hpp"

namespace ovix::cli::record {
namespace {

using namespace std::chrono_literals;
using RunStatus = docs::RecordingStatus;
using docs::StopReason;
using recording::QualitySnapshot;
using recording::RecorderError;
using RecStatus = recording::RecordingStatus;
using recording::RecordingSummary;
using StopResult = Result<RecordingSummary, RecorderError>;

// A timer error, such as a cancelled wait, goes into ec instead of being thrown, so the coroutine
// then simply returns early.
asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A press the script makes; the listener waits for it.
struct Press {
  // Declared before tx and rx because both are initialised from it: tx refers to its sender in
  // place and rx takes its receiver by move. A Press must therefore stay where it was built, or tx
  // would refer to the old object.
  std::pair<base::channel::QueueSender<int>, base::channel::QueueReceiver<int>> made =
      base::channel::make_queue<int>(4);
  base::channel::QueueSender<int>& tx = made.first;
  // Shared with each listener made from this Press, so a coroutine still waiting for a press keeps
  // the receiver alive after the Press has gone.
  std::shared_ptr<base::channel::QueueReceiver<int>> rx =
      std::make_shared<base::channel::QueueReceiver<int>>(std::move(made.second));
  CtrlCWait listener() const {
    // The coroutine reads rx from the closure, not from its own frame, so the CtrlCWait must stay
    // alive while an awaitable it returned is running. Each call takes one press from the queue,
    // and whatever the receive yields counts as a press.
    return [rx = rx]() -> asio::awaitable<Result<void, std::error_code>> {
      auto got = co_await rx->async_recv(asio::use_awaitable);
      (void)got;
      co_return Result<void, std::error_code>{};
    };
  }
};

// The scripted side of a recording: the test keeps the senders of both watches in Scripted and
// this object keeps the receivers, so a value the script sends is what the run sees.
struct FakeRecording final : TeleopRecording {
  FakeRecording(base::channel::WatchReceiver<RecStatus> status,
                base::channel::WatchReceiver<QualitySnapshot> quality)
      : status_rx(std::move(status)), quality_rx(std::move(quality)) {}
  base::channel::WatchReceiver<RecStatus> status_rx;
  base::channel::WatchReceiver<QualitySnapshot> quality_rx;
  std::optional<StopResult> result;  // none: the stop never answers
  // Shared with Scripted because the run owns this object and may destroy it before the test reads
  // the flag.
  std::shared_ptr<bool> stopped;

  base::channel::WatchReceiver<RecStatus> status() const override { return status_rx; }
  base::channel::WatchReceiver<QualitySnapshot> quality() const override { return quality_rx; }
  // The flag is set before anything is awaited, so a script that polls it can tell that the stop
  // has begun even when the stop never answers.
  asio::awaitable<StopResult> stop() override {
    *stopped = true;
    // An hour outlasts these runs by far, so without a result only the second Ctrl+C can end the
    // run.
    if (!result) {
      co_await sleep_for(1h);
    }
    co_return *result;
  }
};

// Builds a snapshot with one entry per name. A channel counts as listed by being present at all;
// stalled only marks entries that are also in names, so a stalled name missing from names has no
// effect.
QualitySnapshot listing(const std::vector<std::string>& names,
                        const std::vector<std::string>& stalled = {}) {
  QualitySnapshot snapshot;
  for (const auto& name : names) {
    recording::ChannelQuality channel;
    channel.name = name;
    channel.stalled = std::find(stalled.begin(), stalled.end(), name) != stalled.end();
    snapshot.channels.push_back(channel);
  }
  return snapshot;
}

// The order matters to the "silent" start-up case, which erases index 4 to leave out
// /H1/joint_command.
const std::vector<std::string> kRequired{"/G1/emf_poses", "/G1/hand_skeleton", "/tf",
                                         "/tf_static",    "/H1/joint_command", "/H1/joint_states"};
const std::string kOptional = "/H1/joint_diagnostics";

// The optional name goes last, so the indices of the six required channels stay as they are in
// kRequired.
std::vector<std::string> all_channels() {
  auto names = kRequired;
  names.push_back(kOptional);
  return names;
}

// Six required channels, or seven with the optional one; the last field of each entry tells the
// two kinds apart. The second field is the text after the last slash, so "/G1/emf_poses" gives
// "emf_poses" and "/tf" gives "tf".
TeleopPlan plan_of(bool with_optional) {
  TeleopPlan plan;
  for (const auto& name : kRequired)
    plan.channels.push_back(
        {name, name.substr(name.rfind('/') + 1), "subscribe", "device", 1, true});
  if (with_optional)
    plan.channels.push_back({kOptional, "joint_diagnostics", "subscribe", "device", 2, false});
  return plan;
}

// A successful stop with fixed size and duration, 4096 bytes and 2.5 s, which the tests look for
// in the manifest and the report. Only the count varies: it fills both the message count and the
// frame total, and 0 makes the run one without frames.
StopResult summary_of(std::uint64_t messages) {
  RecordingSummary summary;
  summary.stats.message_count = messages;
  summary.stats.size_bytes = 4096;
  summary.duration_s = 2.5;
  summary.total_frames = messages;
  return summary;
}

// One scripted run: the test fills the plan, the stop result and the script, then runs it.
struct Scripted {
  // Declared first, so it is built before everything else here and destroyed after it.
  sdk::testing::TestHome home;
  asio::io_context io;
  Press ctrl_c, second;
  // A placeholder whose receiver is dropped at once. Each successful start replaces this sender
  // and quality_tx with the ones its recording listens to, so a value sent before the start
  // reaches no recording; that is why the scripts sleep before they send.
  base::channel::WatchSender<RecStatus> status_tx = base::channel::make_watch(RecStatus{}).first;
  base::channel::WatchSender<QualitySnapshot> quality_tx =
      base::channel::make_watch(QualitySnapshot{}).first;
  // Unlike the two watches, this sender lasts for the whole run, and the run gets its receiver by
  // subscribing to it.
  base::channel::BroadcastSender<client::DeviceEvent> device_tx =
      base::channel::make_broadcast<client::DeviceEvent>(16).first;
  // By default the stop succeeds with ten frames; an empty optional makes a stop that never
  // answers.
  std::optional<StopResult> stop_result = summary_of(10);
  std::vector<std::string> start_failures;  // one start failure per text, in turn
  bool with_optional = true;
  // Takes effect only when the plan is asked for again without the optional channels; the first
  // plan still succeeds.
  bool optional_plan_fails = false;
  // Outlives the fake recording, so a test can still check after the run whether a stop was asked
  // for.
  std::shared_ptr<bool> stopped = std::make_shared<bool>(false);
  std::string out, err;
  std::chrono::nanoseconds startup_limit = 8s;
  std::optional<std::chrono::nanoseconds> progress_interval;
  // Atomic because starts run on a thread of their own while the test thread reads the count.
  std::atomic<int> starts = 0;
  // Called as each start begins (on the start's own thread), with its attempt number.
  std::function<void(int)> on_start;
  // Falls behind starts while a start is still under way; when it has caught up, no start is using
  // this object any more.
  std::atomic<int> starts_returned = 0;
  // The plan in place of the scripted one.
  std::function<Result<TeleopPlan, CommandFailure>(bool)> plan;
  // Whether the reader of an output stream has gone: never, unless a test says so.
  std::function<bool(Stream)> reader_gone = [](Stream) { return false; };

  // The callbacks for the plan, the start and the device events capture this object by pointer, so
  // it must outlive the run and also a start that the run has given up waiting for.
  TeleopRunSeams seams() {
    TeleopRunSeams s;
    // A plan set by the test wins over the scripted one. Otherwise, with with_optional true, the
    // first call (refuse false) gives seven channels and the retry (refuse true) gives six.
    s.plan = [this](bool refuse) -> Result<TeleopPlan, CommandFailure> {
      if (plan) return plan(refuse);
      if (refuse && optional_plan_fails) return fail(CommandFailure(std::string("plan refused")));
      return plan_of(with_optional && !refuse);
    };
    s.devices = {{"G1", "ovix_glove", std::nullopt, std::nullopt},
                 {"H1", "ovix_hand_2", "1.0.0", std::nullopt}};
    s.glove_sn = "G1";
    s.hand_sn = "H1";
    s.start = [this](const recording::RecorderConfig&, const std::filesystem::path&)
        -> Result<std::unique_ptr<TeleopRecording>, RecorderError> {
      // The attempt number picks the failure: with start_failures {"first"}, attempt 0 fails with
      // that text and attempt 1 succeeds. The hook runs before that choice, so a test can hold up
      // a start that will fail as well as one that will succeed.
      const int attempt = starts++;
      if (on_start) on_start(attempt);
      // Counts the return on both the failing and the successful path. The guard is declared
      // before the senders and the fake, so it is destroyed after them and its increment is the
      // last use this start makes of Scripted.
      struct Returned {
        std::atomic<int>& count;
        ~Returned() { ++count; }
      } returned{starts_returned};
      if (attempt < static_cast<int>(start_failures.size())) {
        return fail(RecorderError::invalid_config(start_failures[attempt]));
      }
      // Each successful start gets fresh watches with empty values, so no channel is listed until
      // the script sends a snapshot. Moving the senders into Scripted connects the script to this
      // recording.
      auto [status_sender, status_rx] = base::channel::make_watch(RecStatus{});
      auto [quality_sender, quality_rx] = base::channel::make_watch(QualitySnapshot{});
      status_tx = std::move(status_sender);
      quality_tx = std::move(quality_sender);
      auto fake = std::make_unique<FakeRecording>(std::move(status_rx), std::move(quality_rx));
      fake->result = stop_result;
      fake->stopped = stopped;
      return std::unique_ptr<TeleopRecording>(std::move(fake));
    };
    s.device_events = [this] { return device_tx.subscribe(); };
    s.ctrl_c = ctrl_c.listener();
    s.second_ctrl_c = second.listener();
    // The end of the session never comes within a test, so it cannot be what ends a run.
    s.termination = []() -> asio::awaitable<void> { co_await sleep_for(1h); };
    s.startup_limit = startup_limit;
    s.progress_interval = progress_interval;
    return s;
  }

  // Runs the recording beside `script`; the exit status or the failure's text.
  Result<unsigned, std::string> run(OutputMode mode,
                                    std::function<asio::awaitable<void>(Scripted&)> script) {
    TeleopTerminal terminal;
    // Both streams are collected as text, and each write reports success. A test that wants a lost
    // reader says so through reader_gone instead.
    terminal.write = [this](Stream stream, std::string_view text) {
      (stream == Stream::Stdout ? out : err) += text;
      return true;
    };
    // The report goes through the same function as the other lines, so out keeps the true order of
    // progress lines and report.
    terminal.write_report = terminal.write;
    terminal.reader_gone = reader_gone;
    terminal.failed_write = [](Stream) { return std::optional<int>(); };
    TeleopOutput output(mode, "", terminal);
    // The run holds output by reference. That holds good because this function does not return
    // before the future is ready.
    auto ran = asio::co_spawn(io, run_record_teleop(output, seams()), asio::use_future);
    asio::co_spawn(io, script(*this), asio::detached);
    // The run and the script take turns on this one thread, so they share Scripted's plain members
    // without a lock. The context runs in slices of 20 ms with a look at the future between them,
    // so a measured time can include one slice after the run's end. A script still asleep when the
    // run ends is never resumed, because only this loop drives the context.
    while (ran.wait_for(0s) != std::future_status::ready) {
      io.run_for(20ms);
    }
    // An exception that escaped the run is thrown again here and fails the test.
    auto result = ran.get();
    if (!result) return fail(result.error().text());
    return *result;
  }

  // Reads the first entry under the recordings root, which suits one run per Scripted; the tests
  // with several cases build a new Scripted for each.
  docs::RecordingManifest manifest() {
    auto root = recordings_root();
    EXPECT_TRUE(root);
    for (const auto& entry : std::filesystem::directory_iterator(*root)) {
      auto read = read_manifest(entry.path());
      EXPECT_TRUE(read) << read.error().text();
      return *read;
    }
    ADD_FAILURE() << "no run directory";
    return {};
  }

  // The press waits in the queue, so it is not lost when the run starts listening only later.
  void press(Press& which) { which.tx.try_send(1); }
  void list_all() { quality_tx.send(listing(all_channels())); }
};

// The script's steps.
asio::awaitable<void> all_listed_then_ctrl_c(Scripted& s) {
  // The first pause gives the start time to put its senders in place, the second gives the
  // start-up check time to see all the channels. A press before that check has passed would end
  // the run as stopped during startup, not as completed.
  co_await sleep_for(50ms);
  s.list_all();
  co_await sleep_for(100ms);
  s.press(s.ctrl_c);
}

TEST(TeleopRun, CtrlCCompletesTheRunAndItsJsonLinesStartAndEndTheOutput) {
  Scripted s;
  auto ran = s.run(OutputMode::Jsonl, all_listed_then_ctrl_c);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, 0u);
  const auto manifest = s.manifest();
  EXPECT_EQ(manifest.status, RunStatus::Completed);
  EXPECT_EQ(manifest.stop_reason, StopReason::User);
  EXPECT_TRUE(manifest.recording.complete);
  EXPECT_EQ(manifest.recording.total_frames, 10u);
  EXPECT_EQ(manifest.recording.size_bytes, 4096u);
  EXPECT_TRUE(manifest.failures.empty());
  EXPECT_EQ(manifest.channels.size(), 7u);
  EXPECT_TRUE(s.out.starts_with(R"({"event":"started","duration_s":null,"size_bytes":null})"
                                "\n"))
      << s.out;
  // The report must be the last line: the first newline after the last "stopped" event has to be
  // the final character of the output.
  const auto last = s.out.rfind("{\"event\":\"stopped\"");
  ASSERT_NE(last, std::string::npos) << s.out;
  EXPECT_EQ(s.out.find('\n', last), s.out.size() - 1);
  EXPECT_NE(s.out.find(R"("status":"completed","duration_s":2.5,"size_bytes":4096)"),
            std::string::npos)
      << s.out;
}

TEST(TeleopRun, EachWayTheStopEndsGivesItsStatusReasonAndExit) {
  struct Case {
    const char* what;
    // What stop() answers; empty for the forced case, where it never does.
    std::optional<StopResult> stop;
    bool second_press;
    bool optional_listed;
    unsigned exit;
    RunStatus status;
    StopReason reason;
    // Not the same as a completed status: a failed channel task or a run without frames is
    // partial, yet its file counts as complete. It is false for the forced stop and for the failed
    // finish.
    bool complete;
    // Empty means that the manifest must hold no failure at all.
    std::string failure;  // the last failure
  };
  const Case cases[] = {
      {"completed", summary_of(10), false, true, 0, RunStatus::Completed, StopReason::User, true,
       ""},
      {"forced", std::nullopt, true, true, 130, RunStatus::Partial, StopReason::Forced, false,
       "forced exit before the MCAP was finalized"},
      {"channel recorder", StopResult(fail(RecorderError::channel_recorder("boom"))), false, true,
       1, RunStatus::Partial, StopReason::ChannelFailed, true,
       "a channel task failed while recording: channel recorder error: boom"},
      {"other failure", StopResult(fail(RecorderError::mcap_finish("disk"))), false, true, 1,
       RunStatus::Failed, StopReason::FinalizeFailed, false,
       "failed to finalize recording: MCAP finish error: disk"},
      {"no frames", summary_of(0), false, true, 1, RunStatus::Partial, StopReason::User, true,
       "no frames were recorded"},
      {"optional never listed", summary_of(10), false, false, 1, RunStatus::Partial,
       StopReason::User, true, "optional channel /H1/joint_diagnostics never produced data"},
  };
  for (const Case& c : cases) {
    Scripted s;
    s.stop_result = c.stop;
    const bool second_press = c.second_press;
    const bool optional_listed = c.optional_listed;
    auto ran = s.run(OutputMode::Json,
                     [second_press, optional_listed](Scripted& s) -> asio::awaitable<void> {
                       co_await sleep_for(50ms);
                       // The required channels are listed either way, so the start-up check
                       // passes. Leaving out the optional one shows up only at the end, as a
                       // partial run with exit status 1.
                       s.quality_tx.send(listing(optional_listed ? all_channels() : kRequired));
                       co_await sleep_for(100ms);
                       s.press(s.ctrl_c);
                       // The second press is held back until stop() has begun, so that it meets a
                       // stop in progress and forces the end.
                       if (!second_press) co_return;
                       while (!*s.stopped) co_await sleep_for(10ms);
                       s.press(s.second);
                     });
    ASSERT_TRUE(ran) << c.what << ": " << ran.error();
    EXPECT_EQ(*ran, c.exit) << c.what;
    const auto manifest = s.manifest();
    EXPECT_EQ(manifest.status, c.status) << c.what;
    EXPECT_EQ(manifest.stop_reason, c.reason) << c.what;
    EXPECT_EQ(manifest.recording.complete, c.complete) << c.what;
    if (c.failure.empty()) {
      EXPECT_TRUE(manifest.failures.empty()) << c.what;
    } else {
      ASSERT_FALSE(manifest.failures.empty()) << c.what;
      EXPECT_EQ(manifest.failures.back(), c.failure) << c.what;
    }
    // --json: only the report on standard output, one pretty document.
    EXPECT_TRUE(s.out.starts_with("{\n  \"event\": \"stopped\",\n")) << c.what << s.out;
    // A forced stop is also announced on standard error, since it leaves a file that was not
    // finalised.
    if (c.exit == 130) {
      EXPECT_NE(s.err.find("forced exit before the MCAP was finalized; the recording at "),
                std::string::npos)
          << s.err;
    }
  }
}

// The plan over the pair's topic lists, the hand offering no `joint_diagnostics`: the run
// records the six required channels, warns at once, and a Ctrl+C ends it partial.
TEST(TeleopRun, AHandWithoutJointDiagnosticsRecordsAPartialRun) {
  using sdk::DeviceTopicEntry;
  // A topic that can be subscribed to but not published to, as the glove, joint_states and the
  // global topics are here.
  const auto sub = [](std::string path, std::uint16_t schema, bool global = false) {
    return DeviceTopicEntry{.path = std::move(path),
                            .schema_id = schema,
                            .can_sub = true,
                            .can_pub = false,
                            .is_global = global};
  };
  const TeleopEndpoint glove{"G1", {sub("emf_poses", 0x8001), sub("hand_skeleton", 0x8006)}};
  // joint_command is the one topic offered for publishing only, and joint_diagnostics is left out;
  // that absence is what makes the plan warn.
  const TeleopEndpoint hand{
      "H1",
      {DeviceTopicEntry{
           .path = "joint_command", .schema_id = 331, .can_sub = false, .can_pub = true},
       sub("joint_states", 330)}};
  const std::vector<DeviceTopicEntry> globals{sub("tf", 0x8004, true),
                                              sub("tf_static", 0x8004, true)};
  const std::string warning = "joint_diagnostics is unavailable; the recording will be partial";
  // The texts as they read without colour, whatever the terminal the test runs on.
  const bool coloured_out = colour_enabled(Stream::Stdout),
             coloured_err = colour_enabled(Stream::Stderr);
  // The colour setting belongs to the process, not to this test, so the old values are read first
  // and put back afterwards.
  set_colour_enabled(Stream::Stdout, false);
  set_colour_enabled(Stream::Stderr, false);
  // Restores the setting from a destructor because a failing ASSERT returns from the test early.
  struct Restore {
    bool out, err;
    ~Restore() {
      set_colour_enabled(Stream::Stdout, out);
      set_colour_enabled(Stream::Stderr, err);
    }
  } restore{coloured_out, coloured_err};
  for (OutputMode mode : {OutputMode::Human, OutputMode::Jsonl}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Scripted s;
    // Uses the real planner in place of plan_of, so the warning and the six channels come from the
    // topic lists above.
    s.plan = [&](bool refuse) { return plan_teleop(glove, hand, globals, refuse); };
    auto ran = s.run(mode, [](Scripted& s) -> asio::awaitable<void> {
      co_await sleep_for(50ms);
      s.quality_tx.send(listing(kRequired));
      co_await sleep_for(100ms);
      s.press(s.ctrl_c);
    });
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(*ran, 1u);
    // The warning comes first, before the run starts.
    EXPECT_TRUE(s.err.starts_with("warning: " + warning + "\n")) << s.err;
    const auto manifest = s.manifest();
    EXPECT_EQ(manifest.status, RunStatus::Partial);
    EXPECT_EQ(manifest.stop_reason, StopReason::User);
    EXPECT_TRUE(manifest.recording.complete);
    EXPECT_EQ(manifest.channels.size(), 6u);
    // The plan's warning is also recorded as the run's only failure, which is why a run that
    // otherwise went well ends partial with exit status 1.
    EXPECT_EQ(manifest.failures, (std::vector<std::string>{warning}));
    EXPECT_EQ(s.starts, 1) << "no retry: nothing optional was asked for";
    if (mode == OutputMode::Jsonl) {
      EXPECT_NE(s.out.find(R"("status":"partial","duration_s":2.5,"size_bytes":4096,)"),
                std::string::npos)
          << s.out;
      EXPECT_NE(s.out.find(R"("warnings":[")" + warning + R"("]})"), std::string::npos) << s.out;
    } else {
      EXPECT_NE(s.out.find("Recording partial"), std::string::npos) << s.out;
      EXPECT_NE(s.out.find("warning: " + warning), std::string::npos) << s.out;
    }
  }
}

TEST(TeleopRun, AWriteFailureOnTheStatusWatchStopsTheRunAsChannelFailed) {
  Scripted s;
  auto ran = s.run(OutputMode::Json, [](Scripted& s) -> asio::awaitable<void> {
    co_await sleep_for(50ms);
    s.list_all();
    co_await sleep_for(100ms);
    // No Ctrl+C is pressed, and the scripted stop would succeed with ten frames. The early end,
    // the partial status and the reason can therefore come only from this value on the watch.
    RecStatus failed;
    failed.write_failure = "MCAP write error: No space left on device";
    s.status_tx.send(failed);
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, 1u);
  const auto manifest = s.manifest();
  EXPECT_EQ(manifest.status, RunStatus::Partial);
  EXPECT_EQ(manifest.stop_reason, StopReason::ChannelFailed);
  EXPECT_EQ(manifest.failures,
            (std::vector<std::string>{"MCAP write error: No space left on device"}));
}

// The reader of the pipe that the progress lines go to goes away while the run records: the run
// ends within its next health look (1 s) as a failed write ends it (partial, the write's
// failure), not at the next progress line 30 s later. Standard output for JSON lines, standard
// error for people; a JSON document, written only at the end, looks at nothing.
TEST(TeleopRun, TheReaderOfTheProgressPipeGoingEndsTheRunAtOnce) {
  struct Case {
    OutputMode mode;
    std::optional<Stream> watched;
  };
  for (const Case& c : {Case{OutputMode::Jsonl, Stream::Stdout},
                        Case{OutputMode::Human, Stream::Stderr}, Case{OutputMode::Json, {}}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    Scripted s;
    bool gone = false;
    // Collects the streams the run asks about; comparing the whole set also catches a look at the
    // wrong stream.
    std::set<Stream> asked;
    s.reader_gone = [&](Stream stream) {
      asked.insert(stream);
      return gone;
    };
    std::chrono::steady_clock::time_point went;
    auto ran = s.run(c.mode, [&](Scripted& s) -> asio::awaitable<void> {
      co_await sleep_for(50ms);
      s.list_all();
      co_await sleep_for(200ms);
      gone = true;  // the reader goes
      went = std::chrono::steady_clock::now();
      // For a watched stream the press is only a fallback after 5 s, well past the 3 s limit
      // checked below, so a run that missed the reader's leaving fails on time instead of hanging.
      // The JSON document watches nothing, so there the press is the normal end and comes after
      // 300 ms.
      co_await sleep_for(c.watched ? 5s : 300ms);
      s.press(s.ctrl_c);  // where the reader's end went unseen
    });
    const auto took = std::chrono::steady_clock::now() - went;
    const auto manifest = s.manifest();
    if (c.watched) {
      // Leaves room for one health interval of 1 s and the finalisation, and stays clearly below
      // the 5 s of the fallback press.
      EXPECT_LT(took, 3s);
      EXPECT_EQ(asked, std::set<Stream>{*c.watched});
      ASSERT_FALSE(ran);
      const std::string written = *c.watched == Stream::Stdout
                                      ? "failed to write to standard output"
                                      : "failed to write to standard error";
      EXPECT_NE(ran.error().find(written), std::string::npos) << ran.error();
      EXPECT_EQ(manifest.status, RunStatus::Partial);
      EXPECT_EQ(manifest.stop_reason, StopReason::Aborted);
      // Without a reader of standard output the failure is said on standard error as well;
      // for people the shell writes it there itself.
      const std::string said = "error: " + ran.error() + "\n";
      // Checks both directions at once: the message must be present when standard output lost its
      // reader and absent when standard error did.
      EXPECT_EQ(s.err.find(said) != std::string::npos, *c.watched == Stream::Stdout) << s.err;
    } else {
      EXPECT_TRUE(asked.empty());
      ASSERT_TRUE(ran) << ran.error();
      EXPECT_EQ(manifest.stop_reason, StopReason::User);
    }
  }
}

// The progress lines come once per period: none is skipped because the tick before it was
// handled a little late. The period is shortened here; the schedule at the default periods is
// ProgressSchedule's (a fake clock).
TEST(TeleopRun, AProgressLineComesEveryPeriod) {
  constexpr auto period = 250ms;
  Scripted s;
  s.progress_interval = period;
  auto ran = s.run(OutputMode::Jsonl, [](Scripted& s) -> asio::awaitable<void> {
    co_await sleep_for(50ms);
    s.list_all();
    // At 250 ms a period this leaves time for about ten lines.
    co_await sleep_for(2700ms);
    s.press(s.ctrl_c);
  });
  ASSERT_TRUE(ran) << ran.error();
  std::vector<double> at;
  const std::string key = R"({"event":"progress","duration_s":)";
  for (auto found = s.out.find(key); found != std::string::npos;
       found = s.out.find(key, found + 1)) {
    // The number parse stops at the comma after the value, so the rest of the line does no harm.
    at.push_back(std::stod(s.out.substr(found + key.size())));
  }
  // Four lines give at least three gaps to compare; with fewer the loop below would prove little.
  ASSERT_GE(at.size(), 4u) << s.out;
  // A skipped line leaves two periods between its neighbours; a busy machine may delay a
  // line by a little, not by half a period.
  const double seconds = std::chrono::duration<double>(period).count();
  for (std::size_t i = 1; i < at.size(); ++i) {
    // The bound is 0.4 s: a regular gap is about 0.25 s, while one skipped line makes it about 0.5
    // s.
    EXPECT_LT(at[i] - at[i - 1], 1.6 * seconds) << "line " << i << " of\n" << s.out;
  }
}

TEST(TeleopRun, TheHandDisconnectingEndsTheTeleoperationCompleted) {
  Scripted s;
  auto ran = s.run(OutputMode::Jsonl, [](Scripted& s) -> asio::awaitable<void> {
    co_await sleep_for(50ms);
    s.list_all();
    co_await sleep_for(100ms);
    // A device outside the pair disconnects first and must not end the run. The hand's own event
    // follows 50 ms later, and the serial number in the output shows which of the two ended it.
    s.device_tx.send(
        client::DeviceEvent{client::DeviceEvent::Kind::Disconnected, 1, "other", "X9"});
    co_await sleep_for(50ms);
    s.device_tx.send(client::DeviceEvent{client::DeviceEvent::Kind::Disconnected, 1,
                                         "teleop_record_hand", "H1"});
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, 0u);
  const auto manifest = s.manifest();
  EXPECT_EQ(manifest.status, RunStatus::Completed);
  EXPECT_EQ(manifest.stop_reason, StopReason::TeleopEnded);
  EXPECT_NE(s.out.find(R"({"event":"teleoperation_ended","run_id":")" + manifest.run_id +
                       R"(","device_sn":"H1"})"),
            std::string::npos)
      << s.out;
}

TEST(TeleopRun, AnOptionalChannelDroppedThenRecoveredLeavesThePartialRun) {
  Scripted s;
  auto ran = s.run(OutputMode::Jsonl, [](Scripted& s) -> asio::awaitable<void> {
    co_await sleep_for(50ms);
    s.list_all();
    co_await sleep_for(100ms);
    // The channel stays listed but is marked as stalled, which is a different case from one that
    // never appeared.
    s.quality_tx.send(listing(all_channels(), {kOptional}));
    co_await sleep_for(4s);  // the tick after 3 s reports it dropped
    s.list_all();
    co_await sleep_for(100ms);
    s.press(s.ctrl_c);
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, 1u);
  EXPECT_NE(s.out.find(R"("channel":"/H1/joint_diagnostics","status":"dropped")"),
            std::string::npos)
      << s.out;
  EXPECT_NE(s.out.find(R"("channel":"/H1/joint_diagnostics","status":"recovered")"),
            std::string::npos)
      << s.out;
  const auto manifest = s.manifest();
  // Recovery does not undo the interruption: the run stays partial and its failure remains,
  // although all the channels are live again at the stop.
  EXPECT_EQ(manifest.status, RunStatus::Partial);
  EXPECT_EQ(manifest.stop_reason, StopReason::User);
  EXPECT_EQ(manifest.failures,
            (std::vector<std::string>{
                "one or more channels were interrupted while teleoperation was running"}));
}

TEST(TeleopRun, TheStartUpCheckEndsWithItsThreeFailures) {
  struct Case {
    const char* what;
    std::function<asio::awaitable<void>(Scripted&)> script;
    std::string error;
    RunStatus status;
    StopReason reason;
  };
  const Case cases[] = {
      {"watch ended",
       [](Scripted& s) -> asio::awaitable<void> {
         co_await sleep_for(50ms);
         // Replacing the sender destroys the one the recording listens to, which closes the run's
         // watch. The new watch has no receiver and serves only to displace the old one.
         s.quality_tx = base::channel::make_watch(QualitySnapshot{}).first;
       },
       "recording channels closed during startup", RunStatus::Failed, StopReason::StartupFailed},
      {"ctrl-c",
       [](Scripted& s) -> asio::awaitable<void> {
         co_await sleep_for(50ms);
         // The recording has already started here, so the result is partial; a press while the
         // start is still under way gives a failed run instead.
         s.press(s.ctrl_c);
       },
       "recording stopped during startup", RunStatus::Partial, StopReason::User},
      // The default limit: 8 s without joint_command.
      {"silent",
       [](Scripted& s) -> asio::awaitable<void> {
         co_await sleep_for(50ms);
         auto names = all_channels();
         // Index 4 is /H1/joint_command. The other six channels are listed, so the error must name
         // just this one.
         names.erase(names.begin() + 4);
         s.quality_tx.send(listing(names));
       },
       "teleoperation is not publishing all required channels: /H1/joint_command",
       RunStatus::Failed, StopReason::StartupFailed},
  };
  for (const Case& c : cases) {
    Scripted s;
    const auto began = std::chrono::steady_clock::now();
    auto ran = s.run(OutputMode::Json, c.script);
    ASSERT_FALSE(ran) << c.what;
    EXPECT_EQ(ran.error(), c.error) << c.what;
    const auto manifest = s.manifest();
    EXPECT_EQ(manifest.status, c.status) << c.what;
    EXPECT_EQ(manifest.stop_reason, c.reason) << c.what;
    // The text returned to the caller is also the manifest's only failure.
    EXPECT_EQ(manifest.failures, (std::vector<std::string>{c.error})) << c.what;
    if (std::string(c.what) == "silent") {
      const auto took = std::chrono::steady_clock::now() - began;
      // The lower bound shows that the check waits out its whole limit; the upper one allows 2 s
      // for finalising and a slow machine.
      EXPECT_GE(took, 8s);
      EXPECT_LT(took, 10s);
    }
  }
}

TEST(TeleopRun, TheStartIsRetriedWithoutTheOptionalChannels) {
  {
    Scripted s;
    // Attempt 0 fails with this text and attempt 1 succeeds with the plan of six channels, so the
    // run goes on but can only end partial.
    s.start_failures = {"first"};
    auto ran = s.run(OutputMode::Json, [](Scripted& s) -> asio::awaitable<void> {
      co_await sleep_for(50ms);
      s.quality_tx.send(listing(kRequired));
      co_await sleep_for(100ms);
      s.press(s.ctrl_c);
    });
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(*ran, 1u);
    const auto manifest = s.manifest();
    EXPECT_EQ(manifest.channels.size(), 6u);
    EXPECT_EQ(manifest.status, RunStatus::Partial);
    EXPECT_EQ(manifest.failures,
              (std::vector<std::string>{"/H1/joint_diagnostics could not be recorded: "
                                        "invalid config: first"}));
    EXPECT_NE(
        s.err.find("warning: /H1/joint_diagnostics is unavailable; the recording will be partial"),
        std::string::npos)
        << s.err;
  }
  struct Case {
    const char* what;
    // Without an optional channel there is nothing to leave out, so no second start may follow.
    // The case scripts just one failure, so a wrong retry would succeed and the test would notice.
    bool with_optional;
    std::vector<std::string> start_failures;
    // The caller gets only the last start's failure, while the manifest keeps one entry for each
    // attempt, worded by whether the optional channel was included.
    std::string error;
    std::vector<std::string> failures;
  };
  const Case cases[] = {
      {"both starts fail",
       true,
       {"first", "second"},
       "failed to start recording: invalid config: second",
       {"failed to start recording with /H1/joint_diagnostics: invalid config: first",
        "failed to start recording without /H1/joint_diagnostics: invalid config: second"}},
      {"no optional channel",
       false,
       {"only"},
       "failed to start recording: invalid config: only",
       {"failed to start recording: invalid config: only"}},
  };
  for (const Case& c : cases) {
    Scripted s;
    s.with_optional = c.with_optional;
    s.start_failures = c.start_failures;
    // The script does nothing, because a failed start must end the run by itself.
    auto ran = s.run(OutputMode::Json, [](Scripted&) -> asio::awaitable<void> { co_return; });
    ASSERT_FALSE(ran) << c.what;
    EXPECT_EQ(ran.error(), c.error) << c.what;
    const auto manifest = s.manifest();
    EXPECT_EQ(manifest.status, RunStatus::Failed) << c.what;
    EXPECT_EQ(manifest.stop_reason, StopReason::StartupFailed) << c.what;
    EXPECT_EQ(manifest.failures, c.failures) << c.what;
  }
}

// Ctrl+C while the recorder starts (opening its sources can wait long on a device that answers
// late): the run ends at once, without waiting for the start, as a stop during the startup
// check ends (the failure "recording stopped during startup"), and the run directory is
// finalised as stopped by the user during startup with nothing recorded. The start
// that comes later is dropped. Before the first start, and before the start again without the
// optional channels.
TEST(TeleopRun, CtrlCWhileTheRecorderStartsEndsTheRunAtOnce) {
  struct Case {
    const char* what;
    std::vector<std::string> start_failures;
    // Counted from 0: in the second case attempt 0 fails at once and attempt 1, the retry, is the
    // one that hangs.
    int blocked_attempt;
  };
  const Case cases[] = {{"first start", {}, 0},
                        {"start without the optional channel", {"first"}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scripted s;
    s.start_failures = c.start_failures;
    // The blocked start goes on for 3 s at most, or until it is let go.
    std::atomic<bool> open{false};
    // Runs on the start's thread and refers to open, a local of this loop, so the case may not end
    // before the start has returned. The limit of 3 s turns a run that waits for its start into a
    // failed time check instead of a hang.
    s.on_start = [&open, blocked = c.blocked_attempt](int attempt) {
      const auto end = std::chrono::steady_clock::now() + 3s;
      while (attempt == blocked && !open && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    };
    std::chrono::steady_clock::time_point pressed;
    auto ran = s.run(OutputMode::Jsonl, [&](Scripted& s) -> asio::awaitable<void> {
      // Gives the run time to reach the blocked start; in the second case that includes the failed
      // first attempt.
      co_await sleep_for(100ms);
      pressed = std::chrono::steady_clock::now();
      s.press(s.ctrl_c);
    });
    const auto took = std::chrono::steady_clock::now() - pressed;
    // Released only after the time has been taken, so the release cannot be what let the run end.
    open = true;
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "recording stopped during startup");
    EXPECT_LT(took, 1s) << "the run waited for the start";
    const auto manifest = s.manifest();
    EXPECT_EQ(manifest.status, RunStatus::Failed);
    EXPECT_EQ(manifest.stop_reason, StopReason::User);
    EXPECT_FALSE(manifest.recording.complete);
    // In the second case the first attempt's failure is not listed either: the stop during startup
    // is the only one.
    EXPECT_EQ(manifest.failures, (std::vector<std::string>{"recording stopped during startup"}));
    // No started event and no report, and in the second case no warning about the optional channel
    // either.
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(s.err, "");
    EXPECT_FALSE(*s.stopped) << "nothing was started to stop";
    // The start still under way ends on its own before the script's state goes.
    const auto end = std::chrono::steady_clock::now() + 5s;
    // Waits for one return in the first case and two in the second. The blocked start still uses s
    // and open, and both are destroyed at the end of this iteration.
    while (s.starts_returned < c.blocked_attempt + 1 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(s.starts_returned, c.blocked_attempt + 1);
  }
}

}  // namespace
}  // namespace ovix::cli::record
