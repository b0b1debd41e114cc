/*
 * Adapts a hand session and an optional tactile session to the path-based get, set, publish and
 * subscribe calls of the client layer. Paths are parsed into kinds; reads and commands go to the
 * sessions under one mutex each, while subscriptions hand out broadcast receivers fed by detached
 * threads started on demand. The joint-state stream and other users share one realtime controller,
 * kept in a slot under its own mutex. `close()` raises a flag that the threads poll, stops motion,
 * and leaves the USB claim to the state stream if the controller is still held. `set_arc_self`
 * must run before joint states or pressure frames are subscribed.
 */
#include "sdk/device/hand1/hand1_backend.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cmath>
#include <limits>

#include "base/log/log.hpp"
#include "base/thread_name.hpp"
#include "client/manager/capability_table.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types/joint_command.hpp"
#include "core/schema/types/joint_state.hpp"
#include "hand/hand/session.hpp"

namespace ovix::sdk {
namespace {

constexpr std::string_view kTarget = "ovix_sdk::devices::ovix_hand::handler";
constexpr std::string_view kCompositeTarget = "ovix_sdk::devices::ovix_hand::composite";
constexpr std::size_t kChannelCapacity = 64;
// How long the joint-state and pressure threads keep running without a receiver. A client that
// leaves and returns within 500 ms finds the same thread still running, and the device stream is
// not restarted.
constexpr auto kIdleStop = std::chrono::milliseconds(500);

using client::ClientError;
using Clock = std::chrono::steady_clock;

// Wall-clock time for message headers. Pacing and idle times use the steady `Clock` instead, which
// a change of the system time does not move.
std::uint64_t unix_us() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

template <class T>
Result<std::vector<std::uint8_t>, ClientError> encoded(const T& value) {
  return core::compact_to_bytes(value);
}

// One immutable buffer is shared by all receivers of a broadcast, so a message is encoded once
// however many subscribers there are.
client::StreamBytes message(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// Common tail of the `get` reads: a driver error becomes a client error, a value becomes its
// compact encoding.
template <class T>
Result<std::vector<std::uint8_t>, ClientError> read_value(Result<T, HandDriverError> value) {
  if (!value) return fail(client_error_from_hand(value.error()));
  return encoded(*value);
}

}  // namespace

std::string to_string(const HandBackendError& error) {
  using K = HandBackendError::Kind;
  switch (error.kind) {
    case K::Native:
      return "native: " + hand::to_string(error.native);
    case K::Sdk:
      return "sdk: " + error.text;
    case K::NotConnected:
      return "not connected";
    case K::InvalidGridShape:
      return "invalid grid shape";
    case K::GloveNotPaired:
      return "tactile glove not paired on this OvixHand";
  }
  // Reached only for a value outside the enumerators, since every case above returns.
  return "not connected";
}

// Folds driver errors into the few texts a client sees. A missing device, a USB failure and a lost
// tactile link all read "device disconnected", while a closed session becomes the typed
// disconnected error. Kinds without a case keep the driver's own text.
ClientError client_error_from_hand(const HandDriverError& error) {
  using K = HandDriverError::Kind;
  switch (error.kind) {
    case K::NotFound:
    case K::UsbIo:
    case K::TactileConnectionLost:
      return ClientError::protocol("device disconnected");
    case K::Busy:
      return ClientError::protocol("device busy");
    case K::SessionClosed:
      return ClientError::disconnected();
    case K::Timeout:
    case K::TactileFrameTimeout:
      return ClientError::protocol("timeout");
    case K::Unsupported:
      return ClientError::protocol("unsupported: " + error.text);
    default:
      return ClientError::protocol(hand::to_string(error));
  }
}

Result<std::shared_ptr<HandSessionApi>, SdkError> open_first_generation_hand(
    std::optional<std::string_view> serial) {
  auto session = hand::open_hand(serial);
  if (!session) return fail(SdkError::internal("hand open: " + hand::to_string(session.error())));
  // A driver that opens a session also supplies its adapter; none exists in this build.
  return fail(SdkError::internal("hand open: no session adapter for this driver"));
}

Result<std::shared_ptr<TactileSessionApi>, HandDriverError> open_first_generation_tactile() {
  auto glove = hand::open_tactile();
  if (!glove) return fail(glove.error());
  return fail(
      HandDriverError::unsupported("tactile glove CDC driver is not included in this build"));
}

std::uint64_t now_unix_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge number;
  // it is clamped to 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

core::NodeTypeEntry hand_resource_list() {
  using client::kAccessGet, client::kAccessSet, client::kAccessSub, client::kAccessPub;
  struct Row {
    std::string_view path;
    std::uint16_t schema;
    std::uint8_t access;
  };
  // Each entry's fourth value of the list (512 on every entry) has no field in a resource
  // record: it is not carried.
  constexpr Row rows[] = {
      {"input_voltage", 9, kAccessGet},
      {"temperature", 9, kAccessGet},
      {"handedness", 1, kAccessGet},
      {"firmware_version", 3, kAccessGet},
      {"product_sn", 12, kAccessGet},
      {"joint/states", core::HandJointStates::kSchemaId, kAccessGet | kAccessSub},
      {"joint_command", core::HandJointCommand::kSchemaId, kAccessSet | kAccessPub},
      {"tactile/status", core::TactileGloveStatus::kSchemaId, kAccessGet | kAccessSub},
      {"tactile/pressure_frame", core::TactileGloveFrame::kSchemaId, kAccessGet | kAccessSub},
      {"tactile/device_info", core::TactileGloveDeviceInfo::kSchemaId, kAccessGet},
      {"tactile/handedness", 1, kAccessGet},
      {"tactile/diagnostics", core::TactileGloveDiagnostics::kSchemaId, kAccessGet},
  };
  core::NodeTypeEntry type;
  type.type_id = 1;
  std::uint16_t id = 1;
  // Ids follow the row order from 1: `joint/states` gets 6 and `tactile/status` gets 8. Inserting
  // a row in the middle renumbers every row after it.
  for (const Row& r : rows)
    type.resources.push_back(core::ResourceInfo::make(id++, r.path, r.access, r.schema, 0));
  return type;
}

Hand1Path parse_hand1_path(std::string_view path) {
  using K = Hand1Path::Kind;
  if (path.starts_with("tactile/") || path.starts_with("tactile.")) {
    // Both prefixes are eight characters long, so one offset serves the slash and the dot form:
    // "tactile.device_info" and "tactile/device_info" both leave "device_info". The name is not
    // checked here; `get` and `subscribe` reject those they do not know.
    const auto rest = path.substr(8);
    if (rest == "status") return {K::TactileStatus, {}};
    return {K::TactileResource, std::string(rest)};
  }
  if (path == "joint/states") return {K::JointStates, {}};
  if (path == "joint_command") return {K::JointCommand, {}};
  if (path == "input_voltage") return {K::InputVoltage, {}};
  if (path == "temperature") return {K::Temperature, {}};
  if (path == "handedness") return {K::Handedness, {}};
  if (path == "firmware_version") return {K::FirmwareVersion, {}};
  if (path == "product_sn") return {K::ProductSn, {}};
  return {K::Unknown, {}};
}

OvixHandHandler::OvixHandHandler(std::string label, std::shared_ptr<HandSessionApi> hand,
                                 std::shared_ptr<TactileSessionApi> tactile)
    : label_(std::move(label)),
      hand_(std::move(hand)),
      tactile_(std::move(tactile)),
      last_frame_ms_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      closed_(std::make_shared<std::atomic<bool>>(false)) {}

// The first call wins and later ones are ignored. The reference is weak, so the handler does not
// keep itself alive through it.
void OvixHandHandler::set_arc_self(const std::shared_ptr<OvixHandHandler>& self) {
  std::call_once(self_once_, [&] { self_ = self; });
}

bool OvixHandHandler::tactile_present() const { return tactile_ && !tactile_->closed(); }

core::TactileGloveStatus OvixHandHandler::tactile_status() const {
  core::TactileGloveStatus status;
  status.state = tactile_present() ? 1 : 0;
  // 0 means that no pressure frame has arrived yet; the age then keeps its default.
  const auto last = last_frame_ms_->load();
  if (status.state == 1 && last != 0) {
    const auto now = now_unix_ms();
    // The wall clock may step back between a frame and this call. Without the comparison the
    // unsigned difference would wrap to a huge age.
    status.last_frame_age_ms = static_cast<std::uint32_t>(now > last ? now - last : 0);
  }
  return status;
}

OvixHandHandler::Channels& OvixHandHandler::channels() {
  // Created on first use under the lock, so concurrent callers get the same set. Callers use the
  // returned reference after the lock is released, so `channels_` must not be replaced while the
  // handler lives.
  std::lock_guard lock(channels_mutex_);
  if (!channels_) {
    // The receivers made here for states, status and pressure are dropped on return. That makes
    // `receiver_count()` count subscribers alone, which the idle checks of the threads rely on.
    auto [states, states_rx] = base::channel::make_broadcast<client::StreamBytes>(kChannelCapacity);
    auto [status, status_rx] = base::channel::make_broadcast<client::StreamBytes>(kChannelCapacity);
    auto [pressure, pressure_rx] =
        base::channel::make_broadcast<client::StreamBytes>(kChannelCapacity);
    auto [shared, shared_rx] = base::channel::make_broadcast<client::StreamBytes>(kChannelCapacity);
    channels_ = std::make_unique<Channels>(Channels{std::move(states), std::move(status),
                                                    std::move(pressure), std::move(shared),
                                                    std::move(shared_rx)});
  }
  return *channels_;
}

// Tactile reads are answered in the first switch under the tactile mutex, hand reads in the second
// under the hand mutex. A slow tactile read therefore does not hold up a hand read or a joint
// command.
Result<OvixHandHandler::Bytes, ClientError> OvixHandHandler::get(std::string_view path) {
  using K = Hand1Path::Kind;
  if (closed_->load()) return fail(ClientError::disconnected());
  const auto parsed = parse_hand1_path(path);
  switch (parsed.kind) {
    case K::JointStates:
      return fail(ClientError::protocol("joint/states is SUB-only; use subscribe()"));
    case K::TactileStatus:
      return fail(ClientError::protocol("tactile/status is SUB-only; use subscribe()"));
    case K::JointCommand:
    case K::Unknown:
      return fail(ClientError::path_not_found(std::string(path)));
    case K::TactileResource: {
      if (!tactile_present()) return fail(ClientError::protocol("tactile_not_present"));
      std::lock_guard lock(tactile_mutex_);
      if (parsed.tactile_name == "handedness") return read_value(tactile_->read_handedness());
      if (parsed.tactile_name == "device_info") return read_value(tactile_->read_device_info());
      if (parsed.tactile_name == "diagnostics") return read_value(tactile_->read_diagnostics());
      return fail(ClientError::path_not_found("tactile." + parsed.tactile_name));
    }
    // Only the plain hand properties get this far.
    default:
      break;
  }
  std::lock_guard lock(hand_mutex_);
  switch (parsed.kind) {
    case K::InputVoltage:
      return read_value(hand_->read_input_voltage());
    case K::Temperature:
      return read_value(hand_->read_temperature());
    case K::Handedness:
      return read_value(hand_->read_handedness());
    case K::FirmwareVersion:
      return read_value(hand_->read_firmware_version());
    case K::ProductSn:
      return read_value(hand_->read_product_sn());
    default:
      return fail(ClientError::path_not_found(std::string(path)));
  }
}

Result<void, ClientError> OvixHandHandler::set(std::string_view path,
                                               std::span<const std::uint8_t>) {
  if (closed_->load()) return fail(ClientError::disconnected());
  return fail(ClientError::unsupported(fmt::format("SET not supported for {}", path)));
}

Result<void, ClientError> OvixHandHandler::publish(std::string_view path,
                                                   std::span<const std::uint8_t> payload) {
  if (closed_->load()) return fail(ClientError::disconnected());
  if (path != "joint_command") {
    return fail(ClientError::unsupported(fmt::format("PUB not supported for {}", path)));
  }
  // Bytes left over after the command are tolerated: only the decoded value is used.
  auto command = core::compact_decode_with_rest<core::HandJointCommand>(payload);
  if (!command) return fail(ClientError::protocol(fmt::format("decode: {}", command.error())));
  const auto& position = command->value.position;
  // Must stay ahead of the copy below, which writes into a fixed array of 20 and would run past
  // its end for a longer list.
  if (position.size() != 20) {
    return fail(client_error_from_hand(HandDriverError::invalid_argument(
        fmt::format("expected 20 position values, got {}", position.size()))));
  }
  std::array<double, 20> targets{};
  std::copy(position.begin(), position.end(), targets.begin());
  std::lock_guard lock(hand_mutex_);
  if (auto written = hand_->set_joint_positions(targets); !written) {
    return fail(client_error_from_hand(written.error()));
  }
  return {};
}

// Starts the realtime controller or attaches to the running one. With a controller at 500 Hz, a
// strict request for 1000 Hz fails, while a non-strict one, as the joint-state stream makes, gets
// the 500 Hz controller.
Result<std::shared_ptr<HandRealtimeApi>, HandDriverError> OvixHandHandler::acquire_realtime(
    double rate_hz, bool strict) {
  if (closed_->load()) return fail(HandDriverError::session_closed());
  std::shared_ptr<HandRealtimeApi> controller;
  {
    // Held across the start, so two callers cannot both find the slot empty and start a controller
    // each. Order matters: `realtime_mutex_` before `hand_mutex_`, as in `close()`; the reverse
    // order elsewhere could deadlock.
    std::lock_guard slot(realtime_mutex_);
    if (realtime_) {
      if (strict && std::abs(realtime_->first - rate_hz) > std::numeric_limits<double>::epsilon()) {
        return fail(HandDriverError::invalid_argument(fmt::format(
            "a realtime controller is already active at {} Hz; close it (and any joint/states "
            "subscription that implicitly opened it) before attaching a {} Hz controller, or "
            "open the realtime controller before subscribing to joint/states",
            realtime_->first, rate_hz)));
      }
      controller = realtime_->second;
    } else {
      std::lock_guard lock(hand_mutex_);
      auto started = hand_->start_realtime(rate_hz);
      if (!started) return fail(started.error());
      controller = *started;
      realtime_.emplace(rate_hz, controller);
    }
  }
  std::lock_guard weak(realtime_weak_mutex_);
  // Outlives the slot: once `realtime_` has been cleared, this weak reference still tells whether
  // somebody holds the controller.
  realtime_weak_ = controller;
  return controller;
}

// Gives up the caller's reference and stops the controller if no other user is left. Caller, slot
// and session make 3, so the slot is cleared and realtime stopped; one further holder makes 4, and
// the controller keeps running.
void OvixHandHandler::release_realtime(std::shared_ptr<HandRealtimeApi>& controller) {
  if (!controller) return;
  // References: the caller's, the slot's, the session's attached one, and any other
  // holder's (a running joint-state stream).
  const long before = controller.use_count();
  controller.reset();
  if (before >= 4) return;
  {
    std::lock_guard slot(realtime_mutex_);
    realtime_.reset();
  }
  std::lock_guard lock(hand_mutex_);
  (void)hand_->stop_realtime();
}

// Returns a receiver and starts the feeding thread if it is not running yet. The receiver is taken
// before the thread starts, so the thread already counts one subscriber on its first pass.
Result<OvixHandHandler::Receiver, ClientError> OvixHandHandler::subscribe(std::string_view path) {
  using K = Hand1Path::Kind;
  if (closed_->load()) return fail(ClientError::disconnected());
  const auto parsed = parse_hand1_path(path);
  auto& ch = channels();
  switch (parsed.kind) {
    case K::JointStates: {
      auto receiver = ch.joint_states.subscribe();
      bool expected = false;
      // Exactly one caller turns the flag from false to true and goes on to start the stream; the
      // others share the running one. Each failure below puts the flag back, or no later
      // subscription could start a stream.
      if (!state_stream_running_.compare_exchange_strong(expected, true)) return receiver;
      auto self = self_.lock();
      if (!self) {
        state_stream_running_.store(false);
        return fail(ClientError::protocol("ovix_hand composite arc missing"));
      }
      // Not strict: the stream takes over a controller somebody else has already started, whatever
      // its rate, and asks for 1000 Hz only when it is the first.
      auto controller = acquire_realtime(1000.0, false);
      if (!controller) {
        state_stream_running_.store(false);
        return fail(client_error_from_hand(controller.error()));
      }
      try {
        // The strong reference keeps the handler alive until the stream ends, after the idle time
        // or on `close()`. The controller reference moves into the thread, which releases it
        // itself.
        std::thread([self, c = *controller]() mutable {
          base::name_this_thread("ovix_hand_state_stream");
          self->run_state_stream(std::move(c));
        }).detach();
      } catch (const std::system_error& e) {
        const std::string text =
            fmt::format("failed to spawn ovix_hand_state_stream: {}", e.what());
        OVIX_LOG_ERROR(kTarget, "{}", text);
        state_stream_running_.store(false);
        // No thread took over the controller, so the reference acquired above is given back here.
        release_realtime(*controller);
        return fail(ClientError::protocol(text));
      }
      return receiver;
    }
    case K::TactileStatus: {
      auto receiver = ch.tactile_status.subscribe();
      (void)ch.tactile_status.send(message(core::compact_to_bytes(tactile_status())));
      bool expected = false;
      if (status_thread_started_.compare_exchange_strong(expected, true)) {
        // This thread has no idle stop, so it holds a weak reference: a strong one would keep the
        // handler alive until `close()`.
        std::weak_ptr<OvixHandHandler> weak = self_.lock() ? self_ : weak_from_this();
        try {
          std::thread([weak] {
            base::name_this_thread("ovix_hand_tactile_status");
            for (;;) {
              auto self = weak.lock();
              if (!self || self->closed_->load()) return;
              self->run_tactile_status();
              // Dropped before the sleep, so the thread does not delay the handler's destruction
              // by up to 50 ms. If this was the last reference, the handler is destroyed here.
              self.reset();
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
          }).detach();
        } catch (const std::system_error& e) {
          OVIX_LOG_ERROR(kTarget, "failed to spawn ovix_hand_tactile_status: {}", e.what());
          status_thread_started_.store(false);
        }
      }
      return receiver;
    }
    case K::TactileResource:
      if (parsed.tactile_name == "pressure_frame") {
        if (!tactile_present()) return fail(ClientError::protocol("tactile_not_present"));
        auto receiver = ch.tactile_pressure.subscribe();
        bool expected = false;
        if (!tactile_drain_running_.compare_exchange_strong(expected, true)) return receiver;
        auto self = self_.lock();
        if (!self) {
          tactile_drain_running_.store(false);
          return fail(ClientError::protocol(
              "tactile stream start: invalid argument: ovix_hand composite arc missing"));
        }
        {
          std::lock_guard lock(tactile_mutex_);
          // The device stream runs before the drain thread exists; on failure the flag is cleared,
          // so a later subscription can try again.
          if (!tactile_->start_pressure_stream()) {
            tactile_drain_running_.store(false);
            return fail(ClientError::protocol(
                "tactile stream start: invalid argument: tactile not attached"));
          }
        }
        try {
          std::thread([self] {
            base::name_this_thread("ovix_hand_tactile_drain");
            self->run_tactile_drain();
          }).detach();
        } catch (const std::system_error& e) {
          OVIX_LOG_ERROR(kTarget, "failed to spawn ovix_hand_tactile_drain: {}", e.what());
          std::lock_guard lock(tactile_mutex_);
          tactile_->stop_pressure_stream();
          tactile_drain_running_.store(false);
        }
        return receiver;
      }
      // Any other tactile name has no stream and gets the same answer as an unknown path.
      [[fallthrough]];
    default:
      return fail(ClientError::unsupported(fmt::format("SUB not supported for {}", path)));
  }
}

// One pass of the status thread; without subscribers nothing is encoded or sent.
void OvixHandHandler::run_tactile_status() {
  auto& ch = channels();
  if (ch.tactile_status.receiver_count() > 0) {
    (void)ch.tactile_status.send(message(core::compact_to_bytes(tactile_status())));
  }
}

// Reads positions and broadcasts them at up to 1000 messages a second until the handler closes or
// has had no receiver for 500 ms. Reads go through the controller without `hand_mutex_`, so they
// do not wait for property reads or joint commands.
void OvixHandHandler::run_state_stream(std::shared_ptr<HandRealtimeApi> controller) {
  auto& ch = channels();
  std::uint32_t seq = 0;
  // Left unchanged while there is no receiver. After a 200 ms pause the next grid point is about
  // 199 ms in the past, so the first frame takes the overrun branch and is followed by the second
  // without a wait.
  auto deadline = Clock::now();
  std::optional<Clock::time_point> idle_since;
  while (!closed_->load()) {
    if (ch.joint_states.receiver_count() == 0) {
      if (!idle_since) idle_since = Clock::now();
      if (Clock::now() - *idle_since >= kIdleStop) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // Any receiver restarts the idle count: one that joins after 400 ms gives the stream a full
    // 500 ms again once it leaves.
    idle_since.reset();
    auto positions = controller->read_positions();
    if (!positions) {
      OVIX_LOG_WARN(kTarget, "ovix_hand joint/states realtime read failed: {}",
                    hand::to_string(positions.error()));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // Subscribers get complete postures of 20 joints only; other lengths are skipped without a
    // message.
    if (positions->size() != 20) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    core::HandJointStates states;
    states.header.seq = seq;
    states.header.timestamp_us = unix_us();
    states.position = std::move(*positions);
    (void)ch.joint_states.send(message(core::compact_to_bytes(states)));
    // A fixed 1 ms grid: no drift; after an overrun the grid restarts at now.
    const auto next = deadline + std::chrono::milliseconds(1);
    const auto now = Clock::now();
    if (now < next) {
      std::this_thread::sleep_until(next);
      deadline = next;
    } else {
      deadline = now;
    }
    // Counts sent messages only. Failed or incomplete reads do not advance it, so they leave no
    // gap in the sequence numbers.
    ++seq;
  }
  // Must come before the check below: the stream's own reference would otherwise keep the weak
  // reference from expiring.
  release_realtime(controller);
  // The other half of `close()`, which leaves the USB claim alone while the controller is
  // referenced. Whoever finds it unreferenced releases the claim, and `release_usb_claim` makes a
  // second call harmless.
  if (closed_->load()) {
    bool referenced;
    {
      std::lock_guard weak(realtime_weak_mutex_);
      referenced = !realtime_weak_.expired();
    }
    if (!referenced) release_usb_claim();
  }
  // Cleared last, so a new stream cannot start while this one is still giving up its controller.
  state_stream_running_.store(false);
}

// Moves pressure frames from the tactile session to the subscribers every 2 ms. The device stream
// is stopped on the way out, after 500 ms without a receiver or on `close()`.
void OvixHandHandler::run_tactile_drain() {
  auto& ch = channels();
  std::optional<Clock::time_point> idle_since;
  while (!closed_->load()) {
    if (ch.tactile_pressure.receiver_count() == 0) {
      if (!idle_since) idle_since = Clock::now();
      if (Clock::now() - *idle_since >= kIdleStop) break;
    } else {
      idle_since.reset();
      std::vector<core::TactileGloveFrame> frames;
      {
        // Held just long enough to take the batch; encoding and sending happen outside, so tactile
        // reads wait less.
        std::lock_guard lock(tactile_mutex_);
        frames = tactile_->take_frames();
      }
      for (auto& frame : frames) {
        // Feeds the frame age in `tactile_status()`. It is the time of arrival here, not the
        // timestamp inside the frame.
        last_frame_ms_->store(now_unix_ms());
        if (ch.tactile_pressure.receiver_count() > 0) {
          (void)ch.tactile_pressure.send(message(core::compact_to_bytes(frame)));
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  {
    std::lock_guard lock(tactile_mutex_);
    tactile_->stop_pressure_stream();
  }
  tactile_drain_running_.store(false);
}

void OvixHandHandler::release_usb_claim() {
  // Both `close()` and the ending state stream can get here; the exchange lets the first one close
  // the session and turns the other away.
  if (usb_released_.exchange(true)) return;
  std::lock_guard lock(hand_mutex_);
  if (auto closed = hand_->close(); !closed) {
    OVIX_LOG_WARN(kCompositeTarget, "[{}] ovix_hand close_hand failed: {}", label_,
                  hand::to_string(closed.error()));
  }
}

// Runs once; later calls return at once. The flag is raised first, so new calls are refused and
// the threads leave their loops while the shutdown goes on. Realtime control stops before the
// joints are disabled, and the hand session closes last. Failures along the way are logged and do
// not end the shutdown.
void OvixHandHandler::close() {
  if (closed_->exchange(true)) return;
  {
    std::lock_guard slot(realtime_mutex_);
    std::lock_guard lock(hand_mutex_);
    (void)hand_->stop_realtime();
    realtime_.reset();
  }
  bool referenced;
  {
    std::lock_guard weak(realtime_weak_mutex_);
    // The slot is empty by now, so a live reference belongs to another holder, such as a state
    // stream that has not yet seen the flag.
    referenced = !realtime_weak_.expired();
  }
  {
    std::lock_guard lock(hand_mutex_);
    if (auto disabled = hand_->disable_all_joints(); !disabled) {
      OVIX_LOG_WARN(kTarget, "[{}] ovix_hand disconnect: disable_all failed: {}", label_,
                    hand::to_string(disabled.error()));
    }
  }
  if (tactile_) {
    std::lock_guard lock(tactile_mutex_);
    if (auto closed = tactile_->close(); !closed) {
      OVIX_LOG_WARN(kTarget, "[{}] ovix_hand disconnect: tactile close failed: {}", label_,
                    hand::to_string(closed.error()));
    }
  }
  if (!referenced) {
    release_usb_claim();
  } else {
    OVIX_LOG_WARN(kTarget,
                  "[{}] ovix_hand disconnect: realtime controller still referenced; USB claim "
                  "will release after the realtime controller stops",
                  label_);
  }
}

// The callbacks capture a weak reference, so a backend stored elsewhere does not keep the handler
// alive. Once the handler is gone, get, set and subscribe report disconnected, `is_open` is false
// and `shared_handle` is null.
client::NativeBackend OvixHandHandler::native_backend() {
  std::weak_ptr<OvixHandHandler> weak = weak_from_this();
  client::NativeBackend backend;
  backend.get = [weak](std::string_view path) -> Result<Bytes, ClientError> {
    auto self = weak.lock();
    if (!self) return fail(ClientError::disconnected());
    return self->get(path);
  };
  backend.set = [weak](std::string_view path,
                       std::span<const std::uint8_t> payload) -> Result<void, ClientError> {
    auto self = weak.lock();
    if (!self) return fail(ClientError::disconnected());
    return self->set(path, payload);
  };
  backend.subscribe = [weak](std::string_view path) -> Result<Receiver, ClientError> {
    auto self = weak.lock();
    if (!self) return fail(ClientError::disconnected());
    return self->subscribe(path);
  };
  backend.close = [weak]() -> Result<void, ClientError> {
    // Closing a handler that no longer exists counts as success: there is nothing left to shut
    // down.
    if (auto self = weak.lock()) self->close();
    return {};
  };
  backend.is_open = [weak] {
    auto self = weak.lock();
    return self && self->is_open();
  };
  backend.shared_handle = [weak]() -> std::shared_ptr<void> { return weak.lock(); };
  return backend;
}

}  // namespace ovix::sdk
