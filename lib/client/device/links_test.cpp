#include "client/device/links.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>
#include <thread>

#include "client/request_frames.hpp"
#include "client/runtime.hpp"
#include "client/testing/fake_link.hpp"

namespace ovix::client {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

MessageConfig fast_config() {
  MessageConfig c;
  c.retry = RetryPolicy{RetryKind::Fixed, 0, 100, 1};
  c.request_timeout_ms = 500;
  return c;
}

TEST(ConnectUdp, RequestsReachThePeerAndItsRepliesComeBack) {
  // Never run: the peer uses only blocking calls, and the context is there because a socket needs
  // one. Port 0 lets the system pick a free port, which is read back for the address.
  asio::io_context io;
  udp::socket peer(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const std::string address = "127.0.0.1:" + std::to_string(peer.local_endpoint().port());
  // Answers exactly one datagram and then ends, so the test can send only one request.
  std::thread device([&] {
    std::array<std::uint8_t, 1500> in{};
    udp::endpoint from;
    const std::size_t n = peer.receive_from(asio::buffer(in), from);
    auto request = core::Frame::decode(std::span(in.data(), n)).value();
    auto reply =
        testing::reply_to(request, core::MsgType::GET_RESP, testing::status_payload(0, {0, 0, 42}));
    peer.send_to(asio::buffer(reply), from);
  });
  auto rt = Runtime::create("links-test", 2);
  {
    auto messages = connect_udp(rt->executor(), address, std::string("127.0.0.1"), fast_config());
    ASSERT_TRUE(messages) << messages.error().message();
    EXPECT_FALSE(messages->socket().expired());  // the publish fast path can reach the socket
    auto reply = block_on(*rt, messages->request(build_get_frame(1, 1, 0, 2).value()));
    ASSERT_TRUE(reply) << reply.error().message();
    // 42 is the third data byte given to `status_payload`; index 5 means three bytes come before
    // the data.
    EXPECT_EQ(reply->payload()[5], 42);
    EXPECT_TRUE(messages->stop(2s));  // the actor ends before its runtime does
  }
  device.join();
  rt->shutdown();
}

TEST(ConnectUdp, Failures) {
  auto rt = Runtime::create("links-test", 2);
  struct Row {
    std::string address;
    std::optional<std::string> local;
    std::string error;
  };
  // No peer listens for these rows: each fails on this host before a request is sent. Port 70000
  // is above the largest, 65535.
  const Row rows[] = {
      {"127.0.0.1", std::nullopt, "Transport error: IO error: invalid socket address"},
      {"127.0.0.1:70000", std::nullopt, "Transport error: IO error: invalid port value"},
      // A local address of no interface of this host cannot be bound.
      {"127.0.0.1:9", std::string("192.0.2.1"),
       "Transport error: IO error: Cannot assign requested address"},
  };
  for (const Row& row : rows) {
    auto m = connect_udp(rt->executor(), row.address, row.local, fast_config());
    ASSERT_FALSE(m) << row.address;
    EXPECT_EQ(m.error().message(), row.error);
  }
  rt->shutdown();
}

TEST(OpenUsbTransport, OpensATerminalWithoutASocketAndRefusesAMissingPort) {
  auto rt = Runtime::create("links-test", 2);
  int master = -1, slave = -1;
  char name[256] = {};
  // The slave end is a terminal with a path of its own, so it can be opened by name like a serial
  // port.
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  {
    auto m = open_usb_transport(rt->executor(), name, fast_config());
    ASSERT_TRUE(m) << m.error().message();
    // A serial link has no datagram socket, so the reference is empty from the start.
    EXPECT_TRUE(m->socket().expired());
    EXPECT_TRUE(m->stop(2s));
  }
  auto missing = open_usb_transport(rt->executor(), "/nonexistent/ttyACM7", fast_config());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ClientError::Kind::Transport);
  rt->shutdown();
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace ovix::client
