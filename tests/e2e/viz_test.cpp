// `ovix viz` as a user runs it, against ovix-sim on a free loopback port, without a browser.
#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "param_e2e.hpp"
#include "support/bytes.hpp"
#include "support/http/fake_code_host.hpp"
#include "support/thread_cpu.hpp"

namespace ovix::test {
namespace {

using namespace std::chrono_literals;

// Opens the file afresh on each call, so a caller that polls sees what was appended since. A file
// that cannot be opened reads as empty text, the same as one with nothing in it yet.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A viz run in the background: its standard output read line by line, standard error in a file.
struct VizRun {
  // Order matters: `err` is initialised from `home`, so `home` must be declared first. Destruction
  // runs in reverse, so the child handle goes before the directory object that holds its standard
  // error file.
  TempDir home;
  std::filesystem::path err = home.path() / "stderr.txt";
  std::unique_ptr<Child> child;

  // Takes the simulator by reference only to read its address; the caller keeps the simulator
  // alive for as long as the run needs it.
  VizRun(const SimDevice& sim, std::vector<std::string> args,
         std::map<std::string, std::optional<std::string>> env = {}) {
    // The address goes in front of everything, before the subcommand too: {"--json", "viz"} is run
    // as `--address <address> --json viz`.
    args.insert(args.begin(), {"--address", sim.address});
    // `emplace` leaves an existing key alone, so a test that passes its own NO_COLOR or TERM keeps
    // it. The defaults keep the text plain enough for exact comparison.
    env.emplace("NO_COLOR", "1");
    env.emplace("TERM", "dumb");
    child = std::make_unique<Child>(
        bin_dir() / "ovix", args,
        RunOptions{.env = ovix_env(home, std::move(env)), .stderr_file = err});
  }
  // Rereads the whole file every 20 ms, so text printed before the call matches at once; it cannot
  // be used to wait for a second occurrence. The child itself is not watched: if it has already
  // ended without printing the text, the call still takes the full timeout.
  bool wait_for_err(const std::string& needle, std::chrono::milliseconds timeout = 15s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (file_text(err).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string stderr_text() const { return file_text(err); }
  /// The pretty `--json` report on standard output, up to its closing "}" line; empty when it
  /// does not come in full.
  std::string pretty_report() {
    // The end is recognised by a line that is exactly "}". Nested objects close with an indented "
    // }" or "  },", which does not match. The reports expected below have 11 lines, so the limit
    // of 20 only stops a run that prints something else. The 15 s wait applies to each line, not
    // to the whole report.
    std::string doc;
    for (int i = 0; i < 20; ++i) {
      auto line = child->read_line(15s);
      if (!line) return {};
      doc += *line + "\n";
      if (*line == "}") return doc;
    }
    return {};
  }
};

std::string without_url(std::string text) {
  const auto start = text.find("http://127.0.0.1:");
  if (start == std::string::npos) return text;
  const auto end = text.find('"', start);
  return text.replace(start, end - start, "URL");
}

TEST(VizCommand, HandJsonReportAloneOnStdoutAndCtrlCEndsAsInterrupted) {
  SimDevice sim = start_hand();
  ASSERT_FALSE(sim.address.empty());
  VizRun run(sim, {"--json", "viz", "--no-open"});
  const std::string doc = run.pretty_report();
  ASSERT_FALSE(doc.empty()) << run.stderr_text();
  EXPECT_EQ(without_url(doc),
            std::string("{\n  \"status\": \"running\",\n  \"device\": {\n    \"sn\": \"") +
                kParamHandSn +
                "\",\n    \"handedness\": \"right\"\n  },\n  \"viewer\": {\n    \"url\": \"URL\",\n"
                "    \"lan\": false\n  }\n}\n");
  // The comparison above has blanked out the address, so its query is checked here on the
  // untouched report.
  EXPECT_NE(doc.find("?theme=dark&url="), std::string::npos) << doc;
  // Interrupting before this line would catch the run during its startup, where the closing
  // messages differ.
  ASSERT_TRUE(run.wait_for_err("Press Ctrl+C to stop.\n"));
  run.child->kill(SIGINT);
  // `wait` gives -1 for a child ended by a signal; a run that ends by itself gives its exit code,
  // as the tests of failing runs show.
  EXPECT_EQ(run.child->wait(), -1) << "an interrupted run ends by SIGINT (exit code 130)";
  EXPECT_FALSE(run.child->read_line(1s)) << "nothing but the report on standard output";
  // Compared as a whole, so this also shows that with `--json` the standard-model warning and the
  // "Device:" and "Viewer:" lines of the human report are absent.
  EXPECT_EQ(run.stderr_text(),
            "warning: tactile unavailable; starting joint-only visualization\nStream: joint_states "
            "at 60 Hz\n"
            "Press Ctrl+C to stop.\n\ninterrupted, disconnecting...\n");
}

// Both output modes are tried on one simulator, one after the other: the inner block ends the JSON
// run before the human run connects.
TEST(VizCommand, GloveReportsItsSideAloneOnStdoutAndCtrlCEndsAsInterrupted) {
  SimDevice sim = start_sim("glove", {"--sn", "ZG1E00000001", "--device-layer"});
  ASSERT_FALSE(sim.address.empty());
  {
    VizRun run(sim, {"--json", "viz", "--no-open"});
    const std::string doc = run.pretty_report();
    ASSERT_FALSE(doc.empty()) << run.stderr_text();
    EXPECT_EQ(
        without_url(doc),
        "{\n  \"status\": \"running\",\n  \"device\": {\n    \"sn\": \"ZG1E00000001\",\n    "
        "\"handedness\": "
        "\"left\"\n  },\n  \"viewer\": {\n    \"url\": \"URL\",\n    \"lan\": false\n  }\n}\n");
    ASSERT_TRUE(run.wait_for_err("Press Ctrl+C to stop.\n")) << run.stderr_text();
    run.child->kill(SIGINT);
    EXPECT_EQ(run.child->wait(), -1);
    EXPECT_FALSE(run.child->read_line(1s)) << "nothing but the report on standard output";
    // Only the start and the end are fixed here, which leaves room for lines of other glove
    // streams between them.
    EXPECT_TRUE(run.stderr_text().starts_with("Stream: emf_poses at 60 Hz\n")) << run.stderr_text();
    EXPECT_TRUE(
        run.stderr_text().ends_with("Press Ctrl+C to stop.\n\ninterrupted, disconnecting...\n"))
        << run.stderr_text();
  }
  VizRun run(sim, {"viz", "--no-open"});
  ASSERT_TRUE(run.wait_for_err("Press Ctrl+C to stop.\n")) << run.stderr_text();
  run.child->kill(SIGINT);
  EXPECT_EQ(run.child->wait(), -1);
  EXPECT_FALSE(run.child->read_line(1s)) << "the human report goes to standard error";
  const std::string err = run.stderr_text();
  EXPECT_TRUE(err.starts_with(
      "warning: Using a standard model for visualization.\nStream: emf_poses at 60 Hz\n"))
      << err;
  // The match stops right after the colon because the port that follows is not known in advance.
  EXPECT_NE(err.find("Device: ZG1E00000001 (left)\nViewer: http://127.0.0.1:"), std::string::npos)
      << err;
}

// A tick wakes one thread, once: the tick's own. Neither the command's two workers (which woke
// both for every tick of a timer on their shared context) nor the stream's background flush
// (which woke for every interval, though each tick flushes its own rows) wakes per tick.
TEST(VizCommand, EachTickWakesTheTickThreadAloneAndOnce) {
  struct Case {
    const char* kind;
    std::vector<std::string> sim_args;
  };
  const Case cases[] = {
      {"hand2", {"--sn", "ZH2K00000001", "--device-layer", "--realtime-hz", "200"}},
      {"glove", {"--sn", "ZG1E00000001", "--device-layer"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    SimDevice sim = start_sim(c.kind, c.sim_args);
    ASSERT_FALSE(sim.address.empty());
    // `--no-zero` leaves tactile zeroing out of the startup, so the run comes to its steady state
    // sooner.
    VizRun run(sim, {"viz", "--no-open", "--no-zero"});
    ASSERT_TRUE(run.wait_for_err("Press Ctrl+C to stop.\n")) << run.stderr_text();
    // Gives the work of the startup time to die down, so that its wakeups do not count as wakeups
    // per tick.
    std::this_thread::sleep_for(500ms);
    const std::string pid = std::to_string(run.child->pid());
    // The counters run from the start of each thread, so only the difference between two snapshots
    // tells the rate in the window.
    const auto before = threads_spent(pid);
    const auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    const auto after = threads_spent(pid);
    // The window is measured rather than taken as 2 s, since a sleep may last longer than asked
    // and would make the rate look too high.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Sleeps stand for wakeups: 120 more of them in 2 s give 60 per second. A thread missing from
    // either snapshot yields -1, which no real count gives, so a lower bound of 0 in the checks
    // below means "the thread exists".
    const auto per_second = [&](const std::string& name) {
      const auto a = after.find(name), b = before.find(name);
      if (a == after.end() || b == before.end()) return -1.0;
      return (a->second.sleeps - b->second.sleeps) / seconds;
    };
    // 60 ticks a second; a sanitized build may let some pass (a late tick is skipped).
    EXPECT_GE(per_second("ovix-viz-tick"), 20) << "the ticks do not run on their thread";
    // One wakeup per tick gives about 60 and two give about 120, so a limit of 90 tells them
    // apart.
    EXPECT_LE(per_second("ovix-viz-tick"), 90);
    EXPECT_GE(per_second("ovix-worker"), 0) << "no command worker";
    // A worker woken by the ticks would show about 60 per second; 10 leaves room for unrelated
    // wakeups only. The same reasoning holds for the limit of 5 on the flush thread.
    EXPECT_LE(per_second("ovix-worker"), 10);
    EXPECT_GE(per_second("ovix-viz-batch"), 0) << "no background flush";
    EXPECT_LE(per_second("ovix-viz-batch"), 5);
    run.child->kill(SIGINT);
    EXPECT_EQ(run.child->wait(), -1);
  }
}

TEST(VizCommand, HandHumanAndJsonlReports) {
  SimDevice sim = start_hand();
  ASSERT_FALSE(sim.address.empty());
  {
    VizRun run(sim, {"--jsonl", "viz", "--no-open"});
    // With `--jsonl` the report is a single line, so one read gets all of it, without the line end
    // and without spaces between keys and values.
    auto line = run.child->read_line(15s);
    ASSERT_TRUE(line) << run.stderr_text();
    EXPECT_EQ(without_url(*line),
              std::string("{\"status\":\"running\",\"device\":{\"sn\":\"") + kParamHandSn +
                  "\",\"handedness\":\"right\"},\"viewer\":{\"url\":\"URL\",\"lan\":false}}");
    ASSERT_TRUE(run.wait_for_err("Press Ctrl+C to stop.\n"));
    run.child->kill(SIGINT);
    EXPECT_EQ(run.child->wait(), -1);
  }
  VizRun run(sim, {"viz", "--no-open"});
  ASSERT_TRUE(run.wait_for_err("Press Ctrl+C to stop.\n")) << run.stderr_text();
  run.child->kill(SIGINT);
  EXPECT_EQ(run.child->wait(), -1);
  EXPECT_FALSE(run.child->read_line(1s)) << "the human report goes to standard error";
  const std::string err = run.stderr_text();
  // Start and end are checked apart because the port lies between them. The serial number and side
  // come before the address, so they are still covered by the start.
  EXPECT_TRUE(err.starts_with(
      "warning: tactile unavailable; starting joint-only visualization\n"
      "warning: Using a standard model for visualization.\nStream: joint_states at 60 Hz\n"
      "Device: " +
      std::string(kParamHandSn) + " (right)\nViewer: http://127.0.0.1:"))
      << err;
  EXPECT_TRUE(err.ends_with("Press Ctrl+C to stop.\n\ninterrupted, disconnecting...\n")) << err;
}

TEST(VizCommand, ADeviceSuppliedSerialNumberIsShownVisible) {
  // The literal is split after `\x7f` on purpose: a hex escape takes every hex digit that follows,
  // so `\x7f01` would be read as one oversized character instead of the byte 0x7f and the text
  // "01".
  SimDevice sim = start_sim("hand2", {"--sn",
                                      "ZH2K\x1b[2J\x07\x7f"
                                      "01"});
  ASSERT_FALSE(sim.address.empty());
  VizRun run(sim, {"viz", "--no-open"});
  ASSERT_TRUE(run.wait_for_err("Press Ctrl+C to stop.\n")) << run.stderr_text();
  run.child->kill(SIGINT);
  EXPECT_EQ(run.child->wait(), -1);
  const std::string err = run.stderr_text();
  // Each control byte must come out as four visible characters, a backslash, an "x" and two hex
  // digits, while the printable "[2J" between them stays as it is.
  EXPECT_NE(err.find("Device: ZH2K\\x1b[2J\\x07\\x7f01 (right)\n"), std::string::npos) << err;
  // Finding the escaped form is not enough, since a raw copy could be printed elsewhere; the whole
  // of standard error is searched for the bytes themselves.
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << "a raw escape reached the terminal: " << err;
  EXPECT_EQ(err.find('\x07'), std::string::npos) << err;
}

TEST(VizCommand, AnUnreadableGloveSideWarnsAndNoModelCanBeChosen) {
  // The side is "unknown" when its GET is refused: no description can be chosen without it.
  SimDevice sim =
      start_sim("glove", {"--sn", "ZG1E00000001", "--device-layer", "--refuse-get", "hand_side"});
  ASSERT_FALSE(sim.address.empty());
  VizRun run(sim, {"--json", "viz", "--no-open"});
  // No signal is sent in this test. The read comes back empty because the run ends on its own, and
  // the exit code 1 below confirms that.
  EXPECT_FALSE(run.child->read_line(15s)) << "no report on standard output";
  EXPECT_EQ(run.child->wait(), 1);
  const std::string err = run.stderr_text();
  EXPECT_TRUE(err.starts_with("warning: failed to read Ovix Glove hand side: ")) << err;
  // The message lists each source of a model with the reason it failed. The first fails on the
  // serial number, the other two on the unknown side, so the glove's side is what rules out the
  // fallbacks. With `--json` the error is an object on standard error, hence the quoted key.
  EXPECT_NE(
      err.find(
          "\"message\": \"no model assets are available for this device: Selected: no SN URDF rule "
          "matched serial number ZG1E00000001; Default: cannot select a Default model without "
          "known "
          "handedness; Embedded: cannot select a Embedded model without known handedness\""),
      std::string::npos)
      << err;
}

TEST(VizCommand, WhenEveryStreamEndsTheViewerStaysUntilCtrlCWhichRepeatsTheReason) {
  // The simulator goes away 1.5 s after its start: every stream ends once the session is lost.
  const struct {
    const char* kind;
    std::vector<std::string> sim;
    std::string last_ended;  // the last stream's warning
    std::string frozen;      // printed once when the last one ended ("" when none)
    // Repeated as a warning after the interruption, as the very last line.
    std::string reason;
  } cases[] = {
      {"hand2",
       {"--sn", "ZH2K00000001", "--device-layer", "--exit-after-ms", "1500"},
       "warning: pinky fingertip stream ended: ",
       "",
       "all device streams ended"},
      {"glove",
       {"--sn", "ZG1E00000001", "--device-layer", "--exit-after-ms", "1500"},
       "warning: tactile data stream ended: ",
       "warning: all Ovix Glove data streams ended; the Viewer is frozen. Press Ctrl+C to stop.\n",
       "all Ovix Glove data streams ended"},
  };
  for (const auto& c : cases) {
    // Each case needs a simulator of its own, since it exits during the case. Its 1.5 s count from
    // its start, so the run has to subscribe within that time for the streams to end rather than
    // never begin.
    SimDevice sim = start_sim(c.kind, c.sim);
    ASSERT_FALSE(sim.address.empty()) << c.kind;
    VizRun run(sim, {"viz", "--no-open", "--no-zero"});
    // Waiting for the last stream's warning, not just any, makes sure the run is past the point
    // where it has no stream left.
    ASSERT_TRUE(run.wait_for_err(c.last_ended, 20s)) << run.stderr_text();
    if (!c.frozen.empty()) {
      ASSERT_TRUE(run.wait_for_err(c.frozen, 5s)) << run.stderr_text();
    }
    std::this_thread::sleep_for(500ms);  // still streaming the last state: Ctrl+C is what ends it
    run.child->kill(SIGINT);
    EXPECT_EQ(run.child->wait(), -1) << c.kind;
    const std::string err = run.stderr_text();
    // Pins the order: the notice of the interruption first, then the reason, and nothing after it.
    EXPECT_TRUE(err.ends_with("\ninterrupted, disconnecting...\nwarning: " + c.reason + "\n"))
        << err;
    // The case without such a line must be skipped: `occurrences` finds an empty needle at every
    // position, so the count would not be 1.
    if (!c.frozen.empty()) {
      EXPECT_EQ(occurrences(err, c.frozen), 1u) << err;
    }
  }
}

TEST(VizCommand, AJointStreamPauseWarnsStalenessOnce) {
  // The hand's stream pauses for 1.5 s from 1 s after its subscription.
  SimDevice sim = start_hand({"--topic-gap", "realtime_stream:1000:1500"});
  ASSERT_FALSE(sim.address.empty());
  VizRun run(sim, {"viz", "--no-open"});
  // The pause runs from 1.0 s to 2.5 s after the subscription. With a limit of 1.0 s the warning
  // is due at about 2.0 s, half a second before frames return.
  ASSERT_TRUE(run.wait_for_err("warning: joint_states: no frame received for 1.0 s\n", 10s))
      << run.stderr_text();
  // Counted from the warning at about 2.0 s, this lasts until about 4.5 s, so some 2 s of it are
  // spent on a stream that is live again; a warning repeated on recovery would show up by then.
  std::this_thread::sleep_for(2500ms);  // the stream is back, and live
  run.child->kill(SIGINT);
  EXPECT_EQ(run.child->wait(), -1);
  // Searches for the shorter text, so a staleness warning for any other stream would be counted
  // too.
  EXPECT_EQ(occurrences(run.stderr_text(), "no frame received"), 1u) << run.stderr_text();
}

TEST(VizCommand, NoValidFrameBeforeTheStartupTimeoutIsNoData) {
  // The stream never sends: with --timeout the run ends with no_data once the deadline passes.
  SimDevice sim = start_hand({"--topic-stop", "realtime_stream:0"});
  ASSERT_FALSE(sim.address.empty());
  const auto started = std::chrono::steady_clock::now();
  // Runs to the end in the foreground and no signal is sent, so only the startup deadline can end
  // it.
  const RunResult r = run_ovix(at(sim, {"--timeout", "1", "viz", "--no-open"}));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_NE(r.err.find("error: No valid visualization frame arrived before the startup timeout."),
            std::string::npos)
      << r.err;
  // Well above the 1 s timeout to allow for a slow machine, yet low enough to notice a run that
  // does not heed its deadline.
  EXPECT_LT(took, 8s);
}

TEST(VizCommand, AGloveSendingOnlyTactileFramesHasNoValidFrameByTheStartupTimeout) {
  // No EMF frame, so neither poses nor a skeleton: tactile frames alone do not start the view.
  SimDevice sim = start_sim(
      "glove", {"--sn", "ZG1E00000001", "--device-layer", "--topic-stop", "emf_raw_data:0"});
  ASSERT_FALSE(sim.address.empty());
  const RunResult r = run_ovix(at(sim, {"--timeout", "2", "viz", "--no-open"}));
  EXPECT_EQ(r.exit_code, 4) << r.err;
  // The viewer is already up when the deadline passes: announcing it does not count as having a
  // valid frame, and the error follows as the last line.
  EXPECT_NE(r.err.find("Press Ctrl+C to stop.\n"), std::string::npos) << r.err;
  EXPECT_TRUE(
      r.err.ends_with("error: No valid visualization frame arrived before the startup timeout.\n"))
      << r.err;
}

// Printed when zeroing begins. What follows depends on its result: "ready", an error, or the
// notice of an interruption.
constexpr const char* kZeroLines =
    "Tactile zero: keep all five fingertip surfaces unloaded.\n"
    "Tactile zero: checking sensors and capturing the runtime baseline...\n";

TEST(VizCommand, AFullyEquippedHandIsZeroedUnlessToldNotToAndAMissingFingertipSkipsIt) {
  {
    // The simulated modules calibrate for about a second.
    SimDevice sim = start_hand({"--device-layer"});
    ASSERT_FALSE(sim.address.empty());
    // The run is given no option about zeroing, so this shows the default for a hand with all its
    // fingertips.
    VizRun zeroed(sim, {"viz", "--no-open"});
    ASSERT_TRUE(zeroed.wait_for_err("Press Ctrl+C to stop.\n")) << zeroed.stderr_text();
    zeroed.child->kill(SIGINT);
    EXPECT_EQ(zeroed.child->wait(), -1);
    EXPECT_TRUE(
        zeroed.stderr_text().starts_with(std::string(kZeroLines) +
                                         "Tactile zero: ready.\n"
                                         "warning: Using a standard model for visualization.\n"))
        << zeroed.stderr_text();

    VizRun skipped(sim, {"viz", "--no-open", "--no-zero"});
    ASSERT_TRUE(skipped.wait_for_err("Press Ctrl+C to stop.\n")) << skipped.stderr_text();
    skipped.child->kill(SIGINT);
    EXPECT_EQ(skipped.child->wait(), -1);
    EXPECT_TRUE(
        skipped.stderr_text().starts_with("warning: Using a standard model for visualization.\n"))
        << skipped.stderr_text();
    // The first letter is left out so that both "Tactile" and "tactile" are found.
    EXPECT_EQ(skipped.stderr_text().find("actile"), std::string::npos) << skipped.stderr_text();
  }
  // One module offline is enough to skip zeroing for all five. The run goes on with a warning
  // instead of failing.
  SimDevice sim = start_hand({"--device-layer", "--tactile-offline", "ring"});
  ASSERT_FALSE(sim.address.empty());
  VizRun run(sim, {"viz", "--no-open"});
  ASSERT_TRUE(run.wait_for_err("Press Ctrl+C to stop.\n")) << run.stderr_text();
  run.child->kill(SIGINT);
  EXPECT_EQ(run.child->wait(), -1);
  EXPECT_TRUE(run.stderr_text().starts_with(
      "warning: tactile resources detected but metadata is incomplete; tactile zeroing is skipped\n"
      "warning: Using a standard model for visualization.\n"))
      << run.stderr_text();
}

TEST(VizCommand, CtrlCWhileZeroingWaitsForTheWorkerAndASecondOneIsWaitedOut) {
  // Each status query stays pending for 400 ms, so the worker is still at one when the second
  // Ctrl+C comes.
  SimDevice sim = start_hand({"--device-layer", "--tactile-pending-ms", "400"});
  ASSERT_FALSE(sim.address.empty());
  VizRun run(sim, {"viz", "--no-open"});
  // Both lines are awaited, so the first signal falls into the zeroing and not into the connection
  // before it.
  ASSERT_TRUE(run.wait_for_err(kZeroLines)) << run.stderr_text();
  std::this_thread::sleep_for(300ms);  // the listener is registered; the modules still calibrate
  run.child->kill(SIGINT);
  // The second signal must come after the first has been handled, and this line is the proof of
  // that. Two signals sent back to back could merge into one.
  ASSERT_TRUE(run.wait_for_err("waiting for any in-flight tactile zero operation...\n", 5s))
      << run.stderr_text();
  run.child->kill(SIGINT);
  EXPECT_EQ(run.child->wait(), -1) << "an interrupted run ends by SIGINT (exit code 130)";
  // An exact match: the second Ctrl+C adds no text of its own, and neither "ready" nor the
  // viewer's lines appear after the interruption.
  EXPECT_EQ(run.stderr_text(),
            std::string(kZeroLines) +
                "\ninterrupted; waiting for any in-flight tactile zero operation...\n"
                "interrupted, disconnecting...\n");
}

TEST(VizCommand, CtrlCWhileTheModelDownloadHangsEndsTheRunWithinASecond) {
  // The description host names a commit, then holds every raw file for a minute.
  FakeCodeHost host;
  host.ref_status = 200;
  host.ref_body = R"({"object":{"sha":"0123456789abcdef0123456789abcdef01234567"}})";
  host.raw_delay = 60s;
  SimDevice sim = start_hand();
  ASSERT_FALSE(sim.address.empty());
  // All four variables are set so that looking up the commit and fetching the files both go to the
  // fake host.
  VizRun run(sim, {"viz", "--no-open"},
             {{"OVIX_MODEL_API_BASE", host.api_base()},
              {"OVIX_MODEL_WEB_BASE", host.web_base()},
              {"OVIX_MODEL_RAW_BASE", host.raw_base()},
              {"OVIX_MODEL_REPO", host.repo}});
  const auto end = std::chrono::steady_clock::now() + 15s;
  // A request below "/raw/" shows that the commit has been looked up and the download itself has
  // begun, which is the moment this test wants to interrupt.
  auto raw_asked = [&] {
    for (const auto& request : host.requests()) {
      if (request.path.starts_with("/raw/")) return true;
    }
    return false;
  };
  while (!raw_asked() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  // Asked once more after the loop, because the loop also ends when its 15 s are over.
  ASSERT_TRUE(raw_asked()) << run.stderr_text();
  std::this_thread::sleep_for(200ms);  // the download is waiting for its answer
  const auto interrupted_at = std::chrono::steady_clock::now();
  run.child->kill(SIGINT);
  EXPECT_EQ(run.child->wait(), -1) << "an interrupted run ends by SIGINT (exit code 130)";
  // The host holds its answer for 60 s, so a run that waited for the download would miss this
  // limit by far.
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted_at, 1500ms);
  // No "Stream:" or "Press Ctrl+C" line: the run was stopped before the viewer came up.
  EXPECT_EQ(run.stderr_text(),
            "warning: tactile unavailable; starting joint-only visualization\n"
            "interrupted, disconnecting...\n");
}

// The order is part of the tests: a finger's index is the last digit of its simulated digest, so
// pinky, at index 4, goes from 0x51a70004 to 0x51a80004.
constexpr const char* kFingerNames[5] = {"thumb", "index", "middle", "ring", "pinky"};

TEST(VizCommand, FingertipStreamsAreLiveAndADigestChangeRefreshesTheirMetadata) {
  // The index stream pauses 1.5 s from 1 s after its subscription (stale once, so it was live);
  // 4.5 s after the start every fingertip's record and frames carry a new digest; the thumb's
  // stream pauses from 6.5 s on (stale once, so it was live again after the change).
  SimDevice sim =
      start_hand({"--device-layer", "--topic-gap", "fingertip/index/data:1000:1500",
                  "--digest-change-ms", "4500", "--topic-gap", "fingertip/thumb/data:6500:1500"});
  ASSERT_FALSE(sim.address.empty());
  VizRun run(sim, {"viz", "--no-open", "--no-zero"});
  ASSERT_TRUE(run.wait_for_err("Press Ctrl+C to stop.\n")) << run.stderr_text();
  ASSERT_TRUE(run.wait_for_err(
      "warning: pinky fingertip: metadata digest changed (0x51a70004 -> 0x51a80004)\n", 15s))
      << run.stderr_text();
  // With a pause from 6.5 s on, this is due at about 7.5 s, some 3 s after the digest change. That
  // leaves time for the other fingers' warnings, which are counted below without further waiting.
  ASSERT_TRUE(run.wait_for_err("warning: thumb fingertip: no frame received for 1.0 s\n", 10s))
      << run.stderr_text();
  run.child->kill(SIGINT);
  EXPECT_EQ(run.child->wait(), -1);
  const std::string err = run.stderr_text();
  for (int f = 0; f < 5; ++f) {
    // For `f` = 2 the lines looked for name the middle finger and the change from 0x51a70002 to
    // 0x51a80002. Each must appear exactly once, though every later frame carries the new digest
    // as well.
    const std::string finger = kFingerNames[f];
    EXPECT_EQ(occurrences(err, "Stream: fingertip/" + finger + "/data at 50 Hz\n"), 1u) << err;
    EXPECT_EQ(
        occurrences(
            err,
            fmt::format(
                "warning: {} fingertip: metadata digest changed (0x51a7000{} -> 0x51a8000{})\n",
                finger, f, f)),
        1u)
        << err;
  }
  EXPECT_EQ(occurrences(err, "warning: index fingertip: no frame received for 1.0 s\n"), 1u) << err;
  // One for the index and one for the thumb: the other streams, the joints' included, must not go
  // stale, not even around the digest change.
  EXPECT_EQ(occurrences(err, "no frame received"), 2u) << err;
  // Taking over the new metadata must leave no line about a refresh and none about frames rejected
  // as invalid.
  EXPECT_EQ(err.find("refresh"), std::string::npos) << err;
  EXPECT_EQ(err.find("invalid"), std::string::npos) << err;
}

TEST(VizCommand, RefusedKindsAndZeroingFaultsEndTheRunWithTheirText) {
  struct Row {
    const char* name;
    std::vector<std::string> sim;
    int exit_code;
    std::string err;
  };
  const std::string sn = kParamHandSn;
  // Refused kinds end with code 2 before any zeroing, so their text lacks the two zeroing lines;
  // faults found while zeroing end with code 1 after them. The last row passes `ring` before
  // `thumb` but expects "thumb, ring": the message follows the order of the fingers, not that of
  // the options.
  const Row rows[] = {
      {"a first-generation type code",
       {"--type-code", "3"},
       2,
       "error: " + sn + " is ovix_hand; ovix viz supports ovix_hand_2 and ovix_glove\n"},
      {"a type code without a name",
       {"--type-code", "9"},
       2,
       "error: " + sn + " is unknown; ovix viz supports ovix_hand_2 and ovix_glove\n"},
      {"a sensor of the other model",
       {"--device-layer", "--tactile-wrong-model", "index"},
       1,
       std::string(kZeroLines) +
           "error: index tactile sensor reported model thumb; expected standard\n"},
      {"a sensor calibrating already",
       {"--device-layer", "--tactile-busy", "ring"},
       1,
       std::string(kZeroLines) +
           "error: ring tactile sensor is already calibrating; retry when it is ready\n"},
      {"sensors that never settle",
       {"--device-layer", "--tactile-never-settle", "ring", "--tactile-never-settle", "thumb"},
       1,
       std::string(kZeroLines) +
           "error: tactile zeroing did not finish within 10.0 s; still calibrating: thumb, ring\n"},
  };
  for (const Row& row : rows) {
    SimDevice sim = start_hand(row.sim);
    ASSERT_FALSE(sim.address.empty()) << row.name;
    // `--no-zero` is left out on purpose, since the last three rows fail during zeroing. No signal
    // is sent either: each run has to end by itself.
    const RunResult r = run_ovix(at(sim, {"viz", "--no-open"}));
    EXPECT_EQ(r.exit_code, row.exit_code) << row.name << "\n" << r.err;
    // Standard error is compared whole, so an extra warning next to the expected error fails the
    // row as well.
    EXPECT_EQ(r.err, row.err) << row.name;
    EXPECT_EQ(r.out, "") << row.name;
  }
}

TEST(VizCommand, InvalidJointAndFingertipFramesWarnOnceEachAndEndInNoData) {
  // Every realtime frame carries no joint and every fingertip payload is a byte short.
  SimDevice sim = start_hand({"--device-layer", "--invalid-frames"});
  ASSERT_FALSE(sim.address.empty());
  // The 2 s are long enough for many invalid frames on each stream, which gives the "once" in the
  // checks below its meaning.
  const RunResult r = run_ovix(at(sim, {"--timeout", "2", "viz", "--no-open", "--no-zero"}));
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_EQ(occurrences(r.err, "warning: joint_states: invalid joint frame: no joint entries\n"),
            1u)
      << r.err;
  for (const char* finger : kFingerNames) {
    EXPECT_EQ(
        occurrences(
            r.err,
            fmt::format("warning: {} fingertip: invalid payload: fingertip payload length 108 does "
                        "not match metadata length 109\n",
                        finger)),
        1u)
        << r.err;
  }
  // One for the standard model, one for the joints and five for the fingertips. The total catches
  // warnings whose text the checks above do not look for.
  EXPECT_EQ(occurrences(r.err, "warning: "), 7u) << "the standard-model warning and the six above\n"
                                                 << r.err;
  EXPECT_TRUE(
      r.err.ends_with("error: No valid visualization frame arrived before the startup timeout.\n"))
      << r.err;
}

TEST(VizCommand, StartsWithoutRateControlOrFingertipsWithTheirWarnings) {
  struct Row {
    const char* name;
    std::string kind;
    std::vector<std::string> sim;
    // Each of these must occur exactly once, and none of the `unwanted` texts anywhere.
    std::vector<std::string> wanted;  // lines on standard error
    std::vector<std::string> unwanted;
  };
  // A format string with two places: {0} is the stream's name in messages, {1} the topic on the
  // device. The serial number is joined in beforehand, so it must not contain braces.
  const std::string refused =
      "warning: could not set {0} to 60 Hz; latest-state rendering remains bounded: Unsupported "
      "operation: device '" +
      std::string(kParamHandSn) + "' cannot change the rate of '{1}'\n";
  // `fmt::runtime` is needed because the format string is put together at run time and cannot be
  // checked by the compiler. The joint stream has different names in the two places, while a
  // fingertip uses its topic for both, which makes six expected warnings in all.
  std::vector<std::string> hand_refusals = {
      fmt::format(fmt::runtime(refused), "joint_states", "realtime_stream")};
  for (const char* finger : kFingerNames) {
    const std::string topic = fmt::format("fingertip/{}/data", finger);
    hand_refusals.push_back(fmt::format(fmt::runtime(refused), topic, topic));
  }
  // Where the rate cannot be set, no "Stream: " line may claim one. The hand warns once per
  // stream, the glove once for the whole device, so "could not set" must be absent there.
  const Row rows[] = {
      {"a hand without rate control",
       "hand2",
       {"--sn", kParamHandSn, "--device-layer", "--no-rate-control"},
       hand_refusals,
       {"Stream: "}},
      {"a glove without rate control",
       "glove",
       {"--sn", "ZG1E00000001", "--device-layer", "--no-rate-control"},
       {"warning: Ovix Glove firmware does not support rate control; default stream rates remain "
        "active. Viewer "
        "updates remain capped at 60 Hz.\n"},
       {"Stream: ", "could not set"}},
      {"a hand without fingertips",
       "hand2",
       {"--sn", kParamHandSn, "--device-layer", "--no-fingertips"},
       {"warning: tactile unavailable; starting joint-only visualization\n",
        "Stream: joint_states at 60 Hz\n"},
       {"fingertip/", "Tactile zero"}},
  };
  for (const Row& row : rows) {
    SimDevice sim = start_sim(row.kind, row.sim);
    ASSERT_FALSE(sim.address.empty()) << row.name;
    // The wait for "Press Ctrl+C" below is part of the check: the missing features cost a warning,
    // not the start of the viewer.
    VizRun run(sim, {"viz", "--no-open", "--no-zero"});
    ASSERT_TRUE(run.wait_for_err("Press Ctrl+C to stop.\n")) << row.name << "\n"
                                                             << run.stderr_text();
    run.child->kill(SIGINT);
    EXPECT_EQ(run.child->wait(), -1) << row.name;
    const std::string err = run.stderr_text();
    for (const auto& line : row.wanted)
      EXPECT_EQ(occurrences(err, line), 1u) << row.name << ": " << line << "\n" << err;
    for (const auto& text : row.unwanted)
      EXPECT_EQ(err.find(text), std::string::npos) << row.name << ": " << text << "\n" << err;
  }
}

}  // namespace
}  // namespace ovix::test
