/*
 * Collects one report about a hand or one of its components from an abstract source that answers
 * reads by path. The component id is first sorted into a class, and the class alone decides which
 * resources are read and which report members stay empty. A read or decode that fails adds an
 * entry to the report's failure list and collection goes on, so the caller always gets a report
 * back.
 */
#include "sdk/device/hand2/diagnostics/diagnostics_detail.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/sha256.hpp"
#include "core/codec/json_value.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types/comm_diagnostics.hpp"
#include "core/schema/types/diagnostics.hpp"
#include "core/schema/types/errors_hms.hpp"
#include "core/schema/types/upgrade.hpp"
#include "sdk/device/hand2/hand2_joints.hpp"

namespace ovix::sdk {
namespace {

namespace json = base::json;

enum class Kind { Hand, Board, Joint, Fingertip, Bus, Node41, Host };

// No id means the whole hand. From 1 to 25 each multiple of five is a fingertip and the rest are
// joints: 7 % 5 = 2 is a joint, 10 % 5 = 0 a fingertip. An id outside the listed ranges, such as
// 30 or 50, gives none.
std::optional<Kind> classify(std::optional<std::uint8_t> id) {
  if (!id) return Kind::Hand;
  const auto c = *id;
  if (c == 0) return Kind::Board;
  if (c >= 1 && c <= 25) return c % 5 != 0 ? Kind::Joint : Kind::Fingertip;
  if (c >= 31 && c <= 35) return Kind::Bus;
  if (c == 41) return Kind::Node41;
  if (c == 99) return Kind::Host;
  return std::nullopt;
}

// Reads and decodes one resource to JSON, noting a failure under its path. `decoded` is written
// only on success, so after a none result it still holds what the caller put there.
template <class T>
std::optional<json::Value> read_typed(DetailSource& source, DiagnosticsDetail& detail,
                                      std::string_view path, T* decoded = nullptr) {
  auto bytes = source.read(path);
  if (!bytes) {
    detail.failures.push_back({std::string(path), bytes.error().message()});
    return std::nullopt;
  }
  auto value = core::compact_decode_with_rest<T>(*bytes);
  // Bytes left over after a complete value count as a failed decode, so a payload longer than `T`
  // is not accepted in part.
  if (!value || !value->rest.empty()) {
    detail.failures.push_back(
        {std::string(path),
         SdkError::deserialize_error(
             fmt::format("{}", value ? core::CompactError::Deserialize : value.error()))
             .message()});
    return std::nullopt;
  }
  if (decoded) *decoded = value->value;
  return core::codec::to_json_value(value->value);
}

}  // namespace

DiagnosticsDetail collect_diagnostics_detail(DetailSource& source,
                                             std::optional<std::uint8_t> component) {
  const auto start = std::chrono::steady_clock::now();
  DiagnosticsDetail d;
  d.serial_number = source.serial_number();
  d.component = component;
  // Moves the report out, so each path may call it only as its return value. Whole seconds and the
  // remainder are converted separately and truncated: 1.2345 s gives 1000 + 234 = 1234 ms.
  auto finish = [&] {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - s);
    d.elapsed_ms = std::uint64_t(s.count()) * 1000 + std::uint64_t(ns.count()) / 1'000'000;
    return std::move(d);
  };
  const auto kind = classify(component);
  // An unknown id ends here before the source is asked for anything but the serial number.
  // `*component` can be read because a missing id classifies as the whole hand.
  if (!kind) {
    d.failures.push_back({"component", fmt::format("no component with id {}", *component)});
    return finish();
  }
  if (component) d.offline = source.component_offline(*component);

  if (*kind == Kind::Hand || *kind == Kind::Host) {
    d.frame = source.latest_diagnostics();
    d.host = source.host();
    // The host link has no device resources to read, while the whole hand goes on through the
    // steps below.
    if (*kind == Kind::Host) return finish();
  }
  if (*kind == Kind::Hand || *kind == Kind::Bus) {
    d.hand_communication =
        read_typed<core::HandCommunicationDiagnostics>(source, d, "comm_diag/hand");
  }
  if (*kind == Kind::Hand || *kind == Kind::Joint || *kind == Kind::Fingertip ||
      *kind == Kind::Bus) {
    // The resource is the byte list it is declared as; its bytes are the buses' record.
    std::vector<std::uint8_t> record;
    // The JSON returned here is dropped; only the byte list in `record` matters. The response is
    // kept whole even when one joint, fingertip or bus was asked for.
    if (!read_typed<std::vector<std::uint8_t>>(source, d, "rs485/bus_diagnostics", &record)) {
      // read_typed noted the failure
    } else if (auto decoded = core::decode_rs485_bus_diagnostics(record)) {
      d.bus_response = *decoded;
    } else {
      d.failures.push_back(
          {"rs485/bus_diagnostics", fmt::format("decode failed: {}", decoded.error())});
    }
  }
  if (*kind == Kind::Hand || *kind == Kind::Joint || *kind == Kind::Bus) {
    core::DiagSnapshotFrame snapshot;
    if (read_typed<core::DiagSnapshotFrame>(source, d, "diag_snapshot", &snapshot)) {
      // For a single component the entries of others are removed before encoding, which is why the
      // JSON is built again from `snapshot` instead of taken from `read_typed`.
      if (component) {
        std::erase_if(snapshot.entries,
                      [&](const auto& e) { return e.component_id != *component; });
      }
      d.snapshots = core::codec::to_json_value(snapshot);
    }
  }
  if (*kind == Kind::Hand || *kind == Kind::Board) {
    d.upgrade_count = read_typed<core::UpgradeCount>(source, d, "upgrade_count");
  }
  std::vector<std::uint8_t> nids;
  if (*kind == Kind::Hand) {
    for (std::size_t j = 0; j < kHand2Joints; ++j) nids.push_back(nid_of_joint(j));
  } else if (*kind == Kind::Joint) {
    nids.push_back(*component);
  }
  for (auto nid : nids) {
    const auto index = joint_index_of_nid(nid);
    if (!index) continue;
    JointDetail joint;
    joint.component_id = nid;
    joint.offline = source.component_offline(nid);
    // An offline joint is not read at all: it is listed with both values null and adds no
    // failures.
    if (!joint.offline) {
      const std::string label = joint_label(*index);
      const std::string rs485 = label + "/rs485_diagnostics";
      if (auto raw = source.read(rs485)) {
        joint.rs485_diagnostics = base::hex_lower(*raw);
      } else {
        d.failures.push_back({rs485, raw.error().message()});
      }
      // Independent of the read above, so one joint can add two failures. This one is noted by
      // component id, the other by resource path.
      auto bytes = source.read(label + "/error_log");
      if (bytes) {
        if (auto decoded = core::compact_decode_with_rest<core::ErrorLog>(*bytes);
            decoded && decoded->rest.empty()) {
          joint.error_log = core::codec::to_json_value(decoded->value);
        } else {
          d.failures.push_back({fmt::format("joint {} error_log", nid),
                                SdkError::deserialize_error("error_log").message()});
        }
      } else {
        d.failures.push_back({fmt::format("joint {} error_log", nid), bytes.error().message()});
      }
    }
    // The joint is listed even when both reads failed, so a whole-hand report has an entry for
    // each joint visited.
    d.joints.push_back(std::move(joint));
  }
  return finish();
}

}  // namespace ovix::sdk
