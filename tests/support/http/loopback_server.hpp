#pragma once
// An HTTP server on a loopback port for tests (cpp-httplib): routes are added to `server()`
// before `start()`; every request is logged (method, path, headers, client port) before it is
// routed, so that a request whose handler hangs is seen too.
#include <httplib.h>

#include <chrono>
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
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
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
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Request> log_;
};

}  // namespace ovix::test
