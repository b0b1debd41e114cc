#pragma once

// Test helper: an in-memory link. The message actor owns a `FakeLink`; the test keeps the
// `FakeDevice` at the other end, which records every frame the actor sends, answers through a
// responder the test installs, and can push unsolicited frames or fail sends.

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/channel/queue.hpp"
#include "client/transport/link.hpp"
#include "core/frame.hpp"

namespace ovix::client::testing {

using Bytes = std::vector<std::uint8_t>;

/// Encodes a frame of `type` answering `request`: same session, sequence number and target.
inline Bytes reply_to(const core::Frame& request, core::MsgType type, const Bytes& payload) {
  core::Frame f;
  f.header.msg_type = type;
  f.header.session_id = request.header.session_id;
  f.header.seq = request.header.seq;
  f.header.target_id = request.header.target_id;
  (void)f.set_payload(payload);
  std::array<std::uint8_t, core::kFramePayloadCapacity + core::kHeaderSize + 2> out{};
  const std::size_t n = f.encode(out).value();
  return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
}

/// A 3-byte status prefix followed by `body`.
inline Bytes status_payload(std::uint16_t status, const Bytes& body = {}) {
  Bytes p{static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(status >> 8), 0};
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

class FakeDevice {
 public:
  /// The frames to answer one received frame with (none: stay silent).
  using Responder = std::function<std::vector<Bytes>(const core::Frame& request)>;

  FakeDevice() {
    auto [tx, rx] = base::channel::make_queue<Bytes>(256);
    inbound_tx_.emplace(std::move(tx));
    inbound_rx_.emplace(std::move(rx));
  }

  void set_responder(Responder r) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(r);
  }
  /// The next `n` sends fail with `SendFailed`.
  void fail_sends(int n) {
    std::lock_guard lock(mutex_);
    failing_sends_ = n;
  }
  /// Every later send takes `delay` on the link, like a slow serial line. A send cut short
  /// meanwhile (its wait cancelled) counts as torn: part of a frame left on the line.
  void set_send_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    send_delay_ = delay;
  }
  std::chrono::milliseconds send_delay() const {
    std::lock_guard lock(mutex_);
    return send_delay_;
  }
  /// Every send from now on stays on the link (after its delay) until `release_sends`: a
  /// slow line held for as long as a test needs, whatever the machine's load.
  void hold_sends() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release_sends() {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  bool sends_held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }
  /// The most sends that were on the link at one time.
  int max_concurrent_sends() const {
    std::lock_guard lock(mutex_);
    return max_in_flight_;
  }
  int torn_sends() const {
    std::lock_guard lock(mutex_);
    return torn_;
  }
  /// Waits until at least `n` sends have begun; false on time-out.
  bool wait_sends_begun(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return begun_ >= n; });
  }
  // Called by the link around a slow send.
  void send_began() {
    {
      std::lock_guard lock(mutex_);
      ++begun_;
      max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
    }
    changed_.notify_all();
  }
  void send_ended(bool whole) {
    std::lock_guard lock(mutex_);
    --in_flight_;
    if (!whole) ++torn_;
  }

  /// The link's receive throws `std::runtime_error(what)` when the next frame arrives (a fault
  /// inside the actor's loop).
  void throw_on_next_frame(std::string what) {
    std::lock_guard lock(mutex_);
    explosion_ = std::move(what);
  }
  std::optional<std::string> take_explosion() {
    std::lock_guard lock(mutex_);
    return std::exchange(explosion_, std::nullopt);
  }

  /// Hands `frame` to the actor as if the device had sent it.
  void inject(Bytes frame) { (void)inbound_tx_->send(std::move(frame)); }

  /// Every frame received so far, decoded, in order.
  std::vector<core::Frame> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  /// Waits until at least `n` frames were received; false on time-out.
  bool wait_sent(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sent_.size() >= n; });
  }

  // Called by the link, on the actor's strand.
  Result<void, TransportError> on_send(std::span<const std::uint8_t> bytes) {
    Responder responder;
    core::Frame received;
    {
      std::lock_guard lock(mutex_);
      if (failing_sends_ > 0) {
        --failing_sends_;
        return fail(TransportError::send_failed());
      }
      // A corrupt frame reaches no one.
      if (!core::Frame::decode_into(bytes, received)) return {};
      sent_.push_back(received);
      responder = responder_;
    }
    changed_.notify_all();
    if (responder) {
      for (Bytes& b : responder(received)) inject(std::move(b));
    }
    return {};
  }
  base::channel::QueueReceiver<Bytes>& inbound() { return *inbound_rx_; }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<core::Frame> sent_;
  Responder responder_;
  int failing_sends_ = 0;
  std::chrono::milliseconds send_delay_{0};
  bool held_ = false;
  int begun_ = 0;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  int torn_ = 0;
  std::optional<std::string> explosion_;
  std::optional<base::channel::QueueSender<Bytes>> inbound_tx_;
  std::optional<base::channel::QueueReceiver<Bytes>> inbound_rx_;
};

/// The actor's side of a `FakeDevice`.
class FakeLink : public Transport {
 public:
  explicit FakeLink(std::shared_ptr<FakeDevice> device) : device_(std::move(device)) {
    info_.address = "fake";
  }

  asio::awaitable<Result<void, TransportError>> send(std::span<const std::uint8_t> frame) override {
    const auto delay = device_->send_delay();
    if (delay.count() > 0 || device_->sends_held()) {
      device_->send_began();
      asio::steady_timer wire(co_await asio::this_coro::executor, delay);
      auto [ec] = co_await wire.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      // Held: looked at again every few milliseconds until released.
      while (!ec && device_->sends_held()) {
        wire.expires_after(std::chrono::milliseconds(5));
        std::tie(ec) = co_await wire.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      }
      device_->send_ended(!ec);
      if (ec) co_return fail(TransportError::send_failed());
    }
    co_return device_->on_send(frame);
  }
  asio::awaitable<Result<std::size_t, TransportError>> recv(
      std::span<std::uint8_t> buffer) override {
    auto got = co_await device_->inbound().async_recv(asio::use_awaitable);
    if (!got) co_return fail(TransportError::connection_closed());
    if (auto what = device_->take_explosion()) throw std::runtime_error(*what);
    const std::size_t n = std::min(buffer.size(), got->size());
    std::copy_n(got->begin(), n, buffer.begin());
    co_return n;
  }
  const DeviceInfo& info() const override { return info_; }
  asio::awaitable<Result<void, TransportError>> close() override {
    co_return Result<void, TransportError>();
  }

 private:
  std::shared_ptr<FakeDevice> device_;
  DeviceInfo info_;
};

}  // namespace ovix::client::testing
