// Two processes on one hand found by scan, as two terminals of one user: the first holds the
// device and shares it, the second reaches it through the share. When the first ends, the
// second takes the device over and its stream goes on; when it ends too, the next command finds
// the device free. ovix runs in one network namespace, ovix-sim in another, joined by a veth
// pair that the test makes (and deletes). Needs `ip` and network namespaces (support/netns.hpp);
// skipped with a message otherwise. A viewer that stays is watched as its user sees it: its page
// open in headless Chromium.
#include "share_takeover.hpp"

namespace ovix::test {
namespace share_takeover {
namespace {

using namespace std::chrono_literals;

TEST_F(ShareTakeover, TheSubThatStaysKeepsItsStreamAndTheDeviceIsFreeAfterBoth) {
  // The holder is a sub that ends at its count, or a viewer that the user stops; the sub that
  // stays reads a topic of the SDK's (joint_states, through the subscription hub) or one of
  // the device's own (hand/status, its raw stream, at 2 Hz).
  struct Case {
    const char* name;
    std::vector<std::string> holder;
    bool stopped;  ///< the holder is ended by Ctrl+C once the second process streams
    std::string topic;
    std::string kind;  ///< as the subscription's first line names it
    std::size_t count;
    Counter counter;
  };
  const Counter joint_seq{"seq", true, 0};
  const Counter status_seq{"last_frame_age_ms", false, 50};  // the device's count, modulo 50
  const Case cases[] = {
      {"sub, joint_states",
       {"--jsonl", "sub", "joint_states", "--count", "300"},
       false,
       "joint_states",
       "virtual, ",
       1000,
       joint_seq},
      {"viz, joint_states",
       {"viz", "--no-open"},
       true,
       "joint_states",
       "virtual, ",
       1000,
       joint_seq},
      {"sub, hand/status",
       {"--jsonl", "sub", "hand/status", "--count", "6"},
       false,
       "hand/status",
       "",
       30,
       status_seq},
      {"viz, hand/status", {"viz", "--no-open"}, true, "hand/status", "", 30, status_seq},
  };
  start_device();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir first_home;
    TempDir second_home;
    auto first = start(first_home, c.holder);
    if (c.stopped) {
      ASSERT_TRUE(wait_for_text(first_home.path() / "err.txt", "Press Ctrl+C to stop.", 30s))
          << read_file(first_home.path() / "err.txt");
    } else {
      ASSERT_TRUE(printed_a_line(first_home, 30s)) << "the first process received nothing";
    }
    // The second one reaches the device through the first one's share.
    auto second =
        start(second_home, {"--jsonl", "sub", c.topic, "--count", std::to_string(c.count)});
    ASSERT_TRUE(printed_a_line(second_home, 30s)) << "the second process received nothing";
    if (c.stopped) {
      std::this_thread::sleep_for(1s);
      first->kill(SIGINT);
      EXPECT_EQ(first->wait(), -1) << read_file(first_home.path() / "err.txt");
    } else {
      EXPECT_EQ(first->wait(), 0) << read_file(first_home.path() / "err.txt");
    }
    const std::size_t before_end = lines_of(read_file(second_home.path() / "out.txt")).size();
    ASSERT_LT(before_end, c.count) << "the second process was done before the takeover";
    // The takeover's silence is a few seconds; the rest is room for a busy machine.
    ASSERT_TRUE(second->ended_within(90s)) << "the second process still runs";
    EXPECT_EQ(second->wait(), 0) << read_file(second_home.path() / "err.txt");
    check_stream_across_the_takeover(second_home, c.topic, c.kind, c.count, c.counter, before_end);

    // Whichever process ended last left the device free for the next command.
    const RunResult next = run(first_home, {"--jsonl", "get", "handedness", "--sn", kSn});
    EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
    EXPECT_EQ(next.out, R"({"path":"handedness","value":2})"
                        "\n");
  }
}

TEST_F(ShareTakeover, ADeviceThatFallsSilentEndsBothSubsWithTheFrameTimeOut) {
  // The device stops streaming while one sub holds it and another reads its raw status through
  // the share: neither waits on forever; each ends with the frame time-out's error.
  start_device({"--streams-silent-after", "60"});
  TempDir first_home;
  TempDir second_home;
  auto first = start(first_home, {"--jsonl", "sub", "joint_states"});
  ASSERT_TRUE(printed_a_line(first_home, 30s)) << "the first process received nothing";
  auto second = start(second_home, {"--jsonl", "sub", "hand/status", "--count", "300"});
  // The time-out is 5 s; the rest is room for a busy machine.
  for (auto* process : {first.get(), second.get()}) {
    ASSERT_TRUE(process->ended_within(60s)) << "a sub still runs on a silent device";
    EXPECT_EQ(process->wait(), 4);
  }
  for (const TempDir* home : {&first_home, &second_home}) {
    const std::vector<std::string> lines = lines_of(read_file(home->path() / "out.txt"));
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("no frame received within 5s"), std::string::npos) << lines.back();
  }
}

/// The value of the query parameter `name` in `url`, its %XX escapes decoded.
std::string query_value(const std::string& url, const std::string& name) {
  const std::size_t at = url.find(name + "=");
  if (at == std::string::npos) return {};
  const std::size_t from = at + name.size() + 1;
  const std::string raw = url.substr(from, url.find('&', from) - from);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

/// What a viewer page showed at one moment (a line of web/viewer/test/watch_page.mjs).
struct PageLook {
  std::uint64_t ms = 0;          ///< since the page was open
  std::uint64_t temporal = 0;    ///< rows of temporal entities that arrived
  std::uint64_t device_ns = 0;   ///< the newest device time of the hand's timeline
  std::string status;            ///< the status text the page shows
  std::string connection;        ///< its stream's state
  std::uint64_t reconnects = 0;  ///< the page's new connections to its stream
  std::size_t errors = 0;        ///< errors of the page's script and of the page
};

PageLook look_of(const std::string& line) {
  const base::json::Value v = json_value(line);
  PageLook look;
  const auto number = [&](const char* name) -> std::uint64_t {
    const base::json::Value* f = v.find(name);
    return f != nullptr && f->is_number() ? f->as_number().as_u64().value_or(0) : 0;
  };
  const auto text = [&](const base::json::Value* f) {
    return f != nullptr && f->is_string() ? f->as_string() : std::string();
  };
  look.ms = number("ms");
  look.temporal = number("temporal");
  look.reconnects = number("reconnects");
  look.status = text(v.find("status"));
  look.connection = text(v.find("connection"));
  if (const base::json::Value* timelines = v.find("timelines")) {
    const std::string max = text(timelines->find("sensor_time"));
    if (!max.empty()) look.device_ns = std::stoull(max);
  }
  for (const char* list : {"errors", "page_errors"}) {
    if (const base::json::Value* f = v.find(list); f != nullptr && f->is_array()) {
      look.errors += f->as_array().size();
    }
  }
  return look;
}

/// The last whole line the page watcher wrote to `file`; none before its first.
std::optional<PageLook> last_look(const std::filesystem::path& file) {
  const std::vector<std::string> lines = lines_of(read_file(file));
  if (lines.empty()) return std::nullopt;
  return look_of(lines.back());
}

/// The looks of `file` at which the page's device time had stood still for at least `frozen`
/// and the page still said "live".
std::vector<PageLook> frozen_but_live(const std::filesystem::path& file,
                                      std::chrono::milliseconds frozen) {
  std::vector<PageLook> looks;
  for (const std::string& line : lines_of(read_file(file))) looks.push_back(look_of(line));
  std::vector<PageLook> out;
  for (std::size_t i = 0; i < looks.size(); ++i) {
    if (looks[i].status != "live" || looks[i].device_ns == 0) continue;
    for (std::size_t j = 0; j < i; ++j) {
      if (looks[i].ms - looks[j].ms >= static_cast<std::uint64_t>(frozen.count()) &&
          looks[j].device_ns == looks[i].device_ns) {
        out.push_back(looks[i]);
        break;
      }
    }
  }
  return out;
}

TEST_F(ShareTakeover, AViewerThatStaysTakesTheDeviceOverAndLeavesItFreeWhenStopped) {
  start_device();
  TempDir first_home;
  TempDir second_home;
  // The holder streams for 10 s: room for the viewer's page to open in a browser before it ends.
  auto first = start(first_home, {"--jsonl", "sub", "joint_states", "--count", "1000"});
  ASSERT_TRUE(printed_a_line(first_home, 30s)) << "the first process received nothing";
  auto viewer = start(second_home, {"--jsonl", "viz", "--no-open"});
  ASSERT_TRUE(wait_for_text(second_home.path() / "err.txt", "Press Ctrl+C to stop.", 30s))
      << read_file(second_home.path() / "err.txt");
  // The viewer page's own stream, read as the page reads it (a chunked HTTP GET), from inside
  // the namespace where the viewer serves it.
  const std::string report = read_file(second_home.path() / "out.txt");
  const std::size_t url_at = report.find("http://");
  ASSERT_NE(url_at, std::string::npos) << report;
  const std::string page = report.substr(url_at, report.find('"', url_at) - url_at);
  const std::string stream_url = query_value(page, "url") + "?token=" + query_value(page, "token");
  ASSERT_FALSE(stream_url.empty()) << page;
  const std::filesystem::path curl = "/usr/bin/curl";
  std::unique_ptr<Child> reader;
  const std::filesystem::path received = second_home.path() / "stream.bin";
  if (std::filesystem::exists(curl)) {
    RunOptions options;
    options.stdout_to = Stream::File;
    options.stdout_file = received;
    options.stderr_file = second_home.path() / "curl.err.txt";
    reader = std::make_unique<Child>(
        pair_->ip(),
        std::vector<std::string>{"netns", "exec", pair_->a(), curl.string(), "-sN", stream_url},
        options);
  }
  // The page itself, in headless Chromium inside the namespace, as a user would have it open.
  std::unique_ptr<Child> browser;
  const std::filesystem::path looks = second_home.path() / "page.jsonl";
#ifdef OVIX_E2E_PAGE_WATCHER
  TempDir browser_home;
  {
    RunOptions options;
    options.env = {{"HOME", browser_home.path().string()},
                   {"PATH", "/usr/bin:/bin"},
                   {"OVIX_VIEWER_NODE_DIR", OVIX_E2E_VIEWER_NODE_DIR},
                   {"OVIX_CHROMIUM", OVIX_E2E_CHROMIUM}};
    options.stdout_to = Stream::File;
    options.stdout_file = looks;
    options.stderr_file = second_home.path() / "page.err.txt";
    browser =
        std::make_unique<Child>(pair_->ip(),
                                std::vector<std::string>{"netns", "exec", pair_->a(), OVIX_E2E_NODE,
                                                         OVIX_E2E_PAGE_WATCHER, page},
                                options);
  }
  // The page opened and shows the device's rows before the holder ends.
  for (const auto end = Clock::now() + 60s; Clock::now() < end && !last_look(looks);) {
    std::this_thread::sleep_for(50ms);
  }
  const std::optional<PageLook> opened = last_look(looks);
  ASSERT_TRUE(opened) << "the page did not open: "
                      << read_file(second_home.path() / "page.err.txt");
  EXPECT_EQ(first->wait(), 0) << read_file(first_home.path() / "err.txt");
  const std::optional<PageLook> at_end = last_look(looks);
  ASSERT_TRUE(at_end);
  EXPECT_GT(at_end->temporal, opened->temporal) << "the page received nothing before the takeover";
#else
  EXPECT_EQ(first->wait(), 0) << read_file(first_home.path() / "err.txt");
#endif
  // The viewer's own log tells when it holds the device; the rest is room for a busy machine.
  const auto end = Clock::now() + 60s;
  while (Clock::now() < end &&
         sdk_log_text(second_home).find("Takeover succeeded") == std::string::npos)
    std::this_thread::sleep_for(50ms);
  ASSERT_NE(sdk_log_text(second_home).find("Takeover succeeded"), std::string::npos)
      << sdk_log_text(second_home);
  const std::optional<PageLook> at_takeover = last_look(looks);
  std::this_thread::sleep_for(1s);  // streaming again on the link it took over
  const auto stream_after_takeover = reader ? std::filesystem::file_size(received) : 0;
  const std::optional<PageLook> after_takeover = last_look(looks);
  std::this_thread::sleep_for(3s);
  if (reader) {
    // The page's stream carries frames again on the link the viewer took over: it grows by
    // far more than a quiet stream's keep-alives while the hand streams at 100 Hz.
    const auto later = std::filesystem::file_size(received);
    EXPECT_GT(later, stream_after_takeover + 20000) << stream_after_takeover << " then " << later;
  }
  if (browser) {
    // The page goes on: new rows of the device's later times arrive over its one connection,
    // which the takeover never broke, and the page says it is live. While its rows stood still
    // (the takeover's break) it never said so: the command calls a stream stale after 1 s; 2.5 s
    // leave room for a busy machine.
    const std::optional<PageLook> later = last_look(looks);
    ASSERT_TRUE(at_takeover && after_takeover && later);
    EXPECT_GT(later->temporal, after_takeover->temporal + 60)
        << "the page's rows froze: " << after_takeover->temporal << " then " << later->temporal;
    EXPECT_GT(later->device_ns, after_takeover->device_ns);
    EXPECT_GE(after_takeover->device_ns, at_takeover->device_ns);
    EXPECT_EQ(later->status, "live");
    for (const PageLook& look : frozen_but_live(looks, 2500ms)) {
      ADD_FAILURE() << "at " << look.ms << " ms the page said live, its device time still at "
                    << look.device_ns << " ns for 2.5 s";
    }
    for (const PageLook* look : {&*at_takeover, &*after_takeover, &*later}) {
      EXPECT_EQ(look->connection, "open");
      EXPECT_EQ(look->reconnects, 0u);
      EXPECT_EQ(look->errors, 0u) << lines_of(read_file(looks)).back();
    }
    browser->kill(SIGTERM);
    (void)browser->wait();
  }
  viewer->kill(SIGINT);
  EXPECT_EQ(viewer->wait(), -1);
  if (reader) {
    reader->kill(SIGTERM);
    (void)reader->wait();
  }
  const std::string err = read_file(second_home.path() / "err.txt");
  EXPECT_EQ(err.find("stream ended"), std::string::npos) << err;
  EXPECT_EQ(err.find("all device streams ended"), std::string::npos) << err;

  // The process that took the device over left it free when it ended.
  const RunResult next = run(first_home, {"--jsonl", "get", "handedness", "--sn", kSn});
  EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
  if (!reader) GTEST_SKIP() << "no " << curl << " to read the viewer's stream with";
  if (!browser) GTEST_SKIP() << "no node and Chromium to open the viewer's page with";
}

/// The records of a device log file: each its 8-byte stamp, 2-byte length and payload, as the
/// bytes of the whole record.
std::vector<std::string> device_log_records(const std::string& file) {
  std::vector<std::string> records;
  std::size_t at = 0;
  while (at + 10 <= file.size()) {
    const std::size_t len =
        static_cast<unsigned char>(file[at + 8]) |
        (static_cast<std::size_t>(static_cast<unsigned char>(file[at + 9])) << 8);
    if (at + 10 + len > file.size()) break;
    records.push_back(file.substr(at, 10 + len));
    at += 10 + len;
  }
  EXPECT_EQ(at, file.size()) << "a record is cut short";
  return records;
}

TEST_F(ShareTakeover, ADeviceLogIsWrittenOnceByTheProcessThatHoldsTheDevice) {
  // Two terminals of one user, one HOME: the holder writes the device's log; the second
  // process, attached through the share meanwhile, does not write it again.
  // The device's services, its log among them.
  start_device({"--device-layer"});
  TempDir home;
  auto holder = start(home, {"--jsonl", "sub", "joint_states"}, "holder");
  ASSERT_TRUE(printed_a_line(home, 30s, "holder")) << "the holder received nothing";
  auto attached = start(home, {"--jsonl", "sub", "joint_states", "--count", "300"}, "attached");
  ASSERT_TRUE(attached->ended_within(60s)) << "the attached process still runs";
  EXPECT_EQ(attached->wait(), 0) << read_file(home.path() / "attached.err.txt");
  holder->kill(SIGINT);
  EXPECT_EQ(holder->wait(), -1) << read_file(home.path() / "holder.err.txt");

  std::vector<std::string> records;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(home.path() / ".ovix" / "logs", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("device_") || !name.ends_with(".bin")) continue;
    for (auto& r : device_log_records(read_file(e.path()))) records.push_back(std::move(r));
  }
  ASSERT_FALSE(records.empty()) << "no device log was written";
  std::map<std::string, int> seen;
  for (const auto& r : records) ++seen[r];
  for (const auto& [record, times] : seen) {
    EXPECT_EQ(times, 1) << "a record written " << times << " times, of " << records.size();
  }
}

TEST_F(ShareTakeover, AProcessWaitingBehindTheNewHolderLosesNoFrameWhenItReattaches) {
  // The holder ends; of the two processes that reach the hand through its share, the first
  // (rank 0) takes the device over, the second (rank 1) waits its turn, finds the new holder's
  // share and re-attaches to it. The second one's stream breaks once, while no process held
  // the device, and not again at its re-attach: through the subscription hub (joint_states)
  // or straight from the device's topic (hand/status, at 2 Hz).
  struct Case {
    const char* name;
    std::string topic;
    std::string kind;  ///< as the subscription's first line names it
    std::size_t count;
    Counter counter;
  };
  const Case cases[] = {
      {"joint_states", "joint_states", "virtual, ", 2000, Counter{"seq", true, 0}},
      {"hand/status", "hand/status", "", 26, Counter{"last_frame_age_ms", false, 50}},
  };
  start_device();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir holder_home;
    TempDir taker_home;
    TempDir follower_home;
    auto holder = start(holder_home, {"--jsonl", "sub", "joint_states", "--count", "700"});
    ASSERT_TRUE(printed_a_line(holder_home, 30s)) << "the holder received nothing";
    auto taker = start(taker_home, {"--jsonl", "sub", "joint_states", "--count", "100000"});
    ASSERT_TRUE(printed_a_line(taker_home, 30s)) << "the taker received nothing";
    auto follower =
        start(follower_home, {"--jsonl", "sub", c.topic, "--count", std::to_string(c.count)});
    ASSERT_TRUE(printed_a_line(follower_home, 30s)) << "the follower received nothing";
    EXPECT_EQ(holder->wait(), 0) << read_file(holder_home.path() / "err.txt");
    const std::size_t before_end = lines_of(read_file(follower_home.path() / "out.txt")).size();
    ASSERT_LT(before_end, c.count) << "the follower was done before the takeover";
    // The takeover and the re-attach take seconds; the rest is room for a busy machine.
    ASSERT_TRUE(follower->ended_within(90s)) << "the follower still runs";
    EXPECT_EQ(follower->wait(), 0) << read_file(follower_home.path() / "err.txt");
    const std::string follower_log = sdk_log_text(follower_home);
    EXPECT_NE(follower_log.find("New bridge already exists, reconnecting via Zenoh"),
              std::string::npos)
        << follower_log;
    EXPECT_NE(sdk_log_text(taker_home).find("Takeover succeeded"), std::string::npos);
    check_stream_across_the_takeover(follower_home, c.topic, c.kind, c.count, c.counter,
                                     before_end);
    taker->kill(SIGINT);
    EXPECT_EQ(taker->wait(), -1) << read_file(taker_home.path() / "err.txt");

    const RunResult next = run(holder_home, {"--jsonl", "get", "handedness", "--sn", kSn});
    EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
  }
}

}  // namespace
}  // namespace share_takeover
}  // namespace ovix::test
