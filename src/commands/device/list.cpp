/*
 * Turns a scan, or a probe of one given address, into a device report and an exit code.
 * run_device_list chooses the path: with an address it hands over to run_address_probe, otherwise
 * its scan results go through list_found_devices, which merges, filters, classifies, probes and
 * sorts them into rows. Failures with a report to show go through fail_listing, which places the
 * error according to the output mode, while an interrupt bypasses it so that nothing is rendered.
 * A busy device counts as success when listed by address but as an error when it is the first
 * serial asked for.
 */
#include "commands/device/list.hpp"

#include <fmt/format.h>

#include <ctime>
#include <map>
#include <set>

#include "cli/probe.hpp"
#include "cli/progress.hpp"
#include "cli/session.hpp"
#include "cli/usb_ports.hpp"
#include "commands/common/device_kind.hpp"
#include "commands/common/ip_address.hpp"
#include "commands/common/retry_command.hpp"
#include "output/diagnostics.hpp"
#include "output/report.hpp"

namespace ovix::cli {
namespace {

constexpr auto kDefaultProbeTimeout = std::chrono::seconds(3);

// Whole seconds in UTC. tm_year counts from 1900 and tm_mon from 0, hence the two offsets: the
// epoch has tm_year 70 and tm_mon 0 and gives "1970-01-01T00:00:00Z".
std::string utc_seconds_text(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Empty when the serial does not reveal a side, so the row carries no handedness instead of a
// wrong one.
std::optional<std::string> side_text(std::string_view serial) {
  const auto side = handedness_from_serial(serial);
  if (!side) return std::nullopt;
  return std::string(*side == HandSide::Left ? "left" : "right");
}

// The word "unknown" becomes an absent value, so a report never shows it as if it were a device
// type.
std::optional<std::string> kind_text(std::string_view name) {
  if (name == "unknown") return std::nullopt;
  return std::string(name);
}

// Fills only what the scan itself knows. The status, last_seen, selected and unprobed fields are
// left for list_found_devices to set.
DeviceListRow row_of(const FoundDevice& device) {
  DeviceListRow row;
  row.sn = device.serial_number;
  row.device_type = kind_text(device.kind_name);
  row.handedness = side_text(device.serial_number);
  row.address = connect_address_text(device);
  row.transport = transport_label(device.transport);
  row.firmware_version = device.firmware_version;
  return row;
}

/// The mock device of the test switch's "mock" value.
FoundDevice mock_glove() {
  FoundDevice d;
  d.serial_number = "ZG1K000000000001";
  d.kind_name = "ovix_glove";
  d.ip = "127.0.0.1";
  d.transport = "Udp";
  d.address = "127.0.0.1:50001";
  d.device_type = 1;
  d.firmware_version = "1.0.0";
  return d;
}

// The given timeout, or 3 seconds without one. In a scan listing this one value is passed for the
// whole batch of serials, not once per device.
std::chrono::nanoseconds probe_budget(const DeviceSelection& selection) {
  return selection.target.timeout.value_or(kDefaultProbeTimeout);
}

/// Reports a failure: in the JSON forms inside the report (exit code returned as success), in
/// human form returned for the main task, after the table when `table_first`.
CommandResult fail_listing(const DeviceSelection& selection, OperationContext& outcome,
                           DeviceListReport report, CliError error, bool table_first) {
  // Must come before either branch, since both move the error away.
  outcome.record_error(error);
  if (selection.mode != OutputMode::Human) {
    // The code is read before the error is moved into the report. It is returned as a plain value,
    // so the failure is told by the report and the exit code alone.
    const unsigned code = exit_code_of_error(error);
    report.error = std::move(error);
    (void)render_report(selection.mode, report);
    return code;
  }
  if (table_first) (void)render_report(selection.mode, report);
  return fail(CommandFailure(std::move(error)));
}

// Expects selection.target.address to be set, as it is dereferenced without a check;
// run_device_list calls this only in that case.
CommandResult run_address_probe(const DeviceSelection& selection, bool no_probe,
                                OperationContext& outcome) {
  // Here the probe is the only source of information about the device, so a listing without it
  // would have nothing to tell.
  if (no_probe) {
    return fail_listing(selection, outcome, {},
                        CliError::make(CliErrorCode::ConflictingOptions,
                                       "--no-probe cannot be used with --address"),
                        false);
  }
  std::string address = *selection.target.address;
  if (std::string_view(address).starts_with("udp://")) address.erase(0, 6);
  AddressProbeOutcome probe;
  {
    ProgressBar spinner =
        start_spinner_with_str(selection.mode, fmt::format("probing {}...", address));
    auto probed =
        probe_address_unless_interrupted(selection.sdk(), address, probe_budget(selection));
    spinner.finish_and_clear();
    // Ctrl+C during the probe: the run ends as interrupted, with nothing printed.
    if (!probed) return fail(CommandFailure(interrupted_connect_error()));
    probe = std::move(*probed);
  }
  DeviceListReport report;
  report.probed = true;
  DeviceListRow row;
  row.address = "udp://" + address;
  if (probe.kind == AddressProbeOutcome::Kind::Reachable) {
    // An address does not tell the serial, so this check has to wait for the probe's answer. On
    // refusal an empty report is passed and the device's details are not shown.
    if (selection.spec != nullptr) {
      if (auto refused = check_serial_applies(probe.serial_number, *selection.spec)) {
        return fail_listing(selection, outcome, {}, std::move(*refused), false);
      }
    }
    row.sn = probe.serial_number;
    row.device_type = kind_text(kind_name_for_device(0, probe.serial_number));
    row.handedness = side_text(probe.serial_number);
    row.transport = probe.transport;
    row.firmware_version = probe.firmware_version;
    row.status = LinkStatus::Reachable;
  } else {
    // Without an answer no serial is known, so the address takes its place to identify the row.
    row.sn = address;
    const auto parsed = parse_device_address(address);
    // On port 7447 the transport stays empty for a device that did not answer, as "udp" would be a
    // claim the probe did not confirm. An address that cannot be parsed counts as not using that
    // port.
    const bool zenoh_port = parsed && parsed->port == 7447;
    switch (probe.kind) {
      case AddressProbeOutcome::Kind::Held:
        row.status = LinkStatus::Busy;
        row.transport = probe.transport;
        break;
      case AddressProbeOutcome::Kind::Failed:
        row.status = LinkStatus::Offline;
        if (!zenoh_port) row.transport = "udp";
        break;
      // Reachable was handled above, so this is the case where no probe took place. The row gets
      // no status, which leads to the NoResponse error below.
      default:
        row.unprobed = true;
        if (!zenoh_port) row.transport = "udp";
        break;
    }
  }
  report.devices.push_back(row);
  // Busy is a success as well: the device is there, though something else holds it.
  if (row.status == LinkStatus::Reachable || row.status == LinkStatus::Busy) {
    (void)render_report(selection.mode, report);
    return 0u;
  }
  CliError error = CliError::make(CliErrorCode::NoResponse, "no device responded at " + address);
  // More time is suggested only if the address was never probed. After a failed probe, or when no
  // larger timeout is available, the hint is the plain listing instead.
  const auto larger = larger_timeout_seconds(selection.target.timeout);
  if (probe.kind == AddressProbeOutcome::Kind::NotProbed && larger) {
    error.hint =
        fmt::format("ovix device list --address {} --timeout {}", address, seconds_text(*larger));
  } else {
    error.hint = "ovix device list";
  }
  return fail_listing(selection, outcome, std::move(report), std::move(error), true);
}

// Why the listing fails for the device `--sn` names: not listed, not probed in time, or not
// usable (busy, offline, unroutable, sharing its address); none when it is ready.
std::optional<CliError> selected_device_error(const std::vector<DeviceListRow>& rows,
                                              const std::string& sn) {
  // The rows come from list_found_devices, which keeps one per serial, so at most one matches.
  const DeviceListRow* row = nullptr;
  for (const DeviceListRow& r : rows) {
    if (r.sn == sn) row = &r;
  }
  // Stays empty for a reachable device and also for a row without a status, as after --no-probe:
  // what was not checked is not reported as a failure.
  std::optional<CliError> error;
  if (row == nullptr) {
    error = CliError::make(CliErrorCode::DeviceNotFound, fmt::format("device {} not found", sn));
  } else if (row->unprobed) {
    error = CliError::make(
        CliErrorCode::NoResponse,
        fmt::format("device {} was found but probing did not finish within the timeout", sn));
  } else if (row->status == LinkStatus::Busy) {
    error = CliError::make(CliErrorCode::SessionHeld,
                           fmt::format("device {} is in use by another process", sn));
  } else if (row->status == LinkStatus::Offline) {
    error = CliError::make(CliErrorCode::NoResponse,
                           fmt::format("device {} did not respond to the probe", sn));
  } else if (row->status == LinkStatus::Unroutable) {
    error = CliError::make(CliErrorCode::NoRoute,
                           fmt::format("device {} is not on any subnet of this host", sn));
  } else if (row->status == LinkStatus::Conflict) {
    error = CliError::make(CliErrorCode::AddressConflict,
                           fmt::format("device {} shares its address with another device", sn));
  }
  return error;
}

}  // namespace

// Selectors are written in the order of precedence the listing uses: an address hides serials, and
// serials hide the side and type filters. A selector that had no effect is thus not repeated.
std::string device_list_retry_line(const RunTarget& target, bool no_probe, double timeout_seconds) {
  std::string line = "ovix device list";
  if (target.address) {
    line += " --address " + *target.address;
  } else if (!target.sn.empty()) {
    // Each serial is quoted as one shell word so that the line can be pasted back into a shell.
    for (const std::string& sn : target.sn) line += " --sn=" + posix_shell_word(sn);
  } else {
    if (target.handedness)
      line += target.handedness == HandSide::Left ? " --handedness left" : " --handedness right";
    if (target.device_type) line += " --type " + std::string(device_kind_name(*target.device_type));
  }
  if (no_probe) line += " --no-probe";
  line += " --timeout " + seconds_text(timeout_seconds);
  return line;
}

ListedDevices list_found_devices(const DeviceSelection& selection,
                                 const std::vector<FoundDevice>& found,
                                 const std::vector<HostAddress>& host_networks, bool probe,
                                 const std::string& now_text) {
  // One entry per device; address conflicts among all of them; then the selection's filters.
  std::vector<FoundDevice> merged;
  // The first sighting of a serial wins and the scan order is kept: A, B, A becomes A, B, because
  // the second insert of A reports false.
  std::set<std::string> seen;
  for (const FoundDevice& d : found) {
    if (seen.insert(d.serial_number).second) merged.push_back(d);
  }
  // Runs after merging, so a device seen twice does not clash with itself, and before filtering,
  // so a selected device is still marked when the one sharing its address is filtered out.
  const std::vector<std::string> conflicts = find_address_conflicts(merged);
  std::vector<FoundDevice> devices;
  for (const FoundDevice& d : merged) {
    const RunTarget& t = selection.target;
    // Given serials replace the filters: with --sn, handedness and type are not looked at.
    if (!t.sn.empty()) {
      if (std::find(t.sn.begin(), t.sn.end(), d.serial_number) == t.sn.end()) continue;
    } else if (!device_matches_filters(d.serial_number, t.handedness, t.device_type)) {
      continue;
    }
    devices.push_back(d);
  }

  ListedDevices listed;
  // Row i describes devices[i] from here until the final sort; the probe results below rely on
  // that.
  for (const FoundDevice& d : devices) {
    DeviceListRow row = row_of(d);
    row.status = classify_link(d, conflicts, host_networks);
    row.last_seen = now_text;
    // With several serials only the first is marked, the same one run_device_list checks for
    // errors.
    row.selected = !selection.target.sn.empty() && d.serial_number == selection.target.sn.front();
    listed.rows.push_back(std::move(row));
  }

  if (probe) {
    listed.probed = true;
    // Devices reached only through another process's session are never probed.
    std::vector<FoundDevice> to_probe;
    // Maps a probe's position to its row. If device 0 of three is skipped, index is {1, 2} and the
    // outcome for k = 0 goes to row 1.
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (devices[i].address.starts_with("zenoh://")) continue;
      to_probe.push_back(devices[i]);
      index.push_back(i);
    }
    if (!to_probe.empty()) {
      ProgressBar spinner = start_spinner_with_str(
          selection.mode, fmt::format("probing {} device(s)...", to_probe.size()));
      std::vector<std::string> serial_numbers;
      for (const FoundDevice& d : to_probe) serial_numbers.push_back(d.serial_number);
      const auto probed = probe_serial_numbers_unless_interrupted(selection.sdk(), serial_numbers,
                                                                  probe_budget(selection));
      spinner.finish_and_clear();
      if (!probed) {
        // Returns early with rows unsorted and unprobed still 0; the caller must test this flag
        // before using them.
        listed.interrupted = true;
        return listed;
      }
      const std::map<std::string, SerialProbeOutcome>& outcomes = *probed;
      for (std::size_t k = 0; k < to_probe.size(); ++k) {
        DeviceListRow& row = listed.rows[index[k]];
        const auto found = outcomes.find(to_probe[k].serial_number);
        // A serial without an entry gets a default outcome, so the end iterator is never
        // dereferenced.
        const SerialProbeOutcome o = found != outcomes.end() ? found->second : SerialProbeOutcome{};
        // The version is taken only if the expected serial answered, otherwise it would belong to
        // another device. This comes before the status test so that rows already classified get it
        // too.
        if (o.kind == SerialProbeOutcome::Kind::Reachable && o.serial_matches &&
            o.firmware_version) {
          row.firmware_version = o.firmware_version;
        }
        // A status from classify_link outranks the probe, and such a row is not counted as
        // unprobed either.
        if (row.status) continue;
        switch (o.kind) {
          case SerialProbeOutcome::Kind::Held:
            row.status = LinkStatus::Busy;
            break;
          case SerialProbeOutcome::Kind::Failed:
            row.status = LinkStatus::Offline;
            break;
          case SerialProbeOutcome::Kind::NotProbed:
            row.unprobed = true;
            break;
          case SerialProbeOutcome::Kind::Reachable:
            // An answer under a different serial means that another device sits at this address.
            row.status = o.serial_matches ? LinkStatus::Reachable : LinkStatus::Conflict;
            break;
        }
      }
    }
  }
  for (const DeviceListRow& r : listed.rows) listed.unprobed += r.unprobed ? 1 : 0;
  // Sorting has to be last, because it breaks the match between rows and devices that index
  // depends on.
  sort_device_list_rows(listed.rows);
  return listed;
}

CommandResult run_device_list(const DeviceSelection& selection, bool no_probe,
                              OperationContext& outcome) {
  const RunTarget& target = selection.target;
  // Every given serial is checked before any scan, so a refused one fails at once without waiting
  // for devices.
  if (!target.sn.empty() && selection.spec != nullptr) {
    for (const std::string& sn : target.sn) {
      if (auto refused = check_serial_applies(sn, *selection.spec)) {
        return fail_listing(selection, outcome, {}, std::move(*refused), false);
      }
    }
  }
  if (target.address) return run_address_probe(selection, no_probe, outcome);

  std::vector<FoundDevice> found;
  // Any value here turns the scan off, but only "mock" supplies a device; with another value the
  // listing goes on with none.
  const std::optional<std::string>& disabled = selection.device_io_off;
  {
    ProgressBar spinner = start_spinner_with_str(selection.mode, "scanning devices...");
    if (disabled) {
      if (*disabled == "mock") found.push_back(mock_glove());
    } else {
      auto scanned = scan_unless_interrupted(selection);
      if (!scanned) {
        spinner.finish_and_clear();
        CliError error = std::move(scanned.error());
        // Ctrl+C during the scan: the run ends as interrupted, with nothing printed.
        if (error.reason == CliErrorCode::Interrupted)
          return fail(CommandFailure(std::move(error)));
        if (error.reason == CliErrorCode::NoResponse) {
          // The scan's own hint is replaced by this command's retry line, or by none if the
          // timeout cannot be raised.
          error.hint.reset();
          if (const auto larger = larger_timeout_seconds(target.timeout)) {
            error.hint = device_list_retry_line(target, no_probe, *larger);
          }
        }
        return fail_listing(selection, outcome, {}, std::move(error), false);
      }
      found = std::move(*scanned);
    }
    spinner.finish_and_clear();
  }
  // A port another process holds lists its device through that process's share; any other
  // port that could not be opened hides a device the user should hear of.
  if (!disabled) {
    const UnopenedPortNotes notes = unopened_port_notes(false);
    for (const std::string& line : notes.lines) print_warning(line);
    if (notes.denied) print_hint(ovix::doctor::port_access_fix());
  }
  // With the device-I/O switch no broadcast is sent, so whether one could be does not matter,
  // and the host's interfaces are not read: the mock glove's loopback address lies on none of
  // the host's networks, so the listing is the same on any host.
  const std::vector<HostAddress> networks =
      disabled ? std::vector<HostAddress>{} : host_ipv4_networks();
  // Both must be empty: devices found although no network is up are still listed.
  if (!disabled && found.empty() && networks.empty()) {
    return fail_listing(
        selection, outcome, {},
        CliError::make(CliErrorCode::NoRoute,
                       "cannot send the discovery broadcast: no network interface is up")
            .with_hint("ovix doctor"),
        false);
  }

  // The time is taken once, so all rows carry the same last_seen.
  ListedDevices listed = list_found_devices(selection, found, networks, !no_probe,
                                            utc_seconds_text(std::chrono::system_clock::now()));
  // Ctrl+C while the devices found were probed: the run ends as interrupted, nothing printed.
  if (listed.interrupted) return fail(CommandFailure(interrupted_connect_error()));
  DeviceListReport report;
  report.probed = listed.probed;
  report.devices = std::move(listed.rows);
  if (listed.probed) report.next = next_suggestion(report.devices);

  // Stays 0 with --no-probe, since only the probe step marks rows as unprobed.
  if (listed.unprobed > 0) {
    print_warning(
        fmt::format("{} device(s) were not probed before timeout; increase the probe budget with "
                    "--timeout <secs>",
                    listed.unprobed));
    if (const auto larger = larger_timeout_seconds(target.timeout)) {
      print_hint(device_list_retry_line(target, no_probe, *larger));
    }
  }

  // Only the first serial decides between success and failure. The finished report is passed
  // along, so the table or JSON still shows the rows next to the error.
  if (!target.sn.empty()) {
    if (auto error = selected_device_error(report.devices, target.sn.front())) {
      return fail_listing(selection, outcome, std::move(report), std::move(*error), true);
    }
  }
  (void)render_report(selection.mode, report);
  return 0u;
}

}  // namespace ovix::cli
