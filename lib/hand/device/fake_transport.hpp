#pragma once

// In-memory hand and glove links for tests: a transport that records writes and plays
// scripted failures, and a reader side that answers pending object operations.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "hand/device/core.hpp"
#include "hand/device/transport.hpp"

namespace ovix::hand::testing {

/// Records every written frame. Writes fail with the scripted errors, in order, while any are
/// queued; `on_write` (if set) runs after a successful write, outside the transport's lock,
/// with the frame written: a test uses it to play the device's answer.
class FakeTransport : public HandTransport {
 public:
  Result<void, HandTransportError> write(std::span<const std::uint8_t> frame,
                                         Timeout timeout) override {
    std::function<void(const std::vector<std::uint8_t>&)> hook;
    std::vector<std::uint8_t> copy(frame.begin(), frame.end());
    {
      std::lock_guard lock(mutex_);
      timeouts_.push_back(timeout);
      if (!failures_.empty()) {
        HandTransportError error = failures_.front();
        failures_.pop_front();
        return fail(std::move(error));
      }
      writes_.push_back(copy);
      hook = on_write_;
    }
    if (hook) hook(copy);
    return {};
  }

  void fail_next_write(HandTransportError error) {
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(error));
  }
  void set_on_write(std::function<void(const std::vector<std::uint8_t>&)> hook) {
    std::lock_guard lock(mutex_);
    on_write_ = std::move(hook);
  }
  std::vector<std::vector<std::uint8_t>> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  /// Time-outs of every write call, failed ones included.
  std::vector<Timeout> timeouts() const {
    std::lock_guard lock(mutex_);
    return timeouts_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<HandTransportError> failures_;
  std::vector<std::vector<std::uint8_t>> writes_;
  std::vector<Timeout> timeouts_;
  std::function<void(const std::vector<std::uint8_t>&)> on_write_;
};

/// A reader thread for a `HandDevice`: it watches the pending table and answers each pending
/// operation with what `answer` returns (none: the hand stays silent on it). Every answered
/// request is recorded. The thread is handed to the device, which joins it on close.
class FakeHandReader {
 public:
  using Answer = std::function<std::optional<SdoValue>(const SdoRequest&)>;

  static std::shared_ptr<FakeHandReader> start(HandDevice& device, Answer answer) {
    auto reader = std::make_shared<FakeHandReader>();
    reader->answer_ = std::move(answer);
    HandReaderSide side = device.reader_side();
    device.add_reader_thread(std::thread([reader, side] { reader->run(side); }));
    return reader;
  }

  /// Requests answered so far, in answer order.
  std::vector<SdoRequest> answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
  }

 private:
  void run(const HandReaderSide& side) {
    while (!side.stop_requested()) {
      for (const SdoRequest& request : side.demux().pending()) {
        std::optional<SdoValue> value = answer_(request);
        if (!value) continue;
        {
          std::lock_guard lock(mutex_);
          answered_.push_back(request);
        }
        side.demux().complete(request.address.key(), *value);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  Answer answer_;
  mutable std::mutex mutex_;
  std::vector<SdoRequest> answered_;
};

}  // namespace ovix::hand::testing
