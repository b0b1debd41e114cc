#pragma once

// Test support: a device connection for the subscription hub that the test drives. Streams are
// broadcast channels whose sending side the test holds; resources answer GETs from a table;
// rate requests are recorded.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel/broadcast.hpp"
#include "sdk/subscription_hub/hub_client.hpp"

namespace ovix::sdk::testing {

inline client::StreamBytes message_bytes(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

class FakeHubClient final : public HubClient {
 public:
  /// Capacity of each opened stream's channel.
  explicit FakeHubClient(std::size_t stream_capacity = 1024) : capacity_(stream_capacity) {}

  /// `path` can be subscribed (each subscribe opens a new stream).
  void add_stream(std::string path) {
    std::lock_guard lock(mutex_);
    streams_[std::move(path)];
  }
  /// `path` answers a GET with `value`, or fails with `error`.
  void add_resource(std::string path, std::vector<std::uint8_t> value) {
    std::lock_guard lock(mutex_);
    resources_[std::move(path)] = std::move(value);
  }
  void fail_resource(std::string path, client::ClientError error) {
    std::lock_guard lock(mutex_);
    resources_[std::move(path)] = std::move(error);
  }
  void set_rate_capabilities(std::optional<std::vector<client::RateCapability>> caps) {
    std::lock_guard lock(mutex_);
    caps_ = std::move(caps);
  }
  /// Subscribes wait until `count` callers are inside `subscribe_resource_raw` (or 2 s).
  void gate_subscribes(int count) {
    std::lock_guard lock(mutex_);
    gate_ = count;
  }

  /// Sends `bytes` on the newest open stream of `path`; false when none is open.
  bool send(const std::string& path, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    auto& s = streams_[path];
    if (s.open.empty() || !s.open.back()) return false;
    return static_cast<bool>(s.open.back()->send(message_bytes(std::move(bytes))));
  }
  /// Sends the shared message itself (no copy) on the newest open stream of `path`.
  bool send_shared(const std::string& path, client::StreamBytes message) {
    std::lock_guard lock(mutex_);
    auto& s = streams_[path];
    if (s.open.empty() || !s.open.back()) return false;
    return static_cast<bool>(s.open.back()->send(std::move(message)));
  }
  /// Ends the newest open stream of `path` (its receiver sees it closed).
  void end_stream(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto& s = streams_[path];
    if (!s.open.empty()) s.open.back().reset();
  }

  int subscribes(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(path);
    return it == streams_.end() ? 0 : static_cast<int>(it->second.open.size());
  }
  /// Streams of `path` opened and not yet released by the hub.
  int live_streams(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(path);
    if (it == streams_.end()) return 0;
    return static_cast<int>(it->second.open.size()) - it->second.released->load();
  }
  int gets(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = get_counts_.find(path);
    return it == get_counts_.end() ? 0 : it->second;
  }
  std::vector<std::pair<std::string, std::uint16_t>> rate_requests() const {
    std::lock_guard lock(mutex_);
    return rate_requests_;
  }

  Result<std::unique_ptr<HubRawStream>, client::ClientError> subscribe_resource_raw(
      std::string_view path) override {
    std::unique_lock lock(mutex_);
    if (gate_ > 0) {
      --gate_;
      if (gate_ == 0) gate_cv_.notify_all();
      gate_cv_.wait_for(lock, std::chrono::seconds(2), [this] { return gate_ == 0; });
    }
    auto it = streams_.find(std::string(path));
    if (it == streams_.end()) return fail(client::ClientError::path_not_found(std::string(path)));
    auto [sender, receiver] = base::channel::make_broadcast<client::StreamBytes>(capacity_);
    it->second.open.emplace_back(std::move(sender));
    const auto id = static_cast<std::uint16_t>(++next_stream_id_);
    auto opened = std::unique_ptr<HubRawStream>(
        std::make_unique<Stream>(id, std::move(receiver), it->second.released));
    std::function<void(const std::string&)> hook = opened_hook_;
    lock.unlock();
    if (hook) hook(std::string(path));
    return opened;
  }

  /// Called with the path of each stream opened, once it is open and before its subscriber has
  /// it (what is sent then waits in the stream).
  void on_opened(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    opened_hook_ = std::move(hook);
  }

  Result<std::vector<std::uint8_t>, client::ClientError> get_resource_raw(
      std::string_view path) override {
    std::lock_guard lock(mutex_);
    ++get_counts_[std::string(path)];
    auto it = resources_.find(std::string(path));
    if (it == resources_.end()) return fail(client::ClientError::path_not_found(std::string(path)));
    if (auto* error = std::get_if<client::ClientError>(&it->second)) return fail(*error);
    return std::get<std::vector<std::uint8_t>>(it->second);
  }

  Result<std::optional<std::vector<client::RateCapability>>, client::ClientError>
  rate_capabilities() override {
    std::lock_guard lock(mutex_);
    return caps_;
  }

  Result<std::uint16_t, client::ClientError> set_stream_rate(std::string_view path,
                                                             std::uint16_t hz) override {
    std::lock_guard lock(mutex_);
    rate_requests_.emplace_back(std::string(path), hz);
    return hz;
  }

 private:
  class Stream final : public HubRawStream {
   public:
    Stream(std::uint16_t id, client::StreamReceiver receiver,
           std::shared_ptr<std::atomic<int>> released)
        : id_(id), receiver_(std::move(receiver)), released_(std::move(released)) {}
    ~Stream() override { released_->fetch_add(1); }
    std::uint16_t stream_id() const override { return id_; }
    client::StreamReceiver& receiver() override { return receiver_; }

   private:
    std::uint16_t id_;
    client::StreamReceiver receiver_;
    std::shared_ptr<std::atomic<int>> released_;
  };

  struct StreamSlot {
    std::vector<std::optional<base::channel::BroadcastSender<client::StreamBytes>>> open;
    std::shared_ptr<std::atomic<int>> released = std::make_shared<std::atomic<int>>(0);
  };

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable gate_cv_;
  int gate_ = 0;
  int next_stream_id_ = 0;
  std::map<std::string, StreamSlot> streams_;
  std::map<std::string, std::variant<std::vector<std::uint8_t>, client::ClientError>> resources_;
  std::map<std::string, int> get_counts_;
  std::optional<std::vector<client::RateCapability>> caps_;
  std::vector<std::pair<std::string, std::uint16_t>> rate_requests_;
  std::function<void(const std::string&)> opened_hook_;
};

}  // namespace ovix::sdk::testing
