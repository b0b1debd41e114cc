#pragma once
// A fake code-hosting service on a loopback port for tests: the ref API, the main branch's Atom
// feed and raw files at a commit, each under its own base ("/api", "/web", "/raw"), with a
// request log (LoopbackHttpServer's), answers, statuses and delays set by the test.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/http/loopback_server.hpp"

namespace ovix::test {

class FakeCodeHost {
 public:
  std::string repo = "maker/descriptions";
  /// The ref API's reply body and status.
  std::string ref_body;
  int ref_status = 404;
  /// The Atom feed's body and status.
  std::string feed_body;
  int feed_status = 404;
  /// Raw files: "COMMIT/PATH" -> body.
  std::map<std::string, std::string> files;
  /// Each raw answer waits this long first.
  std::chrono::milliseconds raw_delay{0};

  FakeCodeHost() {
    auto& s = http_.server();
    s.Get(R"(/api/repos/([^/]+/[^/]+)/git/ref/heads/main)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      if (req.matches[1] != repo) return void(res.status = 404);
      res.status = ref_status;
      res.set_content(ref_body, "application/json");
    });
    s.Get(R"(/web/([^/]+/[^/]+)/commits/main\.atom)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      if (req.matches[1] != repo) return void(res.status = 404);
      res.status = feed_status;
      res.set_content(feed_body, "application/atom+xml");
    });
    s.Get(R"(/raw/([^/]+/[^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::chrono::milliseconds delay;
      {
        std::lock_guard lock(mutex_);
        delay = raw_delay;
      }
      for (auto waited = std::chrono::milliseconds(0); waited < delay && !stopping_; waited += std::chrono::milliseconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::lock_guard lock(mutex_);
      const auto it = files.find(req.matches[2]);
      if (req.matches[1] != repo || it == files.end()) return void(res.status = 404);
      res.set_content(it->second, "text/plain");
    });
    http_.start();
  }
  ~FakeCodeHost() {
    stopping_ = true;
    http_.stop();
  }

  std::string api_base() const { return http_.base() + "/api"; }
  std::string web_base() const { return http_.base() + "/web"; }
  std::string raw_base() const { return http_.base() + "/raw"; }
  std::vector<LoopbackHttpServer::Request> requests() const { return http_.requests(); }
  std::size_t count(const std::string& path) const { return http_.count(path); }

 private:
  std::mutex mutex_;
  std::atomic<bool> stopping_{false};
  LoopbackHttpServer http_;
};

}  // namespace ovix::test
