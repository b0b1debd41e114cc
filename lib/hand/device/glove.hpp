#pragma once

// The serial link to a tactile glove: one command at a time, each answered by the reply that
// carries the same command and sequence number.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "hand/device/driver_error.hpp"
#include "hand/device/transport.hpp"

namespace ovix::hand {

/// One decoded glove reply, as the reader side hands it over.
struct GloveReply {
  std::uint16_t command;
  std::uint16_t sequence;
  std::uint8_t status;  ///< raw status byte
  bool crc_valid;       ///< whether the reply frame's own CRC was correct
  std::vector<std::uint8_t> payload;
};

/// State shared by a `GloveDevice` and the driver's reader side.
class GloveShared {
 public:
  /// Stores `reply` when a command is waiting for exactly its command and sequence number, and
  /// wakes that command. Returns false, storing nothing, otherwise: such a reply is dropped.
  bool store_reply(GloveReply reply);
  /// The link is gone: a waiting command and every later one fail with
  /// "tactile USB connection lost". Never undone.
  void mark_lost();
  bool lost() const { return lost_.load(); }
  /// True once `close_glove` ran; the reader thread must then end.
  bool closed() const { return closed_.load(); }
  /// True while the session wants tactile frames.
  bool streaming() const { return streaming_.load(); }

 private:
  friend class GloveDevice;
  enum class SlotState : std::uint8_t { Idle, Waiting, Reply };

  std::atomic<bool> lost_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> streaming_{false};
  std::atomic<std::uint16_t> sequence_{0};

  std::mutex mutex_;
  std::condition_variable reply_ready_;
  // Guarded by mutex_:
  SlotState state_ = SlotState::Idle;
  std::uint16_t expected_command_ = 0;
  std::uint16_t expected_sequence_ = 0;
  GloveReply reply_{};
};

/// The glove link, shared by reference counting. Releasing the last reference closes it.
class GloveDevice {
 public:
  using Clock = std::chrono::steady_clock;

  explicit GloveDevice(std::shared_ptr<HandTransport> transport);
  ~GloveDevice();
  GloveDevice(const GloveDevice&) = delete;
  GloveDevice& operator=(const GloveDevice&) = delete;

  /// Sends one command and waits until `deadline` for its reply; returns the reply payload of
  /// a reply with status `Ok` and a valid CRC. Each call takes a new sequence number, except
  /// when the link is already lost or closed. Callers serialize through `transact_with_retry`.
  Result<std::vector<std::uint8_t>, HandDriverError> transact(std::uint16_t command,
                                                              std::span<const std::uint8_t> payload,
                                                              Clock::time_point deadline);
  /// `transact` under the command lock, retried once within the same deadline when the reply
  /// reports or shows a bad CRC. The entry that the queries use.
  Result<std::vector<std::uint8_t>, HandDriverError> transact_with_retry(
      std::uint16_t command, std::span<const std::uint8_t> payload,
      std::chrono::milliseconds timeout);
  /// Marks the link closed, wakes a waiting command (which fails with `SessionClosed`) and
  /// joins the reader thread. Idempotent.
  void close_glove();

  /// Asks the reader side for tactile frames (or stops asking).
  void set_streaming(bool on) { shared_->streaming_.store(on); }

  /// The state the driver's reader side works on; holds no reference to the device.
  std::shared_ptr<GloveShared> reader_side() const { return shared_; }
  /// Hands the reader thread to the device (once); `close_glove` joins it. It must end once
  /// `GloveShared::closed()` is true.
  void set_reader_thread(std::thread thread);

 private:
  std::shared_ptr<HandTransport> transport_;
  std::shared_ptr<GloveShared> shared_;
  std::mutex command_mutex_;
  std::mutex thread_mutex_;
  std::thread reader_;  // guarded by thread_mutex_
};

}  // namespace ovix::hand
