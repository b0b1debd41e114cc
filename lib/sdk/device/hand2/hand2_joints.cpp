/*
 * Joints are handled by a flat index of four per finger, while the bus counts five nodes per
 * finger, and the conversions here link the two. Batch replies are turned from node ids into joint
 * indexes before failures are reported, and the log texts build on the same labels. Mode bytes are
 * passed around raw, with 255 standing for a joint whose mode could not be read. Checks return an
 * error result instead of throwing, and apart from the two functions that take a mutex, nothing
 * here touches shared state.
 */
#include "sdk/device/hand2/hand2_joints.hpp"

#include <fmt/format.h>

#include <cmath>
#include <thread>

#include "core/compact/compact_impl.hpp"  // the codec for the batch reply

namespace ovix::sdk {
namespace {

// The order is part of the numbering: joint index / 4 selects the entry.
constexpr std::string_view kFingers[5] = {"thumb", "index", "middle", "ring", "pinky"};

constexpr std::string_view kInvalidBatch =
    "SET control_mode: invalid batch reply (expected exactly 20 entries with consistent counts "
    "and no trailing data)";

std::string_view status_name(BatchStatus status) {
  switch (status) {
    case BatchStatus::Ok:
      return "Ok";
    case BatchStatus::Offline:
      return "Offline";
    case BatchStatus::Error:
      return "Error";
  }
  // Reached when the byte holds a value outside the enumerators, which an enum with a fixed
  // underlying type may do.
  return "Error";
}

}  // namespace

// Out-of-range fingers get a placeholder, so a label can be built for any index: 20 gives
// "unknown/S1".
std::string_view finger_name(std::size_t finger) noexcept {
  return finger < 5 ? kFingers[finger] : std::string_view("unknown");
}

// Joint 6 is finger 6 / 4 = 1 and slot 6 % 4 + 1 = 3, hence "index/S3".
std::string joint_label(std::size_t index) {
  return fmt::format("{}/S{}", finger_name(index / 4), index % 4 + 1);
}

Result<std::string, HandError> checked_joint_label(std::uint64_t index) {
  // The comparison is made on the full 64-bit value, before the cast, so a large index cannot be
  // narrowed into a valid one.
  if (index >= kHand2Joints) return fail(HandError::invalid_joint_index(index));
  return joint_label(static_cast<std::size_t>(index));
}

std::string fault_log_joint_label(std::size_t index) {
  return fmt::format("{}_S{}", finger_name(index / 4), index % 4 + 1);
}

std::optional<std::size_t> joint_index_of_nid(std::uint32_t nid) noexcept {
  // Zero has to be refused before the subtraction below, which would wrap around.
  if (nid == 0 || nid > 25) return std::nullopt;
  const std::uint32_t k = nid - 1;
  // Node 25 gives k = 24 and 24 % 5 = 4, a fingertip. Node 24 gives k = 23, finger 4 and slot 3,
  // hence joint 4 * 4 + 3 = 19.
  if (k % 5 == 4) return std::nullopt;
  return (k / 5) * 4 + k % 5;
}

// The inverse of `joint_index_of_nid`: joint 19 gives 4 * 5 + 3 + 1 = 24. The index is not
// checked.
std::uint8_t nid_of_joint(std::size_t index) noexcept {
  return static_cast<std::uint8_t>((index / 4) * 5 + index % 4 + 1);
}

std::string control_mode_name(std::uint8_t mode) {
  static constexpr std::string_view kNames[6] = {"off",      "mit",     "position",
                                                 "velocity", "current", "mit_v2"};
  // The mode byte is the index into the table, so the order of the names must follow the mode
  // numbers.
  if (mode < 6) return std::string(kNames[mode]);
  return fmt::format("unknown({})", mode);
}

bool control_modes_set_mode_flag(std::span<const std::uint8_t> modes) noexcept {
  for (auto mode : modes) {
    // 255 needs its own test because it would otherwise count as above 5. The modes {1, 255, 2}
    // give false, {1, 3} gives true.
    if (mode != 255 && (mode == 3 || mode == 4 || mode > 5)) return true;
  }
  return false;
}

std::optional<core::MitParam> reading_entry(const core::MitParam& entry) noexcept {
  // One NaN makes the whole pair absent; infinite gains still pass as present.
  if (std::isnan(entry.kp) || std::isnan(entry.kd)) return std::nullopt;
  return entry;
}

std::optional<core::MotionProfile> reading_entry(const core::MotionProfile& entry) noexcept {
  // Only this field decides. A NaN in another field of the profile is handed on unchanged.
  if (std::isnan(entry.speed_limit_rad_s)) return std::nullopt;
  return entry;
}

std::optional<float> reading_entry(float entry) noexcept { return entry; }

Result<void, SdkError> check_joint_count(std::string_view path, std::size_t count) {
  if (count == kHand2Joints) return {};
  return fail(SdkError::deserialize_error(
      fmt::format("GET {}: expected {} entries, got {}", path, kHand2Joints, count)));
}

Result<std::array<core::MitParam, kHand2Joints>, HandError> validate_mit_params(
    const std::variant<core::MitParam, std::vector<core::MitParam>>& params) {
  std::array<core::MitParam, kHand2Joints> out{};
  if (const auto* one = std::get_if<core::MitParam>(&params)) {
    // Both forms end up in the same array, so the checks below cover them alike.
    out.fill(*one);
  } else {
    const auto& list = std::get<std::vector<core::MitParam>>(params);
    // Must come before the copy, which would write past the end of `out` for a longer list.
    if (list.size() != kHand2Joints) {
      return fail(HandError::invalid_parameter(fmt::format(
          "mit_params expects {} joints (flat-20), got {}", kHand2Joints, list.size())));
    }
    std::copy(list.begin(), list.end(), out.begin());
  }
  for (const auto& p : out) {
    // Finiteness has to be tested explicitly: every comparison with NaN is false, so the sign test
    // below would let a NaN through.
    if (!std::isfinite(p.kp) || !std::isfinite(p.kd)) {
      return fail(HandError::invalid_parameter("MitParam fields must be finite (no NaN/Infinity)"));
    }
    if (p.kp < 0 || p.kd < 0) {
      return fail(HandError::invalid_parameter("MitParam fields (kp, kd) must be non-negative"));
    }
  }
  return out;
}

std::vector<std::uint8_t> encode_batch_reply(const BatchSetResponse& reply) {
  return core::compact_to_bytes(reply);
}

Result<std::vector<std::string>, SdkError> check_batch_reply(std::span<const std::uint8_t> reply) {
  // The undecoded rest is kept so that trailing bytes can be refused below.
  auto decoded = core::compact_decode_with_rest<BatchSetResponse>(reply);
  if (!decoded) {
    return fail(SdkError::deserialize_error(
        "SET control_mode: invalid batch reply (cannot decode BatchSetResponse)"));
  }
  const auto& response = decoded->value;
  std::size_t ok = 0;
  // Counts the Ok entries itself, to compare with the count the device states.
  for (const auto& entry : response.entries) ok += entry.status == BatchStatus::Ok;
  if (response.entry_count != kHand2Joints || response.entries.size() != kHand2Joints ||
      !decoded->rest.empty() || response.ok_count != ok) {
    return fail(SdkError::deserialize_error(std::string(kInvalidBatch)));
  }
  // Exactly 20 entries, each a valid joint and none repeated, must cover all 20 joints, so no
  // check for missing ones is needed after the loop.
  std::array<bool, kHand2Joints> seen{};
  std::vector<std::string> failures;
  // A malformed entry rejects the whole reply and discards the failures gathered so far. A status
  // other than Ok is a valid answer and is only reported, in the order of the reply.
  for (const auto& entry : response.entries) {
    const auto joint = joint_index_of_nid(entry.nid);
    if (!joint) {
      return fail(
          SdkError::deserialize_error("SET control_mode: invalid batch reply (non-joint NID)"));
    }
    if (seen[*joint] || entry.data_len != 0) {
      return fail(SdkError::deserialize_error(
          "SET control_mode: invalid batch reply (duplicate NID or nonzero data_len)"));
    }
    seen[*joint] = true;
    if (entry.status != BatchStatus::Ok) {
      failures.push_back(fmt::format("{}: SET {}", joint_label(*joint), status_name(entry.status)));
    }
  }
  return failures;
}

std::string control_mode_differences(std::span<const std::uint8_t> requested,
                                     std::span<const std::uint8_t> read) {
  std::string out;
  for (std::size_t i = 0; i < requested.size(); ++i) {
    // A reading that is too short counts as unreadable from its end on. With {1, 2} requested and
    // {1} read, the result is "thumb/S2: expected position, read unreadable or unknown". Surplus
    // read entries are ignored.
    const std::uint8_t got = i < read.size() ? read[i] : 255;
    if (got == requested[i]) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{}: expected {}, read {}", joint_label(i), control_mode_name(requested[i]),
                       got == 255 ? std::string("unreadable or unknown") : control_mode_name(got));
  }
  return out;
}

std::string cmd_lpf_text(float hz) {
  // The zero test is exact, so a small positive frequency gets no suffix. 1000 gives
  // "cmd_lpf_hz=1000 Hz (bypass)".
  const char* suffix = hz == 0 ? " (firmware default)" : (hz >= 1000 ? " (bypass)" : "");
  return fmt::format("cmd_lpf_hz={} Hz{}", hz, suffix);
}

// `last` comes in by reference so that it is read under the lock and not when the call is made.
void wait_after_motor_disable(std::mutex& mutex,
                              const std::optional<std::chrono::steady_clock::time_point>& last) {
  std::optional<std::chrono::steady_clock::time_point> at;
  {
    // The lock covers only the copy, so other users of the mutex are not held up during the sleep.
    // A disable recorded after the copy does not extend the wait.
    std::lock_guard lock(mutex);
    at = last;
  }
  if (!at) return;
  const auto until = *at + kMotorDisableSettle;
  // If the disable was 5 ms ago, about 10 ms remain. The steady clock keeps the wait independent
  // of changes to the system time.
  if (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

void note_control_mode(std::mutex& operation_lock, std::atomic<std::uint8_t>& cell,
                       std::atomic<bool>& flag, std::uint8_t mode) {
  std::lock_guard lock(operation_lock);
  // 255 says nothing about the mode, so the flag keeps its previous value. The flag and the cell
  // are separate atomics: a reader that does not hold the lock can see one updated before the
  // other.
  if (mode != 255) flag.store(mode == 3 || mode == 4 || mode > 5);
  cell.store(mode == 255 ? 254 : mode);
}

std::uint8_t uniform_control_mode(std::span<const std::uint8_t> modes) noexcept {
  // A 255 further down needs no test of its own: it differs from the first entry, and the loop
  // returns 255 for that.
  if (modes.empty() || modes[0] == 255) return 255;
  for (auto mode : modes) {
    if (mode != modes[0]) return 255;
  }
  return modes[0];
}

std::array<bool, 5> tactile_online_from_tactile_mask(std::uint16_t mask) noexcept {
  std::array<bool, 5> online{};
  // Bit f is finger f: mask 0b00101 reports thumb and middle. Higher bits are ignored.
  for (unsigned f = 0; f < 5; ++f) online[f] = (mask >> f) & 1u;
  return online;
}

std::array<bool, 5> tactile_online_from_node_mask(std::uint32_t mask) noexcept {
  std::array<bool, 5> online{};
  // The bits 4, 9, 14, 19 and 24 belong to the fingertip nodes 5, 10, 15, 20 and 25, each at its
  // node id minus one.
  for (unsigned f = 0; f < 5; ++f) online[f] = (mask >> (5 * f + 4)) & 1u;
  return online;
}

// Stops at the first bad value, so the error names the lowest joint and, within it, position
// before velocity before effort. Only finiteness is checked, not range.
Result<void, HandError> validate_joint_command(
    const std::array<core::JointCommand, kHand2Joints>& joints) {
  for (std::size_t i = 0; i < joints.size(); ++i) {
    const std::pair<const char*, float> fields[] = {{"position", joints[i].position},
                                                    {"velocity", joints[i].velocity},
                                                    {"effort", joints[i].effort}};
    for (const auto& [name, value] : fields) {
      if (!std::isfinite(value)) {
        return fail(HandError::invalid_parameter(
            fmt::format("joint_command joints[{}].{} must be finite (no NaN/Infinity), got {}", i,
                        name, value)));
      }
    }
  }
  return {};
}

namespace {

// The common head of the readback lines. The callers append texts that begin with a space, so a
// line without joints is just this head.
std::string readback_head(std::string_view device, std::string_view sn, std::string_view path) {
  return fmt::format("[{}] param readback sn={} path={}", device, sn, path);
}

}  // namespace

std::string readback_modes_line(std::string_view device, std::string_view sn,
                                std::span<const std::uint8_t> modes) {
  std::string line = readback_head(device, sn, "control_mode");
  // Entries beyond the twentieth are left out; their labels would have no finger name.
  for (std::size_t j = 0; j < modes.size() && j < kHand2Joints; ++j) {
    line += modes[j] == 255
                ? fmt::format(" {} offline or unknown", joint_label(j))
                : fmt::format(" {} control_mode={}", joint_label(j), control_mode_name(modes[j]));
  }
  return line;
}

std::string readback_mit_line(std::string_view device, std::string_view sn,
                              std::span<const std::uint8_t> modes,
                              std::span<const std::optional<core::MitParam>> mit) {
  std::string line = readback_head(device, sn, "mit_params");
  for (std::size_t j = 0; j < modes.size() && j < kHand2Joints; ++j) {
    // Modes 1 and 5 are "mit" and "mit_v2"; joints in other modes, 255 included, are skipped
    // altogether.
    if (modes[j] != 1 && modes[j] != 5) continue;
    // The size test comes first because `mit` may be shorter than `modes`. A joint without an
    // entry is then listed as offline.
    const auto* entry = j < mit.size() && mit[j] ? &*mit[j] : nullptr;
    line += entry ? fmt::format(" {} kp={} kd={}", joint_label(j), entry->kp, entry->kd)
                  : fmt::format(" {} offline", joint_label(j));
  }
  return line;
}

std::string readback_motion_line(std::string_view device, std::string_view sn,
                                 std::span<const std::uint8_t> modes,
                                 std::span<const std::optional<core::MotionProfile>> profiles) {
  std::string line = readback_head(device, sn, "motion_profile");
  for (std::size_t j = 0; j < modes.size() && j < kHand2Joints; ++j) {
    // Only joints in "position" mode are listed, and of their profile only the cut-off frequency
    // is written.
    if (modes[j] != 2) continue;
    const auto* entry = j < profiles.size() && profiles[j] ? &*profiles[j] : nullptr;
    line += entry ? fmt::format(" {} {}", joint_label(j), cmd_lpf_text(entry->cmd_lpf_hz))
                  : fmt::format(" {} offline", joint_label(j));
  }
  return line;
}

std::string readback_effort_line(std::string_view device, std::string_view sn,
                                 std::span<const std::optional<float>> limits) {
  std::string line = readback_head(device, sn, "effort_limit");
  // No modes are involved here: the length of `limits` alone decides how many joints are listed.
  for (std::size_t j = 0; j < limits.size() && j < kHand2Joints; ++j) {
    line += limits[j] ? fmt::format(" {} effort_limit={}", joint_label(j), *limits[j])
                      : fmt::format(" {} offline", joint_label(j));
  }
  return line;
}

}  // namespace ovix::sdk
