/*
 * Runs real worker threads against temporary directories and reads the queue files back to see
 * which events were written and in how many batches. Batch sizes and intervals are set so that
 * each flow test expects a single flush trigger, a full batch or a request. The remaining tests
 * cover workers that report late or refuse, writes that fail and the environment switch.
 */
#include "sdk/services/telemetry_worker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "support/env.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TelemetryEvent event(int n) {
  return TelemetryEvent{"behavior.test", "id", "{\"n\":" + std::to_string(n) + "}", "2026-01-01T00:00:00Z"};
}

// A missing directory counts as empty, since the tests also look before anything has been written.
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

TEST(TelemetryWorker, EventsFlowThroughTheWorkerIntoOneBatch) {
  test::TempDir dir;
  // The third event fills the batch of 3. With an interval of 10 s, a timed flush would come after
  // the 5 s deadline below and could not pass for it.
  auto worker = spawn_telemetry_worker(dir.path() / "queue", batching_worker_body(3, 10s));
  ASSERT_TRUE(worker.events);
  for (int n : {1, 2, 3}) ASSERT_TRUE(worker.events->try_send(event(n)));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The file is written on the worker's thread, so the test has to poll for it.
  while (queue_files(dir.path() / "queue").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  const auto files = queue_files(dir.path() / "queue");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_queue_file(files[0]), (std::vector<TelemetryEvent>{event(1), event(2), event(3)}));
}

TEST(TelemetryWorker, AFlushRequestIsAnsweredAfterThePendingEventsAreWritten) {
  test::TempDir dir;
  const fs::path queue = dir.path() / "queue";
  auto worker = spawn_telemetry_worker(queue, batching_worker_body(100, 10s));
  ASSERT_TRUE(worker.events);
  for (int n : {1, 2}) ASSERT_TRUE(worker.events->try_send(event(n)));
  // Two events are far below the batch of 100, so it is the request that gets them written; it is
  // queued behind them and therefore finds both pending.
  ASSERT_TRUE(flush_telemetry_worker(*worker.events, 5s));
  auto files = queue_files(queue);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_queue_file(files[0]), (std::vector<TelemetryEvent>{event(1), event(2)}));
  EXPECT_TRUE(flush_telemetry_worker(*worker.events, 5s));  // nothing pending: no new file
  EXPECT_EQ(queue_files(queue).size(), 1u);

  // A worker that has ended never answers.
  auto ended =
      spawn_telemetry_worker(dir.path() / "q2", [](TelemetryWorkerStart s) { s.report(true); });
  ASSERT_TRUE(ended.events);
  // The receiver goes away when the body returns, which may be a moment after its report, so the
  // test polls until a send is refused.
  ASSERT_TRUE(test::wait_until([&] { return !ended.events->try_send(event(0)); }, 5s));
  // The request cannot even be sent, so this returns without waiting the 5 s.
  EXPECT_FALSE(flush_telemetry_worker(*ended.events, 5s));
}

TEST(TelemetryWorker, AWorkerThatDoesNotReportInTimeGivesNoSender) {
  test::TempDir dir;
  auto never = std::make_shared<std::promise<void>>();
  // The body blocks on this future until the test sets the promise, so no report can come within
  // the 200 ms.
  auto hold = never->get_future().share();
  const auto started = std::chrono::steady_clock::now();
  auto worker = spawn_telemetry_worker(dir.path() / "queue",
                                       [hold](TelemetryWorkerStart) { hold.wait(); }, 200ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_FALSE(worker.events);
  // Events go to disk at once instead.
  write_sync_event(*worker.queue, event(7));
  const auto files = queue_files(dir.path() / "queue");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_queue_file(files[0]), (std::vector<TelemetryEvent>{event(7)}));
  // Lets the detached thread finish; its report of false then goes to a promise that nobody waits
  // on any more.
  never->set_value();

  // A refusal ends the wait as soon as it is reported, without using up the default 5 s.
  auto refused = spawn_telemetry_worker(dir.path() / "q2", [](TelemetryWorkerStart s) { s.report(false); });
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
  // 250 is not above the limit and stays whole; 251 is, and keeps 50, which are events 201 to 250.
  for (const Case c : {Case{250, 250}, Case{251, 50}, Case{3, 3}}) {
    SCOPED_TRACE(c.pending);
    std::vector<TelemetryEvent> pending;
    for (std::size_t i = 0; i < c.pending; ++i) pending.push_back(event(static_cast<int>(i)));
    // The parent of the target is a regular file, so no folder can be made there and the write
    // fails.
    flush_pending_events(blocked / "queue", pending);
    ASSERT_EQ(pending.size(), c.kept);
    EXPECT_EQ(pending.back(), event(static_cast<int>(c.pending - 1)));  // the newest are kept
    EXPECT_EQ(pending.front(), event(static_cast<int>(c.pending - c.kept)));
  }
  std::vector<TelemetryEvent> none;
  // An empty list returns before the write, so no file may appear.
  flush_pending_events(dir.path() / "empty", none);
  EXPECT_TRUE(queue_files(dir.path() / "empty").empty());
}

TEST(TelemetryWorker, DeviceTelemetrySwitch) {
  // The variable switches telemetry off, so the expected values are inverted: unset and "0" leave
  // it on. Only the second value is compared, as the first depends on a flag shared by the whole
  // process.
  for (const auto& [value, enabled] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, true}, {"1", false}, {"TRUE", false}, {"0", true}}) {
    test::ScopedEnv env({{"OVIX_DEVICE_TELEMETRY_DISABLE", value}});
    EXPECT_EQ(telemetry_switches().second, enabled) << value.value_or("unset");
  }
}

}  // namespace
}  // namespace ovix::sdk
