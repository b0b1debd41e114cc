// The message manager and its actor over an in-memory link: request numbering, reply matching,
// retransmission, time-outs, duplicate replies, send failures and shutdown.

#include "client/message/manager.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <optional>
#include <thread>

#include "client/compact_fields.hpp"
#include "client/message/waiters.hpp"
#include "client/request_frames.hpp"
#include "client/runtime.hpp"
#include "client/stop_deadline.hpp"
#include "client/stream/manager.hpp"
#include "client/testing/fake_link.hpp"
#include "client/testing/log_capture.hpp"
#include "client/transport/datagram_socket.hpp"
#include "client/transport/udp.hpp"
#include "core/payload.hpp"
#include "support/sanitizers.hpp"
#include "support/thread_cpu.hpp"

namespace ovix::client {
namespace {

using namespace std::chrono_literals;
using core::MsgType;
using testing::Bytes;
using testing::FakeDevice;
using testing::reply_to;
using testing::status_payload;

/// Retransmissions 40 ms apart, two of them; the requester waits at most 400 ms.
MessageConfig fast_config() {
  MessageConfig c;
  c.retry = RetryPolicy{RetryKind::Fixed, 0, 40, 2};
  c.request_timeout_ms = 400;
  c.retry_check_interval_ms = 10;
  return c;
}

/// No retransmission, and the requester waits 5 s: a request stays pending while a test acts.
MessageConfig patient_config() {
  MessageConfig c = fast_config();
  c.retry_enabled = false;
  c.request_timeout_ms = 5000;
  return c;
}

/// How a test's requests wait: on the runtime (`request`), or on the calling thread
/// (`request_blocking`, sent through the actor here: the fake link has no socket).
enum class RequestPath { Async, Blocking };

class Link {
 public:
  explicit Link(MessageConfig config = fast_config(), RequestPath path = RequestPath::Async,
                DatagramSocketRef socket = {})
      : runtime_(Runtime::create("msg-test", 2)),
        device_(std::make_shared<FakeDevice>()),
        path_(path) {
    messages_.emplace(MessageManager::create(runtime_->executor(),
                                             std::make_unique<testing::FakeLink>(device_), config,
                                             std::move(socket)));
  }
  // The actor is joined before its runtime stops: a task left parked on a stopped runtime is
  // never freed.
  ~Link() {
    EXPECT_TRUE(messages_->stop(2s));
    messages_.reset();
    runtime_->shutdown();
  }

  FakeDevice& device() { return *device_; }
  /// Holders of the fake device besides this link: the actor's transport while it runs.
  long device_holders() const { return device_.use_count() - 1; }
  MessageManager& messages() { return *messages_; }
  Result<core::Frame, ClientError> request(const core::Frame& frame) {
    return request(frame, path_);
  }
  Result<core::Frame, ClientError> request(const core::Frame& frame, RequestPath path) {
    if (path == RequestPath::Async) return block_on(*runtime_, messages_->request(frame));
    RequestWaiter waiter;
    auto view = messages_->request_blocking(frame, waiter, *runtime_);
    if (!view) return fail(view.error());
    core::Frame reply;
    reply.header = view->header;
    (void)reply.set_payload(view->payload);
    return reply;
  }
  Runtime& runtime() { return *runtime_; }
  std::future<Result<core::Frame, ClientError>> request_async(core::Frame frame) {
    return request_async(frame, path_);
  }
  std::future<Result<core::Frame, ClientError>> request_async(core::Frame frame, RequestPath path) {
    return std::async(std::launch::async, [this, frame, path] { return request(frame, path); });
  }

 private:
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<FakeDevice> device_;
  RequestPath path_;
  std::optional<MessageManager> messages_;
};

/// The behaviours every request shows on both paths.
class RequestPaths : public ::testing::TestWithParam<RequestPath> {};
/// The same, for behaviours of a whole process (run in a child each).
class RequestPathsDeathTest : public ::testing::TestWithParam<RequestPath> {};

core::Frame get_frame(std::uint16_t resource) {
  return build_get_frame(0x1001, 1, 0, resource).value();
}

/// Answers every GET with its resource id as a one-byte value.
std::vector<Bytes> answer_gets(const core::Frame& request) {
  if (request.header.msg_type != MsgType::GET) return {};
  const std::uint8_t resource = request.payload()[2];
  return {reply_to(request, MsgType::GET_RESP, status_payload(0, {resource, 0, resource}))};
}

TEST_P(RequestPaths, NumbersRequestsFromOneAndMatchesRepliesBySequence) {
  Link link(fast_config(), GetParam());
  link.device().set_responder(answer_gets);
  for (std::uint8_t resource : {7, 8, 9}) {
    auto reply = link.request(get_frame(resource));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->header.msg_type, MsgType::GET_RESP);
    EXPECT_EQ(reply->payload()[5], resource);
  }
  auto sent = link.device().sent();
  ASSERT_EQ(sent.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].header.seq, i + 1);
    EXPECT_EQ(sent[i].header.session_id, 0x1001u);
    EXPECT_EQ(sent[i].header.flags, 0);
  }
  EXPECT_EQ(link.messages().stats().requests.load(), 3u);
  EXPECT_EQ(link.messages().stats().retransmissions.load(), 0u);
}

TEST_P(RequestPaths, RepliesInAnotherOrderReachTheirOwnRequests) {
  Link link(
      [] {
        MessageConfig c = fast_config();
        c.retry_enabled = false;  // the device answers late on purpose
        return c;
      }(),
      GetParam());
  auto first = link.request_async(get_frame(1));
  ASSERT_TRUE(link.device().wait_sent(1, 1s));
  auto second = link.request_async(get_frame(2));
  ASSERT_TRUE(link.device().wait_sent(2, 1s));
  auto sent = link.device().sent();
  link.device().inject(answer_gets(sent[1])[0]);
  link.device().inject(answer_gets(sent[0])[0]);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->header.seq, sent[0].header.seq);
  EXPECT_EQ(a->payload()[5], 1);
  EXPECT_EQ(b->header.seq, sent[1].header.seq);
  EXPECT_EQ(b->payload()[5], 2);
}

TEST_P(RequestPaths, RetransmitsWithTheFlagAndTheSameNumbers) {
  Link link(fast_config(), GetParam());
  int seen = 0;
  link.device().set_responder([&](const core::Frame& f) -> std::vector<Bytes> {
    return ++seen == 1 ? std::vector<Bytes>{} : answer_gets(f);  // the first copy is lost
  });
  auto reply = link.request(get_frame(5));
  ASSERT_TRUE(reply) << reply.error().message();
  auto sent = link.device().sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header.flags & core::kFlagRetransmit, 0);
  EXPECT_EQ(sent[1].header.flags & core::kFlagRetransmit, core::kFlagRetransmit);
  EXPECT_EQ(sent[1].header.seq, sent[0].header.seq);
  EXPECT_EQ(sent[1].header.session_id, sent[0].header.session_id);
  EXPECT_TRUE(std::equal(sent[0].payload().begin(), sent[0].payload().end(),
                         sent[1].payload().begin(), sent[1].payload().end()));
  EXPECT_EQ(link.messages().stats().retransmissions.load(), 1u);
}

TEST_P(RequestPaths, ARetransmittedRequestAnsweredTwiceCompletesOnce) {
  testing::LogCapture log;
  Link link(fast_config(), GetParam());
  int seen = 0;
  link.device().set_responder([&](const core::Frame& f) -> std::vector<Bytes> {
    if (++seen == 1) return {};
    // The late answer to the first copy and the answer to the retransmission.
    auto r = answer_gets(f);
    return {r[0], r[0]};
  });
  auto reply = link.request(get_frame(5));
  ASSERT_TRUE(reply) << reply.error().message();
  // The duplicate finds nothing pending; the connection goes on.
  for (int i = 0;
       i < 100 && !log.has("No pending request for seq=1, msg_type=0x21, pending_seqs=[]"); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(log.has("No pending request for seq=1, msg_type=0x21, pending_seqs=[]"));
  link.device().set_responder(answer_gets);
  auto next = link.request(get_frame(6));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->header.seq, 2u);
  EXPECT_EQ(next->payload()[5], 6);
}

TEST_P(RequestPaths, WhichRequestsAreRetransmitted) {
  struct Row {
    const char* name;
    core::Frame frame;
    std::size_t sends;  // first send plus retransmissions
  };
  const Row rows[] = {
      {"GET", get_frame(1), 3},
      {"HELLO", build_hello_frame(0, 1000, 3).value(), 3},
      {"SET", build_request_frame(1, 1, 0, 2, Bytes{1}).value(), 3},
      {"DISCOVER", build_discover_frame(0, 0).value(), 1},
      {"HEARTBEAT", build_heartbeat_frame(1, 0, 5).value(), 1},
      {"TIME_SYNC", build_time_sync_frame(1, 0, 5).value(), 1},
  };
  for (const Row& row : rows) {
    Link link(fast_config(), GetParam());
    const auto start = std::chrono::steady_clock::now();
    auto reply = link.request(row.frame);
    ASSERT_FALSE(reply) << row.name;
    EXPECT_EQ(reply.error().message(), "Operation timeout - device not responding") << row.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << row.name;
    EXPECT_EQ(link.device().sent().size(), row.sends) << row.name;
    EXPECT_EQ(link.messages().stats().retransmissions.load(), row.sends - 1) << row.name;
  }
}

// A request the device never answers ends in `OperationTimeout` whichever end times it out
// first: the actor when its copies run out, or the requester's deadline. It is counted once
// and logged once either way; its copies are counted as ever.
TEST_P(RequestPaths, EveryTimeOutIsCountedAndLoggedOnce) {
  struct Row {
    const char* name;
    RetryPolicy retry;
    std::uint64_t timeout_ms;
    std::uint64_t copies;  // retransmissions of each request
    int requests;
  };
  const Row rows[] = {
      {"the copies run out first", RetryPolicy{RetryKind::Fixed, 0, 40, 2}, 2000, 2, 1},
      {"the deadline passes first", RetryPolicy{RetryKind::Fixed, 0, 150, 5}, 400, 2, 1},
      // As the connect options set them: the last copy's wait ends at the deadline.
      {"both at once", RetryPolicy{RetryKind::Fixed, 0, 50, 3}, 200, 3, 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::LogCapture log;
    MessageConfig c = fast_config();
    c.retry = row.retry;
    c.request_timeout_ms = row.timeout_ms;
    Link link(c, GetParam());
    for (int i = 0; i < row.requests; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto reply = link.request(get_frame(1));
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().kind(), ClientError::Kind::OperationTimeout);
      EXPECT_LT(std::chrono::steady_clock::now() - start,
                std::chrono::milliseconds(row.timeout_ms) + 500ms);
      // Counted by the time the requester has its answer.
      EXPECT_EQ(link.messages().stats().timeouts.load(), static_cast<std::uint64_t>(i + 1));
    }
    // A late end (the other one, at its next sweep) would count again.
    std::this_thread::sleep_for(std::chrono::milliseconds(row.retry.base_delay_ms) + 100ms);
    EXPECT_EQ(link.messages().stats().timeouts.load(), static_cast<std::uint64_t>(row.requests));
    // Where the last copy falls due at the deadline itself, a late timer may see the deadline
    // first and send one copy fewer; the other rows keep a wide gap and count every copy.
    const std::uint64_t copies = link.messages().stats().retransmissions.load();
    if (row.retry.base_delay_ms * (row.copies + 1) == row.timeout_ms) {
      EXPECT_LE(copies, row.copies * row.requests);
      EXPECT_GE(copies, (row.copies - 1) * row.requests);
    } else {
      EXPECT_EQ(copies, row.copies * row.requests);
    }
    for (int seq = 1; seq <= row.requests; ++seq) {
      const std::string tail = fmt::format(
          ": session_id=4097, seq={} - Please check: 1) Device is reachable (same subnet) 2) "
          "Device "
          "IP configuration is correct 3) Firewall settings",
          seq);
      int logged = 0;
      for (const auto& line : log.lines()) {
        logged +=
            line.level == base::log::Level::Error && line.target == "ovix_client::message::actor" &&
            line.message.starts_with("Request timeout after ") && line.message.ends_with(tail);
      }
      EXPECT_EQ(logged, 1) << "seq " << seq << "\n" << log.all();
    }
  }
}

TEST_P(RequestPaths, AFailedSendEndsTheRequestAtOnce) {
  Link link(fast_config(), GetParam());
  link.device().fail_sends(1);
  auto reply = link.request(get_frame(1));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "Transport error: Send failed");
  EXPECT_EQ(link.messages().stats().retransmissions.load(), 0u);
  link.device().set_responder(answer_gets);
  EXPECT_TRUE(link.request(get_frame(2)));
}

TEST_P(RequestPaths, ShutdownEndsPendingRequestsAsDisconnected) {
  Link link(patient_config(), GetParam());
  auto pending = link.request_async(get_frame(1));
  ASSERT_TRUE(link.device().wait_sent(1, 1s));
  ASSERT_TRUE(link.messages().shutdown());
  auto reply = pending.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "Disconnected");
  auto later = link.request(get_frame(2));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "Disconnected");
}

TEST_P(RequestPaths, StopEndsTheActorAndReleasesItsTransportBeforeReturning) {
  Link link(patient_config(), GetParam());
  auto pending = link.request_async(get_frame(1));
  ASSERT_TRUE(link.device().wait_sent(1, 1s));
  EXPECT_EQ(link.device_holders(), 1);
  EXPECT_FALSE(link.messages().stopped());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(link.messages().stop(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(link.messages().stopped());
  EXPECT_EQ(link.device_holders(), 0);  // the transport is gone with the actor
  auto reply = pending.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "Disconnected");
  EXPECT_TRUE(link.messages().stop(2s));  // a stopped actor counts as stopped
  auto later = link.request(get_frame(2));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "Disconnected");
}

TEST_P(RequestPaths, ACorruptReplyIsADecodeError) {
  Link link(fast_config(), GetParam());
  link.device().set_responder([](const core::Frame& f) {
    auto r = answer_gets(f);
    r[0].back() ^= 0xFF;
    return r;
  });
  auto reply = link.request(get_frame(1));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "Protocol error: Decode failed: ChecksumError");
}

TEST_P(RequestPaths, StrayDatagramsAreWarnedAboutAndDropped) {
  Bytes bad_magic(18);
  for (std::size_t i = 0; i < bad_magic.size(); ++i) bad_magic[i] = static_cast<std::uint8_t>(i);
  core::Frame request = get_frame(3);
  Bytes request_bytes(core::kMaxFrameSize);
  request_bytes.resize(request.encode(request_bytes).value());
  struct Row {
    const char* name;
    Bytes datagram;
    std::string warning;
  };
  const Row rows[] = {
      {"short", Bytes(17, 0x5A), "Received frame too short: 17 bytes"},
      {"bad header", bad_magic,
       fmt::format("Failed to decode header: {}, data[..16]=[00, 01, 02, 03, 04, 05, 06, 07, 08, "
                   "09, 0A, 0B, 0C, 0D, 0E, 0F]",
                   core::FrameError::InvalidMagic)},
      {"a request", request_bytes, "Unexpected msg_type: 0x20"},
  };
  for (const Row& row : rows) {
    testing::LogCapture log;
    Link link(fast_config(), GetParam());
    link.device().inject(row.datagram);
    link.device().set_responder(answer_gets);
    auto reply = link.request(get_frame(9));  // handled after the stray datagram
    ASSERT_TRUE(reply) << row.name;
    bool warned = false;
    for (const auto& line : log.lines()) {
      warned = warned || (line.level == base::log::Level::Warn && line.message == row.warning);
    }
    EXPECT_TRUE(warned) << row.name << "\n" << log.all();
  }
}

TEST_P(RequestPaths, WithRetransmissionOffARequestIsSentOnceAndWaitsForItsOwnTimeOut) {
  MessageConfig c = fast_config();
  c.retry_enabled = false;
  c.request_timeout_ms = 150;
  Link link(c, GetParam());
  const auto start = std::chrono::steady_clock::now();
  auto reply = link.request(get_frame(1));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), ClientError::Kind::OperationTimeout);
  EXPECT_GE(elapsed, 150ms);  // retransmissions 40 ms apart would have been sent meanwhile
  EXPECT_EQ(link.device().sent().size(), 1u);
  EXPECT_EQ(link.messages().stats().retransmissions.load(), 0u);
  EXPECT_EQ(link.messages().stats().timeouts.load(), 0u);  // the requester's own time-out
}

TEST(AsyncRequests, TheCallersLimitEndsARequestOnlyWhenItComesFirst) {
  struct Case {
    const char* name;
    std::uint64_t request_timeout_ms;
    std::chrono::milliseconds limit;
    std::chrono::milliseconds at_least, below;
  };
  const std::uint64_t by_default = MessageConfig{}.request_timeout_ms;
  const Case cases[] = {
      {"earlier limit", 400, 60ms, 60ms, 300ms},
      {"later limit", 400, 10s, 400ms, 2s},
      // A firmware chunk's own default time-out of 1 s against the default request time-out.
      {"earlier limit, default request time-out", by_default, 1000ms, 1000ms, 3000ms},
      {"later limit, default request time-out", by_default, 10s,
       std::chrono::milliseconds(by_default), 6s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No retransmissions, whose last copy would end the request first: the request time-out
    // is the only other limit.
    MessageConfig config = fast_config();
    config.retry_enabled = false;
    config.request_timeout_ms = c.request_timeout_ms;
    Link link(config);  // a device that never answers
    const auto start = std::chrono::steady_clock::now();
    auto reply = block_on(link.runtime(), link.messages().request(get_frame(1), start + c.limit));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), ClientError::Kind::OperationTimeout);
    EXPECT_GE(elapsed, c.at_least);
    EXPECT_LT(elapsed, c.below);
  }
  Link answered;
  answered.device().set_responder(answer_gets);
  auto reply =
      block_on(answered.runtime(),
               answered.messages().request(get_frame(7), std::chrono::steady_clock::now() + 1s));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->payload()[5], 7);
}

// A request whose wait is cancelled (it lost a race) is over: it is neither sent again nor
// timed out later, its late reply finds nothing pending, and the next request goes on.
TEST(AsyncRequests, ACancelledRequestIsForgottenAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  testing::LogCapture log;
  Link link;  // retransmissions every 40 ms, two of them; 400 ms in all
  auto raced = [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto request = link.messages().request(get_frame(1));
    auto expiry = timer.async_wait(asio::use_awaitable);
    auto won = co_await (std::move(request) || std::move(expiry));
    co_return won.index() == 1;
  };
  ASSERT_TRUE(block_on(link.runtime(), raced()));
  std::this_thread::sleep_for(500ms);  // past every copy and the deadline
  EXPECT_EQ(link.device().sent().size(), 1u) << "sent again after it was cancelled";
  EXPECT_EQ(link.messages().stats().retransmissions.load(), 0u);
  EXPECT_EQ(link.messages().stats().timeouts.load(), 0u);
  EXPECT_FALSE(log.has("Request timeout after"));
  link.device().inject(answer_gets(link.device().sent()[0])[0]);
  for (int i = 0; i < 100 && !log.has("No pending request for seq=1"); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(log.has("No pending request for seq=1, msg_type=0x21, pending_seqs=[]"));
  link.device().set_responder(answer_gets);
  auto next = link.request(get_frame(2));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->header.seq, 2u);
  EXPECT_EQ(next->payload()[5], 2);
}

/// A message manager on a context that the test's thread runs itself, one handler at a time,
/// with requesters on that context: over an in-memory link, or over UDP to a socket of the test.
class SteppedLink {
 public:
  enum class Over { Memory, Udp };
  explicit SteppedLink(Over over = Over::Memory) : device_(std::make_shared<FakeDevice>()) {
    MessageConfig config = patient_config();
    config.retry_check_interval_ms = 60'000;  // no sweep between the steps
    if (over == Over::Memory) {
      messages_.emplace(MessageManager::create(
          io_.get_executor(), std::make_unique<testing::FakeLink>(device_), config));
      return;
    }
    auto transport = UdpTransport::connect(io_.get_executor(),
                                           endpoint_text(peer_.local_endpoint()), "127.0.0.1");
    if (!transport) {
      ADD_FAILURE() << transport.error().message();
      return;
    }
    socket_ = (*transport)->socket();
    messages_.emplace(
        MessageManager::create(io_.get_executor(), std::move(*transport), config, socket_));
  }
  // The actor ends on this thread too, before its context goes.
  ~SteppedLink() {
    if (!messages_) return;
    (void)messages_->shutdown();
    for (int i = 0; i < 2000 && !messages_->stopped(); ++i) io_.run_for(1ms);
    EXPECT_TRUE(messages_->stopped());
    messages_.reset();
    io_.restart();
    io_.poll();
  }
  asio::io_context& io() { return io_; }
  FakeDevice& device() { return *device_; }
  /// Over UDP: the next request the test's socket receives within `limit`.
  std::optional<core::Frame> received_within(std::chrono::milliseconds limit) {
    pollfd p{peer_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    std::array<std::uint8_t, core::kMaxFrameSize> buffer;
    const ssize_t n = ::recv(peer_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0) return std::nullopt;
    auto frame = core::Frame::decode(
        std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    if (!frame) return std::nullopt;
    return *frame;
  }
  /// Over UDP: sends `bytes` from the test's socket to the connection's.
  void answer(const Bytes& bytes) { peer_.send_to(asio::buffer(bytes), socket_->local_endpoint()); }
  MessageManager& messages() { return *messages_; }
  /// Runs what is ready until nothing is (the context's own timers are far off).
  void settle() {
    io_.restart();
    while (io_.poll() != 0) {
    }
  }

 private:
  asio::io_context io_;
  std::shared_ptr<FakeDevice> device_;
  asio::ip::udp::socket peer_{io_, {asio::ip::make_address_v4("127.0.0.1"), 0}};
  std::shared_ptr<DatagramSocket> socket_;
  std::optional<MessageManager> messages_;
};

/// Waits for the reply to `frame`, then counts itself among the requesters that went on.
asio::awaitable<void> await_reply(MessageManager messages, core::Frame frame,
                                  std::optional<Result<core::Frame, ClientError>>* reply,
                                  int* resumed) {
  auto got = co_await messages.request(frame);
  *reply = std::move(got);
  ++*resumed;
}

// The reply of an asynchronous request is taken by the actor's receive loop on the thread that
// runs the requester's executor: the requester goes on in that same handler (its next request
// is sent before the loop's next receive), not in a later one behind the scheduler's poll of
// its descriptors. A table's close, which ends its waiters under its lock, hands each requester
// over instead: one that calls into the table again at once (its next request) neither
// deadlocks nor misses its error.
TEST(AsyncRequests, AReplyResumesItsRequesterInTheHandlerThatTookIt) {
  for (const bool on_strand : {true, false}) {
    SCOPED_TRACE(on_strand ? "requester on a strand" : "requester on the context");
    SteppedLink link;
    std::optional<Result<core::Frame, ClientError>> first, second, third;
    auto requester = [&]() -> asio::awaitable<void> {
      auto reply = co_await link.messages().request(get_frame(1));
      first = std::move(reply);
      auto next = co_await link.messages().request(get_frame(2));
      second = std::move(next);
      auto last = co_await link.messages().request(get_frame(3));
      third = std::move(last);
    };
    if (on_strand) {
      asio::co_spawn(asio::make_strand(link.io()), requester(), asio::detached);
    } else {
      asio::co_spawn(link.io(), requester(), asio::detached);
    }
    link.settle();
    ASSERT_EQ(link.device().sent().size(), 1u);
    link.device().inject(answer_gets(link.device().sent()[0])[0]);
    link.io().restart();
    ASSERT_EQ(link.io().run_one(), 1u);  // the receive loop's turn with the reply
    ASSERT_TRUE(first.has_value())
        << "the requester did not go on in the handler that took its reply";
    ASSERT_TRUE(*first) << first->error().message();
    EXPECT_EQ((*first)->payload()[5], 1);
    link.settle();
    ASSERT_EQ(link.device().sent().size(), 2u);
    EXPECT_EQ(link.device().sent()[1].header.seq, 2u);

    // The actor stops with the second request pending: its close ends it as disconnected, and
    // the third, made at once, is refused as disconnected too.
    ASSERT_TRUE(link.messages().shutdown());
    for (int i = 0; i < 2000 && !third; ++i) link.io().run_for(1ms);
    ASSERT_TRUE(second.has_value());
    ASSERT_FALSE(*second);
    EXPECT_EQ(second->error().kind(), ClientError::Kind::Disconnected);
    ASSERT_TRUE(third.has_value());
    ASSERT_FALSE(*third);
    EXPECT_EQ(third->error().kind(), ClientError::Kind::Disconnected);
  }
}

// The replies to many requests, waiting in the socket together, are taken in one turn of the
// receive loop; only the first few of their requesters go on in that turn, the others from the
// queue after it. Requesters that each send their next request at once, to a device that
// answers before the loop reads again, would otherwise keep the thread in that turn for their
// whole exchange, and nothing else queued there would run.
TEST(AsyncRequests, OneTurnOfTheReceiveLoopResumesAFewRequestersAtMost) {
  SteppedLink link(SteppedLink::Over::Udp);
  constexpr int kRequests = 8;
  std::vector<std::optional<Result<core::Frame, ClientError>>> replies(kRequests);
  int resumed = 0;
  for (int i = 0; i < kRequests; ++i) {
    asio::co_spawn(asio::make_strand(link.io()),
                   await_reply(link.messages(), get_frame(static_cast<std::uint16_t>(i + 1)),
                               &replies[i], &resumed),
                   asio::detached);
  }
  link.settle();  // every request sent and waiting
  for (int i = 0; i < kRequests; ++i) {
    auto sent = link.received_within(2s);
    ASSERT_TRUE(sent) << "request " << i + 1 << " did not reach the socket";
    link.answer(answer_gets(*sent)[0]);
  }
  std::this_thread::sleep_for(50ms);  // every reply in the connection's socket
  link.io().restart();
  ASSERT_EQ(link.io().run_one(), 1u);  // the receive loop's turn
  EXPECT_LT(resumed, kRequests) << "every requester went on in the turn that took the replies";
  link.settle();
  EXPECT_EQ(resumed, kRequests);
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(replies[i].has_value()) << i;
    ASSERT_TRUE(*replies[i]) << replies[i]->error().message();
    EXPECT_EQ((*replies[i])->payload()[5], i + 1);
  }
}

/// A TIME_SYNC whose T1 is the number of the attempt that built it (1, 2, ...).
struct NumberedTimeSyncs {
  int built = 0;
  Result<core::Frame, ClientError> operator()() {
    return build_time_sync_frame(0x1001, 0, static_cast<std::uint64_t>(++built)).value();
  }
};

/// The T1 of a TIME_SYNC as sent.
std::uint64_t t1_of(const core::Frame& f) {
  internal::CompactReader r(f.payload().subspan(1));
  return r.read<std::uint64_t>().value_or(0);
}

TEST(RenewedRequests, AnUnansweredRequestIsSentAnewWithANewNumberAndFrame) {
  // The device answers the third request only, and first the second one with the late answer
  // to the first, which must not end the exchange.
  Link link;
  int seen = 0;
  link.device().set_responder([&](const core::Frame& f) -> std::vector<Bytes> {
    ++seen;
    if (seen == 1) return {};
    core::Frame first = f;
    first.header.seq = f.header.seq - 1;
    if (seen == 2) return {reply_to(first, MsgType::TIME_SYNC_A_RESP, status_payload(0, {}))};
    return {reply_to(f, MsgType::TIME_SYNC_A_RESP, status_payload(0, {}))};
  });
  NumberedTimeSyncs frames;
  const auto start = std::chrono::steady_clock::now();
  auto reply = block_on(link.runtime(), link.messages().request_renewed(std::ref(frames)));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reply) << reply.error().message();
  auto sent = link.device().sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(frames.built, 3);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].header.msg_type, MsgType::TIME_SYNC_A) << i;
    EXPECT_EQ(sent[i].header.seq, i + 1) << i;  // a new exchange, not a retransmission
    EXPECT_EQ(sent[i].header.flags & core::kFlagRetransmit, 0) << i;
    EXPECT_EQ(t1_of(sent[i]), i + 1) << i;  // built anew for each attempt
  }
  EXPECT_EQ(reply->header.seq, 3u);
  EXPECT_GE(elapsed, 80ms);  // two waits of the 40 ms retry delay
  EXPECT_EQ(link.messages().stats().retransmissions.load(), 0u);
}

TEST(RenewedRequests, AttemptsEndWithTheRequestTimeOut) {
  struct Row {
    const char* name;
    bool retry_enabled;
    std::size_t sends;
  };
  const Row rows[] = {
      {"retransmission on: max_retries + 1 attempts", true, 3},
      {"retransmission off: one attempt", false, 1},
  };
  for (const Row& row : rows) {
    MessageConfig c = fast_config();  // 40 ms apart, 2 retries, 400 ms in all
    c.retry_enabled = row.retry_enabled;
    Link link(c);
    NumberedTimeSyncs frames;
    const auto start = std::chrono::steady_clock::now();
    auto reply = block_on(link.runtime(), link.messages().request_renewed(std::ref(frames)));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply) << row.name;
    EXPECT_EQ(reply.error().kind(), ClientError::Kind::OperationTimeout) << row.name;
    // The last attempt waits out the time-out counted from the first send.
    EXPECT_GE(elapsed, 400ms) << row.name;
    EXPECT_LT(elapsed, 700ms) << row.name;
    EXPECT_EQ(link.device().sent().size(), row.sends) << row.name;
  }
}

TEST(RenewedRequests, AnErrorOtherThanAMissingReplyEndsThemAtOnce) {
  Link link;
  link.device().fail_sends(1);
  NumberedTimeSyncs frames;
  const auto start = std::chrono::steady_clock::now();
  auto reply = block_on(link.runtime(), link.messages().request_renewed(std::ref(frames)));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), ClientError::Kind::Transport);
  EXPECT_EQ(frames.built, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);  // well before the 400 ms time-out
}

/// A link whose every send takes 200 ms, as on a slow serial line; the device never answers.
MessageConfig slow_link_config() {
  MessageConfig c = fast_config();
  c.retry = RetryPolicy{RetryKind::Fixed, 0, 40, 1};
  c.request_timeout_ms = 5000;
  return c;
}

TEST_P(RequestPaths, SendsNeverOverlapEvenWhenARetransmissionFallsDueDuringASend) {
  Link link(slow_link_config(), GetParam());
  link.device().set_send_delay(200ms);
  // The retransmission falls due 40 ms into the first send; it has to wait for it.
  auto reply = link.request(get_frame(1));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), ClientError::Kind::OperationTimeout);
  EXPECT_EQ(link.device().sent().size(), 2u);
  EXPECT_EQ(link.device().max_concurrent_sends(), 1);
  EXPECT_EQ(link.device().torn_sends(), 0);
}

TEST_P(RequestPaths, ShutdownDuringARetransmissionLetsItFinishAndEndsTheRequestAsDisconnected) {
  Link link(slow_link_config(), GetParam());
  link.device().set_send_delay(200ms);
  auto pending = link.request_async(get_frame(1));
  ASSERT_TRUE(link.device().wait_sends_begun(2, 2s));  // the retransmission is on the line
  ASSERT_TRUE(link.messages().shutdown());
  auto reply = pending.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "Disconnected");
  EXPECT_EQ(link.device().torn_sends(), 0);
  EXPECT_EQ(link.device().sent().size(), 2u);
}

TEST_P(RequestPaths, AnExceptionInTheLoopIsLoggedAndEndsEveryRequestAsDisconnected) {
  testing::LogCapture log;
  Link link(patient_config(), GetParam());
  auto pending = link.request_async(get_frame(1));
  ASSERT_TRUE(link.device().wait_sent(1, 1s));
  link.device().throw_on_next_frame("link exploded");
  link.device().inject(answer_gets(link.device().sent()[0])[0]);
  auto reply = pending.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "Disconnected");
  bool logged = false;
  for (const auto& line : log.lines()) {
    logged = logged || (line.level == base::log::Level::Error &&
                        line.target == "ovix_client::message::actor" &&
                        line.message == "MessageActor stopped by an error: link exploded");
  }
  EXPECT_TRUE(logged) << log.all();
  auto later = link.request(get_frame(2));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "Disconnected");
}

/// STREAM_FRAGMENT of one fragment announcing `total_len` bytes.
Bytes lone_fragment(std::uint32_t total_len) {
  std::uint8_t head[32];
  internal::CompactWriter w(head);
  w.write(std::uint16_t{1}).write(std::uint64_t{1}).write(total_len).write(std::uint32_t{0});
  w.write(std::uint16_t{0}).write(std::uint16_t{1});
  core::Frame f;
  f.header.msg_type = MsgType::STREAM_FRAGMENT;
  (void)f.set_payload(w.written());
  const std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  (void)f.append_payload(data);
  Bytes out(core::kMaxFrameSize);
  out.resize(f.encode(out).value());
  return out;
}

using test::kSanitized;

/// Run in a child: under a 2 GiB address-space limit, reserving the announced 4 GiB would
/// fail and end the actor; refused up front, the connection goes on. 0 when a GET still works.
int get_after_a_huge_announcement() {
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = 2ull << 30;
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 3;
  Link link;
  link.device().inject(lone_fragment(0xFFFFFFFFu));
  link.device().set_responder(answer_gets);
  auto reply = link.request(get_frame(4));
  return reply && reply->payload()[5] == 4 ? 0 : 1;
}

TEST(MessageManagerDeathTest, AFourGigabyteAnnouncementLeavesTheConnectionWorking) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(get_after_a_huge_announcement()), ::testing::ExitedWithCode(0), "");
}

/// Run in a child (a process stops once, and its stop deadline is never cleared): how long a
/// request to a silent device waits once the process is stopping, on `path`. 0 when each waits
/// as it should; otherwise the number of the first that did not.
int silent_requests_while_stopping(RequestPath path) {
  using Clock = std::chrono::steady_clock;
  MessageConfig config = patient_config();
  config.request_timeout_ms = 700;  // the request's own limit
  Link link(config, path);          // no responder: nothing is ever answered
  const auto wait_taken = [&] {
    const auto start = Clock::now();
    auto reply = link.request(get_frame(1));
    const bool timed_out = !reply && reply.error() == ClientError::operation_timeout();
    return timed_out ? Clock::now() - start : Clock::duration::max();
  };
  begin_stop_deadline(150ms);
  // An ordinary wait ends at the stop's bound.
  if (wait_taken() > 450ms) return 1;
  {
    // The bound has passed; a put-back's request still waits for its own limit.
    const PutBackScope put_back;
    if (const auto took = wait_taken(); took < 650ms || took > 1500ms) return 2;
    {
      const PutBackScope nested;  // scopes nest: the inner one's end is not the put-back's
    }
    if (const auto took = wait_taken(); took < 650ms || took > 1500ms) return 3;
  }
  // What is left of the cleanup gets the stop's bound anew, counted from the put-back's end.
  const auto closed = Clock::now();
  if (stop_deadline() < closed + 100ms || stop_deadline() > closed + 300ms) return 4;
  if (wait_taken() > 450ms) return 5;
  return 0;
}

TEST_P(RequestPathsDeathTest, APutBackWaitsItsOwnTimeOutsWhileTheProcessStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const RequestPath path = GetParam();
  EXPECT_EXIT(std::_Exit(silent_requests_while_stopping(path)), ::testing::ExitedWithCode(0), "");
}

// An actor that takes nothing: a request that has to wait for room on the channel still ends
// at its deadline.
TEST_P(RequestPaths, AStuckActorGivesATimeoutEvenBeforeTheRequestIsQueued) {
  MessageConfig config = fast_config();
  config.channel_capacity = 1;
  config.retry_enabled = false;
  Link link(config, GetParam());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  link.device().set_responder([released](const core::Frame&) {
    released.wait();  // the actor's send never returns meanwhile
    return std::vector<Bytes>{};
  });
  auto first = link.request_async(get_frame(1));
  ASSERT_TRUE(link.device().wait_sent(1, 2s));
  auto second = link.request_async(get_frame(2));  // fills the channel
  auto third = link.request_async(get_frame(3));   // waits for room
  for (auto* f : {&first, &second, &third}) {
    ASSERT_EQ(f->wait_for(2s), std::future_status::ready);
    EXPECT_EQ(f->get().error(), ClientError::operation_timeout());
  }
  release.set_value();
}

// ---- the blocking path's own behaviours ----

TEST(BlockingRequests, ManyThreadsEachGetTheirOwnReply) {
  Link link(fast_config(), RequestPath::Blocking);
  link.device().set_responder(answer_gets);
  std::vector<std::future<int>> threads;
  for (std::uint8_t t = 1; t <= 4; ++t) {
    threads.push_back(std::async(std::launch::async, [&link, t] {
      int wrong = 0;
      for (int i = 0; i < 100; ++i) {
        auto reply = link.request(get_frame(t));
        if (!reply || reply->payload()[5] != t) ++wrong;
      }
      return wrong;
    }));
  }
  for (auto& t : threads) EXPECT_EQ(t.get(), 0);
  EXPECT_EQ(link.messages().stats().requests.load(), 400u);
}

// The runtime the requester names stops first (the actor's own runtime stays up, so that the
// test can end it cleanly).
TEST(BlockingRequests, ARequestOutlivingItsRuntimeEndsAsDisconnected) {
  Link link(patient_config(), RequestPath::Blocking);
  auto other = Runtime::create("msg-other", 2);
  auto pending = std::async(std::launch::async, [&] {
    RequestWaiter waiter;
    auto reply = link.messages().request_blocking(get_frame(1), waiter, *other);
    return reply ? std::optional<ClientError>() : std::optional<ClientError>(reply.error());
  });
  ASSERT_TRUE(link.device().wait_sent(1, 1s));
  const auto start = std::chrono::steady_clock::now();
  other->shutdown();
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(pending.get(), ClientError::disconnected());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // its own limit is 5 s
  RequestWaiter waiter;
  auto later = link.messages().request_blocking(get_frame(2), waiter, *other);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), ClientError::disconnected());
}

/// A loopback UDP pair: `client` is the connection's socket (the direct path sends on it),
/// `peer` what a device would receive.
struct SocketPair {
  asio::io_context io;
  asio::ip::udp::socket peer{io, {asio::ip::make_address_v4("127.0.0.1"), 0}};
  std::shared_ptr<DatagramSocket> client = connected_to(peer);

  static std::shared_ptr<DatagramSocket> connected_to(asio::ip::udp::socket& peer) {
    asio::ip::udp::socket s(peer.get_executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
    s.connect(peer.local_endpoint());
    s.non_blocking(true);
    return DatagramSocket::adopt(s.release()).value();
  }

  /// The next datagram the peer receives within `limit`, if any.
  std::optional<core::Frame> received_within(std::chrono::milliseconds limit) {
    pollfd p{peer.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    std::array<std::uint8_t, core::kMaxFrameSize> buffer;
    const ssize_t n = ::recv(peer.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0) return std::nullopt;
    auto frame = core::Frame::decode(
        std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    if (!frame) return std::nullopt;
    return *frame;
  }
  /// Sends `bytes` from the peer to the connection's socket.
  void answer(const Bytes& bytes) { peer.send_to(asio::buffer(bytes), client->local_endpoint()); }
};

// A blocking request is sent by its own thread, an asynchronous one by its coroutine: neither
// is handed to the actor.
TEST(BlockingRequests, WithNoSendInFlightTheCallingThreadSendsOnTheSocket) {
  for (const RequestPath path : {RequestPath::Blocking, RequestPath::Async}) {
    SCOPED_TRACE(path == RequestPath::Blocking ? "blocking" : "async");
    SocketPair sockets;
    Link link(patient_config(), path, sockets.client);
    auto pending = link.request_async(get_frame(3));
    auto sent = sockets.received_within(2s);
    ASSERT_TRUE(sent) << "nothing reached the socket's peer";
    EXPECT_EQ(sent->header.msg_type, MsgType::GET);
    EXPECT_EQ(sent->header.seq, 1u);
    EXPECT_TRUE(link.device().sent().empty()) << "sent by the actor too";
    link.device().inject(answer_gets(*sent)[0]);  // the reply comes in through the actor
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    auto reply = pending.get();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->payload()[5], 3);
  }
}

// Here the actor's link is the in-memory one: only the requester's own thread reads the socket.
TEST(BlockingRequests, TheRequesterReadsItsOwnReplyFromTheSocket) {
  SocketPair sockets;
  Link link(patient_config(), RequestPath::Blocking, sockets.client);
  auto pending = link.request_async(get_frame(4));
  auto sent = sockets.received_within(2s);
  ASSERT_TRUE(sent);
  sockets.answer(answer_gets(*sent)[0]);
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  auto reply = pending.get();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->header.seq, sent->header.seq);
  EXPECT_EQ(reply->payload()[5], 4);
  EXPECT_TRUE(link.device().sent().empty());
}

// The first requester reads the socket; the second sleeps on its waiter and is woken by the
// first, which reads the second's reply before its own.
TEST(BlockingRequests, TheReadingRequesterCompletesAnotherRequestsReply) {
  SocketPair sockets;
  Link link(patient_config(), RequestPath::Blocking, sockets.client);
  auto first = link.request_async(get_frame(5));
  auto first_sent = sockets.received_within(2s);
  ASSERT_TRUE(first_sent);
  auto second = link.request_async(get_frame(6));
  auto second_sent = sockets.received_within(2s);
  ASSERT_TRUE(second_sent) << "the second request did not go out on the socket";
  sockets.answer(answer_gets(*second_sent)[0]);
  ASSERT_EQ(second.wait_for(2s), std::future_status::ready);
  auto second_reply = second.get();
  ASSERT_TRUE(second_reply) << second_reply.error().message();
  EXPECT_EQ(second_reply->payload()[5], 6);
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
  sockets.answer(answer_gets(*first_sent)[0]);
  ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
  auto first_reply = first.get();
  ASSERT_TRUE(first_reply) << first_reply.error().message();
  EXPECT_EQ(first_reply->payload()[5], 5);
}

// A host message's STREAM_DATA frame, written into a buffer or built as a vector: the header,
// the next sequence number of the link, the 10-byte prefix, the message; a frame beyond the
// buffer (a small buffer, or a message beyond one frame) is refused.
TEST(StreamDataFrames, AHostMessageInABufferOrAVector) {
  Link link;
  Bytes data(241);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  std::array<std::uint8_t, core::kStreamPrefixSize> prefix{};
  core::write_stream_prefix(core::StreamPrefix{42, 1234567890123u}, prefix);
  const auto check = [&](std::span<const std::uint8_t> bytes, std::uint32_t seq) {
    auto view = core::decode_frame_view(bytes);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->header.msg_type, MsgType::STREAM_DATA);
    EXPECT_EQ(view->header.session_id, 0x1001u);
    EXPECT_EQ(view->header.target_id, 7u);
    EXPECT_EQ(view->header.seq, seq);
    Bytes expected(prefix.begin(), prefix.end());
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(Bytes(view->payload.begin(), view->payload.end()), expected);
  };
  std::array<std::uint8_t, core::kMaxFrameSize> buffer{};
  auto written =
      write_stream_data_frame(link.messages(), 0x1001, 7, 42, 1234567890123u, data, buffer);
  ASSERT_TRUE(written) << written.error().message();
  check(std::span<const std::uint8_t>(buffer.data(), *written), 1);
  auto built = build_stream_data_frame(link.messages(), 0x1001, 7, 42, 1234567890123u, data);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->size(), *written);
  check(*built, 2);

  std::array<std::uint8_t, 64> small{};
  auto refused = write_stream_data_frame(link.messages(), 0x1001, 7, 42, 0, data, small);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Protocol error: Encode failed: BufferTooSmall");
  const Bytes too_long(core::kMaxPayload - core::kStreamPrefixSize + 1);
  auto long_refused = write_stream_data_frame(link.messages(), 0x1001, 7, 42, 0, too_long, buffer);
  ASSERT_FALSE(long_refused);
  EXPECT_EQ(long_refused.error().message(), "Protocol error: Encode failed: BufferTooSmall");
}

// A datagram that is no waiting request's reply is the receive loop's, and so is everything
// that came after it, replies too: the requester that took them out gives the role back with
// them, the loop's watch is readable for them though the socket is empty, and the loop's
// receives hand them over in their order before anything that came later. The requester then
// waits on its waiter, which the receive loop completes.
TEST(BlockingRequests, TheRequesterHandsOtherDatagramsToTheLoopFirst) {
  SocketPair sockets;
  Link link(patient_config(), RequestPath::Blocking, sockets.client);
  const auto stream_datagram = [](std::uint8_t marker) {
    core::Frame stream;
    stream.header.msg_type = MsgType::STREAM_DATA;
    stream.header.session_id = 0x1001;
    EXPECT_TRUE(stream.set_payload(Bytes{1, 2, marker}));
    std::array<std::uint8_t, core::kMaxFrameSize> encoded;
    const std::size_t n = stream.encode(encoded).value();
    return Bytes(encoded.begin(), encoded.begin() + static_cast<long>(n));
  };
  // The link's first request is number 1: its reply waits in the socket between two stream
  // datagrams before it is even sent, so that its thread takes all three out together.
  core::Frame request = get_frame(7);
  request.header.seq = 1;
  const Bytes reply_bytes = answer_gets(request)[0];
  const Bytes first = stream_datagram(1);
  const Bytes second = stream_datagram(2);
  const Bytes later = stream_datagram(3);
  for (const Bytes* b : {&first, &reply_bytes, &second}) sockets.answer(*b);

  auto pending = link.request_async(get_frame(7));
  auto sent = sockets.received_within(2s);
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->header.seq, 1u);
  const auto readable = [](int fd, int within_ms = 0) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, within_ms) == 1;
  };
  // The requester's thread reads the socket while it waits: the datagrams go (the socket is
  // empty a moment before the thread has handed them to the loop's watch).
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (readable(sockets.client->native_handle()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(readable(sockets.client->native_handle()))
      << "the requester left them in the socket";
  EXPECT_TRUE(readable(sockets.client->loop_watch(), 2000))
      << "the loop is not told of the datagrams kept for it";
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout)
      << "its reply, behind a stream datagram, was taken before the loop had that";

  sockets.answer(later);
  std::array<std::uint8_t, core::kMaxFrameSize> buffer{};
  const auto loop_receives = [&]() -> std::optional<Bytes> {
    pollfd p{sockets.client->loop_watch(), POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return std::nullopt;
    const ssize_t n = sockets.client->receive_for_loop(buffer);
    if (n < 0) return std::nullopt;
    return Bytes(buffer.begin(), buffer.begin() + n);
  };
  for (const Bytes* expected : {&first, &reply_bytes, &second, &later}) {
    EXPECT_EQ(loop_receives(), std::optional<Bytes>(*expected));
  }
  EXPECT_FALSE(readable(sockets.client->loop_watch()))
      << "the watch stays readable with nothing left";
  // Here the receive loop's link is the in-memory one: the reply reaches the request through it.
  link.device().inject(reply_bytes);
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  auto reply = pending.get();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->payload()[5], 7);
}

// The actor's send holds the link for 200 ms; a request meanwhile, blocking or not, must not go
// out on the socket beside it, but wait its turn behind the actor.
TEST(BlockingRequests, WhileTheActorSendsTheRequestWaitsItsTurn) {
  for (const RequestPath path : {RequestPath::Blocking, RequestPath::Async}) {
    SCOPED_TRACE(path == RequestPath::Blocking ? "blocking" : "async");
    SocketPair sockets;
    Link link(patient_config(), path, sockets.client);
    link.device().set_send_delay(200ms);
    core::Frame held = get_frame(1);
    std::array<std::uint8_t, core::kMaxFrameSize> buffer{};
    const std::size_t size = held.encode(buffer).value();
    auto first = std::async(
        std::launch::async,
        [&link, bytes = Bytes(buffer.begin(), buffer.begin() + static_cast<long>(size))] {
          return block_on(link.runtime(), link.messages().send(bytes));
        });
    ASSERT_TRUE(link.device().wait_sends_begun(1, 2s));
    auto second = link.request_async(get_frame(2));
    ASSERT_TRUE(link.device().wait_sent(2, 2s)) << "the request never reached the link";
    EXPECT_FALSE(sockets.received_within(50ms)) << "sent beside the actor's send";
    EXPECT_EQ(link.device().max_concurrent_sends(), 1);
    EXPECT_EQ(link.device().torn_sends(), 0);
    auto frames = link.device().sent();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].payload()[2], 2);
    link.device().inject(answer_gets(frames[1])[0]);
    ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(first.get());
    ASSERT_EQ(second.wait_for(2s), std::future_status::ready);
    auto reply = second.get();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->payload()[5], 2);
  }
}

double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// A device that answers 3 ms late: the requester reading the socket must sleep until the
// reply comes, not watch the socket busily (which costs its CPU the whole wait). Its thread's
// CPU per request stays a small part of the wait (a tenth at most; measured: 50-100 us).
TEST(BlockingRequests, ARequesterOfASlowDeviceSleepsInsteadOfWatchingTheSocket) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's own CPU per request is of the order measured";
  SocketPair sockets;
  Link link(patient_config(), RequestPath::Blocking, sockets.client);
  std::atomic<bool> stop{false};
  std::thread device([&] {
    while (!stop) {
      auto request = sockets.received_within(100ms);
      if (!request) continue;
      std::this_thread::sleep_for(3ms);
      sockets.answer(answer_gets(*request)[0]);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      t.join();
    }
  } join{stop, device};

  constexpr int kRequests = 20;
  double cpu_us = 0;
  for (int i = 0; i < kRequests; ++i) {
    const double before = thread_cpu_us();
    auto reply = link.request(get_frame(static_cast<std::uint16_t>(i + 1)));
    cpu_us += thread_cpu_us() - before;
    ASSERT_TRUE(reply) << reply.error().message();
    ASSERT_EQ(reply->payload()[5], i + 1);
  }
  EXPECT_TRUE(link.device().sent().empty()) << "the requests did not go out on the socket";
  EXPECT_LT(cpu_us / kRequests, 300.0) << "CPU per request, microseconds (the wait is 3000)";
}

/// The receives (`recv`) this process has made so far on the descriptor counted; `fd` is the
/// one counted from now on (-1: none).
long receives_counted_on(int fd);

/// A connection over a real UDP link, its actor on a runtime of one worker (as a device
/// connection's), to a loopback device thread that answers every GET at once (but those of
/// `kSilentResource`) and can push stream messages on the same socket.
class LoopbackLink {
 public:
  static constexpr std::string_view kRuntimeName = "msg-loopback";
  static constexpr std::uint16_t kSilentResource = 99;

  explicit LoopbackLink(MessageConfig config)
      : runtime_(Runtime::create(std::string(kRuntimeName), 1, Runtime::Blocking::ServedInPlace)) {
    auto transport = UdpTransport::connect(runtime_->executor(),
                                           endpoint_text(device_.local_endpoint()), "127.0.0.1");
    if (!transport) {
      ADD_FAILURE() << transport.error().message();
      return;
    }
    DatagramSocketRef socket = (*transport)->socket();
    messages_.emplace(MessageManager::create(runtime_->executor(), std::move(*transport), config,
                                             std::move(socket)));
    device_thread_ = std::thread([this] { answer(); });
  }
  ~LoopbackLink() {
    stop_ = true;
    if (device_thread_.joinable()) device_thread_.join();
    if (messages_) {
      EXPECT_TRUE(messages_->stop(2s));
    }
    messages_.reset();
    runtime_->shutdown();
  }

  MessageManager& messages() { return *messages_; }
  Runtime& runtime() { return *runtime_; }
  /// The device goes away: its port is closed, and the system refuses what is sent to it.
  void close_device() {
    stop_ = true;
    if (device_thread_.joinable()) device_thread_.join();
    std::lock_guard lock(mutex_);
    device_.close();
  }
  /// Sends `bytes` from the device to the connection (once it has heard from it).
  void push(const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    if (client_ && device_.is_open()) device_.send_to(asio::buffer(bytes), *client_);
  }

 private:
  void answer() {
    std::array<std::uint8_t, core::kMaxFrameSize> buffer;
    while (!stop_) {
      pollfd p{device_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      asio::ip::udp::endpoint from;
      std::error_code ec;
      const std::size_t n = device_.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec) continue;
      auto request = core::Frame::decode(std::span<const std::uint8_t>(buffer.data(), n));
      if (!request) continue;
      std::lock_guard lock(mutex_);
      client_ = from;
      if (request->header.msg_type == MsgType::GET && request->payload()[2] == kSilentResource)
        continue;
      for (const Bytes& reply : answer_gets(*request))
        device_.send_to(asio::buffer(reply), from, 0, ec);
    }
  }

  asio::io_context io_;
  asio::ip::udp::socket device_{io_, {asio::ip::make_address_v4("127.0.0.1"), 0}};
  std::shared_ptr<Runtime> runtime_;
  std::optional<MessageManager> messages_;
  std::mutex mutex_;
  std::optional<asio::ip::udp::endpoint> client_;
  std::atomic<bool> stop_{false};
  std::thread device_thread_;
};

/// No retransmission, and a sweep once a second: the actor's own timers wake its runtime
/// rarely, so that the wake-ups a test counts are those of the datagrams.
MessageConfig quiet_config() {
  MessageConfig c = patient_config();
  c.retry_check_interval_ms = 1000;
  return c;
}

/// `threads` requesters' threads on `link`, each making `requests_each` blocking GETs of a
/// resource of its own: each must get its own replies.
void run_requesters(LoopbackLink& link, int threads, int requests_each) {
  std::vector<std::future<int>> running;
  for (int t = 0; t < threads; ++t) {
    running.push_back(std::async(std::launch::async, [&link, t, requests_each] {
      int wrong = 0;
      RequestWaiter waiter;
      const auto resource = static_cast<std::uint16_t>(t + 1);
      for (int i = 0; i < requests_each; ++i) {
        auto reply = link.messages().request_blocking(get_frame(resource), waiter, link.runtime());
        if (!reply || reply->payload[5] != resource) ++wrong;
      }
      return wrong;
    }));
  }
  for (auto& r : running) EXPECT_EQ(r.get(), 0) << "replies that did not reach their requester";
}

// Requesters' threads that read the socket themselves take the replies without the
// connection's runtime being woken for each: its worker sleeps through nearly all of them
// (it is woken for a datagram only when no requester reads; once for each reply, were it to
// watch the socket beside them). Each thread gets its own replies. Quiet, the worker wakes
// 0-4 times a row; the bound of one wake-up in ten replies leaves room for the gaps a loaded
// machine puts between requests and still fails a worker woken for every reply.
TEST(BlockingRequests, RepliesTakenByRequestersDoNotWakeTheConnectionsRuntime) {
  struct Row {
    int threads;
    int requests_each;
  };
  for (const Row row : {Row{1, 400}, Row{4, 200}, Row{16, 50}}) {
    SCOPED_TRACE(fmt::format("{} requesters", row.threads));
    LoopbackLink link(quiet_config());
    // The connect and the first exchange are over before the count begins.
    {
      RequestWaiter waiter;
      ASSERT_TRUE(link.messages().request_blocking(get_frame(1), waiter, link.runtime()));
    }
    const double before = test::named_threads_spent(LoopbackLink::kRuntimeName).sleeps;
    run_requesters(link, row.threads, row.requests_each);
    const double wakes = test::named_threads_spent(LoopbackLink::kRuntimeName).sleeps - before;
    const int requests = row.threads * row.requests_each;
    EXPECT_LT(wakes, requests / 10.0)
        << "wake-ups of the connection's runtime for " << requests << " replies";
  }
}

// A reply costs the connection one receive from its socket, whoever takes it: no look at a
// datagram before it is taken, no look for more after a lone requester's own reply, and the
// replies that wait in the socket together are taken out together. (A reply that comes while
// the receive loop has the role is the loop's, which looks for more after it: a tenth more
// receives are allowed for those.)
TEST(BlockingRequests, EachReplyIsReceivedFromTheSocketOnce) {
  struct Row {
    int threads;
    int requests_each;
  };
  for (const Row row : {Row{1, 300}, Row{4, 150}, Row{16, 40}}) {
    SCOPED_TRACE(fmt::format("{} requesters", row.threads));
    LoopbackLink link(quiet_config());
    {
      RequestWaiter waiter;
      ASSERT_TRUE(link.messages().request_blocking(get_frame(1), waiter, link.runtime()));
    }
    const auto socket = link.messages().socket().lock();
    ASSERT_TRUE(socket);
    const long before = receives_counted_on(socket->native_handle());
    run_requesters(link, row.threads, row.requests_each);
    const long receives = receives_counted_on(-1) - before;
    const int replies = row.threads * row.requests_each;
    EXPECT_LE(receives, replies * 11 / 10)
        << receives << " receives from the socket for " << replies << " replies";
  }
}

double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The device's port is closed: the system's refusal of the requests (a port-unreachable
// answer) is left on the socket as an error, which a reading requester takes and skips as
// the receive loop does, instead of leaving it there for the next reader: the requests end
// at their time-out, and the threads that wait for them sleep meanwhile.
TEST(BlockingRequests, ARefusedRequestsReadersSleepUntilTheirTimeOut) {
  MessageConfig config = quiet_config();
  config.request_timeout_ms = 400;
  LoopbackLink link(config);
  {
    RequestWaiter waiter;
    ASSERT_TRUE(link.messages().request_blocking(get_frame(1), waiter, link.runtime()));
  }
  link.close_device();
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const double cpu_before = process_cpu_ms();
  std::vector<std::future<std::pair<std::optional<ClientError>, Clock::time_point>>> requesters;
  for (std::uint16_t t = 1; t <= 4; ++t) {
    requesters.push_back(std::async(std::launch::async, [&link, t] {
      RequestWaiter waiter;
      auto reply = link.messages().request_blocking(get_frame(t), waiter, link.runtime());
      return std::pair(
          reply ? std::optional<ClientError>() : std::optional<ClientError>(reply.error()),
          Clock::now());
    }));
  }
  for (auto& r : requesters) {
    ASSERT_EQ(r.wait_for(3s), std::future_status::ready);
    const auto [error, ended] = r.get();
    EXPECT_EQ(error, ClientError::operation_timeout());
    EXPECT_GE(ended - start, 400ms);
    EXPECT_LT(ended - start, 1500ms);
  }
  const double cpu_ms = process_cpu_ms() - cpu_before;
  EXPECT_LT(cpu_ms, 150.0) << "CPU of the process while four requests waited 400 ms for nothing";
}

// While requesters' threads hold the reader role, the device pushes a stream at 1 kHz on
// the same socket: each pushed message reaches the connection's receive loop (the reader that
// finds one hands the role back to the loop), once, in order and without waiting for a
// requester to let go of the role; and every request keeps getting its own reply in time.
TEST(BlockingRequests, PushedStreamMessagesReachTheLoopWhileRequestersReadTheSocket) {
  constexpr std::uint16_t kStream = 42;
  constexpr int kMessages = 300;
  LoopbackLink link(quiet_config());
  auto [sender, receiver] = base::channel::make_broadcast<StreamBytes>(kMessages);
  ASSERT_TRUE(link.messages().command_sender().send(
      MessageCommand{MessageCommand::RegisterStream{kStream, std::move(sender)}}));
  {
    // A send through the actor's queue, behind the registration: once it is out, the
    // registration is done (and the device has learnt the connection's address).
    std::array<std::uint8_t, core::kMaxFrameSize> buffer{};
    const std::size_t size = get_frame(LoopbackLink::kSilentResource).encode(buffer).value();
    ASSERT_TRUE(block_on(
        link.runtime(),
        link.messages().send(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(size)))));
    RequestWaiter waiter;
    ASSERT_TRUE(link.messages().request_blocking(get_frame(1), waiter, link.runtime()));
  }
  std::atomic<bool> done{false};
  std::vector<std::future<int>> requesters;
  for (int t = 0; t < 4; ++t) {
    requesters.push_back(std::async(std::launch::async, [&link, &done, t] {
      int wrong = 0;
      RequestWaiter waiter;
      const auto resource = static_cast<std::uint16_t>(t + 1);
      while (!done.load()) {
        const auto start = std::chrono::steady_clock::now();
        auto reply = link.messages().request_blocking(get_frame(resource), waiter, link.runtime());
        if (!reply || reply->payload[5] != resource ||
            std::chrono::steady_clock::now() - start > 1s) {
          ++wrong;
        }
      }
      return wrong;
    }));
  }
  using Clock = std::chrono::steady_clock;
  std::thread pusher([&link] {
    std::array<std::uint8_t, core::kMaxFrameSize> frame;
    auto next = Clock::now();
    for (int i = 0; i < kMessages; ++i) {
      Bytes data(12);
      const auto at = Clock::now().time_since_epoch().count();
      std::memcpy(data.data(), &i, 4);
      std::memcpy(data.data() + 4, &at, 8);
      auto n = write_stream_data_frame(link.messages(), 0x1001, 1, kStream, 0, data, frame);
      if (!n) return;
      link.push(Bytes(frame.begin(), frame.begin() + static_cast<long>(*n)));
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
  });
  std::vector<int> got;
  Clock::duration longest{};
  while (got.size() < static_cast<std::size_t>(kMessages)) {
    auto message = receiver.recv_for(2s);
    if (!message) break;
    const auto& bytes = **message;
    ASSERT_GE(bytes.size(), 12u);
    int index = 0;
    Clock::rep at = 0;
    std::memcpy(&index, bytes.data() + bytes.size() - 12, 4);
    std::memcpy(&at, bytes.data() + bytes.size() - 8, 8);
    longest = std::max(longest, Clock::now() - Clock::time_point(Clock::duration(at)));
    got.push_back(index);
  }
  pusher.join();
  done = true;
  for (auto& r : requesters) EXPECT_EQ(r.get(), 0) << "requests without their reply within 1 s";
  std::vector<int> sent(kMessages);
  for (int i = 0; i < kMessages; ++i) sent[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(got, sent);
  // Left in the socket, a message would wait for the next hand-back at best; a requester
  // waiting on a reply that nobody reads would hold the role for its whole time-out (5 s).
  EXPECT_LT(longest, 500ms) << "the longest a pushed message took to reach the loop";
}

// A request that the device never answers, whose thread holds the reader role the whole
// time, neither keeps the others from their replies (its thread reads them, or hands the role
// on) nor outlives its own end: its time-out, or the connection's stop.
TEST(BlockingRequests, AnUnansweredReaderStarvesNobodyAndEndsOnTime) {
  enum class End { TimeOut, Stop };
  for (const End end : {End::TimeOut, End::Stop}) {
    SCOPED_TRACE(end == End::TimeOut ? "time-out" : "stop");
    MessageConfig config = quiet_config();
    config.request_timeout_ms = end == End::TimeOut ? 600 : 5000;
    LoopbackLink link(config);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto unanswered = std::async(std::launch::async, [&link] {
      RequestWaiter waiter;
      auto reply = link.messages().request_blocking(get_frame(LoopbackLink::kSilentResource),
                                                    waiter, link.runtime());
      return std::pair(
          reply ? std::optional<ClientError>() : std::optional<ClientError>(reply.error()),
          Clock::now());
    });
    std::this_thread::sleep_for(20ms);  // it sent first, so it reads (or will be handed the role)
    std::vector<std::future<Clock::duration>> others;
    for (std::uint16_t t = 1; t <= 3; ++t) {
      others.push_back(std::async(std::launch::async, [&link, t] {
        RequestWaiter waiter;
        Clock::duration longest{};
        for (int i = 0; i < 100; ++i) {
          const auto begun = Clock::now();
          auto reply = link.messages().request_blocking(get_frame(t), waiter, link.runtime());
          if (!reply || reply->payload[5] != t) return Clock::duration::max();
          longest = std::max(longest, Clock::now() - begun);
        }
        return longest;
      }));
    }
    for (auto& o : others) {
      EXPECT_LT(o.get(), 300ms) << "the longest round trip beside the unanswered request";
    }
    std::optional<Clock::time_point> stopped_at;
    if (end == End::Stop) {
      ASSERT_EQ(unanswered.wait_for(0s), std::future_status::timeout);
      stopped_at = Clock::now();
      EXPECT_TRUE(link.messages().stop(2s));
    }
    ASSERT_EQ(unanswered.wait_for(3s), std::future_status::ready);
    const auto [error, ended] = unanswered.get();
    if (end == End::TimeOut) {
      EXPECT_EQ(error, ClientError::operation_timeout());
      EXPECT_GE(ended - start, 600ms);
      EXPECT_LT(ended - start, 1500ms);
    } else {
      EXPECT_EQ(error, ClientError::disconnected());
      EXPECT_LT(ended - *stopped_at, 500ms) << "from the stop to the requester's end";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(MessageManager, RequestPaths,
                         ::testing::Values(RequestPath::Async, RequestPath::Blocking),
                         [](const auto& info) {
                           return info.param == RequestPath::Async ? "Async" : "Blocking";
                         });
INSTANTIATE_TEST_SUITE_P(MessageManager, RequestPathsDeathTest,
                         ::testing::Values(RequestPath::Async, RequestPath::Blocking),
                         [](const auto& info) {
                           return info.param == RequestPath::Async ? "Async" : "Blocking";
                         });

std::atomic<int> g_counted_descriptor{-1};
std::atomic<long> g_receives_counted{0};

long receives_counted_on(int fd) {
  g_counted_descriptor.store(fd, std::memory_order_relaxed);
  return g_receives_counted.load(std::memory_order_relaxed);
}

}  // namespace
}  // namespace ovix::client

// Every `recv` and `recvmmsg` of this program passes through here on its way to the system's,
// so that a test can count the receives that the connection makes on its socket (the client's
// code takes datagrams out of a UDP socket with these two).
extern "C" ssize_t recv(int fd, void* buffer, size_t size, int flags) {
  using Recv = ssize_t (*)(int, void*, size_t, int);
  static const Recv next = reinterpret_cast<Recv>(::dlsym(RTLD_NEXT, "recv"));
  if (fd == ovix::client::g_counted_descriptor.load(std::memory_order_relaxed)) {
    ovix::client::g_receives_counted.fetch_add(1, std::memory_order_relaxed);
  }
  return next(fd, buffer, size, flags);
}

extern "C" int recvmmsg(int fd, mmsghdr* messages, unsigned int count, int flags, timespec* limit) {
  using Recv = int (*)(int, mmsghdr*, unsigned int, int, timespec*);
  static const Recv next = reinterpret_cast<Recv>(::dlsym(RTLD_NEXT, "recvmmsg"));
  if (fd == ovix::client::g_counted_descriptor.load(std::memory_order_relaxed)) {
    ovix::client::g_receives_counted.fetch_add(1, std::memory_order_relaxed);
  }
  return next(fd, messages, count, flags, limit);
}
