#pragma once

// The steps of the default checkup: the host facts (software, system, network, and the device
// discovery when no selector names the devices), the diagnosis of one device by the recipe of
// its type, and the device sections those give the report. Everything here blocks; the command
// runs it off its own task so that Ctrl+C is never held up.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "cli/target.hpp"
#include "commands/common/run_context.hpp"
#include "commands/doctor/report.hpp"
#include "doctor/check_result.hpp"
#include "doctor/glove_config.hpp"
#include "output/cli_error.hpp"
#include "sdk/device/ovix_device.hpp"

namespace ovix::cli::doctor {

/// Whether the run's selectors say which devices are meant: a serial number, an address, a
/// hand side or a device type (the time-out and the output options do not count).
bool has_target_filter(const RunTarget& target);

/// The id text of one network interface name: digits and a-z kept, A-Z lowered, every other
/// byte "_" and two lower-case hexadecimal digits.
std::string interface_id_text(std::string_view name);
/// Gives the network node's children without id theirs: "env_network_" and the interface name
/// of a label "name (details)", else "env_network_summary" for the first such child and
/// "env_network_summary_{position}" for later ones.
void assign_network_ids(CheckResult& network);
/// The software items get "sw_cli", "sw_sdk", "sw_studio" by position unless they have an id.
void assign_software_ids(std::vector<CheckResult>& items);

/// The `recipe` node of a device without a diagnostic recipe.
CheckResult no_recipe_result(std::string_view sn, std::uint16_t device_type);

/// The one "connect & diagnose" node of a device whose diagnosis failed: the text before
/// "\n💡 " is the summary, the text after it the fix; an empty text is "unknown error".
CheckResult device_failure_node(std::string_view text);

/// What the host-facts step found.
struct HostFacts {
  std::vector<CheckResult> environment;  ///< software, system, network
  /// The "device_discovery" node of the "Generic" section, when discovery ran.
  std::optional<CheckResult> discovery;
  /// None when discovery did not run; empty after a failed scan.
  std::optional<std::vector<FoundDevice>> discovered;
  std::size_t answered = 0;
  std::optional<std::string> scan_error;  ///< "device scan failed: {}"
};

/// Whether the CLI and SDK lookups of the latest published version run (tests switch them
/// off through the setting, never through the environment of the program users build).
struct HostFactOptions {
  std::chrono::milliseconds probe_limit{10000};
  std::chrono::milliseconds lookup_timeout{10000};
  std::chrono::milliseconds device_probe_timeout{3000};
  /// The network node shows masked MAC addresses (a support bundle's diagnosis).
  bool mask_mac_addresses = false;
};

/// The host facts of the run (spinners in human mode).
HostFacts collect_host_facts(const DeviceSelection& selection, const HostFactOptions& options = {});

/// The glove recipe on an open session: the settings (the `config` node when they do not
/// validate), then 100 frames of "emf_raw_data" and 100 of "tactile" collected at once
/// within the checkup's limit each (30 s), and the two checks on them (EMF first).
asio::awaitable<std::vector<CheckResult>> collect_glove_checks(
    const sdk::OvixDevice& device, const std::optional<base::json::Value>& settings);

/// The two collections of the glove recipe.
inline constexpr std::uint64_t kGloveFrames = 100;
inline constexpr std::uint64_t kGloveTimeoutMs = 30000;

/// Each collection of the glove recipe as the checkup runs it: `kGloveTimeoutMs`, unless the
/// test build of the program set another (`TestSeams::glove_collection`).
std::uint64_t glove_collection_limit_ms();

/// One device of the default checkup, diagnosed: its nodes, or the failure to connect.
struct DeviceDiagnosis {
  std::string serial;  ///< the target's serial, or the connected device's
  std::optional<std::uint16_t> device_type;
  Result<std::vector<CheckResult>, CliError> nodes;
  /// The device's telemetry context, taken before its session closed.
  std::optional<sdk::DeviceTelemetryContext> telemetry;
};

/// Opens the "doctor" session (shared) to `target`, runs its type's recipe and releases it.
DeviceDiagnosis diagnose_device(const DeviceSelection& selection, const TargetRef& target,
                                const std::optional<std::uint16_t>& known_type);

/// Appends the device's section to `checkup`: its nodes, or its failure as the one
/// "connect & diagnose" node. True when the diagnosis held nodes.
bool add_device_section(Checkup& checkup, const DeviceDiagnosis& diagnosis);

/// One "status.doctor_check" usage event: a check's id, layer and result, with the serial of
/// the device it ran on.
struct DoctorCheckEvent {
  std::string check_id;
  std::string layer;
  std::string result;
  std::optional<std::string> sn;
  friend bool operator==(const DoctorCheckEvent&, const DoctorCheckEvent&) = default;
};
/// The events of a checkup: one per check, in order: the environment's, then each device
/// section's (the "Generic" section's without a device).
std::vector<DoctorCheckEvent> doctor_checks_to_events(const Checkup& checkup);
/// Records them (dropped while usage telemetry is not started), each device's with the
/// telemetry context it had while connected.
void record_doctor_check_events(const Checkup& checkup);

/// Whether `error` is the `not_applicable` refusal, which ends the whole checkup.
bool is_not_applicable_error(const CliError& error);

}  // namespace ovix::cli::doctor
