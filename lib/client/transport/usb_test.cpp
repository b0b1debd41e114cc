/*
 * Drives the USB transport and the blocking discovery calls over pseudo-terminals, with the test
 * acting as the device on the controlling descriptor. The code under test opens the terminal side
 * by name, so bytes pass through a real kernel terminal without hardware. Tests that send or
 * receive through the transport run as coroutines on an io_context, while opening a port and the
 * discovery calls are plain blocking calls. The receive tests keep one transport across several
 * calls, because what they check is the bytes buffered between them. Hand side rules are checked
 * from a table, with no port.
 */
#include "client/transport/usb.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <optional>
#include <thread>

#include "core/frame.hpp"
#include "support/frames.hpp"
#include "support/holding_child.hpp"
#include "support/run_task.hpp"

namespace ovix::client {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Bytes = std::vector<std::uint8_t>;

// A reply whose payload is magic bytes throughout.
Bytes reply_frame(std::uint32_t seq, std::size_t payload_size) {
  // A payload of magic bytes offers a false frame start at every position, so a receiver that lost
  // its place inside it would show up as a wrong frame.
  return test::encoded_frame(core::MsgType::GET_RESP, seq, payload_size, 0x5A);
}

// A pseudo-terminal: the transport opens the terminal side, the test plays the device on the
// controlling side.
struct Pty {
  int master = -1;
  std::string name;
  Pty() {
    int slave = -1;
    char buf[256] = {};
    // A gtest ASSERT cannot be used in a constructor, so a failure here is recorded and
    // construction goes on. The terminal side is closed straight away because the transport opens
    // it again by name.
    EXPECT_EQ(::openpty(&master, &slave, buf, nullptr, nullptr), 0);
    ::close(slave);
    name = buf;
  }
  ~Pty() { ::close(master); }
  void write(const Bytes& bytes) const {
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Blocks until the terminal side has written something, then returns at most 4096 bytes, which
  // may be less than a frame. An error or end of file gives an empty vector.
  Bytes read_some() const {
    Bytes buf(4096);
    const ssize_t n = ::read(master, buf.data(), buf.size());
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }
};

using test::run_on_context;

TEST(UsbTransport, SendsFramesAndDescribesThePort) {
  Pty pty;
  run_on_context([&](asio::io_context& io) -> asio::awaitable<void> {
    auto t = UsbTransport::open(io.get_executor(), pty.name);
    EXPECT_TRUE(t.has_value());
    // A coroutine cannot use ASSERT, which expands to a plain return, so the check is an EXPECT
    // followed by co_return.
    if (!t) co_return;
    EXPECT_EQ((*t)->info().address, pty.name);
    EXPECT_EQ((*t)->info().transport, DeviceTransport::Usb);
    EXPECT_FALSE((*t)->info().serial_number);  // a pseudo-terminal has no USB descriptor
    const Bytes frame = reply_frame(1, 300);
    EXPECT_TRUE(co_await (*t)->send(frame));
    Bytes got;
    // The blocking read may hold up the io_context thread here because the send has already
    // completed.
    while (got.size() < frame.size()) {
      auto part = pty.read_some();
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, frame);
    EXPECT_TRUE(co_await (*t)->close());
  });
}

TEST(UsbTransport, ReceivesThroughNoiseSplitsAndOversizedHeaders) {
  Pty pty;
  const Bytes a = reply_frame(1, 10);
  const Bytes b = reply_frame(2, 1480);
  Bytes oversized = reply_frame(3, 0);
  // The length is little-endian: 0xC9 + 0x05 * 256 = 201 + 1280 = 1481, one more than the 1480
  // byte payload that fills a 1500 byte frame.
  oversized[16] = 0xC9;  // payload length 1481
  oversized[17] = 0x05;
  run_on_context([&](asio::io_context& io) -> asio::awaitable<void> {
    auto t = std::move(UsbTransport::open(io.get_executor(), pty.name).value());
    Bytes buffer(1500);
    // Two frames in one write: the second comes without another read.
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    pty.write(both);
    auto n1 = co_await t->recv(std::span(buffer));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n1.value())), a);
    auto n2 = co_await t->recv(std::span(buffer));
    EXPECT_EQ(n2.value(), 1500u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.end()), b);

    // Noise, an oversized header and a false magic byte before a frame that comes in pieces.
    std::thread device([&] {
      pty.write(Bytes{0x01, 0x02, 0x5A, 0x33});
      pty.write(oversized);
      // Pieces of 7 bytes; the min keeps the last, shorter piece inside the frame.
      for (std::size_t i = 0; i < a.size(); i += 7) {
        pty.write(Bytes(a.begin() + static_cast<std::ptrdiff_t>(i),
                        a.begin() + static_cast<std::ptrdiff_t>(std::min(a.size(), i + 7))));
        std::this_thread::sleep_for(2ms);
      }
    });
    std::size_t got = 0;
    // A receive may time out with 0 while pieces are still arriving, so it is repeated.
    for (int tries = 0; tries < 5 && got == 0; ++tries) {
      auto n = co_await t->recv(std::span(buffer));
      // An error counts as no frame, so control still reaches the join; destroying a joinable
      // thread would end the process.
      got = n.value_or(0);
    }
    device.join();
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got)), a);
  });
}

TEST(UsbTransport, APartialFrameWaitsForItsRest) {
  Pty pty;
  const Bytes a = reply_frame(5, 40);
  run_on_context([&](asio::io_context& io) -> asio::awaitable<void> {
    auto t = std::move(UsbTransport::open(io.get_executor(), pty.name).value());
    Bytes buffer(1500);
    pty.write(Bytes(a.begin(), a.begin() + 30));
    const auto start = std::chrono::steady_clock::now();
    auto n = co_await t->recv(std::span(buffer));
    // A timeout is a successful result of 0, not an error.
    EXPECT_EQ(n.value(), 0u);
    // The arrival of part of a frame must not cut the 100 ms wait short.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    pty.write(Bytes(a.begin() + 30, a.end()));
    // The full size can only come back if the first 30 bytes stayed buffered through the timeout.
    auto m = co_await t->recv(std::span(buffer));
    EXPECT_EQ(m.value(), a.size());
  });
}

TEST(UsbTransport, AnAbandonedReceiveLosesNoBytes) {
  Pty pty;
  const Bytes a = reply_frame(9, 64);
  run_on_context([&](asio::io_context& io) -> asio::awaitable<void> {
    auto t = std::move(UsbTransport::open(io.get_executor(), pty.name).value());
    Bytes buffer(1500);
    pty.write(Bytes(a.begin(), a.begin() + 20));
    for (int round = 0; round < 10; ++round) {
      asio::steady_timer timer(io, 1ms);
      // Whichever side finishes first cancels the other. With only 20 bytes of the frame sent, the
      // 1 ms timer beats the 100 ms receive, so the receive is abandoned in each round.
      co_await (t->recv(std::span(buffer)) || timer.async_wait(asio::use_awaitable));
    }
    pty.write(Bytes(a.begin() + 20, a.end()));
    std::size_t got = 0;
    for (int tries = 0; tries < 3 && got == 0; ++tries)
      got = (co_await t->recv(std::span(buffer))).value();
    EXPECT_EQ(got, a.size());
  });
}

TEST(UsbTransport, OpenFailureIsAnIoError) {
  asio::io_context io;
  auto t = UsbTransport::open(io.get_executor(), "/dev/ovix-missing-port");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "IO error: No such file or directory");
}

TEST(UsbTransport, AConnectWaitsOutAProbesHoldButNotASessions) {
  struct Row {
    const char* name;
    std::optional<std::chrono::milliseconds> held_for;  // none: for good
  };
  // 150 ms lies within kHeldPortPatience (800 ms), so a later retry succeeds; the endless hold
  // outlasts it and the open fails.
  for (const Row row : {Row{"a probe's hold", 150ms}, Row{"a session's hold", std::nullopt}}) {
    Pty pty;
    test::SerialPortHolder holder(pty.name, row.held_for);
    // The port must already be held, or the open would succeed at its first try and prove nothing.
    ASSERT_TRUE(holder.holds()) << row.name;
    asio::io_context io;
    auto t = UsbTransport::open(io.get_executor(), pty.name);
    if (row.held_for) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(t.has_value()) << row.name << ": " << t.error().message();
    } else {
      ASSERT_FALSE(t.has_value()) << row.name;
      EXPECT_EQ(t.error().message(), "IO error: held by another process");
    }
  }
}

TEST(UsbDiscoveryPort, WritesAndReadsWithTimeOuts) {
  Pty pty;
  auto port = open_usb_port(pty.name, 500ms);
  ASSERT_TRUE(port.has_value());
  EXPECT_EQ(port->info.address, pty.name);
  EXPECT_EQ(port->info.transport, DeviceTransport::Usb);
  const Bytes request = reply_frame(1, 2);
  ASSERT_TRUE(write_and_flush(*port, request));
  // One read is enough, since write_and_flush returns only after the whole request is transmitted.
  EXPECT_EQ(pty.read_some(), request);
  std::array<std::uint8_t, 256> buffer{};
  EXPECT_EQ(read_with_timeout(*port, buffer, 20ms).value(), 0u);
  pty.write(Bytes{1, 2, 3});
  EXPECT_EQ(read_with_timeout(*port, buffer, 500ms).value(), 3u);
  // The discovery open reports the bare system message, without the "IO error: " prefix of the
  // transport's error.
  EXPECT_EQ(open_usb_port("/dev/ovix-missing-port", 500ms).error().message,
            "No such file or directory");
}

TEST(Handedness, FromSerialNumbers) {
  struct Row {
    std::uint8_t kind;
    const char* serial;
    std::uint8_t side;
  };
  // The fourth character decides: "ZH2J0001" has 'J', so left. 'E' and 'F' count only for kind 1,
  // lower case does not match, and a serial of three characters or none gives unknown.
  const Row rows[] = {
      {2, "ZH2J0001", kHandLeft},    {2, "ZH2K0001", kHandRight}, {0, "ZH1J", kHandLeft},
      {1, "ZG1E0001", kHandLeft},    {1, "ZG1F0001", kHandRight}, {0, "ZG1E0001", kHandUnknown},
      {2, "ZG1F0001", kHandUnknown}, {1, "ZG1", kHandUnknown},    {2, "ZH2j0001", kHandUnknown},
      {1, "", kHandUnknown},
  };
  for (const auto& r : rows)
    EXPECT_EQ(handedness_from_serial(r.kind, r.serial), r.side) << r.serial;
  // A reported side wins even where the serial number says the opposite; only an unknown one falls
  // back to the serial.
  EXPECT_EQ(resolve_handedness(kHandRight, 2, "ZH2J0001"), kHandRight);
  EXPECT_EQ(resolve_handedness(kHandUnknown, 2, "ZH2J0001"), kHandLeft);
}

}  // namespace
}  // namespace ovix::client
