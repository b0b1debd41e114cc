/*
 * Gathers a diagnostics report for a whole hand or one component and turns it into JSON. The
 * component id is first sorted into a kind, and the kind decides which resources are read from the
 * source. A read or decode that fails adds an entry to the failure list and leaves its field
 * empty, and collection goes on with the next item. The JSON functions then write empty fields as
 * null, so the failure list is what tells a failed read from one that was not attempted.
 */
#include "sdk/device/diagnostics_detail.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/codec/json_value.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types/comm_diagnostics.hpp"
#include "core/schema/types/diagnostics.hpp"
#include "core/schema/types/errors_hms.hpp"
#include "core/schema/types/upgrade.hpp"
#include "sdk/device/hand2_joints.hpp"

namespace ovix::sdk {
namespace {

namespace json = base::json;

json::Value or_null(const std::optional<json::Value>& v) { return v ? *v : json::Value(nullptr); }

enum class Kind { hand, board, joint, fingertip, bus, node41, host };

// No id means the whole hand, while an empty result means the id is unknown. From 1 to 25 the
// multiples of 5 are fingertips: 4 is a joint, 5 a fingertip, 6 a joint again.
std::optional<Kind> classify(std::optional<std::uint8_t> id) {
  if (!id) return Kind::hand;
  const auto c = *id;
  if (c == 0) return Kind::board;
  if (c >= 1 && c <= 25) return c % 5 != 0 ? Kind::joint : Kind::fingertip;
  if (c >= 31 && c <= 35) return Kind::bus;
  if (c == 41) return Kind::node41;
  if (c == 99) return Kind::host;
  return std::nullopt;
}

// Reads one resource, decodes it as `T` and returns it as JSON. On failure it records the path
// with the reason and returns nothing, leaving `*decoded` untouched.
template <class T>
std::optional<json::Value> read_typed(DetailSource& source, DiagnosticsDetail& detail,
                                      std::string_view path, T* decoded = nullptr) {
  auto bytes = source.read(path);
  if (!bytes) {
    detail.failures.push_back({std::string(path), bytes.error().message()});
    return std::nullopt;
  }
  auto value = core::compact_decode_with_rest<T>(*bytes);
  // Bytes left over after the value count as a failure too. The decode itself succeeded then and
  // holds no error, so the Deserialize code is reported in its place.
  if (!value || !value->rest.empty()) {
    detail.failures.push_back(
        {std::string(path), SdkError::deserialize_error(fmt::format(
                                "{}", value ? core::CompactError::Deserialize : value.error()))
                                .message()});
    return std::nullopt;
  }
  if (decoded) *decoded = value->value;
  return core::codec::to_json_value(value->value);
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The high half of the byte comes first, so 0x0f gives "0f" and leading zeros are kept.
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// An offline joint and a failed read both give null here; `offline` and the report's failure list
// tell them apart.
json::Value joint_detail_json(const JointDetail& joint) {
  json::Object o;
  o.insert("component_id", joint.component_id);
  o.insert("offline", joint.offline);
  o.insert("rs485_diagnostics", joint.rs485_diagnostics
                                    ? json::Value(hex_lower(*joint.rs485_diagnostics))
                                    : json::Value(nullptr));
  o.insert("error_log", or_null(joint.error_log));
  return o;
}

// The entries carry no bus number, so their position in the array is the only thing that
// identifies a bus and the order must be kept.
json::Value bus_response_json(const BusResponse& response) {
  json::Array buses;
  for (const auto& b : response.buses) {
    json::Object o;
    o.insert("request_attempt_total", b.request_attempt_total);
    o.insert("response_ok_total", b.response_ok_total);
    o.insert("response_failed_total", b.response_failed_total);
    o.insert("window_request_attempts", b.window_request_attempts);
    o.insert("window_response_ok", b.window_response_ok);
    o.insert("window_response_failed", b.window_response_failed);
    o.insert("response_loss_rate_permille", b.response_loss_rate_permille);
    o.insert("valid", b.valid);
    buses.push_back(std::move(o));
  }
  json::Object o;
  o.insert("sample_time_ms", response.sample_time_ms);
  o.insert("sample_sequence", response.sample_sequence);
  o.insert("window_ms", response.window_ms);
  o.insert("buses", std::move(buses));
  return o;
}

json::Value failure_json(const DetailFailure& failure) {
  json::Object o;
  o.insert("item", json::Value(failure.item));
  o.insert("reason", json::Value(failure.reason));
  return o;
}

// All keys are written whatever was collected, so a reader can rely on their presence and test for
// null.
json::Value detail_report_to_json(const DiagnosticsDetail& d) {
  json::Array joints, failures;
  for (const auto& j : d.joints) joints.push_back(joint_detail_json(j));
  for (const auto& f : d.failures) failures.push_back(failure_json(f));
  json::Object o;
  o.insert("serial_number", json::Value(d.serial_number));
  o.insert("component", d.component ? json::Value(*d.component) : json::Value(nullptr));
  o.insert("elapsed_ms", d.elapsed_ms);
  o.insert("offline", d.offline);
  o.insert("frame", or_null(d.frame));
  o.insert("hand_communication", or_null(d.hand_communication));
  o.insert("bus_response", d.bus_response ? bus_response_json(*d.bus_response) : json::Value(nullptr));
  o.insert("snapshots", or_null(d.snapshots));
  o.insert("joints", std::move(joints));
  o.insert("upgrade_count", or_null(d.upgrade_count));
  if (d.host) {
    const auto& h = *d.host;
    json::Object host;
    host.insert("connected", h.connected);
    host.insert("frames_received", h.frames_received);
    host.insert("frames_lost", h.frames_lost);
    host.insert("frames_duplicated", h.frames_duplicated);
    host.insert("frames_reordered", h.frames_reordered);
    host.insert("frames_dropped", h.frames_dropped);
    host.insert("requests", h.requests);
    host.insert("request_retries", h.request_retries);
    host.insert("request_timeouts", h.request_timeouts);
    o.insert("host", std::move(host));
  } else {
    o.insert("host", nullptr);
  }
  o.insert("failures", std::move(failures));
  return o;
}

DiagnosticsDetail collect_diagnostics_detail(DetailSource& source,
                                             std::optional<std::uint8_t> component) {
  const auto start = std::chrono::steady_clock::now();
  DiagnosticsDetail d;
  d.serial_number = source.serial_number();
  d.component = component;
  // Moves the report out, so it must be the last use of `d` on whichever path returns.
  auto finish = [&] {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - s);
    // Whole seconds and the remaining nanoseconds are converted separately and the fraction is cut
    // off: 2.3459 s gives 2000 + 345 = 2345.
    d.elapsed_ms = std::uint64_t(s.count()) * 1000 + std::uint64_t(ns.count()) / 1'000'000;
    return std::move(d);
  };
  const auto kind = classify(component);
  if (!kind) {
    // `component` holds a value here, because a missing id is classified as the whole hand.
    d.failures.push_back({"component", fmt::format("no component with id {}", *component)});
    return finish();
  }
  // For the whole hand the flag keeps its default of false; the joints carry their own.
  if (component) d.offline = source.component_offline(*component);

  if (*kind == Kind::hand || *kind == Kind::host) {
    d.frame = source.latest_diagnostics();
    d.host = source.host();
    // The host's report needs nothing read from the device, so it ends before the first `read`.
    if (*kind == Kind::host) return finish();
  }
  if (*kind == Kind::hand || *kind == Kind::bus) {
    d.hand_communication =
        read_typed<core::HandCommunicationDiagnostics>(source, d, "comm_diag/hand");
  }
  // A fingertip gets this bus record and nothing more. The kind node41 matches none of the reads,
  // so its report holds little beyond the offline flag.
  if (*kind == Kind::hand || *kind == Kind::joint || *kind == Kind::fingertip ||
      *kind == Kind::bus) {
    if (auto bytes = source.read("rs485/bus_diagnostics"); !bytes) {
      d.failures.push_back({"rs485/bus_diagnostics", bytes.error().message()});
    } else if (auto decoded = core::decode_rs485_bus_diagnostics(*bytes)) {
      d.bus_response = *decoded;
    } else {
      d.failures.push_back({"rs485/bus_diagnostics",
                            fmt::format("decode failed: {}", decoded.error())});
    }
  }
  if (*kind == Kind::hand || *kind == Kind::joint || *kind == Kind::bus) {
    core::DiagSnapshotFrame snapshot;
    // The returned JSON serves only as a success test, since the decoded frame still has to be
    // filtered before it is converted again below.
    if (read_typed<core::DiagSnapshotFrame>(source, d, "diag_snapshot", &snapshot)) {
      if (component) {
        // Keeps the entries of the requested component. If none match, the report holds a snapshot
        // with no entries, not null, which shows that the read worked.
        std::erase_if(snapshot.entries,
                      [&](const auto& e) { return e.component_id != *component; });
      }
      d.snapshots = core::codec::to_json_value(snapshot);
    }
  }
  if (*kind == Kind::hand || *kind == Kind::board) {
    d.upgrade_count = read_typed<core::UpgradeCount>(source, d, "upgrade_count");
  }
  // Stays empty for the other kinds, so the loop below adds no joints for them.
  std::vector<std::uint8_t> nids;
  if (*kind == Kind::hand) {
    for (std::size_t j = 0; j < kHand2Joints; ++j) nids.push_back(nid_of_joint(j));
  } else if (*kind == Kind::joint) {
    nids.push_back(*component);
  }
  for (auto nid : nids) {
    const auto index = joint_index_of_nid(nid);
    // An id without a joint index has no label to build resource paths from, so it is passed over.
    if (!index) continue;
    JointDetail joint;
    joint.component_id = nid;
    joint.offline = source.component_offline(nid);
    // An offline joint is listed without being read, so its two fields stay empty and no failures
    // are added for it.
    if (!joint.offline) {
      const std::string label = joint_label(*index);
      const std::string rs485 = label + "/rs485_diagnostics";
      // The two reads are independent: a failure here does not keep the error log from being read.
      if (auto raw = source.read(rs485)) {
        joint.rs485_diagnostics = std::move(*raw);
      } else {
        d.failures.push_back({rs485, raw.error().message()});
      }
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
    d.joints.push_back(std::move(joint));
  }
  return finish();
}

}  // namespace ovix::sdk
