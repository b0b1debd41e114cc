#pragma once
// A fake analytics ingestion endpoint on a loopback port for tests: "POST /batch/" bodies and
// headers are logged; the answer's status, body and delay are set by the test, and `hang`
// holds every answer until the test releases it (or the fake ends).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/http/loopback_server.hpp"

namespace ovix::test {

class FakeIngestion {
 public:
  struct Post {
    std::string body;
    std::string content_type;
  };

  FakeIngestion() {
    server_.server().Post("/batch/", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::unique_lock lock(mutex_);
        posts_.push_back(Post{req.body, req.get_header_value("Content-Type")});
        changed_.notify_all();
        changed_.wait_for(lock, delay, [this] { return ending_; });
        changed_.wait(lock, [this] { return !hang || ending_; });
      }
      res.status = status.load();
      if (!location.empty()) res.set_header("Location", location);
      res.set_content(answer, "application/json");
    });
    server_.start();
  }
  ~FakeIngestion() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
      changed_.notify_all();
    }
    server_.stop();
  }
  FakeIngestion(const FakeIngestion&) = delete;
  FakeIngestion& operator=(const FakeIngestion&) = delete;

  /// "http://127.0.0.1:PORT", the host setting that points the sender here.
  std::string host() const { return server_.base(); }

  std::vector<Post> posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  /// Waits until at least `n` posts arrived; whether they did within `timeout`.
  bool wait_for_posts(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return posts_.size() >= n; });
  }
  /// Lets answers held by `hang` go.
  void release() {
    std::lock_guard lock(mutex_);
    hang = false;
    changed_.notify_all();
  }

  // Set before the requests they should affect (`hang` only before the fake serves).
  std::atomic<int> status{200};
  std::string answer = "{\"status\":1}";
  std::string location;
  std::chrono::milliseconds delay{0};
  bool hang = false;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Post> posts_;
  bool ending_ = false;
  LoopbackHttpServer server_;  // last: stopped first, while the fields above still live
};

}  // namespace ovix::test
