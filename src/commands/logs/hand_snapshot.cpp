#include "commands/logs/hand_snapshot.hpp"

#include <algorithm>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "cli/collect_frames.hpp"
#include "client/blocking_work.hpp"
#include "client/manager/client_manager.hpp"
#include "core/codec/json_write.hpp"
#include "output/operation_log.hpp"
#include "sdk/device/flash_kv.hpp"
#include "sdk/device/hand2/hand2_device.hpp"
#include "sdk/device/hand2/hand2_tactile.hpp"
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
    {"boot_count", 1, 1}, {"last_reset_reason", 1, 2}, {"hard_fault", 2, 1}, {"bus_offline", 2, 2}, {"upgrade_fail", 2, 3},
};

constexpr const char* kFingerNames[] = {"thumb", "index", "middle", "ring", "pinky"};

/// One `joint_diagnostics` frame within what is left of `deadline`.
Result<core::JointDiagnosticsFrame, std::string> next_frame(const sdk::OvixDevice& hand, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  const std::uint64_t limit_ms = left.count() > 0 ? static_cast<std::uint64_t>(left.count()) : 0;
  auto frames = client::run_to_completion(
      collect_subscription_frames_within<core::JointDiagnosticsFrame>(hand, "joint_diagnostics", 1, limit_ms));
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

void write_optional_text(base::json::Writer& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

}  // namespace

std::uint8_t reset_reason_code(std::uint32_t value) noexcept {
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(value, 255));
}

void write_json(base::json::Writer& w, const Hand2Snapshot& s) {
  w.begin_object();
  w.key("schema_version");
  w.integer(1u);
  w.key("device_type");
  w.string("ovix_hand_2");
  w.key("sn");
  w.string(s.sn);
  w.key("collected_at");
  w.string(s.collected_at);

  w.key("identity");
  w.begin_object();
  w.key("sn");
  w.string(s.sn);
  w.key("firmware_version");
  w.string(s.firmware_version);
  if (s.firmware_git_hash) {
    w.key("firmware_git_hash");
    w.string(*s.firmware_git_hash);
  }
  w.key("ip");
  write_optional_text(w, s.ip);
  w.key("data_port");
  if (s.data_port) {
    w.integer(*s.data_port);
  } else {
    w.null();
  }
  w.key("hw_version");
  w.begin_object();
  w.key("major");
  w.integer(s.hw_version.major);
  w.key("minor");
  w.integer(s.hw_version.minor);
  w.key("patch");
  w.integer(s.hw_version.patch);
  w.end_object();
  w.key("handedness");
  w.string(s.handedness);
  w.key("tactile_models");
  w.begin_object();
  for (std::size_t f = 0; f < s.tactile_models.size(); ++f) {
    w.key(kFingerNames[f]);
    write_optional_text(w, s.tactile_models[f]);
  }
  w.end_object();
  w.end_object();

  w.key("fault");
  w.begin_object();
  w.key("error_codes");
  w.begin_array();
  for (const auto& e : s.error_codes) {
    w.begin_object();
    w.key("nid");
    w.integer(e.nid);
    w.key("error_code_current");
    w.integer(e.error_code_current);
    w.end_object();
  }
  w.end_array();
  w.key("running_state");
  w.begin_array();
  for (const auto& e : s.running_state) {
    w.begin_object();
    w.key("nid");
    w.integer(e.nid);
    w.key("status_word");
    w.integer(e.status_word);
    w.end_object();
  }
  w.end_array();
  w.key("online");
  w.begin_object();
  w.key("joints_online");
  w.integer(s.joints_online);
  w.key("tactile_online_mask");
  w.integer(s.tactile_online_mask);
  w.end_object();
  w.end_object();

  w.key("conditions");
  w.begin_object();
  w.key("bus_voltage");
  w.begin_array();
  for (const auto& e : s.bus_voltage) {
    w.begin_object();
    w.key("nid");
    w.integer(e.nid);
    w.key("vbus_v_fb");
    w.number(e.vbus_v_fb);  // null when not finite
    w.end_object();
  }
  w.end_array();
  w.key("chip_temperature");
  w.begin_array();
  for (const auto& e : s.chip_temperature) {
    w.begin_object();
    w.key("nid");
    w.integer(e.nid);
    w.key("mcu_temp_c_fb");
    w.number(e.mcu_temp_c_fb);
    w.end_object();
  }
  w.end_array();
  w.end_object();

  w.key("history");
  w.begin_object();
  w.key("flash_kv");
  w.begin_object();
  w.key("boot_count");
  w.integer(s.flash_kv.boot_count);
  w.key("last_reset_reason");
  w.integer(s.flash_kv.last_reset_reason);
  w.key("hard_fault");
  w.integer(s.flash_kv.hard_fault);
  w.key("bus_offline");
  w.integer(s.flash_kv.bus_offline);
  w.key("upgrade_fail");
  w.integer(s.flash_kv.upgrade_fail);
  w.end_object();
  w.key("upgrade_count");
  if (s.upgrade_count) {
    core::codec::write_json(w, *s.upgrade_count);
  } else {
    w.null();
  }
  w.end_object();

  w.key("comm_diag");
  if (s.comm_diag) {
    core::codec::write_json(w, *s.comm_diag);
  } else {
    w.null();
  }
  w.key("failures");
  w.begin_array();
  for (const CollectFailure& f : s.failures) {
    w.begin_object();
    w.key("field");
    w.string(f.field);
    w.key("error");
    w.string(f.error);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

Result<Hand2Snapshot, std::string> dump_hand2_logs(const sdk::OvixDevice& hand) {
  const auto& connection = hand.connection();
  if (!connection || connection->device_type_code() != kHand2TypeCode) {
    return fail(std::string("dump is not supported for this device"));
  }
  Hand2Snapshot s;
  const auto failed = [&](std::string field, std::string error) {
    s.failures.push_back({std::move(field), std::move(error)});
  };

  // 1. One joint diagnostics frame that carries the tactile online mask, within 3 s.
  const Clock::time_point deadline = Clock::now() + kSnapshotFrameDeadline;
  std::optional<core::JointDiagnosticsFrame> frame;
  bool have_mask = false;
  if (auto first = next_frame(hand, deadline); !first) {
    failed("joint_diagnostics", first.error());
  } else {
    frame = std::move(*first);
    have_mask = frame->comm.age_ms != kNeverSampled;
    for (int further = 0; !have_mask && further < kSnapshotFurtherFrames; ++further) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) break;
      std::this_thread::sleep_for(std::min<Clock::duration>(kSnapshotFramePause, left));
      if (Clock::now() >= deadline) break;
      auto next = next_frame(hand, deadline);
      if (!next) {
        failed("joint_diagnostics", next.error());
        continue;
      }
      frame = std::move(*next);
      have_mask = frame->comm.age_ms != kNeverSampled;
    }
    if (!have_mask) failed("identity.tactile_models", std::string(kMaskUnavailable));
  }

  // 2. Faults and conditions of the frame.
  if (frame) {
    for (const core::JointDiagnosticsEntry& j : frame->joints) {
      s.error_codes.push_back({j.nid, j.error_code_current});
      s.running_state.push_back({j.nid, j.status_word});
      s.bus_voltage.push_back({j.nid, j.vbus_v_fb});
      s.chip_temperature.push_back({j.nid, j.mcu_temp_c_fb});
    }
    if (have_mask) s.tactile_online_mask = frame->comm.tactile_online_mask;
  }
  if (hand.find_resource("node_online")) {
    if (auto nodes = hand.get<std::uint32_t>("node_online")) {
      s.joints_online = *nodes;
    } else {
      failed("fault.online.joints_online", nodes.error().message());
    }
  }

  // 3. Identity from the session.
  s.sn = hand.serial_number();
  s.firmware_version = connection->firmware_version();
  address_parts(connection->device_info().address, s);
  if (!s.ip && hand.find_resource("ip_address")) {
    if (auto ip = hand.get<std::string>("ip_address")) s.ip = *ip;  // a failed read leaves it null
  }

  // 4-5. Hardware version and handedness.
  if (auto hw = hand.get<core::HwVersion>("hw_version")) {
    s.hw_version = *hw;
  } else {
    failed("identity.hw_version", hw.error().message());
  }
  if (auto side = sdk::read_handedness(hand)) {
    s.handedness = *side == sdk::HandSide::Left ? "left" : "right";
  } else {
    failed("identity.handedness", side.error().message());
  }

  // 6. The tactile model of each finger online.
  if (have_mask) {
    const sdk::TactileAccess access = sdk::tactile_access(hand);
    for (std::size_t f = 0; f < sdk::kAllFingers.size(); ++f) {
      if ((s.tactile_online_mask & (1u << f)) == 0) continue;
      if (auto status = sdk::query_tactile_status(access, sdk::kAllFingers[f])) {
        s.tactile_models[f] = std::string(sdk::tactile_model_name(status->type));
      } else {
        failed(fmt::format("identity.tactile_models.{}", kFingerNames[f]), status.error().message());
      }
    }
  }

  // 7. Upgrade counts: a hand without them leaves the member null.
  if (hand.find_resource("upgrade_count")) {
    if (auto counts = hand.get<core::UpgradeCount>("upgrade_count")) {
      s.upgrade_count = std::move(*counts);
    } else {
      failed("history.upgrade_count", counts.error().message());
    }
  }

  // 8. Counters kept in flash.
  for (const FlashKvKey& k : kFlashKvKeys) {
    auto value = sdk::read_flash_log_kv(hand, k.space, k.key);
    if (!value) {
      failed(fmt::format("history.flash_kv.{}", k.name), value.error().message());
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

  // 9. Communication diagnostics.
  if (auto diag = hand.get<core::HandCommunicationDiagnostics>("comm_diag/hand")) {
    s.comm_diag = std::move(*diag);
  } else {
    failed("comm_diag", diag.error().message());
  }

  // 10.
  s.collected_at = rfc3339_local(std::chrono::system_clock::now());
  return s;
}

Result<std::filesystem::path, std::string> write_device_snapshot(const std::filesystem::path& dir,
                                                                 const Hand2Snapshot& snapshot,
                                                                 const std::string& sn, const std::string& stamp) {
  const std::filesystem::path path = dir / fmt::format("{}_{}_device.json", sdk::file_safe_name(sn), stamp);
  std::string text;
  text.reserve(128);
  base::json::Writer w(text, base::json::Style::Pretty);
  write_json(w, snapshot);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return fail(fmt::format("failed to write snapshot {}: {}", path.string(), std::strerror(errno)));
  return path;
}

}  // namespace ovix::cli::logs
