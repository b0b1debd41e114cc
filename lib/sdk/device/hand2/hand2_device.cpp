/*
 * Reads and writes the hand's per-joint parameters through its resource paths and forwards Hand2's
 * operations to the device or to shared helpers. Setting control modes is the longest path: wait
 * after a motor disable, check connection and access, send, check the reply for failures, read the
 * modes back, compare, then log the related parameters. State that separate calls share, such as
 * the mode flag, the time of the last motor disable and the pending MIT gains, lives in the
 * device's HandOperationState. Joint commands take another way, through a publisher that numbers
 * its frames.
 */
#include "sdk/device/hand2/hand2_device.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/log/log.hpp"
#include "client/manager/client_manager.hpp"
#include "client/typed/param_log.hpp"
#include "core/compact/compact.hpp"
#include "sdk/client_error.hpp"
#include "sdk/device/device_paths.hpp"
#include "sdk/log_targets.hpp"

namespace ovix::sdk {
namespace {

constexpr std::string_view kResourcesTarget = "ovix_sdk::devices::ovix_hand_2::hand_resources";

// Entry is deduced from the element type of Vec's `joints`, so a caller names only Vec. The joint
// count is checked before any entry is converted, and reading_entry decides for each joint whether
// the result holds a value.
template <class Vec, class Entry = typename decltype(Vec::joints)::value_type>
Result<std::vector<std::optional<Entry>>, SdkError> read_joint_list(const OvixDevice& hand,
                                                                    std::string_view path) {
  auto read = hand.get<Vec>(path);
  if (!read) return fail(std::move(read.error()));
  if (auto ok = check_joint_count(path, read->joints.size()); !ok) return fail(ok.error());
  std::vector<std::optional<Entry>> out;
  out.reserve(read->joints.size());
  for (const Entry& entry : read->joints) out.push_back(reading_entry(entry));
  return out;
}

// False both when the path is absent and when it lacks GET access, so the log read-backs skip what
// a hand does not offer instead of warning about it.
bool offers_get(const OvixDevice& hand, std::string_view path) {
  auto entry = hand.find_resource(path);
  return entry && (entry->access & client::kAccessGet) != 0;
}

// For reads that only feed the log: the error ends here and the caller carries on.
void warn_readback_failed(const OvixDevice& hand, std::string_view path, const SdkError& error) {
  OVIX_LOG_WARN(kResourcesTarget,
                "[{}] param readback sn={} path={} failed: {} (operation is not affected)",
                hand.device_name(), hand.serial_number(), path, error);
}

}  // namespace

// Takes no lock itself; read_control_modes_locked is the variant that holds control_mode_lock.
Result<std::vector<std::uint8_t>, SdkError> read_control_modes(const OvixDevice& hand) {
  auto read = hand.get<core::ControlModeVec>("control_mode");
  if (!read) return fail(std::move(read.error()));
  // Comes before the count check, so the flag is raised even by a list that is then rejected for
  // its length. Nothing here lowers it again.
  if (control_modes_set_mode_flag(read->joints)) hand.hand_state().mode_flag.store(true);
  if (auto ok = check_joint_count("control_mode", read->joints.size()); !ok)
    return fail(ok.error());
  return std::move(read->joints);
}

// The lock is held for the whole GET, not just for the use of its result.
Result<std::vector<std::uint8_t>, SdkError> read_control_modes_locked(const OvixDevice& hand) {
  std::lock_guard lock(hand.hand_state().control_mode_lock);
  return read_control_modes(hand);
}

Result<std::vector<std::optional<core::MitParam>>, SdkError> read_mit_params(
    const OvixDevice& hand) {
  return read_joint_list<core::MitParams>(hand, "mit_params");
}

Result<std::vector<std::optional<core::MotionProfile>>, SdkError> read_motion_profiles(
    const OvixDevice& hand) {
  return read_joint_list<core::MotionProfileVec>(hand, "motion_profile");
}

Result<std::vector<std::optional<float>>, SdkError> read_effort_limits(const OvixDevice& hand) {
  return read_joint_list<core::EffortLimitVec>(hand, "effort_limit");
}

// 1 is left and 2 is right; any other value, 0 included, becomes an error that carries the value.
Result<HandSide, HandError> hand_side_of_handedness(std::uint16_t value) {
  if (value == 1) return HandSide::Left;
  if (value == 2) return HandSide::Right;
  return fail(HandError::invalid_handedness(value));
}

Result<HandSide, HandError> read_handedness(const OvixDevice& hand) {
  auto value = hand.get<std::uint16_t>("handedness");
  // A failed read is wrapped as an SDK error, which keeps it apart from a value that was read but
  // names neither side.
  if (!value) return fail(HandError::sdk(std::move(value.error())));
  return hand_side_of_handedness(*value);
}

// Each joint has to report 1, and the first that does not ends the check with its label in the
// message. A joint without the resource counts as unsupported, while a failed read of an existing
// resource is passed on as that error and not taken for old firmware.
Result<void, SdkError> require_position_mode_support(const OvixDevice& hand) {
  for (std::size_t j = 0; j < kHand2Joints; ++j) {
    const std::string label = joint_label(j);
    const std::string path = label + "/position_command_contract";
    bool supported = false;
    if (hand.find_resource(path)) {
      auto value = hand.get<std::uint16_t>(path);
      if (!value) return fail(std::move(value.error()));
      supported = *value == 1;
    }
    if (!supported) {
      return fail(SdkError::unsupported_operation(fmt::format(
          "{}: the connected firmware does not support position mode; upgrade the firmware",
          label)));
    }
  }
  return {};
}

// Hands the held lock to the caller, so no gains can become pending under mit_gains_mutex while
// the caller keeps the result. If gains are already pending, the lock is released on return and
// only the error comes back.
Result<std::unique_lock<std::mutex>, HandError> lock_mit_state(const OvixDevice& hand) {
  HandOperationState& state = hand.hand_state();
  std::unique_lock lock(state.mit_gains_mutex);
  if (state.mit_gains_pending) {
    return fail(
        HandError::invalid_parameter("MIT gains are still pending; await completion before "
                                     "changing mode or writing synchronous gains"));
  }
  return lock;
}

// Succeeds only when the device has accepted the request and a fresh read agrees with it. The
// later errors come after the request went out, so a failure does not prove that the modes are
// unchanged.
Result<void, HandError> set_control_modes(const OvixDevice& hand,
                                          std::span<const std::uint8_t> payload) {
  HandOperationState& state = hand.hand_state();
  // Waits before the connection check, so that the check describes the link as it is after the
  // wait.
  wait_after_motor_disable(state.last_motor_disable_mutex, state.last_motor_disable);
  // One owned copy serves the log, the request and the comparison, so all three see the same bytes
  // even if the caller's buffer changes meanwhile.
  const std::vector<std::uint8_t> copy(payload.begin(), payload.end());
  constexpr std::string_view path = "control_mode";
  if (auto ok = validate_param_path(path); !ok) return fail(HandError::sdk(ok.error()));
  if (!hand.connection()->backend_is_connected())
    return fail(HandError::sdk(SdkError::disconnected()));
  auto entry = hand.find_resource(path);
  if (!entry) return fail(HandError::sdk(SdkError::path_not_found(std::string(path))));
  if ((entry->access & client::kAccessSet) == 0) {
    return fail(HandError::sdk(SdkError::access_denied(std::string(path), "SET")));
  }

  const std::optional<std::string> shown = client::param_log_bytes(path, copy);
  const std::string suffix = shown ? " = " + *shown : std::string();
  // Opened after the local checks, so their early returns leave no observation behind. From here
  // on there is no return until finish_parameter_observation has received the result, success or
  // error.
  auto observation = begin_parameter_observation(hand.param_observers(), path);
  auto reply = hand.connection()->call_resource_raw(path, copy);
  Result<std::vector<std::uint8_t>, SdkError> sent =
      reply ? Result<std::vector<std::uint8_t>, SdkError>(std::move(*reply))
            : fail(attach_param_path(from_client_error(std::move(reply.error())), path, "SET"));
  // "ok" means that the call was answered. The reply can still list failures, which
  // check_batch_reply looks for below.
  if (sent) {
    OVIX_LOG_INFO(kDeviceTarget, "[{}] SET {}{} -> ok", hand.device_name(), path, suffix);
  } else {
    OVIX_LOG_INFO(kDeviceTarget, "[{}] SET {}{} -> err: {}", hand.device_name(), path, suffix,
                  sent.error());
  }
  sent = finish_parameter_observation(std::move(observation), std::move(sent));
  if (!sent) return fail(HandError::sdk(std::move(sent.error())));

  // A reply that cannot be evaluated is an SDK error; one that lists failures becomes
  // control_mode_set_failed with the failures joined by commas.
  auto failures = check_batch_reply(*sent);
  if (!failures) return fail(HandError::sdk(std::move(failures.error())));
  if (!failures->empty()) {
    return fail(HandError::control_mode_set_failed(fmt::format("{}", fmt::join(*failures, ", "))));
  }

  // The device got the bytes as they were given; they are decoded here only to compare them with
  // what the hand reports.
  auto requested = core::compact_decode<core::ControlModeVec>(copy);
  auto read = read_control_modes_locked(hand);
  if (!read) return fail(HandError::sdk(std::move(read.error())));
  const std::vector<std::uint8_t> wanted =
      requested ? requested->joints : std::vector<std::uint8_t>{};
  const std::string differences = control_mode_differences(wanted, *read);
  if (!differences.empty()) return fail(HandError::control_mode_verify_failed(differences));
  log_param_readback(hand, wanted);
  return {};
}

// Serves the log alone: a failed read becomes a warning and the caller learns nothing of it.
// Without modes the MIT and motion lines are left out, as nothing tells whether they apply, but
// the effort limits are still read.
void log_param_readback(const OvixDevice& hand,
                        const std::optional<std::vector<std::uint8_t>>& modes) {
  // Leaves before the first GET, so a disabled log level costs no requests to the device.
  if (!base::log::enabled(base::log::Level::Info, kResourcesTarget)) return;
  const std::string& name = hand.device_name();
  const std::string& sn = hand.serial_number();
  OVIX_LOG_INFO(
      kResourcesTarget,
      "[{}] control mode and parameter GETs are independent samples, not an atomic snapshot", name);
  if (modes) {
    OVIX_LOG_INFO(kResourcesTarget, "{}", readback_modes_line(name, sn, *modes));
    auto uses = [&](auto pred) { return std::any_of(modes->begin(), modes->end(), pred); };
    // One joint in a matching mode is enough to read the whole list. Modes 0, 0, 2 read the motion
    // profile but not the MIT parameters; modes 1 and 2 together read both.
    if (uses([](std::uint8_t m) { return m == 1 || m == 5; }) && offers_get(hand, "mit_params")) {
      if (auto mit = read_mit_params(hand)) {
        OVIX_LOG_INFO(kResourcesTarget, "{}", readback_mit_line(name, sn, *modes, *mit));
      } else {
        warn_readback_failed(hand, "mit_params", mit.error());
      }
    }
    if (uses([](std::uint8_t m) { return m == 2; }) && offers_get(hand, "motion_profile")) {
      if (auto profiles = read_motion_profiles(hand)) {
        OVIX_LOG_INFO(kResourcesTarget, "{}", readback_motion_line(name, sn, *modes, *profiles));
      } else {
        warn_readback_failed(hand, "motion_profile", profiles.error());
      }
    }
  }
  if (offers_get(hand, "effort_limit")) {
    if (auto limits = read_effort_limits(hand)) {
      OVIX_LOG_INFO(kResourcesTarget, "{}", readback_effort_line(name, sn, *limits));
    } else {
      warn_readback_failed(hand, "effort_limit", limits.error());
    }
  }
}

// Logs the parameters on each way out. When the modes are not offered or cannot be read,
// control_mode_readback keeps its previous value.
void readback_after_connect(const OvixDevice& hand) {
  if (!offers_get(hand, "control_mode")) {
    log_param_readback(hand, std::nullopt);
    return;
  }
  auto modes = read_control_modes_locked(hand);
  if (!modes) {
    warn_readback_failed(hand, "control_mode", modes.error());
    log_param_readback(hand, std::nullopt);
    return;
  }
  {
    // The inner scope releases readback_mutex before the log read-back below starts its own GETs.
    std::lock_guard lock(hand.hand_state().readback_mutex);
    hand.hand_state().control_mode_readback = uniform_control_mode(*modes);
  }
  log_param_readback(hand, *modes);
}

Result<Hand2Joint, HandError> Hand2::joint(std::uint64_t index) const {
  // The full 64-bit index is checked before the cast to std::size_t, so the cast cannot turn an
  // index that is out of range into a valid one.
  auto label = checked_joint_label(index);
  if (!label) return fail(std::move(label.error()));
  return Hand2Joint{device_, static_cast<std::size_t>(index), std::move(*label)};
}

Result<core::ErrorLog, HandError> Hand2::read_joint_error_log(std::uint64_t index) const {
  auto label = checked_joint_label(index);
  if (!label) return fail(std::move(label.error()));
  auto log = device_.get<core::ErrorLog>(*label + "/error_log");
  if (!log) return fail(HandError::sdk(std::move(log.error())));
  return std::move(*log);
}

// This command and the three that follow send an empty payload: the path alone says what to do.
Result<void, SdkError> Hand2::clear_fault() const { return device_.set_raw("clear_fault", {}); }
Result<void, SdkError> Hand2::emergency_stop() const {
  return device_.set_raw("emergency_stop", {});
}
Result<void, SdkError> Hand2::motor_enable() const { return device_.set_raw("motor_enable", {}); }

Result<void, SdkError> Hand2::motor_disable() const {
  auto done = device_.set_raw("motor_disable", {});
  HandOperationState& state = device_.hand_state();
  std::lock_guard lock(state.last_motor_disable_mutex);
  // Recorded whether or not the call succeeded, since a request that returned an error may still
  // have reached the device. The time is taken after the answer, so the wait in set_control_modes
  // counts from there and not from the sending.
  state.last_motor_disable = std::chrono::steady_clock::now();
  return done;
}

void Hand2::note_control_mode(std::uint8_t mode) const {
  HandOperationState& state = device_.hand_state();
  // The sdk:: is needed here and in the tactile calls below: an unqualified name would find the
  // member function of the same name first.
  sdk::note_control_mode(state.operation_lock, state.control_mode, state.mode_flag, mode);
}

Result<std::array<bool, 5>, HandError> Hand2::tactile_online() const {
  return sdk::tactile_online(tactile_access(device_));
}

Result<void, HandError> Hand2::calibrate_fingertip_tactile(Finger finger) const {
  return sdk::calibrate_fingertip_tactile(tactile_access(device_), finger);
}

Result<void, HandError> Hand2::calibrate_all_fingertip_tactile() const {
  return sdk::calibrate_all_fingertip_tactile(tactile_access(device_));
}

Result<TactileStatus, HandError> Hand2::query_tactile_status(Finger finger) const {
  return sdk::query_tactile_status(tactile_access(device_), finger);
}

Result<void, HandError> JointCommandPublisher::send_joint_command(
    const std::array<core::JointCommand, kHand2Joints>& joints) {
  // Validation comes before a sequence number is taken, so a rejected command leaves no hole in
  // the numbering. A command that fails to publish does use up its number.
  if (auto ok = validate_joint_command(joints); !ok) return ok;
  core::JointCommandFrame frame;
  // fetch_add returns the value before the increment, so the frame carries the old count and the
  // next one the count after it.
  frame.seq = seq_.fetch_add(1);
  frame.joints = joints;
  auto sent = publisher_.publish(frame);
  if (!sent) return fail(HandError::sdk(from_client_error(std::move(sent.error()))));
  return {};
}

// The opened publisher is moved into the returned object, which owns it from then on. Opening does
// not look at the control modes.
Result<std::unique_ptr<JointCommandPublisher>, SdkError> open_joint_command(
    const OvixDevice& hand) {
  auto publisher = hand.connection()->publisher<core::JointCommandFrame>("joint_command");
  if (!publisher) return fail(from_client_error(std::move(publisher.error())));
  return std::make_unique<JointCommandPublisher>(std::move(*publisher));
}

}  // namespace ovix::sdk
