// ovix-lossy-proxy --target 127.0.0.1:PORT [--listen PORT] [--loss PERCENT] [--delay-ms N]
//                  [--jitter-ms N] [--seed N] [--drop-to-target N]...
//
// Passes UDP datagrams between the clients that send to its listening socket and the target,
// dropping each with the given chance and delaying the others, both ways; the Nth datagram
// from the clients (counted from 1) is dropped whatever the chance gives. Prints one line
// {"address":"127.0.0.1:PORT"} when it listens, and its counts on standard error when it ends
// (SIGINT or SIGTERM).
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "support/lossy_proxy.hpp"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) { stop_requested = 1; }

int usage(const std::string& why) {
  fmt::print(stderr,
             "error: {}\n"
             "usage: ovix-lossy-proxy --target 127.0.0.1:PORT [--listen PORT] [--loss PERCENT]\n"
             "                        [--delay-ms N] [--jitter-ms N] [--seed N]\n"
             "                        [--drop-to-target N]...\n",
             why);
  return 2;
}

/// `text` as a whole number from 0 to `max`; none when it is anything else.
std::optional<unsigned long long> whole(const std::string& text, unsigned long long max) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  errno = 0;
  const unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || n > max) return std::nullopt;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  ovix::test::LossyProxyOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage("missing value after " + a);
    const std::string v = argv[++i];
    if (a == "--target") {
      options.target = v;
    } else if (a == "--listen") {
      auto n = whole(v, 65535);
      if (!n) return usage("--listen takes a port number: " + v);
      options.listen_port = static_cast<std::uint16_t>(*n);
    } else if (a == "--loss") {
      char* end = nullptr;
      const double p = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || !(p >= 0.0 && p <= 100.0)) {
        return usage("--loss takes a percentage from 0 to 100: " + v);
      }
      options.loss = p / 100.0;
    } else if (a == "--delay-ms" || a == "--jitter-ms") {
      auto n = whole(v, 3'600'000);
      if (!n) return usage(a + " takes milliseconds: " + v);
      (a == "--delay-ms" ? options.delay : options.jitter) = std::chrono::milliseconds(*n);
    } else if (a == "--seed") {
      auto n = whole(v, ~0ULL);
      if (!n) return usage("--seed takes a whole number: " + v);
      options.seed = *n;
    } else if (a == "--drop-to-target") {
      auto n = whole(v, ~0ULL);
      if (!n || *n == 0) return usage("--drop-to-target takes a datagram's number from 1: " + v);
      options.drop_to_target.push_back(*n);
    } else {
      return usage("unknown option " + a);
    }
  }
  if (options.target.empty()) return usage("--target is required");
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  try {
    ovix::test::LossyProxy proxy(options);
    fmt::print("{{\"address\":\"{}\"}}\n", proxy.address());
    std::fflush(stdout);
    while (stop_requested == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto c = proxy.counts();
    fmt::print(stderr, "to target: {} passed, {} dropped; to clients: {} passed, {} dropped\n",
               c.to_target, c.to_target_dropped, c.to_client, c.to_client_dropped);
  } catch (const std::exception& e) {
    fmt::print(stderr, "error: {}\n", e.what());
    return 1;
  }
  return 0;
}
