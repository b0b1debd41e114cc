// Asynchronous requests of the message manager: the caller's own limit, a cancelled wait,
// where a reply resumes its requester, and requests renewed with a new frame per attempt.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client/compact_fields.hpp"
#include "client/message/manager_test_support.hpp"
#include "client/testing/log_capture.hpp"
#include "client/transport/udp.hpp"

namespace ovix::client {
namespace {

using namespace message_testing;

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
    return frame_received_within(peer_, limit);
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

}  // namespace
}  // namespace ovix::client
