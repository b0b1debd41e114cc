#pragma once

// The first-generation hand's backend: path-based GET, SET, SUB and PUB over the hand's USB
// session (and a paired tactile glove's), with the background threads that feed its streams.
// The build carries no USB driver for either device, so opening one always fails; the handler
// works on any session that implements the interfaces below.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel/broadcast.hpp"
#include "base/result.hpp"
#include "client/error.hpp"
#include "client/manager/native_backend.hpp"
#include "client/message/command.hpp"
#include "core/capability.hpp"
#include "core/schema/types/tactile.hpp"
#include "hand/device/driver_error.hpp"
#include "sdk/error.hpp"

namespace ovix::sdk {

using hand::HandDriverError;

/// The hand's realtime controller: the live joint positions at the controller's rate.
class HandRealtimeApi {
 public:
  virtual ~HandRealtimeApi() = default;
  virtual Result<std::vector<double>, HandDriverError> read_positions() = 0;
};

/// An open first-generation hand.
class HandSessionApi {
 public:
  virtual ~HandSessionApi() = default;
  virtual Result<float, HandDriverError> read_input_voltage() = 0;
  virtual Result<float, HandDriverError> read_temperature() = 0;
  virtual Result<std::uint8_t, HandDriverError> read_handedness() = 0;
  virtual Result<std::uint32_t, HandDriverError> read_firmware_version() = 0;
  virtual Result<std::string, HandDriverError> read_product_sn() = 0;
  virtual Result<void, HandDriverError> set_joint_positions(const std::array<double, 20>& rad) = 0;
  /// Attaches a realtime controller; the session keeps a reference to it until
  /// `stop_realtime`.
  virtual Result<std::shared_ptr<HandRealtimeApi>, HandDriverError> start_realtime(
      double rate_hz) = 0;
  virtual Result<void, HandDriverError> stop_realtime() = 0;
  virtual Result<void, HandDriverError> disable_all_joints() = 0;
  virtual Result<void, HandDriverError> close() = 0;
};

/// The tactile glove paired with a first-generation hand.
class TactileSessionApi {
 public:
  virtual ~TactileSessionApi() = default;
  virtual Result<std::uint8_t, HandDriverError> read_handedness() = 0;
  virtual Result<core::TactileGloveDeviceInfo, HandDriverError> read_device_info() = 0;
  virtual Result<core::TactileGloveDiagnostics, HandDriverError> read_diagnostics() = 0;
  virtual Result<void, HandDriverError> start_pressure_stream() = 0;
  /// The frames ready now (each 768 pressure values, 24 rows of 32).
  virtual std::vector<core::TactileGloveFrame> take_frames() = 0;
  virtual void stop_pressure_stream() = 0;
  virtual Result<void, HandDriverError> close() = 0;
  virtual bool closed() const = 0;
};

/// A failure of the first-generation hand's backend. `kind` selects the variant; `native` is
/// meaningful for `Native` only, `text` for `Sdk` only.
struct HandBackendError {
  enum class Kind : std::uint8_t { Native, Sdk, NotConnected, InvalidGridShape, GloveNotPaired };
  Kind kind;
  HandDriverError native{};
  std::string text;

  static HandBackendError of(Kind kind) { return HandBackendError{kind}; }
  static HandBackendError from_native(HandDriverError error) {
    HandBackendError e{Kind::Native};
    e.native = std::move(error);
    return e;
  }
  static HandBackendError sdk(std::string text) {
    HandBackendError e{Kind::Sdk};
    e.text = std::move(text);
    return e;
  }
};

/// The display text: "native: " or "sdk: " before the payload's text, else the variant's own.
std::string to_string(const HandBackendError& error);

/// One mapping of hand-session errors to client errors.
client::ClientError client_error_from_hand(const HandDriverError& error);

/// Opens the first-generation hand; without its driver: `Internal` "hand open: feature
/// unsupported by current firmware or platform: OvixHand USB driver is not included in this
/// build".
Result<std::shared_ptr<HandSessionApi>, SdkError> open_first_generation_hand(
    std::optional<std::string_view> serial);

/// Opens the paired tactile glove: fails with the session error (its CDC driver is absent).
Result<std::shared_ptr<TactileSessionApi>, HandDriverError> open_first_generation_tactile();

/// What a path of the handler names.
struct Hand1Path {
  enum class Kind : std::uint8_t {
    JointStates,
    JointCommand,
    InputVoltage,
    Temperature,
    Handedness,
    FirmwareVersion,
    ProductSn,
    TactileStatus,
    TactileResource,  // `tactile_name` says which
    Unknown,
  };
  Kind kind = Kind::Unknown;
  std::string tactile_name;
};

/// "tactile/" and "tactile." are interchangeable prefixes; the rest "status" is the tactile
/// status, any other rest a tactile resource.
Hand1Path parse_hand1_path(std::string_view path);

/// The resources the first-generation hand reports as its capabilities, one node type with
/// resource ids from 1 in this order: input_voltage, temperature, handedness, firmware_version,
/// product_sn, joint/states, joint_command, tactile/status, tactile/pressure_frame,
/// tactile/device_info, tactile/handedness, tactile/diagnostics.
core::NodeTypeEntry hand_resource_list();

/// Milliseconds since the Unix epoch by the wall clock (0 before the epoch): the stamp of the
/// hand's subscription messages.
std::uint64_t now_unix_ms();

/// The backend object of one first-generation hand.
class OvixHandHandler : public std::enable_shared_from_this<OvixHandHandler> {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Receiver = client::StreamReceiver;

  OvixHandHandler(std::string label, std::shared_ptr<HandSessionApi> hand,
                  std::shared_ptr<TactileSessionApi> tactile);
  OvixHandHandler(const OvixHandHandler&) = delete;
  OvixHandHandler& operator=(const OvixHandHandler&) = delete;

  /// Stores a weak reference to the shared handler, once.
  void set_arc_self(const std::shared_ptr<OvixHandHandler>& self);

  Result<Bytes, client::ClientError> get(std::string_view path);
  Result<void, client::ClientError> set(std::string_view path, std::span<const std::uint8_t>);
  Result<void, client::ClientError> publish(std::string_view path,
                                            std::span<const std::uint8_t> payload);
  Result<Receiver, client::ClientError> subscribe(std::string_view path);
  void close();
  bool is_open() const noexcept { return !closed_->load(); }
  std::shared_ptr<OvixHandHandler> composite() const { return self_.lock(); }

  /// The realtime controller at `rate_hz`: the held one unless `strict` and its rate differs.
  Result<std::shared_ptr<HandRealtimeApi>, HandDriverError> acquire_realtime(double rate_hz,
                                                                             bool strict);
  /// Drops the caller's reference; the last outside reference stops the hand's realtime mode.
  void release_realtime(std::shared_ptr<HandRealtimeApi>& controller);

  /// The handler as the client manager's native backend.
  client::NativeBackend native_backend();

 private:
  struct Channels {
    client::StreamSender joint_states;
    client::StreamSender tactile_status;
    client::StreamSender tactile_pressure;
    client::StreamSender shared;
    Receiver shared_first;
  };
  Channels& channels();
  core::TactileGloveStatus tactile_status() const;
  bool tactile_present() const;
  void run_state_stream(std::shared_ptr<HandRealtimeApi> controller);
  void run_tactile_drain();
  void run_tactile_status();
  void release_usb_claim();

  const std::string label_;
  const std::shared_ptr<HandSessionApi> hand_;
  std::mutex hand_mutex_;
  const std::shared_ptr<TactileSessionApi> tactile_;
  std::mutex tactile_mutex_;
  std::shared_ptr<std::atomic<std::uint64_t>> last_frame_ms_;
  std::shared_ptr<std::atomic<bool>> closed_;

  std::mutex channels_mutex_;
  std::unique_ptr<Channels> channels_;
  std::atomic<bool> status_thread_started_{false};
  std::atomic<bool> state_stream_running_{false};
  std::atomic<bool> tactile_drain_running_{false};

  std::mutex realtime_mutex_;
  std::optional<std::pair<double, std::shared_ptr<HandRealtimeApi>>> realtime_;
  std::mutex realtime_weak_mutex_;
  std::weak_ptr<HandRealtimeApi> realtime_weak_;
  std::atomic<bool> usb_released_{false};

  std::once_flag self_once_;
  std::weak_ptr<OvixHandHandler> self_;
};

}  // namespace ovix::sdk
