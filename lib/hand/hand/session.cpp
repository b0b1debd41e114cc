/*
 * Carries out session operations as object reads, object writes or position frames on a shared
 * device link. An operation copies the link or controller pointer out under its mutex and does the
 * I/O on that copy, so a close or detach on another thread cannot free it midway. Attaching writes
 * the filter rate to the joints before it fills the controller slot; from then on the session's
 * position commands go through that controller. Closing empties the controller slot first and the
 * link slot second.
 */
#include "hand/hand/session.hpp"

#include <algorithm>
#include <bit>

#include "base/text/utf8.hpp"

namespace ovix::hand {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kObjectTimeout{1000};
constexpr milliseconds kFilterTimeout{2000};

constexpr SdoAddress kHandedness{0x5090, 0, SdoDataType::U8};
constexpr SdoAddress kFirmwareVersion{0x4001, 1, SdoDataType::U32};
constexpr SdoAddress kTemperature{0x520A, 9, SdoDataType::F32};
constexpr SdoAddress kInputVoltage{0x520A, 10, SdoDataType::F32};
constexpr std::uint16_t kProductSnIndex = 0x5202;
constexpr int kProductSnObjects = 6;
constexpr SdoAddress kJointEnableBase{0x0040, 0, SdoDataType::U16};
constexpr SdoAddress kPositionFilterBase{0x0005, 0x13, SdoDataType::F32};
constexpr std::uint16_t kJointsEnabled = 1;
constexpr std::uint16_t kJointsDisabled = 5;

// A value the hand answered, whatever its width, for the object at `key`; a key that got no
// value reads as a silent object.
Result<SdoValue, HandDriverError> value_at(const SdoResults& results, SdoKey key,
                                           milliseconds timeout) {
  auto it = results.find(key);
  if (it == results.end()) return fail(to_driver_error(SdoError::no_reply({key}), timeout));
  return it->second;
}

}  // namespace

Result<void, HandDriverError> RealtimeController::set_positions(const JointAngles& angles) const {
  auto sent = device_->send_pdo_positions(angles, kPositionMode);
  if (sent) return {};
  const SdoError& error = sent.error();
  if (error.kind == SdoError::Kind::TransportFailed) {
    return fail(HandDriverError::usb_io(to_string(error.transport)));
  }
  return fail(HandDriverError::internal(to_string(error)));
}

HandSession::HandSession(std::shared_ptr<HandDevice> link, bool position_filter)
    : position_filter_(position_filter), link_(std::move(link)) {}

// Returns a counted copy, empty once the session is closed. Callers hold the copy for the whole
// operation, because close_session may empty the member meanwhile.
std::shared_ptr<HandDevice> HandSession::link() const {
  std::lock_guard lock(link_mutex_);
  return link_;
}

// Shared path of the single-value getters. The width of the reply is not checked; each getter
// narrows the raw integer itself, so a handedness reply of 0x0101 reads as 1.
Result<SdoValue, HandDriverError> HandSession::read_one(SdoAddress address) const {
  auto link = this->link();
  if (!link) return fail(HandDriverError::session_closed());
  const SdoAddress addresses[] = {address};
  auto values = link->read_objects(addresses, kObjectTimeout);
  if (!values) return fail(to_driver_error(values.error(), kObjectTimeout));
  return value_at(*values, address.key(), kObjectTimeout);
}

Result<std::uint8_t, HandDriverError> HandSession::read_handedness() const {
  return read_one(kHandedness).map([](SdoValue v) { return static_cast<std::uint8_t>(v.value); });
}

Result<std::uint32_t, HandDriverError> HandSession::read_firmware_version() const {
  return read_one(kFirmwareVersion).map([](SdoValue v) {
    return static_cast<std::uint32_t>(v.value);
  });
}

Result<float, HandDriverError> HandSession::read_temperature() const {
  // The raw value holds the bits of the float, so they are reinterpreted, not converted:
  // 0x42120000 becomes 36.5, where a numeric cast would give 1108475904.
  return read_one(kTemperature).map([](SdoValue v) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(v.value));
  });
}

Result<float, HandDriverError> HandSession::read_input_voltage() const {
  return read_one(kInputVoltage).map([](SdoValue v) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(v.value));
  });
}

// Reads six 32-bit words in one call, joins their bytes, cuts at the first zero byte and decodes
// the rest. One word without a value fails the whole read, so no partial serial number is
// returned.
Result<std::string, HandDriverError> HandSession::read_product_sn() const {
  auto link = this->link();
  if (!link) return fail(HandDriverError::session_closed());
  std::vector<SdoAddress> addresses;
  for (int sub = 1; sub <= kProductSnObjects; ++sub) {
    addresses.push_back({kProductSnIndex, static_cast<std::uint8_t>(sub), SdoDataType::U32});
  }
  auto values = link->read_objects(addresses, kObjectTimeout);
  if (!values) return fail(to_driver_error(values.error(), kObjectTimeout));
  std::vector<std::uint8_t> bytes;
  // Walks the address list, not the result map, so the words are joined in sub-index order 1 to 6.
  for (const SdoAddress& address : addresses) {
    auto value = value_at(*values, address.key(), kObjectTimeout);
    if (!value) return fail(std::move(value.error()));
    const auto word = static_cast<std::uint32_t>(value->value);
    // The low byte is the first character: 0x32423141 gives "A1B2".
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<std::uint8_t>(word >> shift));
  }
  // Drops everything after the first zero byte, even if later words hold text. Without a zero byte
  // nothing is erased and all 24 bytes stay.
  bytes.erase(std::find(bytes.begin(), bytes.end(), 0), bytes.end());
  std::string text = base::decode_utf8_lossy(bytes);
  // all_of is true for an empty range, so this also covers a text that was cut to nothing.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c == '0'; })) return std::string();
  return text;
}

Result<void, HandDriverError> HandSession::set_joints_enabled(bool enabled) const {
  auto link = this->link();
  if (!link) return fail(HandDriverError::session_closed());
  const SdoValue value = SdoValue::u16(enabled ? kJointsEnabled : kJointsDisabled);
  std::vector<SdoWrite> entries;
  for (const SdoAddress& address : joint_object_addresses(kJointEnableBase)) {
    entries.push_back({address, value});
  }
  auto written = link->write_objects(entries, kObjectTimeout);
  if (!written) return fail(to_driver_error(written.error(), kObjectTimeout));
  return {};
}

Result<void, HandDriverError> HandSession::set_joint_positions(const JointAngles& angles) const {
  std::shared_ptr<RealtimeController> controller;
  {
    // Copy and unlock before sending; holding the mutex across the write would make attach, detach
    // and close wait for the transport.
    std::lock_guard lock(controller_mutex_);
    controller = controller_;
  }
  if (controller) return controller->set_positions(angles);
  auto link = this->link();
  if (!link) return fail(HandDriverError::session_closed());
  auto sent = link->send_pdo_positions(angles, kPositionMode);
  // The timeout is just an argument of the error conversion; the send itself is not given one.
  if (!sent) return fail(to_driver_error(sent.error(), kObjectTimeout));
  return {};
}

// Works in three steps: check under the lock, write the rate to the 20 joints without it, then
// check again and fill the slot. The slot is filled only after the writes succeeded, so a failed
// attach leaves position commands on the direct path.
Result<std::shared_ptr<RealtimeController>, HandDriverError>
HandSession::attach_realtime_controller(double rate_hz) {
  const auto already_attached = [] {
    return HandDriverError::invalid_argument("a realtime controller is already attached");
  };
  std::shared_ptr<HandDevice> link;
  {
    std::lock_guard lock(controller_mutex_);
    if (controller_) return fail(already_attached());
    // Takes link_mutex_ while controller_mutex_ is held. Code that needs both must keep this
    // order, or two threads could deadlock.
    link = this->link();
    if (!link) return fail(HandDriverError::session_closed());
    if (!position_filter_) {
      return fail(HandDriverError::unsupported(
          "realtime controller requires joint firmware >= 6.4.0J (firmware position filter)"));
    }
  }
  // The float travels as its bit pattern with the 32-bit tag.
  const SdoValue rate = SdoValue::u32(std::bit_cast<std::uint32_t>(static_cast<float>(rate_hz)));
  std::vector<SdoWrite> entries;
  for (const SdoAddress& address : joint_object_addresses(kPositionFilterBase)) {
    entries.push_back({address, rate});
  }
  auto written = link->write_objects(entries, kFilterTimeout);
  if (!written) return fail(to_driver_error(written.error(), kFilterTimeout));

  std::lock_guard lock(controller_mutex_);
  // The slot lock is not held across the write; a concurrent attach may have won meanwhile.
  if (controller_) return fail(already_attached());
  controller_ = std::make_shared<RealtimeController>(std::move(link));
  // The caller's handle is counted apart from the session's own copies (a send in flight
  // holds one), so that only the caller holding it keeps a close from going ahead.
  std::shared_ptr<RealtimeController> handle(
      controller_.get(), [keep = controller_](RealtimeController*) mutable { keep.reset(); });
  // Has to watch the handle, not controller_: the session's own pointer would keep that count
  // above zero, and the weak pointer would not expire while attached.
  handed_out_ = handle;
  return handle;
}

Result<void, HandDriverError> HandSession::detach_realtime_controller() {
  std::shared_ptr<RealtimeController> released;
  {
    std::lock_guard lock(controller_mutex_);
    // Moved to a local declared outside the locked block, so that if this was the last reference,
    // the controller is destroyed after the mutex is released.
    released = std::move(controller_);
    controller_.reset();
    // The caller's handle may live on, but from here it no longer holds off a close_session.
    handed_out_.reset();
  }
  return {};
}

Result<void, HandDriverError> HandSession::close_session() {
  {
    std::lock_guard lock(controller_mutex_);
    // A refusal comes before anything is changed, so the session stays open and usable.
    if (controller_ && !handed_out_.expired()) {
      return fail(HandDriverError::of(HandDriverError::Kind::ControllerStillAlive));
    }
    controller_.reset();
  }
  std::shared_ptr<HandDevice> link;
  {
    std::lock_guard lock(link_mutex_);
    // Emptying the member before closing the device makes new operations fail with SessionClosed,
    // and lets just one of two concurrent closes get the pointer. Operations that already copied
    // the link keep the device object alive.
    link = std::move(link_);
    link_.reset();
  }
  if (link) link->close_device();
  return {};
}

Result<std::unique_ptr<HandSession>, HandDriverError> open_hand(
    std::optional<std::string_view> /*serial*/) {
  return fail(HandDriverError::unsupported("OvixHand USB driver is not included in this build"));
}

Result<std::shared_ptr<GloveDevice>, HandDriverError> open_tactile() {
  return fail(
      HandDriverError::unsupported("tactile glove CDC driver is not included in this build"));
}

}  // namespace ovix::hand
