/*
 * Turns a run's selectors into serial numbers or addresses to connect to. An address or a given
 * serial number is used directly; otherwise a scan runs, its results become FoundDevice records,
 * and these are reduced by the command's kinds and by the user's filters. What remains is
 * returned, offered in a prompt or refused as ambiguous, depending on the command's target policy.
 * resolve_target_candidates holds this flow, and the single-target and list forms are built on it.
 * Failures travel as CliError values whose hints suggest a next command line.
 */
#include "cli/target.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <thread>

#include "base/channel/oneshot.hpp"
#include "base/text/ascii.hpp"
#include "base/text/split.hpp"
#include "base/thread_name.hpp"
#include "cli/device_select_theme.hpp"
#include "cli/display_width.hpp"
#include "cli/host_network.hpp"
#include "cli/progress.hpp"
#include "cli/prompt.hpp"
#include "cli/unless_interrupted.hpp"
#include "cli/usb_ports.hpp"
#include "commands/common/cli_definition.hpp"
#include "commands/common/command_errors.hpp"
#include "commands/common/ip_address.hpp"
#include "commands/common/retry_command.hpp"
#include "commands/common/sdk_error_code.hpp"
#include "output/stream.hpp"
#include "sdk/manager/sdk_manager.hpp"

namespace ovix::cli {
namespace {

// Supplies the end of the check_serial_applies message, for example "ovix_hand_2, ovix_glove", in
// the order applies_to_kinds gives.
std::string policy_kinds_text(const CommandSpec& spec) {
  std::vector<std::string> names;
  for (const DeviceKind k : applies_to_kinds(spec.applies_to))
    names.emplace_back(device_kind_name(k));
  return base::join(names, ", ");
}

bool policy_allows(const CommandSpec& spec, DeviceKind kind) {
  const auto kinds = applies_to_kinds(spec.applies_to);
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// These two policies take all matches as the answer, so in resolve_target_candidates they skip
// both the prompt and the ambiguity error, and finding no match gives them an empty list.
bool lists_every_match(const CommandSpec& spec) {
  return spec.target_policy.kind == TargetPolicy::Kind::AtMost ||
         spec.target_policy.kind == TargetPolicy::Kind::Every;
}

// Indexed by the column ids of FoundDevice::column, so both must keep the same order. An empty
// title makes device_prompt_rows print the bare value, as it does for the serial number and the
// kind.
constexpr std::string_view kColumnTitles[6] = {"", "", "IP", "Transport", "USB Port", "Address"};

}  // namespace

bool prompting_possible(OutputMode mode) { return mode == OutputMode::Human && can_prompt(false); }

std::string seconds_text(double seconds) {
  // Whole values go through an integer to lose the fraction: 20.0 becomes "20", while 2.5 takes
  // the line below. The value must fit a long long; the suggestions of larger_timeout_seconds stop
  // at 86400.
  if (seconds == std::floor(seconds)) return fmt::format("{}", static_cast<long long>(seconds));
  return fmt::format("{}", seconds);
}

sdk::SdkManager& DeviceSelection::sdk() const {
  return manager != nullptr ? *manager : sdk::SdkManager::global();
}

// The fields not set here keep their defaults: a null manager, which sdk() resolves to the global
// one, default scan options, and the device-I/O switch as read while this object is built.
DeviceSelection selection_of(const RunContext& context) {
  DeviceSelection selection;
  selection.target = context.target;
  selection.spec = context.spec;
  selection.mode = context.mode;
  selection.argv = context.argv;
  return selection;
}

// Columns 0, 1, 3 and 5 have a value for every device, though it may be an empty string; only 2
// and 4 can be absent. device_prompt_rows depends on this difference when it decides where a label
// ends.
std::optional<std::string> FoundDevice::column(unsigned id) const {
  switch (id) {
    case 0:
      return serial_number;
    case 1:
      return kind_name;
    case 2:
      return ip;
    case 3:
      return transport;
    case 4:
      return usb_port;
    case 5:
      return address;
    default:
      return std::nullopt;
  }
}

std::string kind_name_for_device(std::uint8_t type_code, std::string_view serial) {
  const std::string_view by_code = device_kind_name(type_code);
  // The type code wins over the serial number: code 1 with serial ZH2K1 gives "ovix_glove". The
  // serial's prefix is consulted only when the code yields the name "unknown".
  if (by_code != "unknown") return std::string(by_code);
  if (const DeviceKindInfo* row = device_kind_for_serial(serial)) return std::string(row->name);
  return "unknown";
}

std::optional<std::string> ip_of_address(std::string_view address) {
  address = strip_link_prefix(address);
  if (address.starts_with("udp://")) address.remove_prefix(6);
  if (const auto with_port = parse_device_address(address)) return ipv4_text(with_port->address);
  if (const auto bare = parse_ipv4(address)) return ipv4_text(*bare);
  return std::nullopt;
}

FoundDevice found_device_from(const client::ScannedDevice& device) {
  FoundDevice found;
  found.serial_number = device.serial_number;
  found.kind_name = kind_name_for_device(device.device_type, device.serial_number);
  if (device.ip_address) found.ip = ip_of_address(*device.ip_address);
  found.transport = std::string(client::debug_name(device.transport));
  found.usb_port = device.usb_port;
  found.address = device.address;
  found.device_type = device.device_type;
  // An empty version string is kept as no value, so readers need to test only the optional.
  if (!device.firmware_version.empty()) found.firmware_version = device.firmware_version;
  found.host_address = device.local_ip;
  return found;
}

// The comparison is case-sensitive and expects the SDK's spelling: "Udp" gives 0, but "udp" gives
// 4. transport_label and connect_address_text switch on these numbers, so a change here has to be
// carried over to both.
unsigned transport_kind_of(std::string_view name) {
  if (name == "Udp") return 0;
  if (name == "Usb" || name == "Native") return 1;
  if (name == "Zenoh") return 2;
  if (name == "Sim") return 3;
  return 4;
}

std::string transport_label(std::string_view name) {
  switch (transport_kind_of(name)) {
    case 0:
      return "udp";
    case 1:
      return "usb";
    case 2:
      return "zenoh";
    case 3:
      return "sim";
    default:
      break;
  }
  return base::ascii_lower(name);
}

std::string_view strip_link_prefix(std::string_view address) {
  // Both prefixes are four characters long, so one removal serves either. The result is a view
  // into the caller's characters and must not outlive them.
  if (address.starts_with("udp/") || address.starts_with("tcp/")) address.remove_prefix(4);
  return address;
}

std::string connect_address_text(const FoundDevice& device) {
  const unsigned kind = transport_kind_of(device.transport);
  if (kind == 1 && device.usb_port) return *device.usb_port;
  if (kind == 3 || kind == 4) return device.address;
  std::string address(strip_link_prefix(device.address));
  if ((kind == 0 || kind == 2) && address.find("://") == std::string::npos) {
    address = "udp://" + address;
  }
  return address;
}

std::optional<CliError> check_serial_applies(std::string_view serial, const CommandSpec& spec) {
  const std::optional<DeviceKind> kind = device_kind_from_serial(serial);
  // A serial number of unknown kind passes, so only a kind that is recognised and excluded by the
  // command leads to a refusal.
  if (!kind || policy_allows(spec, *kind)) return std::nullopt;
  return CliError::make(CliErrorCode::NotApplicable,
                        fmt::format("{} is {}; this command applies to {}", serial,
                                    device_kind_name(*kind), policy_kinds_text(spec)));
}

std::vector<FoundDevice> applicable_devices(const std::vector<FoundDevice>& found,
                                            const CommandSpec& spec) {
  std::vector<FoundDevice> out;
  std::set<std::string> seen;
  for (const FoundDevice& device : found) {
    // The first entry of a serial number wins and later ones are dropped, even if they carry
    // another address. A device seen over two links therefore counts once and does not make the
    // choice ambiguous.
    if (!seen.insert(device.serial_number).second) continue;
    const std::optional<DeviceKind> kind = device_kind_from_serial(device.serial_number);
    // Simulated hands are left out even when the command applies to them, so a scan does not
    // select one; the user has to name it with --sn. matching_devices has a message for the case
    // where nothing else was found.
    if (!kind || *kind == kSimulatedHand) continue;
    if (policy_allows(spec, *kind)) out.push_back(device);
  }
  return out;
}

CliError ambiguous_device_error(std::size_t count, const std::vector<std::string>& serials) {
  return CliError::make(CliErrorCode::AmbiguousDevice,
                        fmt::format("found {} devices; choose one with --sn: {}", count,
                                    base::join(serials, ", ")))
      .with_hint("ovix device list");
}

std::optional<double> larger_timeout_seconds(std::optional<std::chrono::nanoseconds> current) {
  // No time-out counts as 0 and so leads to the suggestion of 20 seconds.
  const double now = current ? std::chrono::duration<double>(*current).count() : 0.0;
  // Below 20 the suggestion is 20, from there on it doubles up to one day: 10 gives 20, 60 gives
  // 120, and 50000 gives 86400 instead of 100000.
  const double suggested = now < 20.0 ? 20.0 : std::min(now * 2.0, 86400.0);
  // At 86400 or more the cap leaves nothing larger to suggest, and the caller then omits its hint.
  if (suggested <= now) return std::nullopt;
  return suggested;
}

Result<std::vector<FoundDevice>, CliError> scan_with_timeout(const DeviceSelection& selection) {
  // No device I/O at all with the test switch: the scan finds nothing and sends nothing.
  if (selection.device_io_off) return std::vector<FoundDevice>{};
  sdk::SdkManager& manager = selection.sdk();
  // A copy, because the detached thread below can still be scanning after this call has returned.
  // That thread holds the manager by reference, so the manager has to outlive the scan.
  const client::DiscoveryOptions where = selection.where;
  std::optional<Result<std::vector<client::ScannedDevice>, sdk::SdkError>> scanned;
  // Without a time-out the scan runs on the calling thread and blocks it until done; the thread
  // and the channel exist only so that a wait can be given up.
  if (!selection.target.timeout) {
    scanned = manager.scan(255, where);
  } else {
    auto [tx, rx] =
        base::channel::make_oneshot<Result<std::vector<client::ScannedDevice>, sdk::SdkError>>();
    // The scan cannot be stopped; after the deadline it ends on its own and its result is
    // dropped.
    std::thread([&manager, where, tx = std::move(tx)]() mutable {
      base::name_this_thread("target-scan");
      (void)tx.send(manager.scan(255, where));
    }).detach();
    auto got = rx.recv_for(*selection.target.timeout);
    // This tests only whether a result came in time. A scan that finished but failed is a received
    // value too, and its error is handled after both branches have met.
    if (!got) {
      CliError error =
          CliError::make(CliErrorCode::NoResponse, "device scan did not finish within the timeout");
      if (const auto more = larger_timeout_seconds(selection.target.timeout)) {
        error = std::move(error).with_hint("ovix device list --timeout " + seconds_text(*more));
      }
      return fail(std::move(error));
    }
    scanned = std::move(*got);
  }
  // The first star opens the optional, which both branches have filled by now; the negation then
  // tests the scan's own result.
  if (!*scanned) return fail(cli_error_from_sdk(scanned->error()));
  std::vector<FoundDevice> found;
  for (const client::ScannedDevice& device : **scanned) found.push_back(found_device_from(device));
  return found;
}

CliError interrupted_connect_error() {
  return CliError::make(CliErrorCode::Interrupted, "interrupted");
}

Result<std::vector<FoundDevice>, CliError> scan_unless_interrupted(
    const DeviceSelection& selection) {
  // Captures the selection by value, since after Ctrl+C the scan may run on when this function and
  // its caller's selection are gone.
  std::function<Result<std::vector<FoundDevice>, CliError>()> scan = [selection] {
    return scan_with_timeout(selection);
  };
  // Two results are nested here: the outer one fails when the wait is interrupted, the inner one
  // is the scan's own outcome, which is passed on unchanged, errors included.
  auto scanned = run_step_unless_interrupted("device scan", std::move(scan));
  if (!scanned) return fail(std::move(scanned.error()));
  return std::move(*scanned);
}

Result<std::vector<FoundDevice>, CliError> matching_devices(const DeviceSelection& selection,
                                                            const std::vector<FoundDevice>& found) {
  const CommandSpec& spec = *selection.spec;
  const std::vector<FoundDevice> candidates = applicable_devices(found, spec);
  std::vector<FoundDevice> matches;
  for (const FoundDevice& device : candidates) {
    if (device_matches_filters(device.serial_number, selection.target.handedness,
                               selection.target.device_type)) {
      matches.push_back(device);
    }
  }
  // From here on there are no matches, and the rest only chooses the message that explains why.
  if (!matches.empty()) return matches;

  const bool filtered = selection.target.handedness || selection.target.device_type;
  // Chosen only without a filter, because with one the text has to name what the user asked for: a
  // lone SIM-1 searched with a glove filter gives the "of type ovix_glove" message. The hint
  // repeats the user's command with the first simulated hand's serial number added.
  if (candidates.empty() && !found.empty() && !filtered &&
      std::all_of(found.begin(), found.end(), [](const FoundDevice& d) {
        return device_kind_from_serial(d.serial_number) == kSimulatedHand;
      })) {
    return fail(CliError::make(CliErrorCode::NoDevice,
                               "only simulated hands found; name one with --sn to use it")
                    .with_hint(sn_retry_command(cli_command(), selection.argv,
                                                found.front().serial_number)));
  }
  if (!found.empty()) {
    // With a filter the text names it, whether or not any device was a candidate.
    std::string message = "no device found that this command applies to";
    // Only one filter is named; the hand side takes precedence if both are set.
    if (selection.target.handedness) {
      message += " matching handedness=";
      message += *selection.target.handedness == HandSide::Left ? "left" : "right";
    } else if (selection.target.device_type) {
      message += " of type ";
      message += device_kind_name(*selection.target.device_type);
    }
    return fail(
        CliError::make(CliErrorCode::NoDevice, std::move(message)).with_hint("ovix device list"));
  }
  // Reached only when the scan found nothing at all, since a scan with results has returned above.
  return fail(
      with_unopened_ports(CliError::make(CliErrorCode::NoDevice, "no device found on the network"))
          .with_hint("ovix doctor"));
}

Result<std::vector<TargetRef>, CliError> resolve_target_candidates(
    const DeviceSelection& selection) {
  const RunTarget& target = selection.target;
  const CommandSpec& spec = *selection.spec;
  // An address takes precedence over serial numbers and skips the kind check, as that check works
  // from a serial number.
  if (target.address) return std::vector<TargetRef>{{TargetRef::Kind::Address, *target.address}};
  if (!target.sn.empty()) {
    std::set<std::string> seen;
    for (const std::string& sn : target.sn) {
      // Every given serial number is checked before any target is built, so an unsuitable or
      // repeated one refuses the whole run, even where only the first would be used.
      if (auto refused = check_serial_applies(sn, spec)) return fail(std::move(*refused));
      if (!seen.insert(sn).second) {
        return fail(CliError::make(CliErrorCode::InvalidValue,
                                   "--sn values refer to the same device " + sn));
      }
    }
    std::vector<TargetRef> out;
    for (const std::string& sn : target.sn) {
      out.push_back({TargetRef::Kind::Serial, sn});
      // A command that works on one device stops after the first serial number; the others keep
      // the order of the command line.
      if (!lists_every_match(spec)) break;
    }
    return out;
  }

  auto found = scan_unless_interrupted(selection);
  if (!found) return fail(std::move(found.error()));
  auto matches = matching_devices(selection, *found);
  if (!matches) {
    // Finding no match is a valid, empty answer for these commands. A scan that itself failed has
    // already returned its error above.
    if (lists_every_match(spec)) return std::vector<TargetRef>{};
    return fail(std::move(matches.error()));
  }
  std::vector<TargetRef> out;
  if (lists_every_match(spec) || matches->size() == 1) {
    for (const FoundDevice& d : *matches) out.push_back({TargetRef::Kind::Serial, d.serial_number});
    return out;
  }
  // Several matches remain at this point. Both the command and the terminal must permit a prompt;
  // otherwise the serial numbers are listed in an error.
  if (selection.allows_prompt() && prompting_possible(selection.mode)) {
    auto choice = select_device(selection.mode, *matches, "Select a device");
    if (!choice) return fail(std::move(choice.error()));
    if (choice->kind == DeviceChoice::Kind::Cancelled) {
      return fail(CliError::make(CliErrorCode::Interrupted, std::string(kSelectionCancelled)));
    }
    if (choice->kind == DeviceChoice::Kind::Chosen) {
      return std::vector<TargetRef>{{TargetRef::Kind::Serial, choice->device.serial_number}};
    }
  }
  // Reached when no prompt was possible, or when the choice was neither a device nor a
  // cancellation.
  std::vector<std::string> serials;
  for (const FoundDevice& d : *matches) serials.push_back(d.serial_number);
  return fail(ambiguous_device_error(serials.size(), serials));
}

Result<TargetRef, CliError> resolve_single_target(const DeviceSelection& selection) {
  auto targets = resolve_target_candidates(selection);
  if (!targets) return fail(std::move(targets.error()));
  if (targets->size() == 1) return std::move(targets->front());
  // An empty list can come only from a command that lists every match, as for the others a missing
  // match is already an error. It is turned into one here because the caller needs exactly one
  // target.
  if (targets->empty()) {
    return fail(with_unopened_ports(
                    CliError::make(CliErrorCode::NoDevice, "no device found on the network"))
                    .with_hint("ovix doctor"));
  }
  std::vector<std::string> serials;
  for (const TargetRef& t : *targets) serials.push_back(t.text);
  return fail(ambiguous_device_error(serials.size(), serials));
}

Result<std::vector<TargetRef>, CliError> resolve_targets(const DeviceSelection& selection) {
  return resolve_target_candidates(selection);
}

// Works in two passes: the first measures the widest text of each identity column over all
// devices, the second pads to those widths, so that the columns line up across rows.
std::vector<DevicePromptRow> device_prompt_rows(const std::vector<FoundDevice>& devices,
                                                bool hide_hints) {
  auto shown = [](unsigned id, const std::string& text) {
    return kColumnTitles[id].empty() ? text : fmt::format("{}: {}", kColumnTitles[id], text);
  };
  std::size_t widths[3] = {0, 0, 0};
  for (const FoundDevice& d : devices) {
    for (unsigned id = 0; id < 3; ++id) {
      if (auto text = d.column(id))
        widths[id] = std::max(widths[id], display_width(shown(id, *text)));
    }
  }
  std::vector<DevicePromptRow> rows;
  for (const FoundDevice& d : devices) {
    DevicePromptRow row;
    // Finds the last identity column that has a value. The label ends there, so a device without
    // an IP address gets no blank third column.
    int last = -1;
    for (int id = 2; id >= 0; --id) {
      if (d.column(static_cast<unsigned>(id))) {
        last = id;
        break;
      }
    }
    std::vector<std::string> pieces;
    for (int id = 0; id <= last; ++id) {
      const auto text = d.column(static_cast<unsigned>(id));
      std::string piece = text ? shown(static_cast<unsigned>(id), *text) : std::string();
      // The last piece is not padded, which keeps padding off the label's end. The minimum keeps
      // the unsigned subtraction from wrapping below zero.
      if (id < last) piece.append(widths[id] - std::min(widths[id], display_width(piece)), ' ');
      pieces.push_back(std::move(piece));
    }
    row.label = base::join(pieces, "  ");
    if (hide_hints) {
      rows.push_back(std::move(row));
      continue;
    }
    std::vector<std::string> details;
    // Absent details are skipped rather than shown empty, so the number of hint lines differs
    // between devices.
    for (unsigned id = 3; id < 6; ++id) {
      if (auto text = d.column(id)) details.push_back(shown(id, *text));
    }
    row.hint = base::join(details, "\n");
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<DeviceChoice, CliError> select_device(OutputMode mode,
                                             const std::vector<FoundDevice>& devices,
                                             std::string_view title,
                                             std::optional<std::string> initial,
                                             std::optional<std::string> extra_item) {
  if (devices.empty()) return fail(CliError::make(CliErrorCode::SdkError, "no device found"));
  const bool can = prompting_possible(mode);
  // A single device is taken without asking, unless a prompt is possible and the caller passed an
  // initial value or an extra item. Without a terminal it is taken even then.
  if (devices.size() == 1 && !(can && (initial || extra_item))) {
    return DeviceChoice{DeviceChoice::Kind::Chosen, devices[0]};
  }
  if (!can) {
    return fail(CliError::make(CliErrorCode::AmbiguousDevice,
                               "multiple devices found; specify one with `--sn <SN>` (run `ovix "
                               "devices` to inspect available devices)"));
  }
  std::vector<SelectItem> items;
  // Items keep the order of the devices, because the chosen index is used to look up the device
  // afterwards. The extra item must come last for the same reason.
  for (DevicePromptRow& row : device_prompt_rows(devices)) {
    items.push_back({std::move(row.label), std::move(row.hint)});
  }
  if (extra_item) items.push_back({*extra_item, ""});
  // The highlighted device is drawn as a card for the time of this prompt.
  DeviceSelectTheme look;
  look.extra_item_label = extra_item;
  set_list_item_format([look](const PromptState& state, bool selected, std::string_view label,
                              std::string_view hint) {
    return look.format_device_select_item(state, selected, label, hint);
  });
  auto chosen = select(title, items);
  // The formatter is removed before any result is examined, so that no return path leaves the
  // device cards in place for later prompts.
  set_list_item_format({});
  install_prompt_theme();
  if (!chosen) {
    if (chosen.error().interrupted()) return DeviceChoice{DeviceChoice::Kind::Cancelled, {}};
    return fail(
        CliError::make(CliErrorCode::SdkError, "failed to select device: " + chosen.error().text));
  }
  // The only index past the devices is that of the extra item: with three devices it is 3.
  if (*chosen >= devices.size()) return DeviceChoice{DeviceChoice::Kind::None, {}};
  return DeviceChoice{DeviceChoice::Kind::Chosen, devices.at(*chosen)};
}

}  // namespace ovix::cli
