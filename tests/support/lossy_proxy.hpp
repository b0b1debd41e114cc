#pragma once

// A small UDP proxy on loopback that drops and delays datagrams both ways, from a seeded random
// source: for the tests of a link that loses datagrams, and by hand (tests/support/lossy_proxy,
// the program ovix-lossy-proxy). Each client address seen on the listening socket gets its own
// socket towards the target, so the replies find their way back to the client that asked.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ovix::test {

struct LossyProxyOptions {
  /// Where the proxied device listens: "127.0.0.1:PORT" (loopback only).
  std::string target;
  /// Port of the proxy's own socket on 127.0.0.1; 0 picks a free one.
  std::uint16_t listen_port = 0;
  /// Chance that a datagram is dropped, in each direction, from 0 to 1.
  double loss = 0.0;
  /// Every datagram that is not dropped is delivered this much later, plus up to `jitter`
  /// (drawn evenly); datagrams keep their order only when `jitter` is zero.
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds jitter{0};
  /// Seed of the random source that decides the drops and the jitter.
  std::uint64_t seed = 1;
  /// Datagrams toward the target that are dropped whatever the chance gives, by their number
  /// among all that the clients sent (the first is 1): a given request lost on the way, as
  /// the second of a connect is its HELLO when nothing before it was lost.
  std::vector<std::uint64_t> drop_to_target;
};

/// What the proxy did, by direction.
struct LossyProxyCounts {
  std::uint64_t to_target = 0;  ///< datagrams from a client passed on to the target
  std::uint64_t to_target_dropped = 0;
  std::uint64_t to_client = 0;  ///< datagrams from the target passed back to a client
  std::uint64_t to_client_dropped = 0;
};

/// The running proxy; it stops when destroyed.
class LossyProxy {
 public:
  /// Binds the listening socket and starts the proxy's thread. Throws std::runtime_error when
  /// the options are not valid (a target off loopback, a loss outside 0..1) or a socket fails.
  explicit LossyProxy(LossyProxyOptions options);
  ~LossyProxy();
  LossyProxy(const LossyProxy&) = delete;
  LossyProxy& operator=(const LossyProxy&) = delete;

  /// "127.0.0.1:PORT" of the listening socket, the address a client is given.
  std::string address() const;
  LossyProxyCounts counts() const;
  /// True once every datagram that a client has sent so far has been dropped or handed to the
  /// target: none waits unread on the listening socket or in its delay. A datagram that the
  /// client sends later is not covered; a client that has ended sends none.
  bool nothing_on_the_way_to_target() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace ovix::test
