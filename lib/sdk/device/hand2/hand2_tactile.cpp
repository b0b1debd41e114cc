/*
 * Runs the fingertip operations through a set of callbacks, so the same logic serves a real device
 * handle or a scripted one. Control goes from a finger to a resource path, then to a callback, and
 * a device error is turned into the hand's own error type on the way back. The status query has a
 * fixed order: the action asks for an answer, the state is polled until the answer is there, and
 * the type is read last. Nothing is kept between calls, and the first failure ends an operation.
 */
#include "sdk/device/hand2/hand2_tactile.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <thread>

#include "sdk/device/hand2/hand2_joints.hpp"
#include "sdk/device/ovix_device.hpp"

namespace ovix::sdk {
namespace {

std::string_view name_of(Finger finger) { return finger_name(static_cast<std::size_t>(finger)); }

// For example, the ring finger with "tactile_state" gives "ring/tactile/tactile_state".
std::string tactile_path(Finger finger, std::string_view leaf) {
  return fmt::format("{}/tactile/{}", name_of(finger), leaf);
}

bool is_zero_or_one(std::uint8_t value) { return value == 0 || value == 1; }

}  // namespace

TactileAccess tactile_access(const OvixDevice& hand) {
  // The handle is a shared reference to the device, so the access keeps its own copy.
  TactileAccess access;
  access.has_resource = [hand](std::string_view path) {
    return hand.find_resource(path).has_value();
  };
  access.read_u8 = [hand](std::string_view path) { return hand.get<std::uint8_t>(path); };
  access.read_u16 = [hand](std::string_view path) { return hand.get<std::uint16_t>(path); };
  access.read_u32 = [hand](std::string_view path) { return hand.get<std::uint32_t>(path); };
  access.execute = [hand](std::string_view path) { return hand.execute(path); };
  access.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return access;
}

HandError tactile_error(SdkError error, Finger finger) {
  if (error.kind() == SdkError::Kind::NodeOffline)
    return HandError::tactile_offline(std::string(name_of(finger)));
  return HandError::sdk(std::move(error));
}

// A failed mask read is wrapped directly and not through tactile_error, because the mask concerns
// all the modules and there is no one finger to name.
Result<std::array<bool, 5>, HandError> tactile_online(const TactileAccess& hand) {
  if (!hand.has_resource("tactile_online")) {
    auto mask = hand.read_u32("node_online");
    if (!mask) return fail(HandError::sdk(std::move(mask.error())));
    return tactile_online_from_node_mask(*mask);
  }
  auto mask = hand.read_u16("tactile_online");
  if (!mask) return fail(HandError::sdk(std::move(mask.error())));
  return tactile_online_from_tactile_mask(*mask);
}

Result<void, HandError> calibrate_fingertip_tactile(const TactileAccess& hand, Finger finger) {
  if (auto done = hand.execute(tactile_path(finger, "tactile_calibrate")); !done) {
    return fail(tactile_error(std::move(done.error()), finger));
  }
  return {};
}

Result<void, HandError> calibrate_all_fingertip_tactile(const TactileAccess& hand) {
  for (Finger finger : kAllFingers) {
    // The error already names the finger, so it is passed on unchanged. Fingers before the failing
    // one have already been told to calibrate, and that is not undone.
    if (auto done = calibrate_fingertip_tactile(hand, finger); !done) return done;
  }
  return {};
}

std::string_view tactile_model_name(std::uint8_t type) noexcept {
  return type == 0 ? "standard" : "thumb";
}

Result<TactileStatus, HandError> query_tactile_status(const TactileAccess& hand, Finger finger) {
  if (auto asked = hand.execute(tactile_path(finger, "tactile_query_status")); !asked) {
    return fail(tactile_error(std::move(asked.error()), finger));
  }
  const std::string state_path = tactile_path(finger, "tactile_state");
  // Stays empty while the module is pending, which keeps a time-out apart from a real state of 0.
  std::optional<std::uint8_t> state;
  for (unsigned read = 0; read < kTactileStatusReads; ++read) {
    auto value = hand.read_u8(state_path);
    if (!value) return fail(tactile_error(std::move(value.error()), finger));
    // Pending has to be tested before the range check, since 255 would otherwise count as invalid
    // data. The wait is bounded: 49 pauses of 20 ms make 980 ms, plus the time of the reads.
    if (*value != kTactileStatePending) {
      if (!is_zero_or_one(*value)) return fail(HandError::tactile_status_invalid());
      state = *value;
      break;
    }
    // No wait after the last read: it gives up at once.
    if (read + 1 < kTactileStatusReads) hand.sleep(kTactileStatusPoll);
  }
  if (!state) return fail(HandError::tactile_status_timeout());

  auto type = hand.read_u8(tactile_path(finger, "tactile_type"));
  if (!type) return fail(tactile_error(std::move(type.error()), finger));
  if (!is_zero_or_one(*type)) return fail(HandError::tactile_status_invalid());
  return TactileStatus{*type, *state};
}

}  // namespace ovix::sdk
