#pragma once
// An HTTP server on a loopback port for tests (cpp-httplib): routes are added to `server()`
// before `start()`; every request is logged (method, path, headers, client port) before it is
// routed, so that a request whose handler hangs is seen too.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ovix::test {

class LoopbackHttpServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string, httplib::detail::ci> headers;
    int remote_port = 0;
    std::optional<std::string> header(const std::string& name) const {
      const auto it = headers.find(name);
      if (it == headers.end()) return std::nullopt;
      return it->second;
    }
  };

  LoopbackHttpServer() {
    server_.new_task_queue = [this] { return new OrderedPool(*this); };
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      if (req.path == kWarmUpPath) return httplib::Server::HandlerResponse::Unhandled;
      std::lock_guard lock(mutex_);
      Request r{req.method, req.path, {}, req.remote_port};
      for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
      log_.push_back(std::move(r));
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~LoopbackHttpServer() { stop(); }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  httplib::Server& server() { return server_; }

  /// Binds 127.0.0.1 on a free port and serves from a thread of its own.
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    warm_up(deadline);
  }
  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  /// "http://127.0.0.1:PORT"
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::size_t count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : log_) n += r.path == path ? 1 : 0;
    return n;
  }

 private:
  static constexpr const char* kWarmUpPath = "/loopback-server-warm-up";

  // cpp-httplib's own pool, whose jobs (one per connection) are ordered, for the thread
  // sanitizer too, after every job that had ended when they were queued.
  class OrderedPool final : public httplib::ThreadPool {
   public:
    explicit OrderedPool(LoopbackHttpServer& owner)
        : httplib::ThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT), owner_(owner) {}
    void enqueue(std::function<void()> fn) override {
      { std::lock_guard lock(owner_.jobs_mutex_); }
      httplib::ThreadPool::enqueue([this, fn = std::move(fn)] {
        fn();
        std::lock_guard lock(owner_.jobs_mutex_);
        ++owner_.jobs_ended_;
        owner_.job_ended_.notify_all();
      });
    }

   private:
    LoopbackHttpServer& owner_;
  };

  // One request served whole before any other: the library builds a function-local static
  // (its table of request methods) in the first request's parse. Built thread-safely, but by
  // code the thread sanitizer does not see, so a second server thread's first read would be
  // reported unless that build is ordered before it: the job that did it has ended before the
  // next is queued (OrderedPool).
  void warm_up(std::chrono::steady_clock::time_point deadline) {
    {
      httplib::Client client("127.0.0.1", port_);
      (void)client.Get(kWarmUpPath);
    }
    std::unique_lock lock(jobs_mutex_);
    job_ended_.wait_until(lock, deadline, [this] { return jobs_ended_ > 0; });
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Request> log_;
  std::mutex jobs_mutex_;
  std::condition_variable job_ended_;
  std::size_t jobs_ended_ = 0;
};

}  // namespace ovix::test
