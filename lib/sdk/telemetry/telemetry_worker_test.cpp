#include "sdk/telemetry/telemetry_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "base/json/reader.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TelemetryEvent event(int n) {
  return TelemetryEvent{"behavior.test", "id", "{\"n\":" + std::to_string(n) + "}",
                        "2026-01-01T00:00:00Z"};
}

std::vector<fs::path> queue_files(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path());
  return out;
}

std::vector<TelemetryEvent> read_queue_file(const fs::path& file) {
  const std::string bytes = test::read_file(file);
  auto plain = gunzip(bytes, 1 << 20);
  if (!plain) return {};
  return parse_event_batch(*plain).value_or(std::vector<TelemetryEvent>{});
}

// A clock that only moves when the loop under test would wait: a receive with nothing queued
// first lets the test act (`idle`), then, when still nothing is queued, jumps to the deadline.
// Sleeps jump at once and are recorded.
class FakeClock final : public WorkerClock {
 public:
  TimePoint now() override { return now_; }
  base::channel::RecvResult<TelemetryMessage> receive_until(TelemetryEventReceiver& events,
                                                            TimePoint deadline) override {
    auto got = events.try_recv();
    if (got || got.error().code != base::channel::ChannelErrc::Empty) return got;
    if (idle) idle();
    got = events.try_recv();
    if (got || got.error().code != base::channel::ChannelErrc::Empty) return got;
    if (deadline > now_) now_ = deadline;
    return tl::unexpected(base::channel::ChannelError{base::channel::ChannelErrc::TimedOut});
  }
  bool sleep_until(TimePoint deadline, const base::channel::CancellationToken& stop) override {
    if (stop.is_cancelled()) return false;
    sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(deadline - now_));
    if (deadline > now_) now_ = deadline;
    if (on_sleep) on_sleep();
    return !stop.is_cancelled();
  }
  std::chrono::seconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now_ - TimePoint{});
  }

  std::function<void()> idle;
  std::function<void()> on_sleep;
  std::vector<std::chrono::seconds> sleeps;

 private:
  TimePoint now_{};
};

std::vector<std::size_t> batch_sizes(const fs::path& dir) {
  std::vector<std::size_t> sizes;
  auto files = queue_list_files(dir);
  if (!files) return sizes;
  for (const auto& file : *files) sizes.push_back(read_queue_file(file).size());
  return sizes;
}

struct Channel {
  Channel() {
    auto [s, r] =
        base::channel::make_queue<TelemetryMessage>(std::numeric_limits<std::size_t>::max());
    sender.emplace(std::move(s));
    receiver.emplace(std::move(r));
  }
  std::optional<TelemetryEventSender> sender;
  std::optional<TelemetryEventReceiver> receiver;
};

TEST(TelemetryQueueLoop, FiftyEventsMakeAFileAtOnceAndTheRestWaitsForTheTick) {
  test::TempDir dir;
  const fs::path queue = dir.path() / "queue";
  Channel channel;
  for (int n = 0; n < 120; ++n) ASSERT_TRUE(channel.sender->try_send(event(n)));
  FakeClock clock;
  std::vector<std::pair<std::chrono::seconds, std::vector<std::size_t>>> seen;
  std::optional<base::channel::OneshotReceiver<bool>> answer;
  clock.idle = [&] {
    seen.emplace_back(clock.elapsed(), batch_sizes(queue));
    if (seen.size() == 2) {
      auto [request, reply] = base::channel::make_flush_request();
      answer.emplace(std::move(reply));
      ASSERT_TRUE(channel.sender->try_send(std::move(request)));
    }
  };
  run_telemetry_queue_loop(clock, *channel.receiver, queue);
  using Sizes = std::vector<std::size_t>;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(std::chrono::seconds(0), Sizes{50, 50}));      // at once
  EXPECT_EQ(seen[1], std::make_pair(std::chrono::seconds(2), Sizes{50, 50, 20}));  // the tick
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->try_recv().value_or(false), true);
  // The events keep their order across the files.
  std::vector<TelemetryEvent> all;
  const auto files = queue_list_files(queue).value();
  for (const auto& file : files) {
    for (auto& e : read_queue_file(file)) all.push_back(std::move(e));
  }
  ASSERT_EQ(all.size(), 120u);
  for (int n = 0; n < 120; ++n) EXPECT_EQ(all[static_cast<std::size_t>(n)], event(n));
}

TEST(TelemetryQueueLoop, AFlushWritesWhatIsPendingAnswersAndEndsTheLoop) {
  struct Case {
    int events;
    std::vector<std::size_t> files;
  };
  for (const Case& c : {Case{120, {50, 50, 20}}, Case{0, {}}, Case{50, {50}}}) {
    SCOPED_TRACE(c.events);
    test::TempDir dir;
    const fs::path queue = dir.path() / "queue";
    Channel channel;
    for (int n = 0; n < c.events; ++n) ASSERT_TRUE(channel.sender->try_send(event(n)));
    auto [request, reply] = base::channel::make_flush_request();
    ASSERT_TRUE(channel.sender->try_send(std::move(request)));
    ASSERT_TRUE(channel.sender->try_send(event(999)));  // queued before the flush is taken
    FakeClock clock;
    int idles = 0;
    clock.idle = [&] { ++idles; };
    run_telemetry_queue_loop(clock, *channel.receiver, queue);
    EXPECT_EQ(idles, 0);  // answered without waiting for a tick
    EXPECT_EQ(clock.elapsed(), std::chrono::seconds(0));
    EXPECT_EQ(reply.try_recv().value_or(false), true);
    std::vector<std::size_t> expected = c.files;
    // The event queued behind the request is written with the pending ones, not lost.
    if (expected.empty() || expected.back() == 50)
      expected.push_back(1);
    else
      ++expected.back();
    EXPECT_EQ(batch_sizes(queue), expected);
    // Once the loop has ended, the channel refuses events: the capture writes them itself.
    EXPECT_FALSE(channel.sender->try_send(event(1000)));
  }
}

TEST(TelemetryQueueLoop, AClosedChannelWritesThePendingEventsAndEndsTheLoop) {
  test::TempDir dir;
  const fs::path queue = dir.path() / "queue";
  Channel channel;
  for (int n = 0; n < 7; ++n) ASSERT_TRUE(channel.sender->try_send(event(n)));
  channel.sender.reset();
  FakeClock clock;
  run_telemetry_queue_loop(clock, *channel.receiver, queue);
  EXPECT_EQ(batch_sizes(queue), (std::vector<std::size_t>{7}));
}

TEST(TelemetryWorker, EventsFlowThroughTheWorkerAndAFlushEndsIt) {
  test::TempDir dir;
  const fs::path queue = dir.path() / "queue";
  auto worker = spawn_telemetry_worker(queue, telemetry_worker_body());
  ASSERT_TRUE(worker.events);
  for (int n : {1, 2, 3}) ASSERT_TRUE(worker.events->try_send(event(n)));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(flush_telemetry_worker(*worker.events, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  auto files = queue_files(queue);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_queue_file(files[0]), (std::vector<TelemetryEvent>{event(1), event(2), event(3)}));
  // The worker has ended: it never answers again, and refuses events.
  EXPECT_FALSE(flush_telemetry_worker(*worker.events, 5s));
  EXPECT_FALSE(worker.events->try_send(event(4)));

  // An idle worker answers a flush at once too.
  auto idle = spawn_telemetry_worker(dir.path() / "q2", telemetry_worker_body());
  ASSERT_TRUE(idle.events);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(flush_telemetry_worker(*idle.events, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_TRUE(queue_files(dir.path() / "q2").empty());
}

// A flush is answered by whether the events before it are written: a worker that cannot write
// its queue folder (a file lies where it should be) says so, and the flush is not reported as
// done; with nothing pending there is nothing to write.
TEST(TelemetryWorker, AFlushWhoseEventsCannotBeWrittenIsNoFlush) {
  test::TempDir dir;
  const fs::path blocked = dir.path() / "not_a_dir";
  test::write_file(blocked, "x");
  for (const int events : {3, 0}) {
    SCOPED_TRACE(events);
    auto worker = spawn_telemetry_worker(blocked / "queue", telemetry_worker_body());
    ASSERT_TRUE(worker.events);
    for (int n = 0; n < events; ++n) ASSERT_TRUE(worker.events->try_send(event(n)));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(flush_telemetry_worker(*worker.events, 5s), events == 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "the worker's answer was waited out";
  }
}

// The worker sleeps through events that do not fill a batch: those a tick finds queued are
// written by it, the one that fills a batch wakes it at once, and a flush is answered at once.
TEST(TelemetryWorker, ABatchIsWrittenWhenItFillsAndWhatIsLessAtTheTick) {
  test::TempDir dir;
  const fs::path queue = dir.path() / "queue";
  auto worker = spawn_telemetry_worker(queue, telemetry_worker_body());
  ASSERT_TRUE(worker.events);
  auto sizes = [&] {
    std::vector<std::size_t> out;
    for (const auto& file : queue_files(queue)) out.push_back(read_queue_file(file).size());
    std::sort(out.begin(), out.end());
    return out;
  };
  std::this_thread::sleep_for(300ms);  // past the first tick: the worker sleeps until the next
  for (int n = 0; n < 7; ++n) ASSERT_TRUE(worker.events->try_send(event(n)));
  EXPECT_TRUE(test::wait_until([&] { return sizes() == std::vector<std::size_t>{7}; }, 5s))
      << "the tick did not write the seven queued events as one file";
  for (int n = 0; n < 49; ++n) ASSERT_TRUE(worker.events->try_send(event(100 + n)));
  const auto filled = std::chrono::steady_clock::now();
  ASSERT_TRUE(worker.events->try_send(event(149)));
  EXPECT_TRUE(test::wait_until([&] { return sizes() == std::vector<std::size_t>{7, 50}; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - filled, 1s) << "the full batch waited for the tick";
  ASSERT_TRUE(worker.events->try_send(event(200)));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(flush_telemetry_worker(*worker.events, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(sizes(), (std::vector<std::size_t>{1, 7, 50}));
}

// An event that comes as captured is made into its record by the worker: the context's
// identity and standard properties, and the time of the capture, not of the write.
TEST(TelemetryQueueLoop, ACapturedEventIsMadeIntoItsRecord) {
  test::TempDir dir;
  const fs::path queue = dir.path() / "queue";
  Channel channel;
  const auto context = std::make_shared<const TelemetryRecordContext>(
      TelemetryRecordContext{"distinct-1", "production", "session-1"});
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1798314125120));
  const base::json::Value properties = base::json::Value::object({{"param_key", "gain.kp"}});
  ASSERT_TRUE(
      channel.sender->try_send(CapturedEvent{context, "behavior.params_update", properties, at}));
  ASSERT_TRUE(channel.sender->try_send(
      CapturedEvent{context, "behavior.sdk_init", base::json::Value(3), at}));
  channel.sender.reset();
  FakeClock clock;
  run_telemetry_queue_loop(clock, *channel.receiver, queue);
  const auto files = queue_files(queue);
  ASSERT_EQ(files.size(), 1u);
  const auto events = read_queue_file(files[0]);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], make_event_record(*context, "behavior.params_update", properties, at));
  EXPECT_EQ(events[0].event, "behavior.params_update");
  EXPECT_EQ(events[0].distinct_id, "distinct-1");
  EXPECT_EQ(events[0].timestamp.substr(0, 23), "2026-12-26T19:42:05.120");
  const auto json = base::json::parse(events[0].properties);
  ASSERT_TRUE(json) << events[0].properties;
  EXPECT_EQ(json->as_object().find("param_key")->as_string(), "gain.kp");
  EXPECT_EQ(json->as_object().find("env")->as_string(), "production");
  EXPECT_EQ(json->as_object().find("session_id")->as_string(), "session-1");
  EXPECT_NE(json->as_object().find("system"), nullptr);
  // Properties that are no object give none of their own.
  const auto other = base::json::parse(events[1].properties);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->as_object().find("param_key"), nullptr);
  EXPECT_EQ(other->as_object().find("session_id")->as_string(), "session-1");
}

// A client that fails or accepts as its script says, recording what it was sent.
class ScriptedClient final : public AnalyticsClient {
 public:
  std::function<bool(std::size_t call)> accept = [](std::size_t) { return true; };
  std::vector<std::vector<AnalyticsEvent>> batches;
  Result<void, std::string> send_batch(std::span<const AnalyticsEvent> events) override {
    batches.emplace_back(events.begin(), events.end());
    if (accept(batches.size())) return {};
    return fail(std::string("refused"));
  }
};

void write_events(const fs::path& queue, std::vector<TelemetryEvent> events, std::uint64_t ms) {
  ASSERT_TRUE(write_queue_file(queue, events, ms));
}

TEST(TelemetryBatchSender, FailedPassesBackOffUpToTenMinutesAndASuccessResetsTheDelay) {
  test::TempDir dir;
  const fs::path queue = dir.path() / "queue";
  write_events(queue, {event(1), event(2)}, 1000);
  ScriptedClient client;
  client.accept = [](std::size_t call) { return call == 10; };
  FakeClock clock;
  base::channel::CancellationToken stop;
  clock.on_sleep = [&] {
    if (client.batches.size() == 10 && queue_files(queue).empty())
      write_events(queue, {event(3)}, 2000);
    if (client.batches.size() == 11) stop.cancel();
  };
  run_telemetry_batch_sender(clock, queue, client, stop);
  using S = std::chrono::seconds;
  EXPECT_EQ(clock.sleeps, (std::vector<S>{S(5), S(10), S(20), S(40), S(80), S(160), S(320), S(600),
                                          S(600), S(2), S(5)}));
  ASSERT_EQ(client.batches.size(), 11u);
  // The file sent again carries the same UUIDs each time.
  for (std::size_t i = 1; i < 10; ++i) {
    ASSERT_EQ(client.batches[i].size(), 2u);
    for (std::size_t e = 0; e < 2; ++e)
      EXPECT_EQ(client.batches[i][e].uuid, client.batches[0][e].uuid);
  }
  EXPECT_NE(client.batches[0][0].uuid, client.batches[0][1].uuid);
  // The first file went when accepted; the second stays after its failure.
  EXPECT_EQ(test::file_names(queue), (std::vector<std::string>{"2000"}));
}

TEST(TelemetryBatchSender, UnreadableFilesAreDeletedUnsentAndTheRestGoesOldestFirst) {
  test::TempDir dir;
  const fs::path queue = dir.path() / "queue";
  write_events(queue, {event(1)}, 1000);
  test::write_file(queue / "1500", "not a queue file");
  test::write_file(queue / "1600", "");
  write_events(queue, {{"behavior.x", "id", "{not json", "yesterday"}}, 2000);
  fs::create_directories(queue / "1700");  // a subdirectory is no queue file
  ScriptedClient client;
  FakeClock clock;
  base::channel::CancellationToken stop;
  clock.on_sleep = [&] { stop.cancel(); };
  run_telemetry_batch_sender(clock, queue, client, stop);
  ASSERT_EQ(client.batches.size(), 2u);
  EXPECT_EQ(client.batches[0][0].properties.find("n")->as_number().as_u64(), 1u);
  // Properties that are no JSON are sent empty; a time that does not read is sent as none.
  EXPECT_TRUE(client.batches[1][0].properties.empty());
  EXPECT_FALSE(client.batches[1][0].timestamp);
  EXPECT_EQ(client.batches[0][0].timestamp, "2026-01-01T00:00:00Z");
  EXPECT_EQ(test::file_names(queue), (std::vector<std::string>{"1700"}));
  EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::seconds>{std::chrono::seconds(2)}));
}

TEST(TelemetryQueueLoop, WithoutUploadEachTickTrimsTheQueueAndNothingIsRead) {
  test::TempDir dir;
  const fs::path queue = dir.path() / "queue";
  fs::create_directories(queue);
  // 70 files of 1 MiB: the bound check removes the six oldest.
  const std::string mib(1 << 20, 'x');
  for (int i = 0; i < 70; ++i) test::write_file(queue / std::to_string(1000 + i), mib);
  Channel channel;
  FakeClock clock;
  std::vector<std::size_t> counts;
  clock.idle = [&] {
    counts.push_back(queue_files(queue).size());
    if (counts.size() == 1) {
      // Written as the queue's writers write (counted in its ledger).
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(detail::publish_queue_batch(queue, mib, 2000 + i));
    } else if (counts.size() == 2) {
      channel.sender.reset();  // ends the loop
    }
  };
  run_telemetry_queue_loop(clock, *channel.receiver, queue, /*trim_queue=*/true);
  // Trimmed at the first tick, and again at the next: 64 MiB stay. None of the files is a
  // queue file, and none was deleted for that: nothing was read.
  EXPECT_EQ(counts, (std::vector<std::size_t>{64, 64}));
  EXPECT_EQ(clock.elapsed(), std::chrono::seconds(2));
  const auto names = test::file_names(queue);
  ASSERT_EQ(names.size(), 64u);
  EXPECT_EQ(names.front(), "1009");
  EXPECT_EQ(names.back(), "2002");
}

TEST(TelemetryWorker, AWorkerThatDoesNotReportInTimeGivesNoSender) {
  test::TempDir dir;
  auto never = std::make_shared<std::promise<void>>();
  auto hold = never->get_future().share();
  const auto started = std::chrono::steady_clock::now();
  auto worker = spawn_telemetry_worker(
      dir.path() / "queue", [hold](TelemetryWorkerStart) { hold.wait(); }, 200ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_FALSE(worker.events);
  // Events go to disk at once instead.
  write_sync_event(*worker.queue, event(7));
  const auto files = queue_files(dir.path() / "queue");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_queue_file(files[0]), (std::vector<TelemetryEvent>{event(7)}));
  never->set_value();

  auto refused =
      spawn_telemetry_worker(dir.path() / "q2", [](TelemetryWorkerStart s) { s.report(false); });
  EXPECT_FALSE(refused.events);
}

TEST(TelemetryWorker, AFailedFlushKeepsEventsAndCutsLongLists) {
  test::TempDir dir;
  const fs::path blocked = dir.path() / "not_a_dir";
  test::write_file(blocked, "x");  // a file where the queue folder should be
  struct Case {
    std::size_t pending;
    std::size_t kept;
  };
  for (const Case c : {Case{250, 250}, Case{251, 50}, Case{3, 3}}) {
    SCOPED_TRACE(c.pending);
    std::vector<TelemetryEvent> pending;
    for (std::size_t i = 0; i < c.pending; ++i) pending.push_back(event(static_cast<int>(i)));
    flush_pending_events(blocked / "queue", pending);
    ASSERT_EQ(pending.size(), c.kept);
    EXPECT_EQ(pending.back(), event(static_cast<int>(c.pending - 1)));  // the newest are kept
    EXPECT_EQ(pending.front(), event(static_cast<int>(c.pending - c.kept)));
  }
  std::vector<TelemetryEvent> none;
  flush_pending_events(dir.path() / "empty", none);
  EXPECT_TRUE(queue_files(dir.path() / "empty").empty());
}

TEST(TelemetryWorker, DeviceTelemetrySwitch) {
  for (const auto& [value, enabled] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, true}, {"1", false}, {"TRUE", false}, {"0", true}}) {
    test::ScopedEnv env({{"OVIX_DEVICE_TELEMETRY_DISABLE", value}});
    EXPECT_EQ(telemetry_switches().second, enabled) << value.value_or("unset");
  }
}

}  // namespace
}  // namespace ovix::sdk
