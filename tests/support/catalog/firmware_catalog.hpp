#pragma once
// A firmware catalog for tests on a loopback port: "/v2/firmwares" lists the entries given to
// it for a serial number's prefix, "/v2/firmwares/latest" names the latest one, packages are
// served under relative URLs "/packages/<name>". Replies, statuses and bodies can be set per
// route to try the client's error handling; every request is logged with its query.

#include <httplib.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/sha256.hpp"
#include "support/http/loopback_server.hpp"

namespace ovix::test {

struct CatalogFirmware {
  std::string id;
  std::string device_type_code;
  std::string version;
  std::string package;  ///< the ZIP's bytes
  std::string manifest_json;
  /// The entry's announced digest and size, when they should lie.
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> file_size;
};

class FirmwareCatalog {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };

  FirmwareCatalog() {
    auto& s = server_.server();
    s.Get("/v2/firmwares", [this](const httplib::Request& req, httplib::Response& res) {
      log(req);
      std::lock_guard lock(mutex_);
      if (list_reply_) return answer(res, *list_reply_);
      answer(res, {200, R"({"code":0,"msg":"ok","data":[)" +
                            entries_json(req.get_param_value("sn")) + "]}"});
    });
    s.Get("/v2/firmwares/latest", [this](const httplib::Request& req, httplib::Response& res) {
      log(req);
      std::lock_guard lock(mutex_);
      if (latest_reply_) return answer(res, *latest_reply_);
      ++latest_requests_;
      if (later_latest_ && latest_requests_ > later_latest_->first) latest_ = later_latest_->second;
      std::string id = latest_;
      for (const auto& [code, own] : latest_by_type_) {
        if (req.get_param_value("sn").starts_with(code)) id = own;
      }
      answer(res, {200, R"({"code":0,"msg":"ok","data":{"uuid":")" + id + R"("}})"});
    });
    s.Get(R"(/packages/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      log(req);
      std::lock_guard lock(mutex_);
      const auto it = packages_.find(req.matches[1]);
      if (it == packages_.end()) return answer(res, {404, R"({"msg":"no such package"})"});
      res.set_content(it->second, "application/zip");
    });
    server_.start();
  }
  // The handlers use the members below, which go before `server_` does: its thread ends first.
  ~FirmwareCatalog() { server_.stop(); }

  std::string base() const { return server_.base(); }

  /// Adds an entry (its package served at "/packages/<id>.zip"); the last one added is the
  /// latest unless `set_latest` says otherwise.
  void add(CatalogFirmware firmware) {
    std::lock_guard lock(mutex_);
    packages_[firmware.id + ".zip"] = firmware.package;
    latest_ = firmware.id;
    entries_.push_back(std::move(firmware));
  }
  void set_latest(std::string id) {
    std::lock_guard lock(mutex_);
    latest_ = std::move(id);
  }
  /// The latest entry for serial numbers of the device type `code` (a catalog serving several
  /// device types), over `set_latest`'s.
  void set_latest_for(std::string code, std::string id) {
    std::lock_guard lock(mutex_);
    latest_by_type_[std::move(code)] = std::move(id);
  }
  /// From the request after the `after`-th "/latest" request on, the latest entry is `id` (a
  /// release that appears while the command runs).
  void set_latest_after(std::size_t after, std::string id) {
    std::lock_guard lock(mutex_);
    later_latest_ = {after, std::move(id)};
  }
  /// Replaces what a package URL serves (a cut or altered download).
  void serve_package(const std::string& id, std::string bytes) {
    std::lock_guard lock(mutex_);
    packages_[id + ".zip"] = std::move(bytes);
  }
  /// The entries' download URLs name `base` ("http://127.0.0.1:PORT"), not this catalog: the
  /// packages come from another server.
  void set_download_base(std::string base) {
    std::lock_guard lock(mutex_);
    download_base_ = std::move(base);
  }
  void set_list_reply(std::optional<Reply> reply) {
    std::lock_guard lock(mutex_);
    list_reply_ = std::move(reply);
  }
  void set_latest_reply(std::optional<Reply> reply) {
    std::lock_guard lock(mutex_);
    latest_reply_ = std::move(reply);
  }

  /// The paths requested, with their query, in order ("/v2/firmwares?sn=...").
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  /// The User-Agent header of each request, in order.
  std::vector<std::string> user_agents() const {
    std::lock_guard lock(mutex_);
    return agents_;
  }
  std::size_t count_prefix(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : requests_) n += r.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  static void answer(httplib::Response& res, const Reply& reply) {
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  }
  void log(const httplib::Request& req) {
    std::string line = req.path;
    char sep = '?';
    for (const auto& [k, v] : req.params) {
      line += sep + k + "=" + v;
      sep = '&';
    }
    std::lock_guard lock(mutex_);
    requests_.push_back(line);
    agents_.push_back(req.get_header_value("User-Agent"));
  }
  std::string entries_json(const std::string& sn) const {
    std::string out;
    for (const auto& e : entries_) {
      if (!sn.starts_with(e.device_type_code)) continue;
      if (!out.empty()) out += ",";
      out += R"({"id":")" + e.id + R"(","device_type_code":")" + e.device_type_code +
             R"(","version":")" + e.version + R"(","file_size":)" +
             std::to_string(e.file_size.value_or(e.package.size())) + R"(,"sha256":")" +
             e.sha256.value_or(base::sha256_hex(e.package)) + R"(","manifest":)" + e.manifest_json +
             R"(,"download_url":")" + download_base_ + "/packages/" + e.id + R"(.zip"})";
    }
    return out;
  }

  LoopbackHttpServer server_;
  mutable std::mutex mutex_;
  std::vector<CatalogFirmware> entries_;
  std::map<std::string, std::string> packages_;
  std::string latest_;
  std::string download_base_;  ///< empty: URLs relative to the catalog
  std::map<std::string, std::string> latest_by_type_;
  std::optional<Reply> list_reply_, latest_reply_;
  std::vector<std::string> requests_, agents_;
  std::size_t latest_requests_ = 0;
  std::optional<std::pair<std::size_t, std::string>> later_latest_;
};

}  // namespace ovix::test
