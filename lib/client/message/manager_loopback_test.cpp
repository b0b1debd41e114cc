// Blocking requests over a real UDP link to a loopback device thread, on a runtime of one
// worker: what the replies that requesters take cost the connection (wake-ups, receives, CPU),
// a refused port, a stream pushed meanwhile and a request that is never answered. This program
// counts its receives on a socket by passing `recv` and `recvmmsg` through its own.

#include <dlfcn.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "client/message/manager_test_support.hpp"
#include "client/stream/manager.hpp"
#include "client/transport/udp.hpp"
#include "support/thread_cpu.hpp"

namespace ovix::client {
namespace {

using namespace message_testing;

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
