#include "client/transport/udp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cstring>
#include <thread>
#include <variant>
#include <vector>

#include "client/request_frames.hpp"
#include "client/transport/datagram_socket.hpp"
#include "support/run_task.hpp"

namespace ovix::client {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// A device stand-in: a blocking UDP socket on 127.0.0.1.
struct LoopbackPeer {
  asio::io_context context;
  udp::socket socket{context, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string address() const { return endpoint_text(socket.local_endpoint()); }
  Bytes receive(udp::endpoint& from) {
    Bytes buffer(2048);
    const auto n = socket.receive_from(asio::buffer(buffer), from);
    buffer.resize(n);
    return buffer;
  }
};

using test::run_on_context;

TEST(UdpTransport, ExchangesDatagramsWithItsPeer) {
  LoopbackPeer peer;
  run_on_context([&](asio::io_context& io) -> asio::awaitable<void> {
    auto transport = UdpTransport::connect(io.get_executor(), peer.address(), "127.0.0.1");
    EXPECT_TRUE(transport.has_value());
    if (!transport) co_return;
    auto& t = **transport;
    EXPECT_EQ(t.info().address, peer.address());
    EXPECT_EQ(t.info().transport, DeviceTransport::Udp);
    EXPECT_EQ(t.info().handedness, kHandUnknown);
    EXPECT_FALSE(t.info().serial_number);
    EXPECT_EQ(t.socket()->local_endpoint().address().to_string(), "127.0.0.1");

    const Bytes frame = {0x5A, 0x10, 1, 2, 3};
    EXPECT_TRUE(co_await t.send(frame));
    udp::endpoint from;
    EXPECT_EQ(peer.receive(from), frame);
    peer.socket.send_to(asio::buffer(Bytes{9, 8, 7}), from);
    Bytes buffer(1500);
    auto n = co_await t.recv(std::span(buffer));
    EXPECT_EQ(n.value_or(0), 3u);
    EXPECT_EQ(buffer[0], 9);
    EXPECT_TRUE(co_await t.close());
    EXPECT_NE(::fcntl(t.socket()->native_handle(), F_GETFD), -1) << "closed by close()";
  });
}

TEST(UdpTransport, BindsToAnyInterfaceWithoutALocalAddress) {
  LoopbackPeer peer;
  asio::io_context io;
  auto transport = UdpTransport::connect(io.get_executor(), peer.address());
  ASSERT_TRUE(transport.has_value());
  EXPECT_NE((*transport)->socket()->local_endpoint().port(), 0);
}

TEST(UdpTransport, RefusesMalformedAddresses) {
  asio::io_context io;
  EXPECT_EQ(UdpTransport::connect(io.get_executor(), "127.0.0.1").error().message(),
            "IO error: invalid socket address");
  EXPECT_EQ(UdpTransport::connect(io.get_executor(), "127.0.0.1:http").error().message(),
            "IO error: invalid port value");
  EXPECT_EQ(UdpTransport::connect(io.get_executor(), "127.0.0.1:70000").error().message(),
            "IO error: invalid port value");
}

// An abandoned receive (it lost a race to a timer) leaves the datagram for the next one.
TEST(UdpTransport, AnAbandonedReceiveLosesNoDatagram) {
  LoopbackPeer peer;
  run_on_context([&](asio::io_context& io) -> asio::awaitable<void> {
    auto t = std::move(UdpTransport::connect(io.get_executor(), peer.address()).value());
    const Bytes hello = {1};
    EXPECT_TRUE(co_await t->send(hello));
    udp::endpoint from;
    peer.receive(from);
    Bytes buffer(1500);
    for (int round = 0; round < 20; ++round) {
      asio::steady_timer timer(io, 1ms);
      auto first = co_await (t->recv(std::span(buffer)) || timer.async_wait(asio::use_awaitable));
      EXPECT_EQ(first.index(), 1u);
    }
    peer.socket.send_to(asio::buffer(Bytes{4, 2}), from);
    auto n = co_await t->recv(std::span(buffer));
    EXPECT_EQ(n.value_or(0), 2u);
  });
}

// A receive that loses its race after the datagram has come (the other side is done first,
// the datagram already there) must not lose it: every datagram reaches a later receive, once
// and in the order sent.
TEST(UdpTransport, AReceiveAbandonedAfterItsDatagramCameLosesNothing) {
  LoopbackPeer peer;
  run_on_context([&](asio::io_context& io) -> asio::awaitable<void> {
    auto t = std::move(UdpTransport::connect(io.get_executor(), peer.address()).value());
    const Bytes hello = {1};
    EXPECT_TRUE(co_await t->send(hello));
    udp::endpoint from;
    peer.receive(from);
    constexpr int kDatagrams = 40;
    for (int i = 0; i < kDatagrams; ++i) {
      peer.socket.send_to(asio::buffer(Bytes{static_cast<std::uint8_t>(i), 0xEE}), from);
    }
    Bytes buffer(1500);
    std::vector<int> got;
    for (int round = 0; round < 4 * kDatagrams && got.size() < kDatagrams; ++round) {
      if (round % 2 == 0) {
        // A handler posted before the receive starts completes first.
        auto race = asio::post(io, asio::use_awaitable) || t->recv(std::span(buffer));
        auto first = co_await std::move(race);
        if (first.index() == 1 && std::get<1>(first).value_or(0) == 2) got.push_back(buffer[0]);
      } else {
        asio::steady_timer timer(io, 500ms);
        auto race = t->recv(std::span(buffer)) || timer.async_wait(asio::use_awaitable);
        auto first = co_await std::move(race);
        if (first.index() != 0) break;  // nothing came within half a second
        if (std::get<0>(first).value_or(0) == 2) got.push_back(buffer[0]);
      }
    }
    std::vector<int> sent(kDatagrams);
    for (int i = 0; i < kDatagrams; ++i) sent[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(got, sent);
  });
}

/// An address on 127.0.0.1 whose port has nobody behind it. The port lies below the system's
/// ephemeral range, so no socket of a test running beside this one is handed it.
std::string refusing_address() {
  asio::io_context probe;
  for (unsigned port = 20000 + static_cast<unsigned>(::getpid()) % 10000;; ++port) {
    if (port > 32000) port = 20000;
    udp::socket socket(probe, udp::v4());
    asio::error_code ec;
    socket.bind(
        udp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    if (!ec) return endpoint_text(socket.local_endpoint());
  }
}

// A device port with nobody behind it: the system reports the refusal to the connected
// socket, which must look like silence, not like a broken link.
TEST(UdpTransport, ARefusingPeerIsASilentDevice) {
  const std::string address = refusing_address();
  run_on_context([&](asio::io_context& io) -> asio::awaitable<void> {
    auto t = std::move(UdpTransport::connect(io.get_executor(), address).value());
    Bytes buffer(1500);
    const Bytes frame = {1, 2, 3};
    for (int round = 0; round < 3; ++round) {
      EXPECT_TRUE(co_await t->send(frame));
      asio::steady_timer timer(io, 30ms);
      auto first = co_await (t->recv(std::span(buffer)) || timer.async_wait(asio::use_awaitable));
      EXPECT_EQ(first.index(), 1u) << "recv must keep waiting";
      if (first.index() == 0) {
        EXPECT_TRUE(std::get<0>(first).has_value());
      }
    }
  });
}

// Threads that send beside each other to a refusing port each draw the refusal that another's
// datagram left pending, often more than once in a row: none of them may take it for an error
// of its own send (their requests end at their time-out, as to a silent device).
TEST(DatagramSocket, SendersBesideEachOtherToARefusingPortAllSend) {
  const std::string address = refusing_address();
  const auto colon = address.rfind(':');
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer), 0);
  auto socket = DatagramSocket::adopt(fd);
  ASSERT_TRUE(socket);
  constexpr int kThreads = 8;
  constexpr int kSends = 2000;
  std::atomic<int> failed{0};
  std::atomic<int> last_error{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&] {
      const Bytes frame(23, 0x5A);
      for (int i = 0; i < kSends; ++i) {
        const int e = (*socket)->send_now(frame);
        if (e == EAGAIN) continue;  // a full send buffer is the caller's to wait for
        if (e != 0) {
          failed.fetch_add(1);
          last_error.store(e);
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(failed.load(), 0) << "sends failed, the last with: "
                              << std::strerror(last_error.load());
}

// A device that answers DISCOVER to the reply port named in the request.
void answer_one_discover(LoopbackPeer& device, const Bytes& reply) {
  udp::endpoint from;
  Bytes request = device.receive(from);
  ASSERT_GE(request.size(), 22u);
  EXPECT_EQ(request[2], 0x00);
  // Payload: 1, varint reply port.
  std::uint32_t port = 0;
  int shift = 0;
  for (std::size_t i = 19; i < request.size() - 2; ++i) {
    port |= static_cast<std::uint32_t>(request[i] & 0x7F) << shift;
    shift += 7;
    if (!(request[i] & 0x80)) break;
  }
  device.socket.send_to(asio::buffer(reply), udp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                           static_cast<std::uint16_t>(port)));
}

TEST(UdpBroadcastProbe, CollectsRepliesSentToTheReplyPort) {
  LoopbackPeer device;
  const Bytes reply = {0x5A, 0x10, 0x01, 0, 0, 0, 0, 0};
  std::thread responder([&] { answer_one_discover(device, reply); });
  const auto start = std::chrono::steady_clock::now();
  auto replies =
      udp_broadcast_probe("127.0.0.1", "127.0.0.1", device.socket.local_endpoint().port(), 150ms);
  responder.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_TRUE(replies.has_value());
  ASSERT_EQ(replies->size(), 1u);
  EXPECT_EQ((*replies)[0].bytes, reply);
  EXPECT_EQ((*replies)[0].source, device.socket.local_endpoint());
}

TEST(UdpBroadcastProbe, NoReplyIsAnEmptyListNotAnError) {
  LoopbackPeer silent;
  auto replies =
      udp_broadcast_probe("127.0.0.1", "127.0.0.1", silent.socket.local_endpoint().port(), 50ms);
  ASSERT_TRUE(replies.has_value());
  EXPECT_TRUE(replies->empty());
}

TEST(UdpBroadcastProbe, FailsWhenTheInterfaceAddressCannotBeBound) {
  // 192.0.2.1 (documentation range) is on no interface of a test machine.
  auto replies = udp_broadcast_probe("192.0.2.1", "127.0.0.1", 9, 50ms);
  ASSERT_FALSE(replies.has_value());
  EXPECT_EQ(replies.error().message(), "IO error: Cannot assign requested address");
}

TEST(EndpointText, FormsOfBothFamilies) {
  EXPECT_EQ(endpoint_text(udp::endpoint(asio::ip::make_address("10.0.0.7"), 50000)),
            "10.0.0.7:50000");
  EXPECT_EQ(endpoint_text(udp::endpoint(asio::ip::make_address("::1"), 80)), "[::1]:80");
  auto resolved = resolve_udp_address("[::1]:80");
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(endpoint_text(resolved->at(0)), "[::1]:80");
}

}  // namespace
}  // namespace ovix::client
