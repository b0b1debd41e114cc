/*
 * Drives sessions over loopback TCP and checks what they exchange, which endpoints they accept and
 * which peers they turn away. The fixture opens each session with scouting off, so a test takes
 * the port from the listener's locator and hands it to a second session or to a raw socket. The
 * raw sockets send hand-made records, some from a forked child running as another user, and the
 * tests then look for a refusal in the log and for the absence of the peer's token. Sessions call
 * back on another thread, so results are collected in an `Inbox` or under a mutex and polled with
 * a time limit. The kernel's socket list is the final witness of what was bound or connected.
 */
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "support/inet_sockets.hpp"
#include "support/log_capture.hpp"
#include "support/user_namespace.hpp"
#include "support/wait.hpp"
#include "zenoh/record.hpp"
#include "zenoh/session.hpp"
#include "zenoh/session_test_fixture.hpp"

namespace ovix::zenoh {
namespace {

using namespace std::chrono_literals;
using test_fixture::describe;
using test_fixture::Inbox;

/// Sessions that meet only through the endpoints they are given (no scouting in the group).
class TcpTransportTest : public test_fixture::SessionTest {
 protected:
  Config endpoints_only() const {
    Config c = config();
    EXPECT_TRUE(c.insert_json5("scouting/multicast/enabled", "false"));
    return c;
  }
  // Configuration errors and opening errors come back through the same result, so a caller can
  // compare either text without knowing which step refused the endpoint.
  Result<std::shared_ptr<Session>, std::string> open_at(std::string_view key,
                                                        const std::string& endpoint) {
    Config c = endpoints_only();
    if (auto r = c.insert_json5(key, "[\"" + endpoint + "\"]"); !r) return fail(r.error());
    return Session::open(c);
  }
};

/// The port of a "tcp/127.0.0.1:<port>" locator, or 0.
unsigned locator_port(const std::string& locator) {
  constexpr std::string_view kPrefix = "tcp/127.0.0.1:";
  // 0 can stand for "no such locator" because a listening socket never has port 0. The rest after
  // the prefix must start with digits, or `stoul` throws.
  if (!locator.starts_with(kPrefix)) return 0;
  return static_cast<unsigned>(std::stoul(locator.substr(kPrefix.size())));
}

TEST_F(TcpTransportTest, APairOverLoopbackTcpPutsQueriesAndSeesTokens) {
  auto a = open_at("listen/endpoints", "tcp/127.0.0.1:0");
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_EQ((*a)->locators().size(), 1u);
  const std::string locator = (*a)->locators().front();
  ASSERT_NE(locator_port(locator), 0u) << locator;  // the port the system chose
  // Declared before b opens, so that it is part of the state b receives while opening; the check
  // after the open can then do without a wait.
  auto a_token = (*a)->declare_token("ovix/a/@alive");
  ASSERT_TRUE(a_token);

  auto b = open_at("connect/endpoints", locator);
  ASSERT_TRUE(b.has_value()) << b.error();
  // The open returned after the snapshots: a's token is known at once.
  EXPECT_EQ((*b)->liveliness_get("ovix/*/@alive").value(),
            std::vector<std::string>{"ovix/a/@alive"});

  Inbox<std::string> tokens_at_a;
  // a's own token matches this pattern too but was declared earlier, and the inbox is expected to
  // hold b's token alone. The counts 1 and 2 waited for below rely on that.
  auto watch = (*a)->declare_liveliness_subscriber(
      "ovix/*/@alive", [&](const Sample& s) { tokens_at_a.add(describe(s)); }, false);
  ASSERT_TRUE(watch);
  auto b_token = (*b)->declare_token("ovix/b/@alive");
  ASSERT_TRUE(b_token);
  ASSERT_TRUE(test::wait_until([&] { return tokens_at_a.size() == 1; }, 5s));

  // Puts in both directions.
  Inbox<std::string> at_a, at_b;
  auto sub_a =
      (*a)->declare_subscriber("ovix/x/**", [&](const Sample& s) { at_a.add(describe(s)); });
  auto sub_b =
      (*b)->declare_subscriber("ovix/y/**", [&](const Sample& s) { at_b.add(describe(s)); });
  ASSERT_TRUE(sub_a && sub_b);
  auto to_a = (*b)->declare_publisher("ovix/x/1");
  auto to_b = (*a)->declare_publisher("ovix/y/1");
  ASSERT_TRUE(to_a && to_b);
  // Each put below is made once and not repeated, so both publishers must first know of the
  // subscriber on the other side.
  ASSERT_TRUE(test::wait_until([&] { return to_a->matching() && to_b->matching(); }, 5s));
  ASSERT_TRUE(to_a->put("from b"));
  ASSERT_TRUE(to_b->put("from a"));
  ASSERT_TRUE(test::wait_until([&] { return at_a.size() == 1 && at_b.size() == 1; }, 5s));
  EXPECT_EQ(at_a.items(), std::vector<std::string>{"put ovix/x/1=from b"});
  EXPECT_EQ(at_b.items(), std::vector<std::string>{"put ovix/y/1=from a"});

  // A query from b answered by a's queryable, then the end.
  auto queryable = (*a)->declare_queryable("ovix/q/**", [](std::shared_ptr<IncomingQuery> q) {
    q->reply("ovix/q/a", q->parameters() + "|" + q->payload().value_or("none"));
    q->reply_error("busy: one more");
  });
  ASSERT_TRUE(queryable);
  std::vector<std::string> replies;
  ASSERT_TRUE(test::wait_until(
      [&] {
        // Each attempt gets a fresh inbox and flag, so replies of different attempts don't mix.
        Inbox<std::string> got;
        std::atomic<bool> done{false};
        if (!(*b)->get(
                "ovix/q/1", "k=v", std::string("body"), 2s,
                [&](const QueryReply& r) { got.add(describe(r)); }, [&] { done = true; })) {
          return false;
        }
        // The replies are read only after the query has reported its end; otherwise the list could
        // hold the first reply without the error that follows it.
        if (!test::wait_until([&] { return done.load(); }, 3s)) return false;
        replies = got.items();
        return !replies.empty();  // until a's queryable declaration has reached b
      },
      5s, 10ms));
  EXPECT_EQ(replies, (std::vector<std::string>{"ovix/q/a=k=v|body", "error busy: one more"}));

  // b leaves: a hears its token go.
  (*b)->close();
  // The second entry can only be the deletion: b declared a single token, and its put was already
  // counted above.
  ASSERT_TRUE(test::wait_until([&] { return tokens_at_a.size() == 2; }, 5s));
  EXPECT_EQ(tokens_at_a.items(),
            (std::vector<std::string>{"put ovix/b/@alive", "delete ovix/b/@alive"}));
}

/// A loopback port that refuses connections while this object lives: bound, never listening.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The port stays zero, which asks the kernel to pick a free one; `getsockname` then tells
    // which.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    // When either call fails, `port_` keeps its 0, and the user of this class has to check for
    // that. The socket stays bound until the destructor, so no other program can start serving the
    // port meanwhile.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) == 0) {
      port_ = ntohs(at.sin_port);
    }
  }
  ~ClosedPort() { ::close(fd_); }
  unsigned port() const { return port_; }

 private:
  int fd_;
  unsigned port_ = 0;
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
  // again: "a" to "aa" in "a" gives "aa" and stops. `from` must not be empty, since an empty text
  // is found at every position and the loop would not end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST_F(TcpTransportTest, EndpointTextsAreServedOnLoopbackOrRefused) {
  auto live = open_at("listen/endpoints", "tcp/127.0.0.1:0");
  ASSERT_TRUE(live.has_value()) << live.error();
  // This object and `live` must stay alive through the whole loop: one keeps its port refusing,
  // the other keeps its port answering.
  ClosedPort closed;
  ASSERT_NE(closed.port(), 0u);
  const std::string live_port = std::to_string(locator_port((*live)->locators().front()));
  const std::string closed_port = std::to_string(closed.port());

  constexpr const char* kListen = "listen/endpoints";
  constexpr const char* kConnect = "connect/endpoints";
  // `error` empty: the session opens, and `locator` is what it then listens on ("tcp/*": a
  // loopback port the system chose; "unix/{id}.peer": the session's Unix socket; "": nothing).
  const struct {
    const char* what;
    const char* key;
    // `endpoint` and `error` may contain {live} or {closed}, since those ports are known only at
    // run time. {id} in `locator` is filled in later, from the session that opened.
    std::string endpoint;
    std::string error;
    std::string locator;
  } cases[] = {
      {"loopback, any port", kListen, "tcp/127.0.0.1:0", "", "tcp/*"},
      {"every interface: the Unix socket instead", kListen, "tcp/0.0.0.0:0", "", "unix/{id}.peer"},
      {"every IPv6 interface: the Unix socket", kListen, "tcp/[::]:0", "", "unix/{id}.peer"},
      {"a LAN address", kListen, "tcp/192.0.2.1:7447",
       "listen on tcp/192.0.2.1:7447 failed: unreachable", ""},
      {"another loopback address", kListen, "tcp/127.0.0.2:0",
       "listen on tcp/127.0.0.2:0 failed: unreachable", ""},
      {"IPv6 loopback", kListen, "tcp/[::1]:0", "listen on tcp/[::1]:0 failed: unreachable", ""},
      {"a host name", kListen, "tcp/localhost:0", "listen on tcp/localhost:0 failed: unreachable",
       ""},
      {"UDP", kListen, "udp/127.0.0.1:0", "listen on udp/127.0.0.1:0 failed: unreachable", ""},
      {"UDP on every interface", kListen, "udp/0.0.0.0:7447",
       "listen on udp/0.0.0.0:7447 failed: unreachable", ""},
      {"a session's loopback port", kConnect, "tcp/127.0.0.1:{live}", "", ""},
      {"a loopback port nobody serves", kConnect, "tcp/127.0.0.1:{closed}",
       "unable to connect to tcp/127.0.0.1:{closed}: Connection refused", ""},
      {"port 0", kConnect, "tcp/127.0.0.1:0", "unable to connect to tcp/127.0.0.1:0: unreachable",
       ""},
      {"a LAN address", kConnect, "tcp/192.0.2.1:7447",
       "unable to connect to tcp/192.0.2.1:7447: unreachable", ""},
      {"every interface", kConnect, "tcp/0.0.0.0:7447",
       "unable to connect to tcp/0.0.0.0:7447: unreachable", ""},
      {"another loopback address", kConnect, "tcp/127.0.0.2:7447",
       "unable to connect to tcp/127.0.0.2:7447: unreachable", ""},
      {"IPv6 loopback", kConnect, "tcp/[::1]:7447",
       "unable to connect to tcp/[::1]:7447: unreachable", ""},
      {"a host name", kConnect, "tcp/localhost:7447",
       "unable to connect to tcp/localhost:7447: unreachable", ""},
      {"UDP on loopback", kConnect, "udp/127.0.0.1:7447",
       "unable to connect to udp/127.0.0.1:7447: unreachable", ""},
      {"a port past 65535", kConnect, "tcp/127.0.0.1:65536",
       "\"connect/endpoints\" invalid endpoint \"tcp/127.0.0.1:65536\": invalid port", ""},
      {"a quote in the host", kListen, "tcp/127.0.0.1\\\":0",
       "\"listen/endpoints\" invalid endpoint \"tcp/127.0.0.1\":0\": invalid host", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fill = [&](std::string text) {
      return replace_all(replace_all(text, "{live}", live_port), "{closed}", closed_port);
    };
    // The session is released at the end of each round, so one case's listener is not kept for the
    // next.
    auto s = open_at(c.key, fill(c.endpoint));
    if (!c.error.empty()) {
      // Asserted rather than expected, because the next line reads the error, which exists only
      // when the open failed.
      ASSERT_FALSE(s.has_value()) << c.endpoint;
      EXPECT_EQ(s.error(), fill(c.error));
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error();
    const auto& locators = (*s)->locators();
    if (c.locator.empty()) {
      EXPECT_TRUE(locators.empty());
    } else if (c.locator == "tcp/*") {
      // Must stop the test on an empty list, as `front()` below needs an element.
      ASSERT_EQ(locators.size(), 1u);
      EXPECT_NE(locator_port(locators.front()), 0u) << locators.front();
    } else {
      EXPECT_EQ(locators, std::vector<std::string>{replace_all(c.locator, "{id}", (*s)->id())});
    }
  }
  // Nothing above bound or connected a socket anywhere but on loopback.
  for (const auto& socket : test::process_inet_sockets()) {
    EXPECT_EQ(socket.table, "tcp") << socket.local;
    EXPECT_TRUE(socket.local.starts_with("127.0.0.1:")) << socket.local;
  }
}

/// Whether the kernel no longer shows the TCP socket whose own end is 127.0.0.1:`port` as
/// connected (closed by its owner, or gone).
bool tcp_socket_left_connected_state(unsigned port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // The first line holds the column titles.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, own, other, state;
    fields >> slot >> own >> other >> state;
    // State 01 is an established connection; any other state means the owner has begun or finished
    // closing. Only the own-address column is compared, because the session's end of the same
    // connection lists this port in the other column.
    if (own == local) return state != "01";
  }
  return true;
}

// A peer that sends its records and closes before the session takes the connection leaves the
// kernel a bare entry without its owner (shown as user 0): the session must not take it for
// one of its own, whoever runs it.
TEST_F(TcpTransportTest, APeerThatCannotBeIdentifiedIsRefused) {
  // Created before the session, so that it is already capturing when the session starts to log.
  test::LogCapture log;
  auto a = open_at("listen/endpoints", "tcp/127.0.0.1:0");
  ASSERT_TRUE(a.has_value()) << a.error();
  const unsigned port = locator_port((*a)->locators().front());

  // Hold the layer's I/O thread in a callback, so the connection waits unaccepted.
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by `mu`: the callback sets `entered` and waits for `release`, while the
  // test does the reverse.
  bool entered = false, release = false;
  auto hold = (*a)->declare_subscriber("hold", [&](const Sample&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // The limit lets the held thread go on even when a failed assertion leaves the test before
    // `release` is set.
    cv.wait_for(lock, 10s, [&] { return release; });
  });
  ASSERT_TRUE(hold);
  ASSERT_TRUE((*a)->put("hold", ""));
  {
    std::unique_lock lock(mu);
    // Connecting before the thread is known to be held would let the session accept the peer while
    // its owner can still be looked up.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  // This succeeds although nobody accepts, because the kernel completes the handshake for a
  // listening socket by itself. The result is only stored here and asserted after the release, so
  // a failure doesn't leave the callback waiting out its limit.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  sockaddr_in own{};
  socklen_t len = sizeof own;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len);
  // A complete, well-formed greeting with a token. Had the session taken the peer in,
  // "ovix/ghost/@alive" would show up in the liveliness query at the end.
  const std::string knock =
      encode_record(Hello{"ghost", "x"}) +
      encode_record(Snapshot{{{DeclarationKind::Token, 1, "ovix/ghost/@alive"}}});
  (void)!::send(fd, knock.data(), knock.size(), MSG_NOSIGNAL);
  ::close(fd);
  // The release has to wait for this: as long as the client's end is shown as connected, the
  // kernel may still name its user, and the case under test would not arise.
  const bool left = test::wait_until(
      [&] { return tcp_socket_left_connected_state(ntohs(own.sin_port)); }, 5s, 1ms);
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(connected);
  ASSERT_TRUE(left);
  // Only the start of the message is compared; the reason that follows the last colon is left
  // open.
  const std::string refused =
      fmt::format("refused a peer on tcp/127.0.0.1:{}: it cannot be identified: ", port);
  ASSERT_TRUE(test::wait_until(
      [&] {
        const auto lines = log.messages();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.starts_with(refused); });
      },
      5s))
      << log.all();
  EXPECT_TRUE((*a)->liveliness_get("ovix/*/@alive").value().empty());
}

/// Runs `body` in a child process turned user and group 65534; returns its exit status (-1 when
/// it ended by a signal). The child may make system calls only; it is killed after 10 s.
int run_as_other_user(const std::function<int()>& body) {
  // The child gets a copy of the calling thread alone. A lock that another thread held at this
  // moment, such as the allocator's, stays locked in it forever, which is why `body` may not
  // allocate.
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::alarm(10);
    // The group goes first, because a process that has given up root can no longer change its
    // group. Exit status 10 marks a failure here, apart from the codes 11 to 14 that the bodies
    // and `wait_for_hang_up` return.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    ::_exit(body());
  }
  int status = 0;
  // A child killed by its alarm did not exit normally, so it is reported as -1 and cannot pass for
  // a success.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

/// Reads until the other end hangs up: 0 when it did, 12 when it sent something else.
int wait_for_hang_up(int fd) {
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A reset counts as hanging up too: the kernel sends one when a socket is closed with unread
    // data, which happens if the session drops the peer before reading its records.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return 0;
    // Received bytes are discarded and an interrupted read is tried again; 12 is returned for any
    // other read error.
    if (n < 0 && errno != EINTR) return 12;
  }
}

std::string intruder_knock() {
  return encode_record(Hello{"intruder", "x"}) +
         encode_record(Snapshot{{{DeclarationKind::Token, 1, "ovix/intruder/@alive"}}});
}

// Needs root: a child process becomes another user and connects to a session's loopback port.
TEST_F(TcpTransportTest, APeerOfAnotherUserConnectingIsRefused) {
  // Only root may switch the child to another user.
  if (::geteuid() != 0) GTEST_SKIP() << test::kOtherUserPeerNeedsRoot;
  test::LogCapture log;
  auto a = open_at("listen/endpoints", "tcp/127.0.0.1:0");
  ASSERT_TRUE(a.has_value()) << a.error();
  const unsigned port = locator_port((*a)->locators().front());
  // Encoded before the fork, since building strings allocates memory and the child must not.
  const std::string knock = intruder_knock();
  // 0 comes back only if the child connected and the session then ended the connection. A session
  // that kept the peer would leave the child reading until its alarm, giving -1.
  const int status = run_as_other_user([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 11;
    // The session may already have hung up: a plain write would die of SIGPIPE.
    (void)!::send(fd, knock.data(), knock.size(), MSG_NOSIGNAL);
    return wait_for_hang_up(fd);
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE((*a)->liveliness_get("ovix/*/@alive").value().empty());
  EXPECT_TRUE(
      log.has(fmt::format("refused a peer on tcp/127.0.0.1:{}: it belongs to user 65534", port)))
      << log.all();
}

// Needs root: a child process becomes another user and serves a loopback port a session
// connects to.
TEST_F(TcpTransportTest, ConnectingToAPortOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << test::kOtherUserPeerNeedsRoot;
  test::LogCapture log;
  // Carries the port number from the child, which lets the kernel choose it, to the test.
  int ports[2];
  ASSERT_EQ(::pipe(ports), 0);
  const std::string knock = intruder_knock();
  // The child serves from a thread of this test, which waits for the child's end.
  std::atomic<int> status{-2};
  // `run_as_other_user` blocks until the child ends, and the child ends only after the session has
  // connected, so the two must run side by side.
  std::thread server([&] {
    status = run_as_other_user([&] {
      const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof at;
      if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
          ::listen(listener, 4) != 0 ||
          ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
        return 11;
      }
      const std::uint16_t port = ntohs(at.sin_port);
      // Sent only once the socket is listening, so the session cannot connect too early. Both ends
      // are on the same machine, so the two raw bytes need no fixed byte order.
      if (::write(ports[1], &port, sizeof port) != sizeof port) return 13;
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return 14;
      (void)!::send(fd, knock.data(), knock.size(), MSG_NOSIGNAL);
      return wait_for_hang_up(fd);
    });
  });
  std::uint16_t port = 0;
  // The test holds the pipe's writing end open itself, so a child that fails before writing causes
  // no end of file, and a bare read would block for good. The 5 s limit covers that case.
  pollfd p{ports[0], POLLIN, 0};
  const bool got_port =
      ::poll(&p, 1, 5000) == 1 && ::read(ports[0], &port, sizeof port) == sizeof port;
  // Remains empty when no port arrived; `got_port` is therefore asserted below before this is
  // dereferenced.
  std::optional<Result<std::shared_ptr<Session>, std::string>> s;
  if (got_port) s = open_at("connect/endpoints", fmt::format("tcp/127.0.0.1:{}", port));
  // Joined ahead of every assertion that follows, because leaving the test with a joinable thread
  // terminates the program. It ends even if no session connected: the child's alarm breaks its
  // `accept` after 10 s.
  server.join();
  ::close(ports[0]);
  ::close(ports[1]);
  ASSERT_TRUE(got_port);
  EXPECT_EQ(status.load(), 0);  // the session hung up
  ASSERT_FALSE(s->has_value());
  EXPECT_EQ(s->error(),
            fmt::format("unable to connect to tcp/127.0.0.1:{}: peer belongs to another "
                        "user or cannot be identified",
                        port));
  EXPECT_TRUE(
      log.has(fmt::format("refused a peer on tcp/127.0.0.1:{}: it belongs to user 65534", port)))
      << log.all();
}

/// "127.0.0.1:40123" -> "127.0.0.1".
std::string host_of(const std::string& address) { return address.substr(0, address.rfind(':')); }

TEST_F(TcpTransportTest, SessionsHoldLoopbackTcpSocketsOnlyWhenAskedAndNoOtherNetworkSocket) {
  // Two sockets count as the same when table and both addresses agree, so a listener and an
  // accepted connection on the same port stay distinct.
  auto key = [](const test::InetSocket& s) { return s.table + " " + s.local + " " + s.remote; };
  // Sockets the process already had before this test are remembered, so that only those opened by
  // the sessions below are judged.
  std::set<std::string> before;
  for (const auto& s : test::process_inet_sockets()) before.insert(key(s));
  auto new_sockets = [&] {
    std::vector<test::InetSocket> out;
    for (const auto& s : test::process_inet_sockets()) {
      if (!before.count(key(s))) out.push_back(s);
    }
    return out;
  };

  // The base configuration's listen endpoint (every interface) and scouting: Unix sockets only.
  Config router = config();
  ASSERT_TRUE(router.insert_json5("mode", "\"router\""));
  ASSERT_TRUE(router.insert_json5(
      "listen/endpoints",
      "{ router: [\"tcp/0.0.0.0:0\"], peer: [\"tcp/0.0.0.0:0\"], client: [] }"));
  auto r = Session::open(router);
  ASSERT_TRUE(r.has_value()) << r.error();
  auto token = (*r)->declare_token("ovix/n/@alive");
  auto peer = open();
  ASSERT_TRUE(peer);
  // Proves that the router and the peer really met; without it, finding no network socket would
  // say nothing about how they communicate.
  ASSERT_EQ(peer->liveliness_get("ovix/*/@alive").value(),
            std::vector<std::string>{"ovix/n/@alive"});
  for (const auto& s : new_sockets()) ADD_FAILURE() << "network socket " << key(s);

  // A pair asked to meet over loopback TCP: its sockets, and only on 127.0.0.1.
  auto a = open_at("listen/endpoints", "tcp/127.0.0.1:0");
  ASSERT_TRUE(a.has_value()) << a.error();
  auto b = open_at("connect/endpoints", (*a)->locators().front());
  ASSERT_TRUE(b.has_value()) << b.error();
  auto b_token = (*b)->declare_token("ovix/b/@alive");
  // Once a knows b's token, a has accepted the connection, so its end is certain to be in the list
  // taken next.
  ASSERT_TRUE(test::wait_until(
      [&] { return (*a)->liveliness_get("ovix/b/@alive").value().size() == 1; }, 5s));
  const auto tcp = new_sockets();
  // The listener and both ends of the connection.
  EXPECT_EQ(tcp.size(), 3u);
  for (const auto& s : tcp) {
    EXPECT_EQ(s.table, "tcp") << key(s);
    EXPECT_EQ(host_of(s.local), "127.0.0.1") << key(s);
    // A listening socket has no other end, which the list shows as address and port zero.
    const bool listening = s.remote == "0.0.0.0:0";
    EXPECT_TRUE(listening || host_of(s.remote) == "127.0.0.1") << key(s);
  }
}

}  // namespace
}  // namespace ovix::zenoh
