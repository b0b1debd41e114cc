#include "commands/logs/hand_snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/stop_gates.hpp"
#include "cli/collect_frames.hpp"
#include "client/blocking_work.hpp"
#include "client/manager/client_manager.hpp"
#include "commands/logs/device_logs.hpp"
#include "core/codec/json_write_impl.hpp"
#include "output/operation_log.hpp"
#include "platform/atomic_write.hpp"
#include "sdk/device/hand2/hand2_device.hpp"
#include "sdk/device/hand2/hand2_tactile.hpp"
#include "sdk/device_log/flash_kv.hpp"
#include "sdk/storage/sanitize.hpp"

namespace ovix::cli::logs {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint16_t kNeverSampled = 0xFFFF;
constexpr std::uint16_t kHand2TypeCode = 2;

/// The flash key-values of the snapshot: their names and (namespace, key).
struct FlashKvKey {
  const char* name;
  std::uint8_t space;
  std::uint8_t key;
};
constexpr FlashKvKey kFlashKvKeys[] = {
    {"boot_count", 1, 1},  {"last_reset_reason", 1, 2}, {"hard_fault", 2, 1},
    {"bus_offline", 2, 2}, {"upgrade_fail", 2, 3},
};

constexpr const char* kFingerNames[] = {"thumb", "index", "middle", "ring", "pinky"};

/// Waits until `until` unless `stopped` comes first; whether it did not.
bool pause_unless_stopped(Clock::time_point until, const std::function<bool()>& stopped) {
  for (;;) {
    if (base::stop_asked(stopped)) return false;
    const auto now = Clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(kStopPoll, until - now));
  }
}

/// The hand as the snapshot asks it: once `stopped` holds (the command is being stopped), no
/// request goes out, each failing with "interrupted", and no wait goes on.
class SnapshotHand {
 public:
  SnapshotHand(const sdk::OvixDevice& device, const std::function<bool()>& stopped)
      : device_(device), stopped_(stopped) {}
  const sdk::OvixDevice& device() const { return device_; }
  const std::function<bool()>& stopped() const { return stopped_; }
  bool has(std::string_view path) const { return device_.find_resource(path).has_value(); }

  template <class T>
  Result<T, sdk::SdkError> get(std::string_view path) const {
    return base::unless_stopped(
        stopped_, [&] { return device_.get<T>(path); }, stopped_request_error);
  }
  Result<sdk::HandSide, sdk::HandError> handedness() const {
    return base::unless_stopped(
        stopped_, [&] { return sdk::read_handedness(device_); },
        [] { return sdk::HandError::sdk(stopped_request_error()); });
  }
  Result<sdk::FlashKvValue, sdk::SdkError> flash_kv(std::uint8_t space, std::uint8_t key) const {
    return base::unless_stopped(
        stopped_, [&] { return sdk::read_flash_log_kv(device_, space, key, stopped_); },
        stopped_request_error);
  }
  /// The tactile status queries' access, their reads and pauses ending at the stop.
  sdk::TactileAccess tactile() const {
    sdk::TactileAccess access = sdk::tactile_access(device_);
    access.read_u8 = [this](std::string_view path) { return get<std::uint8_t>(path); };
    access.read_u16 = [this](std::string_view path) { return get<std::uint16_t>(path); };
    access.read_u32 = [this](std::string_view path) { return get<std::uint32_t>(path); };
    access.execute = [this](std::string_view path) {
      return base::unless_stopped(
          stopped_, [&] { return device_.execute(path); }, stopped_request_error);
    };
    access.sleep = [this](std::chrono::milliseconds d) {
      (void)pause_unless_stopped(Clock::now() + d, stopped_);
    };
    return access;
  }

 private:
  const sdk::OvixDevice& device_;
  const std::function<bool()>& stopped_;
};

/// One `joint_diagnostics` frame within what is left of `deadline`, unless `stopped` comes first.
Result<core::JointDiagnosticsFrame, std::string> next_frame(const SnapshotHand& hand,
                                                            Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  const std::uint64_t limit_ms = left.count() > 0 ? static_cast<std::uint64_t>(left.count()) : 0;
  auto frames =
      client::run_to_completion(collect_subscription_frames_within<core::JointDiagnosticsFrame>(
          hand.device(), "joint_diagnostics", 1, limit_ms, hand.stopped()));
  if (!frames) return fail(frames.error().text());
  if (frames->empty()) return fail(std::string("no joint_diagnostics frame"));
  return std::move(frames->front());
}

/// "IP" and port of a device address "a.b.c.d:port"; none for other transports.
void address_parts(const std::string& address, Hand2Snapshot& out) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || address.find("://") != std::string::npos) return;
  const std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.empty() || port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return;
  }
  const unsigned long value = std::stoul(port);
  if (value > 0xFFFF) return;
  out.ip = host;
  out.data_port = static_cast<std::uint16_t>(value);
}

/// The snapshot document, member by member in its order, as the generic writer writes it.
struct SnapshotTactileModels {
  std::optional<std::string> thumb, index, middle, ring, pinky;
};
OVIX_FIELDS(SnapshotTactileModels, thumb, index, middle, ring, pinky);

/// Leaves out an unknown firmware commit, while the address members stay as null.
struct SnapshotIdentity {
  std::string sn;
  std::string firmware_version;
  std::optional<std::string> firmware_git_hash;
  base::json::Value ip;         ///< a text, or null
  base::json::Value data_port;  ///< a number, or null
  core::HwVersion hw_version;
  std::string handedness;
  SnapshotTactileModels tactile_models;
};
OVIX_FIELDS(SnapshotIdentity, sn, firmware_version, firmware_git_hash, ip, data_port, hw_version,
            handedness, tactile_models);

}  // namespace
}  // namespace ovix::cli::logs

namespace ovix::core {
template <>
struct TypeTraits<cli::logs::SnapshotIdentity> : DefaultTypeTraits {
  static constexpr bool json_omits_absent = true;
};
}  // namespace ovix::core

namespace ovix::cli::logs {
namespace {

struct SnapshotOnline {
  std::uint64_t joints_online = 0;
  std::uint8_t tactile_online_mask = 0;
};
OVIX_FIELDS(SnapshotOnline, joints_online, tactile_online_mask);

struct SnapshotFault {
  std::vector<PerJointErrorCode> error_codes;
  std::vector<PerJointStatusWord> running_state;
  SnapshotOnline online;
};
OVIX_FIELDS(SnapshotFault, error_codes, running_state, online);

struct SnapshotConditions {
  std::vector<PerJointVoltage> bus_voltage;  ///< a reading that is not finite is null
  std::vector<PerJointTemp> chip_temperature;
};
OVIX_FIELDS(SnapshotConditions, bus_voltage, chip_temperature);

struct SnapshotHistory {
  FlashKvCounters flash_kv;
  std::optional<core::UpgradeCount> upgrade_count;
};
OVIX_FIELDS(SnapshotHistory, flash_kv, upgrade_count);

struct SnapshotDocument {
  std::uint64_t schema_version = 1;
  std::string device_type = "ovix_hand_2";
  std::string sn;
  std::string collected_at;
  SnapshotIdentity identity;
  SnapshotFault fault;
  SnapshotConditions conditions;
  SnapshotHistory history;
  std::optional<core::HandCommunicationDiagnostics> comm_diag;
  std::vector<CollectFailure> failures;  ///< written also when empty
};
OVIX_FIELDS(SnapshotDocument, schema_version, device_type, sn, collected_at, identity, fault,
            conditions, history, comm_diag, failures);

SnapshotDocument snapshot_document(const Hand2Snapshot& s) {
  const auto& models = s.tactile_models;
  SnapshotDocument d;
  d.sn = s.sn;
  d.collected_at = s.collected_at;
  d.identity = {s.sn,
                s.firmware_version,
                s.firmware_git_hash,
                s.ip ? base::json::Value(*s.ip) : base::json::Value(nullptr),
                s.data_port ? base::json::Value(*s.data_port) : base::json::Value(nullptr),
                s.hw_version,
                s.handedness,
                {models[0], models[1], models[2], models[3], models[4]}};
  d.fault = {s.error_codes, s.running_state, {s.joints_online, s.tactile_online_mask}};
  d.conditions = {s.bus_voltage, s.chip_temperature};
  d.history = {s.flash_kv, s.upgrade_count};
  d.comm_diag = s.comm_diag;
  d.failures = s.failures;
  return d;
}

void add_failure(Hand2Snapshot& s, std::string field, std::string error) {
  s.failures.push_back({std::move(field), std::move(error)});
}

/// The joint diagnostics frame of the snapshot, within `kSnapshotFrameDeadline`: the first one
/// that carries the tactile online mask, else the last one read. A frame that cannot be read
/// and a mask never sampled are named in the failure list.
struct SnapshotFrame {
  std::optional<core::JointDiagnosticsFrame> frame;
  bool have_mask = false;
};

SnapshotFrame read_snapshot_frame(const SnapshotHand& hand, Hand2Snapshot& s) {
  const Clock::time_point deadline = Clock::now() + kSnapshotFrameDeadline;
  SnapshotFrame read;
  auto first = next_frame(hand, deadline);
  if (!first) {
    add_failure(s, "joint_diagnostics", first.error());
    return read;
  }
  read.frame = std::move(*first);
  read.have_mask = read.frame->comm.age_ms != kNeverSampled;
  for (int further = 0; !read.have_mask && further < kSnapshotFurtherFrames; ++further) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    if (!pause_unless_stopped(Clock::now() + std::min<Clock::duration>(kSnapshotFramePause, left),
                              hand.stopped()))
      break;
    if (Clock::now() >= deadline) break;
    auto next = next_frame(hand, deadline);
    if (!next) {
      add_failure(s, "joint_diagnostics", next.error());
      continue;
    }
    read.frame = std::move(*next);
    read.have_mask = read.frame->comm.age_ms != kNeverSampled;
  }
  if (!read.have_mask) add_failure(s, "identity.tactile_models", std::string(kMaskUnavailable));
  return read;
}

/// The faults and conditions of the frame's joints, the online joints and, when sampled, the
/// tactile online mask.
void read_faults_and_conditions(const SnapshotHand& hand, const SnapshotFrame& read,
                                Hand2Snapshot& s) {
  if (read.frame) {
    for (const core::JointDiagnosticsEntry& j : read.frame->joints) {
      s.error_codes.push_back({j.nid, j.error_code_current});
      s.running_state.push_back({j.nid, j.status_word});
      s.bus_voltage.push_back({j.nid, j.vbus_v_fb});
      s.chip_temperature.push_back({j.nid, j.mcu_temp_c_fb});
    }
    if (read.have_mask) s.tactile_online_mask = read.frame->comm.tactile_online_mask;
  }
  if (hand.has("node_online")) {
    if (auto nodes = hand.get<std::uint32_t>("node_online")) {
      s.joints_online = *nodes;
    } else {
      add_failure(s, "fault.online.joints_online", nodes.error().message());
    }
  }
}

/// Serial number, firmware and address from the session; the hardware version, the side and
/// the tactile model of each finger the mask shows online from the hand.
void read_identity(const SnapshotHand& hand, const client::ClientManager& connection,
                   bool have_mask, Hand2Snapshot& s) {
  s.sn = hand.device().serial_number();
  s.firmware_version = connection.firmware_version();
  address_parts(connection.device_info().address, s);
  if (!s.ip && hand.has("ip_address")) {
    if (auto ip = hand.get<std::string>("ip_address")) s.ip = *ip;  // a failed read leaves it null
  }
  if (auto hw = hand.get<core::HwVersion>("hw_version")) {
    s.hw_version = *hw;
  } else {
    add_failure(s, "identity.hw_version", hw.error().message());
  }
  if (auto side = hand.handedness()) {
    s.handedness = *side == sdk::HandSide::Left ? "left" : "right";
  } else {
    add_failure(s, "identity.handedness", side.error().message());
  }
  if (!have_mask) return;
  const sdk::TactileAccess access = hand.tactile();
  for (std::size_t f = 0; f < sdk::kAllFingers.size(); ++f) {
    if ((s.tactile_online_mask & (1u << f)) == 0) continue;
    if (auto status = sdk::query_tactile_status(access, sdk::kAllFingers[f])) {
      s.tactile_models[f] = std::string(sdk::tactile_model_name(status->type));
    } else {
      add_failure(s, fmt::format("identity.tactile_models.{}", kFingerNames[f]),
                  status.error().message());
    }
  }
}

/// The upgrade counts (a hand without them leaves the member null) and the counters kept in
/// flash.
void read_history(const SnapshotHand& hand, Hand2Snapshot& s) {
  if (hand.has("upgrade_count")) {
    if (auto counts = hand.get<core::UpgradeCount>("upgrade_count")) {
      s.upgrade_count = std::move(*counts);
    } else {
      add_failure(s, "history.upgrade_count", counts.error().message());
    }
  }
  for (const FlashKvKey& k : kFlashKvKeys) {
    auto value = hand.flash_kv(k.space, k.key);
    if (!value) {
      add_failure(s, fmt::format("history.flash_kv.{}", k.name), value.error().message());
      continue;
    }
    const std::uint32_t v = sdk::widen(*value);
    const std::string_view name = k.name;
    if (name == "boot_count") s.flash_kv.boot_count = v;
    if (name == "last_reset_reason") s.flash_kv.last_reset_reason = reset_reason_code(v);
    if (name == "hard_fault") s.flash_kv.hard_fault = v;
    if (name == "bus_offline") s.flash_kv.bus_offline = v;
    if (name == "upgrade_fail") s.flash_kv.upgrade_fail = v;
  }
}

}  // namespace

std::uint8_t reset_reason_code(std::uint32_t value) noexcept {
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(value, 255));
}

void write_json(base::json::Writer& w, const Hand2Snapshot& s) {
  core::codec::write_json(w, snapshot_document(s));
}

Result<Hand2Snapshot, std::string> dump_hand2_logs(const sdk::OvixDevice& device,
                                                   const std::function<bool()>& stopped) {
  const auto& connection = device.connection();
  if (!connection || connection->device_type_code() != kHand2TypeCode) {
    return fail(std::string("dump is not supported for this device"));
  }
  // Every request of the steps goes through the gate; a step the stop cut short fails no
  // other way than the stop.
  const SnapshotHand hand(device, stopped);
  Hand2Snapshot s;
  const SnapshotFrame frame = read_snapshot_frame(hand, s);
  read_faults_and_conditions(hand, frame, s);
  read_identity(hand, *connection, frame.have_mask, s);
  read_history(hand, s);
  if (auto diag = hand.get<core::HandCommunicationDiagnostics>("comm_diag/hand")) {
    s.comm_diag = std::move(*diag);
  } else {
    add_failure(s, "comm_diag", diag.error().message());
  }
  if (base::stop_asked(stopped)) return fail(std::string("interrupted"));
  s.collected_at = rfc3339_local(std::chrono::system_clock::now());
  return s;
}

Result<std::filesystem::path, std::string> write_device_snapshot(const std::filesystem::path& dir,
                                                                 const Hand2Snapshot& snapshot,
                                                                 const std::string& sn,
                                                                 const std::string& stamp) {
  const std::filesystem::path path =
      dir / fmt::format("{}_{}_device.json", sdk::file_safe_name(sn), stamp);
  std::string text;
  text.reserve(128);
  base::json::Writer w(text, base::json::Style::Pretty);
  write_json(w, snapshot);
  // Whole or not at all: what had the name stays until the new text is complete.
  auto written = platform::write_file_atomically(
      platform::AtomicTarget::make(path, platform::Overwrite::ReplaceExisting), text);
  if (!written)
    return fail(
        fmt::format("failed to write snapshot {}: {}", path.string(), written.error().message()));
  return path;
}

}  // namespace ovix::cli::logs
