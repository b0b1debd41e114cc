// A takeover that meets what a holder left behind: the session of a holder killed just after it
// took the device over, lingering on the device until its heartbeat time-out; a device that
// another host holds on its own for a while; a device that cannot be reached at all. And a
// command started just after a lone holder was killed. The stayers keep their streams where
// the device comes free, and end within a bound where it does not.
#include <gtest/gtest.h>

#include "share_takeover.hpp"

namespace ovix::test {
namespace share_takeover {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGloveSn = "ZG1J000000000074";

/// The lines of `home`'s standard error (or `tag`.err.txt) after the first: each must be a
/// takeover's notice that it waits for the device (none else: no stream ended, no error).
void expect_only_waiting_notices(const TempDir& home, const std::string& tag = "") {
  const std::vector<std::string> lines =
      lines_of(read_file(home.path() / (tag.empty() ? "err.txt" : tag + ".err.txt")));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const bool held =
        lines[i].starts_with("warning: device ") &&
        (lines[i].find(" holds another session; trying again ") != std::string::npos ||
         lines[i].find(" is still held by another session; waiting for it to let go") !=
             std::string::npos);
    EXPECT_TRUE(held) << lines[i];
  }
}

/// Waits until `home`'s SDK log holds `needle`; false when it did not within `limit`.
bool sdk_log_says(const TempDir& home, const std::string& needle, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (sdk_log_text(home).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST_F(ShareTakeover, TheThirdKeepsItsStreamWhenTheSecondIsKilledJustAfterItsTakeover) {
  // A holds the hand and is stopped by Ctrl+C; B takes it over (rank 0) and is killed soon
  // after; C, waiting its rank-1 turn, meets B's session still on the device. It tries again
  // once the device's heartbeat time-out has passed, and its stream goes on: a sub to its
  // count, a viewer until it is stopped.
  struct Case {
    const char* name;
    std::string topic;  ///< empty: C is a viewer
    std::size_t count;
    std::chrono::milliseconds kill_after;  ///< from B's "Takeover succeeded"
  };
  const Case cases[] = {
      {"joint_states, B killed 0.3 s after", "joint_states", 2500, 300ms},
      {"hand/status, B killed 1.5 s after", "hand/status", 40, 1500ms},
      {"a viewer, B killed 0.8 s after", "", 0, 800ms},
  };
  start_device();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir a_home;
    TempDir b_home;
    TempDir c_home;
    auto a = start(a_home, {"--jsonl", "sub", "joint_states"});
    ASSERT_TRUE(printed_a_line(a_home, 30s)) << "A received nothing";
    auto b = start(b_home, {"--jsonl", "sub", "joint_states"});
    ASSERT_TRUE(printed_a_line(b_home, 30s)) << "B received nothing";
    const bool viewer = c.topic.empty();
    auto third =
        viewer ? start(c_home, {"--jsonl", "viz", "--no-open"})
               : start(c_home, {"--jsonl", "sub", c.topic, "--count", std::to_string(c.count)});
    if (viewer) {
      ASSERT_TRUE(wait_for_text(c_home.path() / "err.txt", "Press Ctrl+C to stop.", 30s))
          << read_file(c_home.path() / "err.txt");
    } else {
      ASSERT_TRUE(printed_a_line(c_home, 30s)) << "C received nothing";
    }
    a->kill(SIGINT);
    EXPECT_EQ(a->wait(), -1) << read_file(a_home.path() / "err.txt");
    ASSERT_TRUE(sdk_log_says(b_home, "Takeover succeeded", 60s)) << sdk_log_text(b_home);
    std::this_thread::sleep_for(c.kill_after);
    b->kill(SIGKILL);
    (void)b->wait();
    if (viewer) {
      // The viewer takes the device over itself, its streams going on: none ends.
      ASSERT_TRUE(sdk_log_says(c_home, "Takeover succeeded", 120s)) << sdk_log_text(c_home);
      std::this_thread::sleep_for(2s);
      third->kill(SIGINT);
      EXPECT_EQ(third->wait(), -1) << read_file(c_home.path() / "err.txt");
      const std::string err = read_file(c_home.path() / "err.txt");
      EXPECT_EQ(err.find("stream ended"), std::string::npos) << err;
      EXPECT_NE(err.find(" holds another session; trying again "), std::string::npos) << err;
    } else {
      ASSERT_LT(lines_of(read_file(c_home.path() / "out.txt")).size(), c.count)
          << "C was done before the takeovers";
      // The takeovers' silence is some seconds; the rest is room for a busy machine.
      ASSERT_TRUE(third->ended_within(150s)) << "C still runs";
      EXPECT_EQ(third->wait(), 0) << read_file(c_home.path() / "err.txt");
      EXPECT_EQ(lines_of(read_file(c_home.path() / "out.txt")).size(), c.count);
      expect_only_waiting_notices(c_home);
    }

    // C left the device free when it ended.
    const RunResult next = run(a_home, {"--jsonl", "get", "handedness", "--sn", kSn});
    EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
  }
}

TEST_F(ShareTakeover, GloveReadersWhoseTakeoverMeetsAnExclusiveHoldKeepTheirStreams) {
  // A glove held by a viewer, three readers attached through its share. The viewer ends, and
  // another host takes the glove on its own for 25 s (as a calibration does), longer than any
  // reader's turn and the wait for a share that follows a refusal: the readers' takeovers are
  // refused, say what they wait for, and go on once the glove is free.
  start_device({"--device-layer", "--held-after-close", "25000"}, "glove", kGloveSn);
  TempDir holder_home;
  auto holder = start(holder_home, {"--jsonl", "viz", "--no-open"});
  ASSERT_TRUE(wait_for_text(holder_home.path() / "err.txt", "Press Ctrl+C to stop.", 30s))
      << read_file(holder_home.path() / "err.txt");
  // The readers run until stopped: one that ended at a count while it held the glove would
  // start the others' next takeover, which is not what this test looks at.
  const std::vector<std::string> topics = {"emf_poses", "glove/tactile", "imu_raw/palm"};
  TempDir home;
  const auto tag_of = [](const std::string& topic) { return topic.substr(0, topic.find('/')); };
  const auto printed = [&](const std::string& topic) {
    return lines_of(read_file(home.path() / (tag_of(topic) + ".out.txt"))).size();
  };
  std::vector<std::unique_ptr<Child>> running;
  for (const std::string& topic : topics) {
    running.push_back(start(home, {"--jsonl", "sub", topic}, tag_of(topic)));
    ASSERT_TRUE(printed_a_line(home, 30s, tag_of(topic))) << topic << " received nothing";
  }
  holder->kill(SIGINT);
  EXPECT_EQ(holder->wait(), -1) << read_file(holder_home.path() / "err.txt");
  const auto ended = Clock::now();
  std::vector<std::size_t> at_end;
  for (const std::string& topic : topics) at_end.push_back(printed(topic));
  // The hold lasts 25 s; the rest is room for a busy machine. Each reader's stream goes on
  // past it: well over a second of its frames more than it had when the holder ended.
  const std::size_t more[] = {120, 40, 120};
  for (std::size_t i = 0; i < topics.size(); ++i) {
    SCOPED_TRACE(topics[i]);
    const auto limit = ended + 120s;
    while (Clock::now() < limit && printed(topics[i]) < at_end[i] + more[i] &&
           !running[i]->ended_within(0ms)) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(printed(topics[i]), at_end[i] + more[i])
        << read_file(home.path() / (tag_of(topics[i]) + ".err.txt"));
  }
  EXPECT_GT(Clock::now() - ended, 20s) << "the glove was not held";
  for (const std::string& topic : topics) {
    SCOPED_TRACE(topic);
    expect_only_waiting_notices(home, tag_of(topic));
  }
  for (auto& reader : running) reader->kill(SIGINT);
  for (std::size_t i = 0; i < topics.size(); ++i) {
    SCOPED_TRACE(topics[i]);
    EXPECT_EQ(running[i]->wait(), -1) << read_file(home.path() / (tag_of(topics[i]) + ".err.txt"));
  }
  // The readers say what they waited for.
  std::size_t told = 0;
  for (const std::string& topic : topics) {
    if (lines_of(read_file(home.path() / (tag_of(topic) + ".err.txt"))).size() > 1) ++told;
  }
  EXPECT_GE(told, 1u);
}

TEST_F(ShareTakeover, ATakeoverThatCannotReachTheDeviceEndsTheStayerWithTheSilenceError) {
  // The hand freezes as its holder is killed: the stayer's takeover finds nothing to connect
  // to. It ends by the frame time-out's rule, in a few seconds, not after a wait of its own.
  start_device();
  TempDir first_home;
  TempDir second_home;
  auto first = start(first_home, {"--jsonl", "sub", "joint_states"});
  ASSERT_TRUE(printed_a_line(first_home, 30s)) << "the holder received nothing";
  auto second = start(second_home, {"--jsonl", "sub", "joint_states", "--count", "100000"});
  ASSERT_TRUE(printed_a_line(second_home, 30s)) << "the stayer received nothing";
  sim_->kill(SIGSTOP);
  first->kill(SIGKILL);
  (void)first->wait();
  const auto killed = Clock::now();
  // The frame time-out is 5 s, the takeover's turn and its failed connect a few more; the rest
  // is room for a busy machine. (It was 23-35 s.)
  const bool ended = second->ended_within(60s);
  const auto took = Clock::now() - killed;
  sim_->kill(SIGCONT);
  ASSERT_TRUE(ended) << "the stayer still runs";
  EXPECT_EQ(second->wait(), 4) << read_file(second_home.path() / "err.txt");
  EXPECT_LT(took, 20s);
  const std::vector<std::string> lines = lines_of(read_file(second_home.path() / "out.txt"));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("no frame received within 5s; device may be offline"),
            std::string::npos)
      << lines.back();
  const std::string err = read_file(second_home.path() / "err.txt");
  EXPECT_NE(err.find("warning: device " + std::string(kSn) + " could not be taken over: "),
            std::string::npos)
      << err;
}

TEST_F(ShareTakeover, AGetJustAfterALoneHoldersKillEndsByItsTimeOutAndAnswersOnceItCan) {
  // The killed holder's session stays on the device until its heartbeat time-out (3 s): a
  // `get` started at once ends within its own time-out, and one given the time answers once
  // that session has lapsed.
  struct Case {
    const char* name;
    std::string timeout;
    std::chrono::seconds within;  ///< its time-out and room for a busy machine
    bool answers;                 ///< the heartbeat time-out passes within its time-out
  };
  const Case cases[] = {
      {"--timeout 3", "3", 6s, false},
      {"--timeout 10", "10", 12s, true},
  };
  start_device();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    auto holder = start(home, {"--jsonl", "sub", "joint_states"});
    ASSERT_TRUE(printed_a_line(home, 30s)) << "the holder received nothing";
    holder->kill(SIGKILL);
    (void)holder->wait();
    const auto started = Clock::now();
    const RunResult got =
        run(home, {"--jsonl", "get", "handedness", "--sn", kSn, "--timeout", c.timeout});
    const auto took = Clock::now() - started;
    EXPECT_LT(took, c.within) << got.out << got.err;
    if (c.answers) {
      EXPECT_EQ(got.exit_code, 0) << got.out << got.err;
      EXPECT_EQ(got.out, R"({"path":"handedness","value":2})"
                         "\n");
    } else if (got.exit_code != 0) {
      EXPECT_EQ(got.exit_code, 4) << got.out << got.err;
      EXPECT_NE(got.out.find("session_held"), std::string::npos) << got.out << got.err;
    }
    // Whatever it answered, the device is free for the next command once the session lapsed.
    std::this_thread::sleep_for(3s);
    const RunResult next = run(home, {"--jsonl", "get", "handedness", "--sn", kSn});
    EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
  }
}

}  // namespace
}  // namespace share_takeover
}  // namespace ovix::test
