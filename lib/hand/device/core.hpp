#pragma once

// The live link to one first-generation hand: batched object operations and fire-and-forget
// position commands over a `HandTransport`.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "hand/device/demux.hpp"
#include "hand/device/sdo.hpp"
#include "hand/device/transport.hpp"
#include "hand/protocol/frame.hpp"

namespace ovix::hand {

/// The first transport failure of a link (empty while the link is healthy).
class FailureSlot {
 public:
  std::optional<HandTransportError> get() const;
  /// Stores `error`, replacing any earlier one.
  void set(HandTransportError error);
  /// Stores `error` unless a failure is already recorded.
  void set_if_empty(HandTransportError error);

 private:
  mutable std::mutex mutex_;
  std::optional<HandTransportError> error_;  // guarded by mutex_
};

/// What the driver's reader and I/O side needs of a `HandDevice`. It holds no reference to the
/// device itself, so a reader thread that owns one does not keep the device alive.
class HandReaderSide {
 public:
  /// The table the reader side completes (`SdoDemux::complete`) and the I/O side reads
  /// (`SdoDemux::pending`).
  SdoDemux& demux() const { return *demux_; }
  /// Records a receive failure and fails every waiting operation with it.
  void record_failure(HandTransportError error) const;
  /// True once the device closed; the reader threads must then end.
  bool stop_requested() const { return stop_->load(); }

 private:
  friend class HandDevice;
  std::shared_ptr<SdoDemux> demux_;
  std::shared_ptr<FailureSlot> failure_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

/// The live link to one hand, shared by the session and realtime controllers. Every operation
/// may be called from any thread. Releasing the last reference closes the link.
class HandDevice {
 public:
  explicit HandDevice(std::shared_ptr<HandTransport> transport);
  ~HandDevice();
  HandDevice(const HandDevice&) = delete;
  HandDevice& operator=(const HandDevice&) = delete;

  /// Reads the objects at `addresses` and waits at most `timeout` for all of them. Returns a
  /// value for every requested key, or `InFlight` (nothing registered), `NoReply` (the silent
  /// or refused keys), or `TransportFailed` (a failure recorded before or during the wait).
  Result<SdoResults, SdoError> read_objects(std::span<const SdoAddress> addresses,
                                            std::chrono::milliseconds timeout);
  /// Writes the given values and waits at most `timeout` for every object to confirm; errors as
  /// for `read_objects`.
  Result<void, SdoError> write_objects(std::span<const SdoWrite> entries,
                                       std::chrono::milliseconds timeout);
  /// Sends one position command (PDO frame, command 0x11) with the 20 angles in radians and the
  /// given mode; no reply is awaited. A failed write is recorded as the link's failure and fails
  /// every waiting operation.
  Result<void, SdoError> send_pdo_positions(const JointAngles& angles, std::uint8_t mode);
  /// Success, or `TransportFailed` with a copy of the recorded failure.
  Result<void, SdoError> check_link() const;
  /// Closes the link: records `Disconnected` unless a failure is recorded, fails every waiting
  /// operation, sets the stop flag and joins the reader threads. Idempotent.
  void close_device();

  /// The handle for the driver's reader side.
  HandReaderSide reader_side() const;
  /// Hands a reader thread to the device; `close_device` joins it. The thread must end once
  /// `HandReaderSide::stop_requested()` is true.
  void add_reader_thread(std::thread thread);

 private:
  template <class Register>
  Result<SdoResults, SdoError> run_batch(Register&& register_batch,
                                         std::chrono::milliseconds timeout);

  std::shared_ptr<HandTransport> transport_;
  std::shared_ptr<SdoDemux> demux_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<FailureSlot> failure_;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;  // guarded by threads_mutex_
};

}  // namespace ovix::hand
