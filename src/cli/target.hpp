#pragma once

// Target resolution of the device commands: the run's selectors (already checked by the main
// task) turned into one serial number, one address, or a list of them, scanning the network
// when neither --sn nor --address names the device.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "cli/device_io_switch.hpp"
#include "client/discovery/discovery.hpp"
#include "client/manager/scan.hpp"
#include "commands/common/command_spec.hpp"
#include "commands/common/run_context.hpp"
#include "output/cli_error.hpp"
#include "output/output_mode.hpp"

namespace ovix::sdk {
class SdkManager;
}

namespace ovix::cli {

/// What resolution works from: the run's checked selectors and the command's rules.
struct DeviceSelection {
  RunTarget target;
  const CommandSpec* spec = nullptr;  ///< the command's record; never null for a device command
  OutputMode mode = OutputMode::Human;
  /// The run's raw arguments, program name first (for suggested command lines).
  std::vector<std::string> argv;
  /// The SDK manager; null means `SdkManager::global()`.
  sdk::SdkManager* manager = nullptr;
  /// Where scans look (tests point them at loopback).
  client::DiscoveryOptions where;
  /// The device-I/O test switch's value for this run (`device_io_disabled`, read when the
  /// selection is made): when set, no scan, probe or session sends anything to any device.
  std::optional<std::string> device_io_off = device_io_disabled();

  sdk::SdkManager& sdk() const;
  /// Whether the command writes (exclusive session).
  bool writes() const { return spec != nullptr && spec->access == DeviceAccess::Writes; }
  /// Whether several matches may be resolved by the interactive prompt.
  bool allows_prompt() const { return spec != nullptr && spec->allows_prompt; }
};

/// Whether a command may prompt: human output mode, terminals on standard input and error.
bool prompting_possible(OutputMode mode);

/// The selection of a run, for `SdkManager::global()` and the host's own interfaces.
DeviceSelection selection_of(const RunContext& context);

/// One target: a serial number, or an address ("IP:PORT", canonical).
struct TargetRef {
  enum class Kind : unsigned char { Serial, Address };
  Kind kind = Kind::Serial;
  std::string text;
  friend bool operator==(const TargetRef&, const TargetRef&) = default;
};

/// One device found by a scan, as the command line keeps it.
struct FoundDevice {
  std::string serial_number;
  /// From the scan's type code, else from the serial prefix, else "unknown".
  std::string kind_name;
  /// The IPv4 address alone ("10.0.0.2"), for a device reached over the network at one.
  std::optional<std::string> ip;
  /// The SDK's transport name: "Udp", "Usb", "Zenoh", "Native" (or "Sim").
  std::string transport;
  std::optional<std::string> usb_port;
  std::string address;
  std::uint8_t device_type = 0;
  std::optional<std::string> firmware_version;
  /// The host address through which the device answered, when known.
  std::optional<std::string> host_address;

  /// The display text of column `id` (0 serial, 1 kind, 2 IP, 3 transport, 4 USB port,
  /// 5 address); none when the column has no value.
  std::optional<std::string> column(unsigned id) const;
  friend bool operator==(const FoundDevice&, const FoundDevice&) = default;
};

FoundDevice found_device_from(const client::ScannedDevice& device);

/// The IPv4 address of a scanned address ("IP:PORT" or "IP", after "udp://" or "udp/"); none
/// for any other address (a Zenoh key, a serial port).
std::optional<std::string> ip_of_address(std::string_view address);

/// The kind name of a device: its type code's row, else its serial prefix's, else "unknown".
std::string kind_name_for_device(std::uint8_t type_code, std::string_view serial);

/// Transport names to kinds: Udp 0, Usb and Native 1, Zenoh 2, Sim 3, anything else 4.
unsigned transport_kind_of(std::string_view name);
/// "udp", "usb" (Usb and Native), "zenoh", "sim", or the name in lower case.
std::string transport_label(std::string_view name);
/// `address` without a leading "udp/" or "tcp/".
std::string_view strip_link_prefix(std::string_view address);
/// The address to connect to: the USB port of a USB link when known, else the address
/// without link prefix ("udp://" in front of a Udp or Zenoh address without a scheme).
std::string connect_address_text(const FoundDevice& device);

/// Nothing when `serial` is of a kind the command applies to or of an unknown kind; else
/// `not_applicable` "{sn} is {kind}; this command applies to {kinds}".
std::optional<CliError> check_serial_applies(std::string_view serial, const CommandSpec& spec);

/// The found devices the command applies to, in scan order, each serial number once.
std::vector<FoundDevice> applicable_devices(const std::vector<FoundDevice>& found,
                                            const CommandSpec& spec);

/// `ambiguous_device` "found {n} devices; choose one with --sn: {sns}" (hint "ovix device list").
CliError ambiguous_device_error(std::size_t count, const std::vector<std::string>& serials);

/// The suggested time-out after `current` ran out (0 when none): 20 s below 20 s, else twice
/// the current, at most 86400; none when that is not larger than the current.
std::optional<double> larger_timeout_seconds(std::optional<std::chrono::nanoseconds> current);

/// Seconds as a suggested command line writes them: whole seconds without a fraction ("20"),
/// others as the shortest decimal ("2.5").
std::string seconds_text(double seconds);

/// The SDK scan under the selection's time-out (none: to completion); nothing, without any
/// traffic, when the selection's `device_io_off` is set. An expired deadline
/// fails with `no_response` "device scan did not finish within the timeout" and the hint
/// "ovix device list --timeout {n}".
Result<std::vector<FoundDevice>, CliError> scan_with_timeout(const DeviceSelection& selection);

/// The failure of a device search or connect that Ctrl+C ended (reason `interrupted`, text
/// "interrupted"). The run then ends as interrupted (exit code 130) with nothing more printed.
CliError interrupted_connect_error();

/// `scan_with_timeout`, waited for unless Ctrl+C comes first: Ctrl+C (or an earlier one) ends
/// it with `interrupted_connect_error`, the scan left to end on its own.
Result<std::vector<FoundDevice>, CliError> scan_unless_interrupted(
    const DeviceSelection& selection);

/// The scan-mode matches among the devices found: the applicable devices that pass the
/// hand-side and type filters, in scan order; none matching fails with `no_device` and the
/// text that says why ("no device found on the network", "only simulated hands found; ...").
Result<std::vector<FoundDevice>, CliError> matching_devices(const DeviceSelection& selection,
                                                            const std::vector<FoundDevice>& found);

/// The target(s) of the selection: the address, the given serial number(s), or the scan's
/// match(es) (the selection prompt when the command allows it and a terminal is there). The
/// scan is waited for as `scan_unless_interrupted` waits for it.
Result<std::vector<TargetRef>, CliError> resolve_target_candidates(
    const DeviceSelection& selection);
/// Exactly one target; several fail with `ambiguous_device_error`.
Result<TargetRef, CliError> resolve_single_target(const DeviceSelection& selection);
/// A list of targets.
Result<std::vector<TargetRef>, CliError> resolve_targets(const DeviceSelection& selection);

/// The selection prompt's rows: per device its label (identity columns padded to the widest
/// text of each column) and its hint (detail columns as "Title: text" lines; none with
/// `hide_hints`).
struct DevicePromptRow {
  std::string label;
  std::string hint;
};
std::vector<DevicePromptRow> device_prompt_rows(const std::vector<FoundDevice>& devices,
                                                bool hide_hints = false);

/// What `select_device` decided.
struct DeviceChoice {
  enum class Kind : unsigned char { Chosen, None, Cancelled };
  Kind kind = Kind::None;
  FoundDevice device;
};
/// The interactive choice among `devices` (see the prompt's rules); errors as `CliError`.
/// With `extra_item` ("Exit") the list always shows and ends with that item, whose choice is
/// `None`.
Result<DeviceChoice, CliError> select_device(OutputMode mode,
                                             const std::vector<FoundDevice>& devices,
                                             std::string_view title,
                                             std::optional<std::string> initial = std::nullopt,
                                             std::optional<std::string> extra_item = std::nullopt);

}  // namespace ovix::cli
