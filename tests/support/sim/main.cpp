// ovix-sim: a simulated device for tests. See options.hpp for the command line.

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <thread>

#include "engine.hpp"
#include "glove.hpp"
#include "options.hpp"
#include "serial_framer.hpp"
#include "zenoh_mode.hpp"

namespace {

using ovix::sim::Engine;
using ovix::sim::Kind;
using ovix::sim::SimOptions;

std::string kind_text(Kind k) { return k == Kind::Glove ? "glove" : "hand2"; }

void ready(const std::string& address, const SimOptions& o, const std::string& discovery = {}) {
  const std::string extra = discovery.empty() ? "" : ",\"discovery\":\"" + discovery + "\"";
  std::printf("{\"address\":\"%s\",\"sn\":\"%s\",\"kind\":\"%s\"%s}\n", address.c_str(),
              o.sn.c_str(), kind_text(o.kind).c_str(), extra.c_str());
  std::fflush(stdout);
}

int serve_udp(asio::io_context& io, const SimOptions& o) {
  const auto colon = o.bind.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "ovix-sim: --bind: expected IP:PORT, got %s\n", o.bind.c_str());
    return 2;
  }
  std::error_code ec;
  const auto ip = asio::ip::make_address_v4(o.bind.substr(0, colon), ec);
  const int port = std::atoi(o.bind.c_str() + colon + 1);
  if (ec || port < 0 || port > 65535) {
    std::fprintf(stderr, "ovix-sim: --bind: bad address %s\n", o.bind.c_str());
    return 2;
  }
  asio::ip::udp::socket socket(io);
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind({ip, static_cast<unsigned short>(port)}, ec);
  if (ec) {
    std::fprintf(stderr, "ovix-sim: bind %s: %s\n", o.bind.c_str(), ec.message().c_str());
    return 1;
  }
  const auto local = socket.local_endpoint();
  // Bound to every interface, the simulator cannot name the one a DISCOVER came through: it
  // announces no endpoint, and the client takes the reply's source address instead.
  const bool any = local.address().is_unspecified();
  // In Zenoh mode the device announces the session port instead of its own.
  const std::uint16_t announced = o.zenoh ? 7447 : (any ? 0 : local.port());
  Engine engine(io, o, announced, any ? 0 : local.address().to_v4().to_uint());
  std::unique_ptr<ovix::sim::ZenohDevice> zenoh;
  if (o.zenoh) {
    std::string error;
    zenoh = ovix::sim::ZenohDevice::start(o, error);
    if (!zenoh) {
      std::fprintf(stderr, "ovix-sim: zenoh: %s\n", error.c_str());
      return 1;
    }
  }
  // DISCOVER also on the discovery port (device_admin.hpp).
  std::unique_ptr<ovix::sim::DiscoverySocket> discovery;
  if (!o.discovery_bind.empty()) {
    std::string error;
    discovery = ovix::sim::DiscoverySocket::open(
        io, o.discovery_bind,
        [&engine](auto bytes, const auto& sink) { engine.handle(bytes, sink); }, error);
    if (!discovery) {
      std::fprintf(stderr, "ovix-sim: %s\n", error.c_str());
      return 1;
    }
  }
  ready(fmt::format("{}:{}", local.address().to_string(), local.port()), o,
        discovery ? discovery->local_address() : std::string());

  std::vector<std::uint8_t> buffer(65536);
  asio::ip::udp::endpoint from;
  std::function<void()> receive = [&] {
    socket.async_receive_from(asio::buffer(buffer), from, [&](std::error_code e, std::size_t n) {
      if (e == asio::error::operation_aborted) return;
      if (!e) {
        asio::ip::udp::endpoint to = from;
        std::span<const std::uint8_t> bytes(buffer.data(), n);
        // A DISCOVER names the port its reply goes to (0: the sender's own port).
        if (n >= 21 && bytes[2] == 0x00 && bytes[18] == 1) {
          std::uint16_t reply_port = 0;
          unsigned shift = 0;
          for (std::size_t i = 19; i < n - 2 && shift < 21; ++i, shift += 7) {
            reply_port |= static_cast<std::uint16_t>((bytes[i] & 0x7F) << shift);
            if ((bytes[i] & 0x80) == 0) break;
          }
          if (reply_port != 0) to.port(reply_port);
        }
        engine.handle(bytes, [&socket, to](std::vector<std::uint8_t> frame) {
          std::error_code ignored;
          socket.send_to(asio::buffer(frame), to, 0, ignored);
        });
        engine.after_replies();
      }
      receive();
    });
  };
  // Back from a reboot: the device's socket at its new address.
  engine.admin().on_back = [&](std::uint32_t new_ip, std::uint16_t new_port) {
    if (!ovix::sim::rebind_udp_socket(socket, new_ip, new_port)) return false;
    engine.moved_to(new_ip, new_port);
    receive();
    return true;
  };
  receive();
  io.run();
  return 0;
}

/// Line noise written before frame `n`: stray bytes, magic bytes that start no frame and, every
/// third frame, a well-formed header announcing a payload too large for any frame.
std::vector<std::uint8_t> serial_noise(unsigned n) {
  std::vector<std::uint8_t> noise{
      0x00, 0xFF, 0x5A, 0x13, 0x5A, 0x10, 0x21, 0x7E, static_cast<std::uint8_t>(n)};
  if (n % 3 == 0) {
    ovix::core::Header h;
    h.msg_type = ovix::core::MsgType::GET_RESP;
    h.seq = n;
    h.payload_len = 2000;
    std::uint8_t header[ovix::core::kHeaderSize];
    (void)h.encode(header);
    noise.insert(noise.end(), header, header + sizeof header);
  }
  return noise;
}

int serve_pty(asio::io_context& io, const SimOptions& o) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::perror("ovix-sim: pseudo-terminal");
    return 1;
  }
  const std::string slave_path = ptsname(master);
  // Hold the terminal side open ourselves, so that the master never reads end-of-file while
  // clients open and close it; raw mode, so that no byte is translated.
  const int keep = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY);
  termios tio{};
  if (keep >= 0 && tcgetattr(keep, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(keep, TCSANOW, &tio);
  }
  asio::posix::stream_descriptor stream(io, master);
  Engine engine(io, o, 0, 0);
  ready(slave_path, o);

  ovix::sim::SerialFramer framer;
  std::vector<std::uint8_t> buffer(4096);
  unsigned frames_written = 0;
  auto write = [&stream, &o](std::span<const std::uint8_t> bytes) {
    std::error_code ignored;
    if (o.serial_chunk == 0) {
      asio::write(stream, asio::buffer(bytes.data(), bytes.size()), ignored);
      return;
    }
    // Pieces with a pause between them, so that the reader sees frames split across reads.
    for (std::size_t at = 0; at < bytes.size(); at += o.serial_chunk) {
      const std::size_t n = std::min<std::size_t>(o.serial_chunk, bytes.size() - at);
      asio::write(stream, asio::buffer(bytes.data() + at, n), ignored);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  };
  auto sink = [&](std::vector<std::uint8_t> frame) {
    if (o.serial_noise) write(serial_noise(frames_written));
    ++frames_written;
    write(frame);
  };
  std::function<void()> receive = [&] {
    stream.async_read_some(asio::buffer(buffer), [&](std::error_code e, std::size_t n) {
      if (e == asio::error::operation_aborted) return;
      if (e) {
        // No reader on the other side right now; try again shortly.
        auto t = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(10));
        t->async_wait([t, &receive](std::error_code) { receive(); });
        return;
      }
      framer.push({buffer.data(), n});
      while (auto frame = framer.next()) engine.handle(*frame, sink);
      engine.after_replies();
      receive();
    });
  };
  receive();
  io.run();
  if (keep >= 0) ::close(keep);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(ovix::sim::usage(), stdout);
      return 0;
    }
  }
  auto options = ovix::sim::parse_options(args);
  if (!options) {
    std::fprintf(stderr, "ovix-sim: %s\n%s", options.error().c_str(), ovix::sim::usage());
    return 2;
  }
  if (options->kind == Kind::Glove && options->device_layer) {
    // The script is read here once, so that a faulty one stops the start; its side sets the
    // glove's side resources. The engine plays its own copy from the first stream on.
    auto glove = ovix::sim::GloveSim::create(*options);
    if (!glove) {
      std::fprintf(stderr, "ovix-sim: %s\n", glove.error().c_str());
      return 2;
    }
    options->glove_right = (*glove)->script_right();
  }
  asio::io_context io(1);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](std::error_code, int) { io.stop(); });
  // SIGUSR1: the device answers promptly from now on (a test's next command is not slowed).
  asio::signal_set prompt(io, SIGUSR1);
  std::function<void()> await_prompt = [&] {
    prompt.async_wait([&](std::error_code ec, int) {
      if (ec) return;
      ovix::sim::answer_promptly();
      await_prompt();
    });
  };
  await_prompt();
  // --exit-after-ms: the device goes away by itself (its streams' counts are traced on the way).
  asio::steady_timer exit_timer(io);
  if (options->exit_after_ms) {
    exit_timer.expires_after(std::chrono::milliseconds(*options->exit_after_ms));
    exit_timer.async_wait([&io](std::error_code ec) {
      if (!ec) io.stop();
    });
  }
  return options->pty ? serve_pty(io, *options) : serve_udp(io, *options);
}
