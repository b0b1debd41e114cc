#pragma once
// A fake code-hosting service on a loopback port for tests: the ref API, the main branch's Atom
// feed and raw files at a commit, each under its own base ("/api", "/web", "/raw"); releases
// (the latest, and by tag), the "skills" folder listing at a ref and release asset downloads
// ("/download/NAME"), with a request log holding every header (LoopbackHttpServer's), answers,
// statuses and delays set by the test, and asset bodies that arrive slowly or end before the
// length they announce.
#include <algorithm>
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

  /// The latest release's reply body and status.
  std::string latest_body;
  int latest_status = 404;
  /// Release reply bodies by tag ("v1.2.3" -> JSON); other tags answer 404.
  std::map<std::string, std::string> releases_by_tag;
  /// Listings of the "skills" folder by ref ("v1.2.3" -> JSON); other refs answer 404.
  std::map<std::string, std::string> skills_by_ref;
  /// Each API answer waits this long first.
  std::chrono::milliseconds api_delay{0};

  /// A downloadable file: its bytes, a pause before the body, and a body that stops after
  /// `cut_after` bytes although the whole length was announced.
  struct Asset {
    std::string bytes;
    std::chrono::milliseconds delay{0};
    std::optional<std::size_t> cut_after;
    /// A pause after each 1 KiB of the body: a download that trickles.
    std::chrono::milliseconds chunk_pause{0};
  };
  std::map<std::string, Asset> assets;

  FakeCodeHost() {
    auto& s = http_.server();
    // A client that keeps its connection (the program's shared agent in a test process) holds
    // a server thread until this passes, and stopping the server waits for it.
    s.set_keep_alive_timeout(1);
    s.Get(R"(/api/repos/([^/]+/[^/]+)/git/ref/heads/main)",
          [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            if (req.matches[1] != repo) return void(res.status = 404);
            res.status = ref_status;
            res.set_content(ref_body, "application/json");
          });
    s.Get(R"(/web/([^/]+/[^/]+)/commits/main\.atom)",
          [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            if (req.matches[1] != repo) return void(res.status = 404);
            res.status = feed_status;
            res.set_content(feed_body, "application/atom+xml");
          });
    s.Get(R"(/raw/([^/]+/[^/]+)/(.+))",
          [this](const httplib::Request& req, httplib::Response& res) {
            std::chrono::milliseconds delay;
            {
              std::lock_guard lock(mutex_);
              delay = raw_delay;
            }
            for (auto waited = std::chrono::milliseconds(0); waited < delay && !stopping_;
                 waited += std::chrono::milliseconds(10)) {
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::lock_guard lock(mutex_);
            const auto it = files.find(req.matches[2]);
            if (req.matches[1] != repo || it == files.end()) return void(res.status = 404);
            res.set_content(it->second, "text/plain");
          });
    s.Get(R"(/api/repos/([^/]+/[^/]+)/releases/latest)",
          [this](const httplib::Request& req, httplib::Response& res) {
            pause(api_delay_now());
            std::lock_guard lock(mutex_);
            if (req.matches[1] != repo) return void(res.status = 404);
            res.status = latest_status;
            res.set_content(latest_body, "application/json");
          });
    s.Get(R"(/api/repos/([^/]+/[^/]+)/releases/tags/(.+))",
          [this](const httplib::Request& req, httplib::Response& res) {
            pause(api_delay_now());
            std::lock_guard lock(mutex_);
            const auto it = releases_by_tag.find(req.matches[2]);
            if (req.matches[1] != repo || it == releases_by_tag.end()) {
              res.status = 404;
              return res.set_content(R"({"message":"Not Found"})", "application/json");
            }
            res.set_content(it->second, "application/json");
          });
    s.Get(R"(/api/repos/([^/]+/[^/]+)/contents/skills)", [this](const httplib::Request& req,
                                                                httplib::Response& res) {
      pause(api_delay_now());
      std::lock_guard lock(mutex_);
      const auto it = skills_by_ref.find(req.get_param_value("ref"));
      if (req.matches[1] != repo || it == skills_by_ref.end()) {
        res.status = 404;
        return res.set_content(R"({"message":"No commit found for the ref"})", "application/json");
      }
      res.set_content(it->second, "application/json");
    });
    s.Get(R"(/download/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      Asset asset;
      {
        std::lock_guard lock(mutex_);
        const auto it = assets.find(req.matches[1]);
        if (it == assets.end()) return void(res.status = 404);
        asset = it->second;
      }
      pause(asset.delay);
      const std::size_t sent =
          std::min(asset.cut_after.value_or(asset.bytes.size()), asset.bytes.size());
      const auto chunk_pause = asset.chunk_pause;
      res.set_content_provider(asset.bytes.size(), "application/octet-stream",
                               [this, bytes = asset.bytes, sent, chunk_pause](
                                   std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset >= sent) return false;  // ends the connection early
                                 const std::size_t chunk = chunk_pause.count() > 0 ? 1024 : 16384;
                                 const std::size_t n = std::min<std::size_t>(sent - offset, chunk);
                                 sink.write(bytes.data() + offset, n);
                                 pause(chunk_pause);
                                 return !stopping_;
                               });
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
  /// The address of asset `name`.
  std::string download_url(const std::string& name) const {
    return http_.base() + "/download/" + name;
  }
  std::vector<LoopbackHttpServer::Request> requests() const { return http_.requests(); }
  std::size_t count(const std::string& path) const { return http_.count(path); }

 private:
  std::chrono::milliseconds api_delay_now() {
    std::lock_guard lock(mutex_);
    return api_delay;
  }
  void pause(std::chrono::milliseconds delay) {
    for (auto waited = std::chrono::milliseconds(0); waited < delay && !stopping_;
         waited += std::chrono::milliseconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::mutex mutex_;
  std::atomic<bool> stopping_{false};
  LoopbackHttpServer http_;
};

}  // namespace ovix::test
