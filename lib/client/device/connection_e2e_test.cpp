#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client/device/connection.hpp"
#include "client/testing/log_capture.hpp"
#include "support/sim/launch.hpp"

namespace ovix::client {
namespace {

using namespace std::chrono_literals;
using test::start_sim;

TEST(ProtocolConnectionE2E, ConnectsGetsAndDisconnects) {
  auto sim = start_sim("glove", {"--trace"});
  ASSERT_FALSE(sim.address.empty());
  auto c = ProtocolConnection::connect_address(sim.address);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ASSERT_TRUE((*c)->info());
  EXPECT_EQ((*c)->info()->serial_number, sim.sn);
  EXPECT_FALSE(sim.sn.empty());
  EXPECT_TRUE((*c)->protocol_is_connected());
  auto h = (*c)->clone_connection_handles();
  auto v = h.protocol_get(0, 1);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, (std::vector<std::uint8_t>{1, 2, 0}));
  auto closing = (*c)->prepare_close();
  EXPECT_TRUE(closing.disconnect());
}

TEST(ProtocolConnectionE2E, ReleasingTheConnectionStopsItsTasksAndClosesItsSocket) {
  auto sim = start_sim("glove");
  ASSERT_FALSE(sim.address.empty());
  ConnectOptions options;
  options.auto_time_sync_interval = std::chrono::milliseconds(100);  // both tasks run
  auto c = ProtocolConnection::connect_address(sim.address, options);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // Handles that outlive the connection keep its runtime and stream manager, not its tasks.
  auto h = (*c)->clone_connection_handles();
  DatagramSocketRef socket = h.messages().socket();
  ASSERT_FALSE(socket.expired());
  ASSERT_TRUE(h.streams());
  const auto start = std::chrono::steady_clock::now();
  c->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(h.messages().stopped());
  EXPECT_TRUE(socket.expired());
  EXPECT_TRUE(h.streams()->cancel_task().finished());
  auto v = h.protocol_get(0, 1);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "Disconnected");
}

/// What a connection's disconnect notifier was told; a test decides how each call behaves.
struct NotifierLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<DisconnectReason> told;
  int entered = 0;
  int throws = 0;     ///< the first `throws` calls throw
  bool hold = false;  ///< calls wait while it is set

  DisconnectNotifier notifier(std::shared_ptr<NotifierLog> self) {
    return [self](DisconnectReason r) {
      std::unique_lock lock(self->mutex);
      ++self->entered;
      self->changed.notify_all();
      if (self->entered <= self->throws) throw std::runtime_error("notifier exploded");
      self->changed.wait(lock, [&] { return !self->hold; });
      self->told.push_back(r);
      self->changed.notify_all();
    };
  }
  template <class Pred>
  bool wait_for(std::chrono::milliseconds limit, Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }
};

/// A connection whose device falls silent right after the connect: with one missed heartbeat
/// allowed, the heartbeat task ends the session about a second later.
struct FadingDevice {
  test::SimDevice sim = start_sim("glove", {"--silent-after", "5"});
  std::unique_ptr<ProtocolConnection> connection;
  std::shared_ptr<NotifierLog> log = std::make_shared<NotifierLog>();

  explicit FadingDevice(std::function<void(NotifierLog&)> setup) {
    ConnectOptions options;
    options.heartbeat_interval_ms = 500;
    options.session_timeout_count = 1;
    options.auto_time_sync_interval = std::nullopt;
    auto c = ProtocolConnection::connect_address(sim.address, options);
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return;
    }
    connection = std::move(*c);
    setup(*log);
    // Restarts the heartbeat task, which reports to this notifier from now on.
    connection->set_disconnect_notifier(log->notifier(log));
  }
};

// The heartbeat's own report of the session's end throws, which ends the task; its handler
// stops the message layer and reports the end once more (which may throw again).
TEST(ProtocolConnectionE2E, AHeartbeatTaskEndedByAnExceptionIsLoggedAndEndsTheConnection) {
  struct Row {
    int throws;
    std::vector<DisconnectReason> told;
    bool handler_threw;
  };
  const Row rows[] = {
      {1, {DisconnectReason::TransportError}, false},
      {2, {}, true},
  };
  for (const Row& row : rows) {
    testing::LogCapture log;
    FadingDevice device([&](NotifierLog& n) { n.throws = row.throws; });
    ASSERT_TRUE(device.connection);
    ASSERT_TRUE(device.log->wait_for(5s, [&] { return device.log->entered == 2; }))
        << row.throws << ": the handler never reported";
    auto h = device.connection->clone_connection_handles();
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!h.messages().stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(h.messages().stopped()) << row.throws << ": the message layer was not stopped";
    EXPECT_FALSE(device.connection->protocol_is_connected()) << row.throws;
    {
      std::lock_guard lock(device.log->mutex);
      EXPECT_EQ(device.log->told, row.told) << row.throws;
    }
    auto logged = [&](const std::string& message) {
      for (const auto& line : log.lines()) {
        if (line.level == base::log::Level::Error && line.target == "ovix_client::task" &&
            line.message == message) {
          return true;
        }
      }
      return false;
    };
    EXPECT_TRUE(logged("Task heartbeat ended by an exception: notifier exploded"))
        << row.throws << "\n"
        << log.all();
    // Logged just after the handler's throw, on the worker that ran it.
    const std::string handler_line = "Failure handler of task heartbeat threw: notifier exploded";
    const auto log_deadline = std::chrono::steady_clock::now() + 2s;
    while (row.handler_threw && !logged(handler_line) &&
           std::chrono::steady_clock::now() < log_deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(logged(handler_line), row.handler_threw) << row.throws << "\n" << log.all();
  }
}

// A close racing a heartbeat that ends the session: the report under way finishes before the
// close goes on, and none comes after it, so the owner's own report is the only later one.
TEST(ProtocolConnectionE2E, AfterPrepareCloseTheSessionsEndIsNoLongerReported) {
  FadingDevice device([](NotifierLog& n) { n.hold = true; });
  ASSERT_TRUE(device.connection);
  ASSERT_TRUE(device.log->wait_for(5s, [&] { return device.log->entered == 1; }))
      << "the heartbeat never ended the session";
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    (void)device.connection->prepare_close();
    closed = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(closed.load()) << "the close went on while the heartbeat's report was under way";
  {
    std::lock_guard lock(device.log->mutex);
    device.log->hold = false;
  }
  device.log->changed.notify_all();
  closer.join();
  EXPECT_TRUE(closed.load());
  // A session end after the close (a task finishing late) reaches no one.
  device.connection->clone_connection_handles().core()->end_session(
      DisconnectReason::HeartbeatTimeout);
  std::lock_guard lock(device.log->mutex);
  EXPECT_EQ(device.log->entered, 1);
  EXPECT_EQ(device.log->told, (std::vector<DisconnectReason>{DisconnectReason::HeartbeatTimeout}));
}

}  // namespace
}  // namespace ovix::client
