// Blocking requests over a loopback socket pair: the requester's own thread sends its request
// and reads the socket, for its own reply and others', hands what is not a reply to the receive
// loop and sleeps while it waits.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <ctime>
#include <future>
#include <thread>

#include "client/message/manager_test_support.hpp"
#include "client/transport/datagram_socket.hpp"
#include "support/sanitizers.hpp"
#include "support/wait.hpp"

namespace ovix::client {
namespace {

using namespace message_testing;

using test::kSanitized;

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
    return frame_received_within(peer, limit);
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

// The actor's send holds the link until the test lets it go; a request meanwhile, blocking or
// not, must not go out on the socket beside it, but wait its turn behind the actor: an
// asynchronous one is handed to the actor; a blocking one's thread waits a few yields for the
// actor's send to end before it hands the request over, so on a loaded machine, where the
// yields outlast the hold, it may send on the socket once the link is free. (Held for a fixed
// time instead, the hold could end before the request was made.)
TEST(BlockingRequests, WhileTheActorSendsTheRequestWaitsItsTurn) {
  for (const RequestPath path : {RequestPath::Blocking, RequestPath::Async}) {
    SCOPED_TRACE(path == RequestPath::Blocking ? "blocking" : "async");
    SocketPair sockets;
    Link link(patient_config(), path, sockets.client);
    link.device().hold_sends();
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
    // Counted as it is registered, just before it is sent or handed to the actor.
    ASSERT_TRUE(test::wait_until([&] { return link.messages().stats().requests.load() == 1; }, 5s));
    EXPECT_FALSE(sockets.received_within(50ms)) << "sent beside the actor's send";
    link.device().release_sends();
    std::optional<core::Frame> out;  // the request as it went out, once the link was free
    bool on_the_socket = false;
    for (const auto end = std::chrono::steady_clock::now() + 5s;
         !out && std::chrono::steady_clock::now() < end;) {
      out = sockets.received_within(10ms);
      on_the_socket = out.has_value();
      if (const auto frames = link.device().sent(); !out && frames.size() >= 2) out = frames[1];
    }
    ASSERT_TRUE(out) << "the request never went out";
    EXPECT_FALSE(sockets.received_within(50ms)) << "sent more than once";
    EXPECT_EQ(link.device().sent().size(), on_the_socket ? 1u : 2u) << "sent more than once";
    if (path == RequestPath::Async) {
      EXPECT_FALSE(on_the_socket) << "not handed to the actor";
    }
    EXPECT_EQ(link.device().max_concurrent_sends(), 1);
    EXPECT_EQ(link.device().torn_sends(), 0);
    EXPECT_EQ(out->payload()[2], 2);
    link.device().inject(answer_gets(*out)[0]);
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

}  // namespace
}  // namespace ovix::client
