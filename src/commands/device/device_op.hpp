#pragma once

// `device reboot` and `device set-ip`: one network device named with --sn, located by a scan,
// reached by an exclusive session, confirmed, rebooted (set-ip writes its new address first)
// and waited for until it answers again.

#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/host_network.hpp"
#include "cli/reboot_wait.hpp"
#include "cli/target.hpp"
#include "commands/common/cli_model.hpp"
#include "commands/common/run_context.hpp"
#include "output/op_report.hpp"
#include "output/operation_log.hpp"

namespace ovix::cli {

/// What the device operations take from their surroundings (tests replace them).
struct DeviceOpEnvironment {
  /// The host's interfaces; none: the system's.
  std::optional<std::vector<HostInterface>> interfaces;
  std::chrono::milliseconds wait_limit{60000};
  /// 0 Linux and other systems, 1 macOS, 2 Windows: the form of suggested host commands.
  int host_kind = 0;
};

/// What `device reboot` and `device set-ip` run with when the command line starts them: the
/// defaults, with the test build's wait for the device (`TestSeams::reboot_wait`) when it set
/// one.
DeviceOpEnvironment device_op_environment();

/// The preconditions shown before the disruptive step.
std::vector<std::string> reboot_preconditions();
std::vector<std::string> set_ip_preconditions();

/// `missing_yes` with the preconditions and the note for scripts and agents.
CliError missing_yes_error(const std::vector<std::string>& preconditions);

/// Host commands that add or remove a temporary address on an interface, and the hint.
std::string host_alias_command(int host_kind, std::string_view interface, std::string_view address);
std::string host_alias_remove_command(int host_kind, std::string_view interface,
                                      std::string_view address);
std::string host_alias_hint(int host_kind, std::string_view first_octets,
                            std::string_view add_command);

/// A free host address in the device's /24: host numbers 102-253, 254, 2-100, 101, skipping
/// taken addresses and 192.168.1.100, .110, .111.
std::optional<Ipv4> suggest_host_address(const Ipv4& device, const std::vector<Ipv4>& taken);
/// The proposed host address and its add command (interface: the one holding the host
/// address the device reports, else the only one, else "<interface>").
struct HostAlias {
  std::string address;
  std::string command;
};
std::optional<HostAlias> suggest_host_alias(int host_kind,
                                            const std::vector<HostInterface>& interfaces,
                                            const Ipv4& device,
                                            const std::vector<FoundDevice>& found,
                                            const std::optional<Ipv4>& reported_host);

/// The set-ip target "IP[:PORT]": a unicast host address of a /24 (a "/24" suffix allowed)
/// and a port 7400-65535 other than 50000; else the `invalid_value` error.
Result<SetIpTarget, CliError> parse_set_ip_target(std::string_view text);

/// Sets the report from a finished wait: "ok" with the duration, the warnings printed; or the
/// outcome's error.
std::optional<CliError> report_wait_outcome(const WaitOutcome& outcome, std::string_view sn,
                                            OpReport& report);

asio::awaitable<CommandResult> run_device_reboot(const DeviceSelection& selection,
                                                 const RebootArgs& args, OperationContext& outcome,
                                                 DeviceOpEnvironment environment = {});
/// `device set-ip`: the target is checked (address rule, not an address of this host), then
/// `run_device_set_ip_to` changes the address.
asio::awaitable<CommandResult> run_device_set_ip(const DeviceSelection& selection,
                                                 const SetIpArgs& args, OperationContext& outcome,
                                                 DeviceOpEnvironment environment = {});
/// The address change to an already checked `target` (tests on loopback start here).
asio::awaitable<CommandResult> run_device_set_ip_to(const DeviceSelection& selection,
                                                    const SetIpArgs& args, SetIpTarget target,
                                                    OperationContext& outcome,
                                                    DeviceOpEnvironment environment = {});

}  // namespace ovix::cli
