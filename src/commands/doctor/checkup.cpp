/*
 * Collects the results of a health check, first for the host and then for one device at a time.
 * collect_host_facts covers software, system and network and, unless the target is already
 * narrowed down, scans for devices. diagnose_device opens a session, runs the checks that fit the
 * device type and returns either check results or the error that stopped it. add_device_section
 * turns both outcomes into a section of the Checkup, so a device that could not be opened still
 * shows up as a failed check. The finished Checkup is then flattened into telemetry events, using
 * the context each device had while connected.
 */
#include "commands/doctor/checkup.hpp"

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <future>

#include "app/test_seams.hpp"
#include "base/text/ascii.hpp"
#include "cli/collect_frames.hpp"
#include "cli/probe.hpp"
#include "cli/progress.hpp"
#include "cli/session.hpp"
#include "cli/usb_ports.hpp"
#include "client/blocking_work.hpp"
#include "commands/common/device_kind.hpp"
#include "commands/common/ip_address.hpp"
#include "core/schema/types.hpp"
#include "doctor/device_discovery.hpp"
#include "doctor/emf_disconnect.hpp"
#include "doctor/host_snapshot.hpp"
#include "doctor/release_lookup.hpp"
#include "doctor/software_version.hpp"
#include "doctor/tactile_dead_pixel.hpp"
#include "sdk/telemetry/usage_events.hpp"

namespace ovix::cli::doctor {
namespace {

using ovix::doctor::CheckLayer;
using ovix::doctor::CheckStatus;

// The type code for which diagnose_device runs checks; other codes get the skipped result of
// no_recipe_result.
constexpr std::uint16_t kGloveType = 1;
// Divides an error text into the failure and its remedy. device_failure_node looks for exactly
// these bytes, so a text that joins the two parts differently is shown whole as the failure.
constexpr std::string_view kFixSeparator = "\n💡 ";

ovix::doctor::DiscoveryDevice discovery_device_from_found(const FoundDevice& found) {
  ovix::doctor::DiscoveryDevice d;
  d.sn = found.serial_number;
  d.device_type = found.kind_name;
  d.transport = transport_label(found.transport);
  d.ip = found.ip;
  // The port comes from the address the device was found at ("IP:PORT").
  if (found.ip) {
    if (const auto parsed = parse_device_address(strip_link_prefix(found.address)))
      d.port = parsed->port;
  }
  return d;
}

// Reads the networks itself, so the masking of MAC addresses in collect_host_facts does not reach
// this list. Interfaces without an address are left out.
std::vector<ovix::doctor::HostInterface> interfaces_with_addresses() {
  std::vector<ovix::doctor::HostInterface> out;
  for (auto& fact : ovix::doctor::collect_networks()) {
    if (fact.addresses.empty()) continue;
    out.push_back({fact.interface, fact.addresses});
  }
  return out;
}

std::vector<CheckResult> software_nodes(const HostFactOptions& options) {
  auto versions = ovix::doctor::probe_installed_versions(options.probe_limit);
  // The two lookups of the latest published versions run at once, each for an installed
  // program only.
  std::vector<std::future<std::optional<std::string>>> latest;
  // `latest` gets one entry for each version, an empty future where no lookup runs, so that index
  // i means the same program in both vectors.
  for (const auto& v : versions) {
    if (v.software != ovix::doctor::SoftwareId::Studio &&
        v.current.status == ovix::doctor::VersionStatus::Installed) {
      // The async policy starts the lookup at once; with the default policy it could be put off
      // until get(). The id and the timeout are captured by value, so the task does not depend on
      // the loop variable.
      latest.push_back(
          std::async(std::launch::async, [id = v.software, timeout = options.lookup_timeout] {
            return ovix::doctor::lookup_latest_version(id, timeout);
          }));
    } else {
      latest.emplace_back();
    }
  }
  std::vector<CheckResult> items;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    // Calling get() on an empty future is undefined, hence the test. get() waits for its lookup,
    // but as they overlap the total wait is about that of the slowest. A lookup without a result
    // leaves `latest` of that version as it was.
    if (latest[i].valid()) {
      if (auto found = latest[i].get()) versions[i].latest = base::json::Value(*found);
    }
    const auto id = versions[i].software;
    const std::string label = id == ovix::doctor::SoftwareId::Cli   ? "CLI"
                              : id == ovix::doctor::SoftwareId::Sdk ? "SDK"
                                                                    : "Studio";
    if (auto item = ovix::doctor::check_software_item(versions[i], label))
      items.push_back(std::move(*item));
  }
  assign_software_ids(items);
  return items;
}

}  // namespace

// collect_host_facts uses this to decide whether to scan: any one of the four filters is enough to
// skip it.
bool has_target_filter(const RunTarget& target) {
  return !target.sn.empty() || target.address.has_value() || target.handedness.has_value() ||
         target.device_type.has_value();
}

// Folds ASCII letters to lower case and writes every other byte except digits as "_" and two hex
// digits: "Wi-Fi 2" becomes "wi_2dfi_202". An underscore is escaped too, as "_5f", so it cannot be
// confused with the escape sign. Names that differ only in ASCII case give the same text.
std::string interface_id_text(std::string_view name) {
  std::string out;
  for (const char c : name) {
    // `char` may be signed; without the cast a byte above 0x7f could be negative and would not
    // format as two hex digits.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z')) {
      out.push_back(c);
    } else if (b >= 'A' && b <= 'Z') {
      out.push_back(static_cast<char>(b - 'A' + 'a'));
    } else {
      out += fmt::format("_{:02x}", b);
    }
  }
  return out;
}

// Gives an id to each child that has none, taken from the interface name in a label of the form
// "NAME (...)". Ids that are already set are kept.
void assign_network_ids(CheckResult& network) {
  bool summary_given = false;
  for (std::size_t i = 0; i < network.children.size(); ++i) {
    CheckResult& child = network.children[i];
    if (!child.id.empty()) continue;
    const std::string& label = child.label;
    std::string name;
    if (label.ends_with(")")) {
      // The last " (" is taken, so a name may contain brackets itself: "Ethernet (2) (up)" gives
      // the name "Ethernet (2)".
      const auto open = label.rfind(" (");
      if (open != std::string::npos) name = label.substr(0, open);
    }
    if (!name.empty()) {
      child.id = "env_network_" + interface_id_text(name);
    } else if (!summary_given) {
      child.id = "env_network_summary";
      summary_given = true;
    } else {
      // The number is the position among all children, not a count of summaries: nameless children
      // at 0 and 3 get "env_network_summary" and "env_network_summary_3".
      child.id = fmt::format("env_network_summary_{}", i);
    }
  }
}

void assign_software_ids(std::vector<CheckResult>& items) {
  constexpr const char* kIds[] = {"sw_cli", "sw_sdk", "sw_studio"};
  for (std::size_t i = 0; i < items.size() && i < 3; ++i) {
    if (items[i].id.empty()) items[i].id = kIds[i];
  }
}

CheckResult no_recipe_result(std::string_view sn, std::uint16_t device_type) {
  // The width of 4 in {:#04x} includes the "0x", so type 2 is printed as 0x02.
  return CheckResult::make(
      "recipe", "connect & diagnose", CheckLayer::Device, CheckStatus::Skip,
      fmt::format("not attempted: no diagnostic recipe for device (sn={}, device_id={:#04x})", sn,
                  device_type));
}

// Splits at the first separator: "no answer\n💡 check the cable" becomes the failure "no answer"
// with the fix "check the cable". An empty text is replaced, so the node has something to show.
CheckResult device_failure_node(std::string_view text) {
  if (text.empty()) text = "unknown error";
  const auto at = text.find(kFixSeparator);
  if (at == std::string_view::npos) {
    return CheckResult::make("", "connect & diagnose", CheckLayer::Device, CheckStatus::Fail,
                             std::string(text));
  }
  return CheckResult::make("", "connect & diagnose", CheckLayer::Device, CheckStatus::Fail,
                           std::string(text.substr(0, at)))
      .with_fix(std::string(text.substr(at + kFixSeparator.size())));
}

HostFacts collect_host_facts(const DeviceSelection& selection, const HostFactOptions& options) {
  HostFacts facts;
  {
    // The inner block ends this spinner before the one for the scan is started.
    ProgressBar spinner = start_spinner_with_str(selection.mode, "collecting host facts...");
    facts.environment.push_back(ovix::doctor::check_env_software(software_nodes(options)));
    CheckResult system = ovix::doctor::check_env_system(ovix::doctor::collect_system_facts());
    if (!system.children.empty() && system.children.front().id.empty()) {
      system.children.front().id = "env_system_os";
    }
    facts.environment.push_back(std::move(system));
    std::vector<ovix::doctor::NetFact> networks = ovix::doctor::collect_networks();
    // Has to come before check_env_network, which builds its result from these facts.
    if (options.mask_mac_addresses)
      networks = ovix::doctor::mask_mac_addresses(std::move(networks));
    CheckResult network = ovix::doctor::check_env_network(networks);
    assign_network_ids(network);
    facts.environment.push_back(std::move(network));
    spinner.finish_and_clear();
  }
  // Leaves `discovery` and `discovered` untouched, which differs from a scan that ran and found
  // nothing.
  if (has_target_filter(selection.target)) return facts;

  ProgressBar spinner = start_spinner_with_str(selection.mode, "scanning devices...");
  auto scanned = scan_with_timeout(selection);
  if (!scanned) {
    std::string text = "device scan failed: " + scanned.error().message;
    facts.discovery = CheckResult::make("device_discovery", "Device discovery", CheckLayer::Access,
                                        CheckStatus::Fail, text);
    facts.scan_error = std::move(text);
    // Set to an empty list rather than left unset: the scan was tried, and `scan_error` tells why
    // it has no devices.
    facts.discovered.emplace();
    spinner.finish_and_clear();
    return facts;
  }
  std::vector<std::string> serials;
  for (const auto& found : *scanned) serials.push_back(found.serial_number);
  const auto outcomes =
      probe_serial_numbers(selection.sdk(), serials, options.device_probe_timeout);
  // Counts the serial numbers that answered the probe, not the devices found.
  for (const auto& [serial, outcome] : outcomes) {
    if (outcome.kind == SerialProbeOutcome::Kind::Reachable) ++facts.answered;
  }
  std::vector<ovix::doctor::DiscoveryDevice> devices;
  // Reads the scan result, so it must stay ahead of the move into `facts.discovered` below.
  for (const auto& found : *scanned) devices.push_back(discovery_device_from_found(found));
  facts.discovery = ovix::doctor::check_device_discovery(interfaces_with_addresses(), devices,
                                                         unopened_ports_for_doctor());
  facts.discovered = std::move(*scanned);
  spinner.finish_and_clear();
  return facts;
}

// A value set through the test seam replaces the usual time limit, so tests need not wait for it.
std::uint64_t glove_collection_limit_ms() {
  const auto& seam = test_seams().glove_collection;
  return seam ? static_cast<std::uint64_t>(seam->count()) : kGloveTimeoutMs;
}

// Both parameters are references held by the coroutine, so the caller has to keep the device and
// the settings alive until it has finished. Results come in a fixed order, EMF before tactile,
// whichever collection ends first.
asio::awaitable<std::vector<CheckResult>> collect_glove_checks(
    const sdk::OvixDevice& device, const std::optional<base::json::Value>& settings) {
  using namespace asio::experimental::awaitable_operators;
  auto config = ovix::doctor::load_glove_config(settings);
  std::vector<CheckResult> out;
  // An invalid configuration ends the run with one failed check before any frame is collected.
  if (!config) {
    out.push_back(CheckResult::make("config", "Config", CheckLayer::Device, CheckStatus::Fail,
                                    "invalid config: " + config.error()));
    co_return out;
  }
  std::string emf_topic = "emf_raw_data";
  std::string tactile_topic = "tactile";
  const std::uint64_t limit_ms = glove_collection_limit_ms();
  // Only creates the awaitable; asio starts it when it is awaited. Both collections therefore
  // begin together at the co_await below and share the same period instead of waiting up to twice
  // `limit_ms`.
  auto emf = collect_subscription_frames_within<core::EmfRawData>(device, emf_topic, kGloveFrames,
                                                                  limit_ms);
  auto tactile = collect_subscription_frames_within<core::TactileFrame>(device, tactile_topic,
                                                                        kGloveFrames, limit_ms);
  // On the one-thread runtime of `run_to_completion`, as `doctor` runs the glove's checks.
  auto [emf_frames, tactile_frames] = co_await (std::move(emf) && std::move(tactile));
  const auto request = [limit_ms](std::string topic) {
    return ovix::doctor::CollectionRequest{std::move(topic), kGloveFrames, limit_ms};
  };
  // A collection that returns an error does not cancel the other one, as the && operator cancels
  // only on an exception. Each check thus reports its own failure or its own result.
  if (!emf_frames) {
    out.push_back(ovix::doctor::collection_failure_result(
        "emf_disconnect", "EMF disconnect check", request(emf_topic), emf_frames.error().text()));
  } else {
    out.push_back(ovix::doctor::check_emf_disconnect(*emf_frames, config->emf));
  }
  if (!tactile_frames) {
    out.push_back(ovix::doctor::collection_failure_result(
        "tactile_dead_pixel", "tactile dead-pixel check", request(tactile_topic),
        tactile_frames.error().text()));
  } else {
    out.push_back(ovix::doctor::check_tactile_dead_pixel(*tactile_frames, config->tactile));
  }
  co_return out;
}

// Blocks until the device's checks are done. The error of a failed opening is returned in `nodes`
// and not as a check; add_device_section makes the visible entry from it.
DeviceDiagnosis diagnose_device(const DeviceSelection& selection, const TargetRef& target,
                                const std::optional<std::uint16_t>& known_type) {
  // Starts with what is known beforehand, so that a device that cannot be opened still has its
  // serial number, if it was the target, and its known type. Both are replaced by the session's
  // values after a successful opening.
  DeviceDiagnosis diagnosis{target.kind == TargetRef::Kind::Serial ? target.text : std::string(),
                            known_type, std::vector<CheckResult>{}};
  auto opened = open_device_session(selection, target, "doctor", false);
  if (!opened) {
    diagnosis.nodes = fail(std::move(opened.error()));
    return diagnosis;
  }
  DeviceSession& session = *opened;
  diagnosis.serial = session.serial_number();
  // Without a connection the type is 0, which leads to the skipped result and not to the glove
  // checks.
  const std::uint16_t type =
      session.device.connection() ? session.device.connection()->device_type_code() : 0;
  diagnosis.device_type = type;
  std::vector<CheckResult> nodes;
  {
    ProgressBar spinner = start_spinner_with_str(
        selection.mode, fmt::format("{}: collecting data...", diagnosis.serial));
    if (type == kGloveType) {
      // The coroutine takes this by reference; the variable outlives the blocking call below.
      const std::optional<base::json::Value> no_settings;
      nodes = client::run_to_completion(collect_glove_checks(session.device, no_settings));
    } else {
      nodes.push_back(no_recipe_result(diagnosis.serial, type));
    }
    spinner.finish_and_clear();
  }
  // Fetched before the session is closed, because the events are recorded later and need the
  // context from the time of the connection.
  diagnosis.telemetry = sdk::DeviceTelemetryRegistry::process().context(diagnosis.serial);
  close_device_session(session);
  diagnosis.nodes = std::move(nodes);
  return diagnosis;
}

// Adds a section in either case and returns whether the diagnosis produced checks, so false means
// that the section holds a single failure node.
bool add_device_section(Checkup& checkup, const DeviceDiagnosis& diagnosis) {
  DeviceEntry entry;
  if (!diagnosis.serial.empty()) entry.serial = diagnosis.serial;
  if (diagnosis.device_type) {
    const std::string_view name = device_kind_name(*diagnosis.device_type);
    // A type without a known name leaves `name` unset instead of showing "unknown".
    if (name != "unknown") entry.name = std::string(name);
  }
  entry.telemetry = diagnosis.telemetry;
  const bool held = diagnosis.nodes.has_value();
  if (held) {
    entry.checks = *diagnosis.nodes;
  } else {
    entry.checks.push_back(device_failure_node(diagnosis.nodes.error().message));
  }
  checkup.devices.push_back(std::move(entry));
  return held;
}

// Environment checks come first and have no serial number; device checks follow in the order of
// the sections. Only the top-level checks are turned into events, their children are not visited.
std::vector<DoctorCheckEvent> doctor_checks_to_events(const Checkup& checkup) {
  std::vector<DoctorCheckEvent> out;
  const auto add = [&out](const std::vector<CheckResult>& checks,
                          const std::optional<std::string>& sn) {
    for (const CheckResult& c : checks) {
      out.push_back({c.id, std::string(ovix::doctor::to_string(c.layer)),
                     std::string(ovix::doctor::to_string(c.status)), sn});
    }
  };
  add(checkup.environment, std::nullopt);
  for (const DeviceEntry& d : checkup.devices) add(d.checks, d.serial);
  return out;
}

void record_doctor_check_events(const Checkup& checkup) {
  // A device's checks keep its keys through the context it had while connected.
  std::map<std::string, sdk::DeviceTelemetryContext> contexts;
  for (const DeviceEntry& d : checkup.devices) {
    // emplace keeps the first context if a serial number occurs in two sections.
    if (d.serial && d.telemetry) contexts.emplace(*d.serial, *d.telemetry);
  }
  for (const DoctorCheckEvent& e : doctor_checks_to_events(checkup)) {
    const sdk::DoctorCheck event{e.check_id, e.layer, e.result};
    // end() also stands for a check without a serial number, so the branch that dereferences
    // `e.sn` is reached only when there is one.
    const auto context = e.sn ? contexts.find(*e.sn) : contexts.end();
    if (context != contexts.end()) {
      sdk::record_doctor_check(event, *e.sn, context->second);
    } else {
      // Environment checks arrive here with no serial number, and devices that never had a context
      // with theirs.
      std::optional<std::string_view> sn;
      if (e.sn) sn = *e.sn;
      sdk::record_doctor_check(event, sn);
    }
  }
}

bool is_not_applicable_error(const CliError& error) {
  // Goes by the reason code, so the wording of the message can change freely.
  return error.reason == CliErrorCode::NotApplicable;
}

}  // namespace ovix::cli::doctor
