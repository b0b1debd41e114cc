// The heartbeat task and the time-synchronisation exchange over an in-memory link, and the
// offset arithmetic as a table.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <cstdlib>
#include <limits>

#include "client/device/heartbeat.hpp"
#include "client/device/time_sync.hpp"
#include "client/request_frames.hpp"
#include "client/runtime.hpp"
#include "client/stop_deadline.hpp"
#include "client/testing/fake_link.hpp"
#include "client/testing/log_capture.hpp"
#include "support/own_process.hpp"

namespace ovix::client {
namespace {

using namespace std::chrono_literals;
using core::MsgType;
using testing::Bytes;
using testing::FakeDevice;
using testing::reply_to;
using testing::status_payload;

constexpr std::uint32_t kSession = 0x1001;

struct Rig {
  std::shared_ptr<Runtime> runtime = Runtime::create("task-test", 2);
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  std::optional<MessageManager> messages;
  std::shared_ptr<ConnectionCore> core = std::make_shared<ConnectionCore>();
  std::mutex mutex;
  std::vector<DisconnectReason> reasons;

  Rig() {
    MessageConfig c;
    c.retry = RetryPolicy{RetryKind::Fixed, 0, 100, 3};
    c.request_timeout_ms = 400;
    c.retry_check_interval_ms = 10;
    messages.emplace(MessageManager::create(runtime->executor(),
                                            std::make_unique<testing::FakeLink>(device), c));
    core->session.phase = SessionPhase::Established;
    core->session.session_id = kSession;
    core->notifier = std::make_shared<DisconnectNotifier>([this](DisconnectReason r) {
      std::lock_guard lock(mutex);
      reasons.push_back(r);
    });
  }
  ~Rig() {
    EXPECT_TRUE(messages->stop(2s));
    messages.reset();
    runtime->shutdown();
  }

  /// Runs the heartbeat task until it ends by itself or `stop_after` passes.
  void run_heartbeat(std::uint16_t interval_ms, std::chrono::milliseconds stop_after) {
    base::channel::CancellationToken stop;
    auto done = asio::co_spawn(asio::make_strand(runtime->executor()),
                               heartbeat_task(*messages, core, kSession, interval_ms, stop),
                               asio::use_future);
    if (done.wait_for(stop_after) != std::future_status::ready) {
      stop.cancel();
      ASSERT_EQ(done.wait_for(2s), std::future_status::ready) << "the task did not stop";
    }
  }
  std::vector<DisconnectReason> ended() {
    std::lock_guard lock(mutex);
    return reasons;
  }
  std::size_t heartbeats() const {
    std::size_t n = 0;
    for (const auto& f : device->sent()) n += f.header.msg_type == MsgType::HEARTBEAT ? 1 : 0;
    return n;
  }
};

FakeDevice::Responder heartbeat_status(std::uint16_t status) {
  return [status](const core::Frame& f) -> std::vector<Bytes> {
    if (f.header.msg_type != MsgType::HEARTBEAT) return {};
    return {reply_to(f, MsgType::HEARTBEAT_RESP, status_payload(status))};
  };
}

TEST(HeartbeatTask, StatusesThatSayTheSessionIsGoneEndItAtOnce) {
  struct Row {
    std::uint16_t status;
    const char* text;
  };
  const Row rows[] = {{7, "Session expired"}, {17, "Session not found"}, {18, "Invalid session"}};
  for (const Row& row : rows) {
    testing::LogCapture log;
    Rig rig;
    rig.device->set_responder(heartbeat_status(row.status));
    // At the default interval, which also bounds the wait for the answer: a shorter one would
    // count an answer that a loaded machine delivers late as a time-out.
    rig.run_heartbeat(1000, 2s);
    EXPECT_EQ(rig.heartbeats(), 1u) << row.status;
    EXPECT_EQ(rig.ended(), std::vector<DisconnectReason>{DisconnectReason::SessionInvalid});
    EXPECT_TRUE(
        log.has(fmt::format("Heartbeat rejected: status={} (0x{:04X})", row.text, row.status)));
    EXPECT_TRUE(
        log.has(fmt::format("Session invalid ({}), disconnecting device immediately", row.text)));
    EXPECT_TRUE(rig.core->heartbeat_dead.load());
    EXPECT_EQ(rig.core->read().phase, SessionPhase::None);
    EXPECT_EQ(rig.core->read().session_id, 0u);
    // The message layer was stopped.
    auto after =
        block_on(*rig.runtime, rig.messages->request(build_heartbeat_frame(1, 0, 0).value()));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "Disconnected");
  }
}

TEST(HeartbeatTask, OtherRefusalsAreCountedUpToTheLimit) {
  testing::LogCapture log;
  Rig rig;
  rig.device->set_responder(heartbeat_status(12));  // device busy
  const auto start = std::chrono::steady_clock::now();
  rig.run_heartbeat(1000, 2s);
  // Refused cycles do not wait a whole interval; the 10 ms pause keeps them from spinning.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(rig.heartbeats(), 3u);
  EXPECT_EQ(log.count("Heartbeat rejected: status=Device busy (0x000C)"), 3u);
  EXPECT_TRUE(log.has("Heartbeat timeout: 3 consecutive failures, disconnecting device"));
  EXPECT_EQ(rig.ended(), std::vector<DisconnectReason>{DisconnectReason::HeartbeatTimeout});
}

/// The DISCONNECTs the device got.
std::vector<core::Frame> disconnects(const FakeDevice& device) {
  std::vector<core::Frame> out;
  for (const auto& f : device.sent()) {
    if (f.header.msg_type == MsgType::CLOSE) out.push_back(f);
  }
  return out;
}

TEST(DisconnectCopies, AGivenUpSessionAndAnUnusedOneAreToldInCopies) {
  // Told, no answer waited for: the heartbeats' give-up, and a session that its owner leaves
  // unused (a stopped connect, a process that ends at once); no session, nothing sent.
  struct Row {
    const char* name;
    bool heartbeat;
    bool established;
    std::size_t copies;
  };
  for (const Row& row :
       {Row{"heartbeats given up", true, true, kDisconnectCopies},
        Row{"left unused", false, true, kDisconnectCopies}, Row{"no session", false, false, 0}}) {
    SCOPED_TRACE(row.name);
    Rig rig;
    rig.device->set_responder(heartbeat_status(12));  // device busy: the heartbeats give up
    if (!row.established) rig.core->reset_session();
    const auto start = std::chrono::steady_clock::now();
    if (row.heartbeat) {
      rig.run_heartbeat(1000, 2s);
    } else {
      const ConnectionHandles handles(*rig.messages, rig.runtime, nullptr, rig.core);
      EXPECT_TRUE(block_on(*rig.runtime, handles.async_send_disconnect_copies()));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::vector<core::Frame> sent = disconnects(*rig.device);
    ASSERT_EQ(sent.size(), row.copies);
    if (row.copies == 0) continue;
    EXPECT_GE(elapsed, kDisconnectCopiesSpan);
    for (const core::Frame& f : sent) {
      EXPECT_EQ(f.header.session_id, kSession);
      EXPECT_EQ(f.header.seq, sent.front().header.seq) << "copies of one request";
    }
  }
}

TEST(DisconnectCopies, AStoppingCloseSendsThemUntilItsRequestIsAnswered) {
  // A close bounded by the stop (an `until`): the request first, copies after it until it is
  // answered. An unanswered close sends all of them; an answered one no more.
  for (const bool answers : {false, true}) {
    SCOPED_TRACE(answers ? "answered" : "unanswered");
    Rig rig;
    if (answers) {
      rig.device->set_responder([](const core::Frame& f) -> std::vector<Bytes> {
        if (f.header.msg_type != MsgType::CLOSE) return {};
        return {reply_to(f, MsgType::CLOSE_RESP, status_payload(0))};
      });
    }
    const ConnectionHandles handles(*rig.messages, rig.runtime, nullptr, rig.core);
    // Before the rig's first retransmission (100 ms), as the stop's bound (800 ms) comes
    // before the default one (875 ms).
    const auto until = std::chrono::steady_clock::now() + 90ms;
    const auto closed = block_on(*rig.runtime, handles.async_disconnect(until));
    EXPECT_EQ(closed.has_value(), answers);
    EXPECT_EQ(disconnects(*rig.device).size(), answers ? 1u : std::size_t{kDisconnectCopies});
    EXPECT_EQ(rig.core->read().phase, SessionPhase::None);
  }
}

TEST(HeartbeatTask, ASilentDeviceTimesOutOnceAnIntervalUpToTheLimit) {
  testing::LogCapture log;
  Rig rig;
  const auto start = std::chrono::steady_clock::now();
  rig.run_heartbeat(40, 2s);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 120ms);
  EXPECT_LT(elapsed, 1s);
  for (const char* line :
       {"Heartbeat timeout (1/3)", "Heartbeat timeout (2/3)", "Heartbeat timeout (3/3)"}) {
    EXPECT_TRUE(log.has(line)) << line;
  }
  EXPECT_EQ(rig.ended(), std::vector<DisconnectReason>{DisconnectReason::HeartbeatTimeout});
}

TEST(HeartbeatTask, FailedSendsEndTheSessionQuickly) {
  testing::LogCapture log;
  Rig rig;
  rig.device->fail_sends(3);
  const auto start = std::chrono::steady_clock::now();
  rig.run_heartbeat(1000, 2s);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, 500ms);
  // Each failure that came at once is followed by a 10 ms pause, not a busy retry: two pauses
  // before the third failure ends the session.
  EXPECT_GE(elapsed, 20ms);
  EXPECT_TRUE(log.has("Heartbeat failed (3/3): error=Transport(SendFailed)"));
  EXPECT_EQ(rig.ended(), std::vector<DisconnectReason>{DisconnectReason::HeartbeatTimeout});
}

TEST(HeartbeatTask, AnAnsweredHeartbeatClearsEarlierFailures) {
  testing::LogCapture log;
  Rig rig;
  // Two refusals, one answer, two refusals, then answers: never three in a row.
  int n = 0;
  rig.device->set_responder([&n](const core::Frame& f) -> std::vector<Bytes> {
    ++n;
    const bool refuse = n == 1 || n == 2 || n == 4 || n == 5;
    return {reply_to(f, MsgType::HEARTBEAT_RESP, status_payload(refuse ? 12 : 0))};
  });
  // The interval also bounds the wait for each answer: 200 ms keeps a late answer of a loaded
  // machine from counting as a third failure in a row, and the six heartbeats (two intervals
  // and four short pauses) well within the run.
  rig.run_heartbeat(200, 1500ms);
  EXPECT_GE(rig.heartbeats(), 6u);
  EXPECT_TRUE(rig.ended().empty());
  EXPECT_FALSE(rig.core->heartbeat_dead.load());
  EXPECT_EQ(rig.core->read().phase, SessionPhase::Established);
  EXPECT_TRUE(log.has("Heartbeat task stopped"));
  // The heartbeat carries the session and the host's wall clock.
  auto first = rig.device->sent().front();
  EXPECT_EQ(first.header.session_id, kSession);
  EXPECT_EQ(first.payload()[0], 1);
}

TEST(HeartbeatTask, ANewLimitAndTheResetFlagApplyAtOnce) {
  testing::LogCapture log;
  Rig rig;
  rig.core->missed_heartbeat_limit.store(1);
  rig.device->set_responder(heartbeat_status(12));
  rig.run_heartbeat(20, 2s);
  EXPECT_EQ(rig.heartbeats(), 1u);
  EXPECT_TRUE(log.has("Heartbeat timeout: 1 consecutive failures, disconnecting device"));

  Rig again;
  again.core->reset_failures.store(true);
  again.device->set_responder(heartbeat_status(0));
  again.run_heartbeat(20, 100ms);
  EXPECT_TRUE(log.has("Heartbeat failures reset by set_session_timeout_count"));
}

// ---- time synchronisation ------------------------------------------------------------------

TEST(TimeSyncMath, Table) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Row {
    std::uint64_t t1, t2, t3, t4;
    std::int64_t last, drift, cumulative;
  };
  const Row rows[] = {
      // Device clock 1 s behind, symmetric 200 µs path, 100 µs in the device.
      {10'000'000, 9'000'100, 9'000'200, 10'000'300, 0, 1'000'000, 1'000'000},
      // Device clock 1 s ahead, added to an earlier offset.
      {10'000'000, 11'000'100, 11'000'200, 10'000'300, 500, -1'000'000, -999'500},
      // In step: no drift, the offset stays.
      {100, 150, 150, 200, 42, 0, 42},
      // Odd sums truncate toward zero, both ways.
      {0, 0, 0, 3, 0, 1, 1},
      {3, 3, 3, 0, 0, -1, -1},
      // Sums wrap like signed 64-bit numbers.
      {std::numeric_limits<std::uint64_t>::max(), 0, 0, 3, 0, 1, 1},
      // The cumulative offset saturates.
      {4, 0, 0, 0, kMax, 2, kMax},
      {0, 4, 0, 0, kMin, -2, kMin},
  };
  for (const Row& r : rows) {
    const TimeSyncMath m = time_sync_math(r.t1, r.t2, r.t3, r.t4, r.last);
    EXPECT_EQ(m.drift, r.drift) << r.t1 << " " << r.t2 << " " << r.t3 << " " << r.t4;
    EXPECT_EQ(m.cumulative, r.cumulative) << r.t1 << " " << r.t2 << " " << r.t3 << " " << r.t4;
  }
}

TEST(TimeSyncMath, ClockJumpsAreMoreThan50msBetweenWallAndMonotonicTime) {
  struct Row {
    std::uint64_t t1, t4;
    std::int64_t rtt;
    bool jump;
  };
  const Row rows[] = {
      {1'000'000, 1'001'000, 1'000, false}, {1'000'000, 1'051'000, 1'000, false},
      {1'000'000, 1'051'001, 1'000, true},  {1'000'000, 1'000'000, 50'000, false},
      {1'000'000, 1'000'000, 50'001, true}, {2'000'000, 1'000'000, 100, true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(is_clock_jump(r.t1, r.t4, r.rtt), r.jump) << r.t1 << " " << r.t4 << " " << r.rtt;
  }
}

void varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint64_t read_varint(std::span<const std::uint8_t> in) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < in.size() && i < 10; ++i) {
    v |= static_cast<std::uint64_t>(in[i] & 0x7F) << (7 * i);
    if ((in[i] & 0x80) == 0) break;
  }
  return v;
}

/// A device whose clock runs `ahead_us` ahead of the host's.
FakeDevice::Responder device_clock(std::int64_t ahead_us, std::uint16_t set_status = 0,
                                   MsgType sync_reply = MsgType::TIME_SYNC_A_RESP) {
  return [=](const core::Frame& f) -> std::vector<Bytes> {
    if (f.header.msg_type == MsgType::TIME_SYNC_A) {
      const std::uint64_t t1 = read_varint(f.payload().subspan(1));
      const std::uint64_t t2 = t1 + static_cast<std::uint64_t>(ahead_us);
      Bytes body;
      varint(body, 0);
      varint(body, t2);
      varint(body, t2 + 50);
      return {reply_to(f, sync_reply, status_payload(0, body))};
    }
    if (f.header.msg_type == MsgType::TIME_SYNC_B) {
      return {reply_to(f, MsgType::TIME_SYNC_B_RESP, status_payload(set_status))};
    }
    return {};
  };
}

TEST(TimeSyncExchange, PushesTheCumulativeOffsetAndStoresIt) {
  Rig rig;
  rig.device->set_responder(device_clock(5'000'000));
  std::atomic<std::int64_t> cell{1'000};
  auto r = block_on(*rig.runtime, time_sync_exchange(*rig.messages, kSession, cell));
  ASSERT_TRUE(r) << r.error().message();
  // drift = (T1 + T4 - T2 - T3) / 2 = (T4 - T1 - 50) / 2 - 5 s: about -5 s, never less.
  EXPECT_LE(r->offset, 1'000 - 5'000'000 + r->rtt / 2 + 1'000);
  EXPECT_GE(r->offset, 1'000 - 5'000'025 - 1);
  EXPECT_EQ(cell.load(), r->offset);
  auto sent = rig.device->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header.msg_type, MsgType::TIME_SYNC_B);
  EXPECT_EQ(sent[1].header.session_id, kSession);
  const std::uint64_t zz = read_varint(sent[1].payload().subspan(1));
  const auto pushed = static_cast<std::int64_t>((zz >> 1) ^ (~(zz & 1) + 1));
  EXPECT_EQ(pushed, r->offset);
}

TEST(TimeSyncExchange, Failures) {
  struct Row {
    const char* name;
    FakeDevice::Responder device;
    std::string error;
  };
  const Row rows[] = {
      {"wrong reply type", device_clock(0, 0, MsgType::HEARTBEAT_RESP),
       "Protocol error: Unexpected response type: expected 13, got 5"},
      {"TIME_SET refused", device_clock(0, 12),
       "Protocol error: Device returned error: Device busy (0x000C)"},
      {"no reply", nullptr, "Operation timeout - device not responding"},
  };
  for (const Row& row : rows) {
    Rig rig;
    rig.device->set_responder(row.device);
    std::atomic<std::int64_t> cell{77};
    auto r = block_on(*rig.runtime, time_sync_exchange(*rig.messages, kSession, cell));
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().message(), row.error) << row.name;
    EXPECT_EQ(cell.load(), 77) << row.name;
  }
}

// Each half of the exchange checks its own reply type: a TIME_SET answered with the
// TIME_SYNC reply type is refused as such, and nothing is stored.
TEST(TimeSyncExchange, TimeSetAnsweredWithAnotherTypeIsRefused) {
  Rig rig;
  const FakeDevice::Responder clock = device_clock(0);
  rig.device->set_responder([clock](const core::Frame& f) -> std::vector<Bytes> {
    if (f.header.msg_type == MsgType::TIME_SYNC_B) {
      return {reply_to(f, MsgType::TIME_SYNC_A_RESP, status_payload(0))};
    }
    return clock(f);
  });
  std::atomic<std::int64_t> cell{77};
  auto r = block_on(*rig.runtime, time_sync_exchange(*rig.messages, kSession, cell));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Protocol error: Unexpected response type: expected 15, got 13");
  EXPECT_EQ(cell.load(), 77);
}

/// Run in a child (a process stops once): the process begins to stop while the TIME_SYNC's
/// answer is on the way. 0 when the exchange then ends without a TIME_SET and stores nothing;
/// otherwise the number of the first check that failed.
int time_sync_stopped_midway() {
  Rig rig;
  const FakeDevice::Responder clock = device_clock(0);
  rig.device->set_responder([clock](const core::Frame& f) {
    if (f.header.msg_type == MsgType::TIME_SYNC_A) begin_stop_deadline();
    return clock(f);
  });
  std::atomic<std::int64_t> cell{77};
  auto r = block_on(*rig.runtime,
                    time_sync_exchange(*rig.messages, kSession, cell, LostExchange::SendAnew));
  if (r || r.error() != ClientError::operation_timeout()) return 1;
  if (cell.load() != 77) return 2;
  const auto sent = rig.device->sent();
  if (sent.size() != 1 || sent[0].header.msg_type != MsgType::TIME_SYNC_A) return 3;
  return 0;
}

/// Run in a child, as above, with the automatic synchronisation's task: the stop that ends its
/// exchange is told as a stop, not as a failure that a warning reports. 0 when the task ends
/// without a TIME_SET and logs so, with no warning; otherwise the number of the first check
/// that failed.
int auto_time_sync_stopped_midway() {
  testing::LogCapture log;
  Rig rig;
  const FakeDevice::Responder clock = device_clock(0);
  rig.device->set_responder([clock](const core::Frame& f) {
    if (f.header.msg_type == MsgType::TIME_SYNC_A) begin_stop_deadline();
    return clock(f);
  });
  base::channel::CancellationToken stop;
  auto done =
      asio::co_spawn(asio::make_strand(rig.runtime->executor()),
                     auto_time_sync_task(*rig.messages, rig.core, 100ms, stop), asio::use_future);
  if (done.wait_for(3s) != std::future_status::ready) {
    stop.cancel();
    (void)done.wait_for(2s);
    return 1;
  }
  const auto sent = rig.device->sent();
  if (sent.size() != 1 || sent[0].header.msg_type != MsgType::TIME_SYNC_A) return 2;
  for (const auto& line : log.lines()) {
    if (line.level == base::log::Level::Warn) return 3;
  }
  if (!log.has("Auto time sync task stopped: the process is stopping, no clock set")) return 4;
  return 0;
}

TEST(TimeSyncExchangeDeathTest, AProcessThatBeginsToStopSetsNoClock) {
  test::in_own_process([] { EXPECT_EQ(time_sync_stopped_midway(), 0); });
  test::in_own_process([] { EXPECT_EQ(auto_time_sync_stopped_midway(), 0); });
}

}  // namespace
}  // namespace ovix::client
