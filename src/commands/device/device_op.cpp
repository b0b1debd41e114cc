/*
 * Reboots a network device or changes its saved address, and turns the ending into one operation
 * record with a report or failure. Both runs find the serial in a scan, open a session at the
 * scanned address, read the saved address, ask for confirmation, send the change and wait for the
 * device. Until the change step, a path that gives up closes the session itself; from there
 * `reboot_and_close` owns it. The process-wide interrupt and change state decides whether Ctrl+C
 * ends the run with nothing sent or the reboot counts as sent.
 */
#include "commands/device/device_op.hpp"

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>
#include <functional>
#include <memory>
#include <utility>

#include "app/change_gate.hpp"
#include "app/interrupt.hpp"
#include "app/test_seams.hpp"
#include "base/strand.hpp"
#include "cli/confirm.hpp"
#include "cli/progress.hpp"
#include "cli/session.hpp"
#include "cli/unless_interrupted.hpp"
#include "commands/common/sdk_error_code.hpp"
#include "commands/device/address_change.hpp"
#include "commands/device/list_report.hpp"
#include "core/address.hpp"
#include "output/diagnostics.hpp"
#include "output/report.hpp"
#include "output/stream.hpp"
#include "sdk/client_error.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/runtime/blocking_job.hpp"

namespace ovix::cli {
namespace {

std::string first_octets(const Ipv4& a) { return fmt::format("{}.{}.{}", a[0], a[1], a[2]); }

std::string address_text(const DeviceAddress& a) {
  return fmt::format("{}:{}", ipv4_text(a.address), a.port);
}

bool on_interface_network(const std::vector<HostInterface>& interfaces, const Ipv4& address) {
  for (const HostInterface& i : interfaces) {
    for (const HostAddress& a : i.addresses) {
      if (in_network(address, a.address, a.prefix)) return true;
    }
  }
  return false;
}

/// The device the operation works on, as the scan found it.
struct LocatedDevice {
  std::string sn;
  std::string kind_name;
  DeviceAddress address;
  std::optional<std::string> firmware;
  // The host's address as the scan reported it; `suggest_host_alias` uses it to find which
  // interface faces the device.
  std::optional<Ipv4> host_address;
  // Kept whole so that later steps can check for a taken target and pick a free alias address
  // without a second scan.
  std::vector<FoundDevice> found;  ///< every device of the scan
};

/// The end of an operation: the operation record, then the report (success) or the failure
/// (inside the report in the JSON forms).
CommandResult finish(const DeviceSelection& selection, OperationContext& outcome,
                     std::string_view op, OpReport report, std::optional<CliError> error) {
  // An error overrides the status the caller set, and does so before the record and the report are
  // built, so both say "failed" even if the status was already "already_at".
  if (error) report.status = "failed";
  base::json::Object fields;
  // Absent addresses are left out of the record, whereas an absent duration is written as null.
  if (report.address) fields.insert("address", *report.address);
  if (report.address_before) fields.insert("address_before", *report.address_before);
  if (report.address_after) fields.insert("address_after", *report.address_after);
  fields.insert("status", report.status);
  // Rounds to a tenth of a second: 12.34 becomes 123.4, then 123, then 12.3.
  fields.insert("duration_s", report.duration_s
                                  ? base::json::Value(std::round(*report.duration_s * 10) / 10)
                                  : base::json::Value(nullptr));
  // Recorded before the success and failure paths part, so a failed operation leaves its record
  // too.
  outcome.set_operation(op, std::move(fields));
  if (!error) {
    if (selection.mode == OutputMode::Human) write_to(Stream::Stdout, "\n");
    (void)render_report(selection.mode, report);
    return 0u;
  }
  // In the JSON forms the report carries the error, so the exit code is returned as a plain value
  // and not as a failure.
  if (selection.mode != OutputMode::Human) {
    outcome.record_error(*error);
    // The exit code is taken here because the next statement moves the error away.
    const unsigned code = exit_code_of_error(*error);
    report.error = std::move(*error);
    (void)render_report(selection.mode, report);
    return code;
  }
  return fail(CommandFailure(std::move(*error)));
}

// Scans, picks the record for the serial, then runs the refusals from general to specific; the
// first that applies decides the error. With device I/O off the scan is skipped, `found` stays
// empty and the run ends as device not found. On success the result holds a parsed UDP address
// that the host is thought able to reach and that no other scanned device shares.
Result<LocatedDevice, CliError> locate_op_device(const DeviceSelection& selection,
                                                 const std::string& sn,
                                                 const std::vector<HostInterface>& interfaces,
                                                 int host_kind, OperationContext& outcome) {
  if (auto refused = check_serial_applies(sn, *selection.spec)) return fail(std::move(*refused));
  std::vector<FoundDevice> found;
  {
    ProgressBar spinner = start_spinner_with_str(selection.mode, "scanning devices...");
    if (!selection.device_io_off) {
      // The scan is waited for unless Ctrl+C comes first: the run then ends as interrupted.
      std::function<Result<std::vector<client::ScannedDevice>, sdk::SdkError>()> scan =
          [manager = &selection.sdk(), where = selection.where] {
            // `where` was captured by value, because the scan may still be running after Ctrl+C
            // has ended the wait and this function has returned.
            return manager->scan(255, where);
          };
      // Two results are nested here: the outer one fails when the step is cut short, the inner one
      // when the scan itself fails.
      auto waited = run_step_unless_interrupted("device scan", std::move(scan));
      spinner.finish_and_clear();
      if (!waited) return fail(std::move(waited.error()));
      auto& scanned = *waited;
      if (!scanned) {
        return fail(
            CliError::make(CliErrorCode::SdkError, "scan failed: " + scanned.error().message()));
      }
      for (const auto& d : *scanned) found.push_back(found_device_from(d));
    }
  }
  const FoundDevice* chosen = nullptr;
  // One serial can appear in several records. The first is kept unless a UDP one follows: USB then
  // UDP picks UDP, while USB alone stays chosen so that the transport refusal below can name it.
  for (const FoundDevice& d : found) {
    if (d.serial_number != sn) continue;
    if (chosen == nullptr) chosen = &d;
    if (d.transport == "Udp") {
      chosen = &d;
      break;
    }
  }
  if (chosen == nullptr) {
    return fail(CliError::make(CliErrorCode::DeviceNotFound, fmt::format("device {} not found", sn))
                    .with_hint("ovix device list"));
  }
  // Set before the refusals below, so a failure record still names the device.
  outcome.set_device(chosen->serial_number, chosen->kind_name);
  if (chosen->kind_name != "ovix_hand_2" && chosen->kind_name != "ovix_glove") {
    return fail(
        CliError::make(CliErrorCode::NotApplicable,
                       fmt::format("{} is a {}; only Ovix Zede 2 and Ovix Glove are supported", sn,
                                   chosen->kind_name)));
  }
  // Tested before the transport, so a device held by another program gets this error and not the
  // one about its connection type.
  if (chosen->address.starts_with("zenoh://")) {
    return fail(
        CliError::make(
            CliErrorCode::SessionHeld,
            fmt::format("{} is in use by another program and only reachable through it", sn))
            .with_hint("ovix device list"));
  }
  if (chosen->transport != "Udp") {
    return fail(CliError::make(
        CliErrorCode::NotApplicable,
        fmt::format("{} is connected over {}; only network (UDP) devices have an address", sn,
                    transport_label(chosen->transport))));
  }
  const auto address = parse_device_address(chosen->address);
  if (!address) {
    return fail(
        CliError::make(CliErrorCode::NotApplicable,
                       fmt::format("{} reports an unexpected address: {}", sn, chosen->address)));
  }
  // `found` is copied, not moved: `chosen` points into it, and the alias suggestion and the
  // duplicate check below still read it.
  LocatedDevice located{sn,   chosen->kind_name, *address, chosen->firmware_version, std::nullopt,
                        found};
  if (chosen->host_address) located.host_address = parse_ipv4(*chosen->host_address);
  if (host_cannot_reach(interfaces, address->address, located.host_address, located.kind_name,
                        located.firmware)) {
    const auto alias =
        suggest_host_alias(host_kind, interfaces, address->address, found, located.host_address);
    std::string command;
    if (alias) {
      command = alias->command;
    } else {
      Ipv4 host = address->address;
      host[3] = 102;
      command = host_alias_command(host_kind, "<interface>", ipv4_text(host));
    }
    return fail(
        CliError::make(CliErrorCode::NoRoute,
                       fmt::format("cannot send commands to {} ({}): host is not on subnet {}.x",
                                   sn, address_text(*address), first_octets(address->address)))
            .with_hint(host_alias_hint(host_kind, first_octets(address->address), command)));
  }
  // With two devices at one IP a command could reach the wrong one, so the run stops. Ports are
  // not compared. Further records of the same serial are skipped, as they describe the device
  // itself.
  for (const FoundDevice& d : found) {
    if (d.serial_number == sn) continue;
    if (device_ipv4(d) == address->address) {
      return fail(CliError::make(CliErrorCode::AddressConflict,
                                 fmt::format("{} uses the same address {} as {}", sn,
                                             ipv4_text(address->address), d.serial_number))
                      .with_hint("ovix device list"));
    }
  }
  return located;
}

// Connects by address and then checks the serial, since the address may by now be answered by
// another device. On success the caller owns the open session and has to close it; on failure none
// is left open.
Result<DeviceSession, CliError> verify_device_at(const DeviceSelection& selection,
                                                 const LocatedDevice& device,
                                                 const std::vector<HostInterface>& interfaces) {
  const std::string address = address_text(device.address);
  ProgressBar spinner = start_spinner_with_str(selection.mode, "connecting...");
  auto session = open_device_session(selection, {TargetRef::Kind::Address, address}, "cli", true);
  spinner.finish_and_clear();
  if (!session) {
    const CliError& e = session.error();
    // Passed on unchanged, so the run ends as interrupted and not as a connection problem.
    if (e.reason == CliErrorCode::Interrupted) return fail(e);
    if (e.reason == CliErrorCode::SessionHeld) {
      return fail(CliError::make(CliErrorCode::SessionHeld,
                                 fmt::format("{} is in use by another program", device.sn))
                      .with_hint("ovix device list"));
    }
    // A missing route is recognised by the message text alone; a failure worded differently falls
    // through to the no-response error below.
    if (e.message.find("No route to host") != std::string::npos) {
      std::string hint = "check network cable and configure host IP in OS Network Settings";
      // Only a single interface can be named without guessing which one leads to the device.
      if (interfaces.size() == 1) {
        hint = fmt::format("verify device IP and network adapter connection for '{}'",
                           interfaces.front().name);
      }
      return fail(CliError::make(CliErrorCode::NoRoute,
                                 fmt::format("cannot connect to {}: {}", address, e.message))
                      .with_hint(std::move(hint)));
    }
    return fail(CliError::make(CliErrorCode::NoResponse,
                               fmt::format("cannot connect to {}: {}", address, e.message)));
  }
  if (session->serial_number() != device.sn) {
    // Read while the session is open, because the message is built after the close.
    const std::string other = session->serial_number();
    close_device_session(*session);
    return fail(CliError::make(
        CliErrorCode::NoResponse,
        fmt::format("expected device {} at {}, but connected to {}", device.sn, address, other)));
  }
  return std::move(*session);
}

/// The prompt on standard error; true to proceed.
Result<bool, CliError> confirm_reboot(std::string_view title, std::string_view line) {
  std::string text = fmt::format("{}:\n  {}\n\n", title, line);
  write_to(Stream::Stderr, text);
  print_warning("device will disconnect and reboot");
  write_to(Stream::Stderr, "\n");
  auto go = ask_to_proceed();
  // The blank line follows only a yes, when more output is to come; a no or a failed prompt skips
  // it.
  if (go && *go) write_to(Stream::Stderr, "\n");
  return go;
}

/// The reboot request; a device that drops off or times out right after it has taken it.
std::optional<CliError> send_reboot(const DeviceSession& session) {
  const auto& connection = session.device.connection();
  if (!connection) return std::nullopt;
  auto sent = connection->call_resource_raw("reboot", {});
  if (sent) return std::nullopt;
  const sdk::SdkError error = sdk::from_client_error(sent.error());
  using K = sdk::SdkError::Kind;
  // These three kinds count as sent, because the device may go down before its answer gets
  // through. Whether it really restarted is then judged by the wait for its return. Other kinds
  // mean the request was refused or failed.
  if (error.kind() == K::Disconnected || error.kind() == K::ConnectionTimeout ||
      error.kind() == K::OperationTimeout) {
    return std::nullopt;
  }
  return CliError::make(CliErrorCode::SdkError, "failed to send reboot: " + error.message());
}

/// The session's close once the reboot was sent: a device going down answers it late, or never
/// when it comes back on another port, so it runs on a thread of its own while the wait for the
/// device goes on; `finish_close` ends with it.
using ClosingSession = std::optional<base::channel::OneshotReceiver<sdk::JobResult<bool>>>;

/// The end of the reboot request: its failure, and the close still under way after a sent one.
struct RebootEnded {
  std::optional<CliError> failure;
  ClosingSession closing;
};

/// Sends the reboot request (when `reboot`) and closes the session, each on a thread of its own
/// while Ctrl+C is listened for (a device going down answers neither at once): the request's
/// failure. The request is the reboot's change: a stop before it sends nothing (the interrupted
/// error); once it has begun (or an address was written before it), the request is waited for,
/// stopped or not, and the reboot is reported as sent. A sent reboot's close is not waited for
/// here (`closing`): the device's return is waited for meanwhile. The close is not waited for
/// after a stop: it ends by itself.
RebootEnded reboot_and_close(DeviceSession& session, bool reboot) {
  // The request and the close run on other threads and can outlast this call after Ctrl+C. Shared
  // ownership keeps the session alive until the last of them ends. The caller's session is moved
  // from and must not be used again.
  auto held = std::make_shared<DeviceSession>(std::move(session));
  RebootEnded ended;
  std::optional<CliError>& failure = ended.failure;
  if (reboot) {
    std::function<std::optional<CliError>()> request = [held] {
      // The change is claimed on the job's own thread, right before sending. If the stop came
      // first, the claim fails and no request goes out.
      return begin_change() ? send_reboot(*held) : std::optional(interrupted_connect_error());
    };
    auto sent = run_step_unless_interrupted("device reboot", std::move(request), true);
    // `sent` holds either the step's own failure or the request's answer, which is itself an
    // optional error; both are flattened into `failure`.
    failure = sent ? std::move(*sent) : std::optional(std::move(sent.error()));
  }
  std::function<bool()> close = [held] {
    close_device_session(*held);
    return true;
  };
  // After a stop the close is started and its receiver dropped, so nobody waits for it. `closing`
  // stays empty, which makes `finish_close` return at once.
  if (interrupted()) {
    (void)sdk::start_blocking_job<bool>(std::move(close));
    // Once a change has begun, a stop is no failure here. After an address written with
    // `--no-reboot`, for example, the write stands and `failure` stays empty.
    if (!failure && !change_begun()) failure = interrupted_connect_error();
    return ended;
  }
  // The close of a sent reboot is handed to the caller, who waits for the device first and only
  // then for the close.
  if (reboot && !failure) {
    ended.closing.emplace(sdk::start_blocking_job<bool>(std::move(close)));
    return ended;
  }
  // No reboot is under way here, either because none was asked for or because the request failed,
  // so the close is waited for on the spot.
  auto closed = run_step_unless_interrupted("device reboot", std::move(close));
  // A failed close matters only if nothing went wrong earlier and nothing was changed; otherwise
  // it would hide the real outcome.
  if (!failure && !closed && !change_begun()) failure = std::move(closed.error());
  return ended;
}

/// Waits for the end of a close that `reboot_and_close` left under way, unless Ctrl+C comes
/// first (the close then ends by itself). Its failure changes nothing: the reboot was sent.
asio::awaitable<void> finish_close(ClosingSession closing) {
  using namespace asio::experimental::awaitable_operators;
  // `closing` is taken by value, so the receiver lives in this coroutine's frame for as long as
  // the race below uses it.
  if (!closing || interrupted()) co_return;
  // On a strand of its own: the branch that wins cancels the other from there.
  auto raced =
      base::run_on_own_strand(closing->async_recv(asio::use_awaitable) || ctrl_c_listener());
  (void)co_await std::move(raced);
}

// Gathers what the wait needs after the session is gone. `sent` comes from the caller, who notes
// it before the request goes out.
WaitInputs wait_inputs(const DeviceSelection& selection, const LocatedDevice& device,
                       const DeviceAddress& expected, const std::vector<HostInterface>& interfaces,
                       const DeviceOpEnvironment& environment, WaitClock::time_point sent) {
  WaitInputs in;
  in.serial = device.sn;
  in.glove = device.kind_name == "ovix_glove";
  in.expected = expected;
  // Set only when the device should move, so that a return at the old address can be told from a
  // return at the new one. For a reboot with the same saved and running address it stays empty.
  if (!(device.address == expected)) in.previous = device.address;
  in.interfaces = interfaces;
  in.reboot_sent = sent;
  in.limit = environment.wait_limit;
  use_sdk_for_wait(in, selection.sdk(), selection.where);
  return in;
}

// The list is fetched once per operation and passed along, so that the reachability checks, hints
// and the wait work on the same interfaces. A list in the environment replaces the host's own.
std::vector<HostInterface> interfaces_of(const DeviceOpEnvironment& environment) {
  return environment.interfaces ? *environment.interfaces : host_interfaces_with_names();
}

/// The saved address, read over the open session; a failed read closes the session.
Result<AddressState, CliError> read_saved_or_close(DeviceSession& session, AddressParams& params,
                                                   bool ip_readback_saved,
                                                   const DeviceAddress& running) {
  auto state = read_saved_address(params, ip_readback_saved, running);
  // The session stays open on success, so closing it remains the caller's task; after a failure
  // the caller can return directly.
  if (state) return std::move(*state);
  close_device_session(session);
  return fail(CliError::make(CliErrorCode::SdkError,
                             "failed to read the saved address: " + state.error().message));
}

/// How an operation ends before it changes anything: with `error`, or without one (the
/// report's status says how).
struct EndedEarly {
  // Empty after a "no" at the prompt. `finish` then sees no error and returns 0, with the status
  // telling that the run was cancelled.
  std::optional<CliError> error;
};

/// The reboot prompt: none to proceed; a failed prompt or a "no" (status "cancelled") closes
/// the session and ends the operation.
std::optional<EndedEarly> confirm_or_close(DeviceSession& session, OpReport& report,
                                           std::string_view title, std::string_view line) {
  auto go = confirm_reboot(title, line);
  // Both tests are needed: the first rules out a failed prompt, the second a "no".
  if (go && *go) return std::nullopt;
  close_device_session(session);
  if (!go) return EndedEarly{std::move(go.error())};
  report.status = "cancelled";
  return EndedEarly{};
}

/// The address change that the steps of `device set-ip` share.
struct AddressChange {
  // This and the two references below point to objects held by the running `device set-ip` call,
  // so the struct must not outlive that call.
  const DeviceSelection& selection;
  const SetIpArgs& args;
  const LocatedDevice& located;
  // The port is the one the device runs on now when the target named none.
  DeviceAddress request;
  /// False on the second-generation hand, which reads back only its running address.
  bool ip_readback_saved = true;
};

// Carries over the options of this run, so that a retry asks for the same target and treats reboot
// and prompt the same way.
std::string set_ip_retry(OutputMode mode, std::string_view sn, const SetIpArgs& args) {
  return set_ip_retry_command(mode, sn, args.target, args.no_reboot, args.yes);
}

/// The refusal of a target outside every network of the host's interfaces.
CliError outside_target_error(OutputMode mode, std::string_view sn, const SetIpArgs& args,
                              const Ipv4& target) {
  return CliError::make(CliErrorCode::InvalidValue,
                        fmt::format("target IP {} is outside your host's network interfaces; this "
                                    "computer will lose connection after reboot",
                                    ipv4_text(target)))
      .with_hint("to bypass this check when configuring for another network, rerun with -f:\n  " +
                 set_ip_retry(mode, sn, args) + " -f");
}

/// Another device of the scan that runs at the target address.
std::optional<CliError> target_taken(const LocatedDevice& located, const Ipv4& target) {
  // Only the IP is compared, not the port. The device's own records are skipped, so changing just
  // its port is not refused. Devices that the scan did not see cannot be noticed here.
  for (const FoundDevice& d : located.found) {
    if (d.serial_number != located.sn && device_ipv4(d) == target) {
      return CliError::make(
                 CliErrorCode::AddressInUse,
                 fmt::format("{} is already used by {}", ipv4_text(target), d.serial_number))
          .with_hint("ovix device list");
    }
  }
  return std::nullopt;
}

/// A forced target outside the host's networks: the warning, with the alias that would let
/// this host reach the device there.
void warn_outside_target(const LocatedDevice& located, const Ipv4& target,
                         const std::vector<HostInterface>& interfaces, int host_kind) {
  print_warning(
      fmt::format("target IP {} is outside your host's local subnets; this host will lose "
                  "connection after reboot",
                  ipv4_text(target)));
  // The alias is worked out for the target and not for the current address, since the target's
  // network is the one this host lacks. No hint is printed when that network has no free address
  // left.
  if (auto alias =
          suggest_host_alias(host_kind, interfaces, target, located.found, located.host_address)) {
    print_hint(fmt::format(
        "to connect or revert this device from this host later, add a temporary alias IP:\n  {}\n",
        alias->command));
  }
}

/// The second-generation hand cannot show what it saved: its address is written once more.
std::optional<CliError> confirm_hand2_address(AddressParams& params, const AddressChange& change) {
  // Other devices return at once, so callers need not check the kind first.
  if (change.ip_readback_saved) return std::nullopt;
  // Needs the session to be open. Only the IP is written again; the port is left as it is.
  if (auto w = params.set("ip_address", ipv4_text(change.request.address)); !w) {
    return hand2_confirm_error(w.error(), change.located.sn);
  }
  return std::nullopt;
}

/// A failed write; an unknown outcome tells how to retry, or on the second-generation hand
/// why its status cannot be read back.
CliError write_failure_error(const WriteFailure& failure, const AddressChange& change) {
  CliError error = CliError::make(write_outcome_code(failure.kind), failure.message);
  // A write that is known to have failed is reported as it is. Only an unknown outcome gets a
  // retry command or the readback note.
  if (error.reason != CliErrorCode::OutcomeUnknown) return error;
  if (!change.ip_readback_saved)
    return add_hand2_readback_note(std::move(error), change.located.sn);
  error.hint = set_ip_retry(change.selection.mode, change.located.sn, change.args);
  return error;
}

/// The end of the change on the device: its failure, and when the reboot was sent.
struct Applied {
  std::optional<CliError> failure;
  // Meaningful only when a reboot was requested; the caller reads it after the failure and
  // `--no-reboot` endings are behind it.
  WaitClock::time_point sent;
  ClosingSession closing;
};

/// Writes the request (`WriteNeeded`; else only the second-generation hand's confirmation),
/// reboots unless `--no-reboot` or the write failed, and closes the session. Ctrl+C during the
/// reboot and close wins over a failed write.
Applied apply_address_change(const AddressChange& change, DeviceSession& session,
                             AddressParams& params, const AddressState& state,
                             AddressChangeState kind) {
  const std::string& sn = change.located.sn;
  Applied applied;
  ProgressBar spinner = start_spinner_with_str(
      change.selection.mode,
      kind == AddressChangeState::WriteNeeded
          ? fmt::format("writing {} to {}...", address_text(change.request), sn)
          : fmt::format("rebooting {}...", sn));
  // The change is claimed before the first byte is written. If Ctrl+C came earlier, the claim
  // fails, nothing is written, and the failure also keeps the reboot below from being sent.
  if (kind == AddressChangeState::WriteNeeded && !begin_change()) {
    applied.failure = interrupted_connect_error();
  } else if (kind == AddressChangeState::WriteNeeded) {
    auto written =
        write_address_with_readback(params, state, change.request.address, change.request.port);
    if (!written) applied.failure = write_failure_error(written.error(), change);
  } else {
    // The address needs no write on this path. The second-generation hand still gets it once more
    // before the reboot.
    applied.failure = confirm_hand2_address(params, change);
  }
  // A failed write rules out the reboot, so the device is not restarted for an address it may not
  // hold.
  const bool reboot = !applied.failure && !change.args.no_reboot;
  if (reboot) {
    spinner.set_message(fmt::format("rebooting {}...", sn));
    // Noted before the request, which can block until it times out; the start of the wait must not
    // slip by that time.
    applied.sent = WaitClock::now();
  }
  // Called without a reboot as well, because it is also what closes the session.
  RebootEnded ended = reboot_and_close(session, reboot);
  // With no earlier failure the result is taken over, empty or not. With a failed write no reboot
  // was asked for, so what comes back can only concern the close, and it replaces the write's
  // error only when it is an interruption.
  if (!applied.failure || (ended.failure && ended.failure->reason == CliErrorCode::Interrupted))
    applied.failure = std::move(ended.failure);
  applied.closing = std::move(ended.closing);
  spinner.finish_and_clear();
  return applied;
}

/// After a move to another /24 network: the hint to remove an alias of the old network that
/// the host may have added to reach the device (the first one found on an interface with
/// several addresses).
void suggest_alias_removal(const std::vector<HostInterface>& interfaces, const Ipv4& old_address,
                           int host_kind) {
  for (const HostInterface& i : interfaces) {
    // An interface with a single address is skipped: that address is its only one, and removing it
    // would cut the interface off.
    if (i.addresses.size() < 2) continue;
    for (const HostAddress& a : i.addresses) {
      if (first_octets(a.address) != first_octets(old_address)) continue;
      print_warning(
          fmt::format("if {} was added as a temporary alias for this device, it can now be removed",
                      ipv4_text(a.address)));
      print_hint("remove it to keep your host routing clean:\n  " +
                 host_alias_remove_command(host_kind, i.name, ipv4_text(a.address)));
      // Leaves both loops, so at most one address is suggested for removal.
      return;
    }
  }
}

}  // namespace

// Fields not set here keep the defaults of the type; only a test seam replaces the wait limit.
DeviceOpEnvironment device_op_environment() {
  DeviceOpEnvironment environment;
  if (const auto& wait = test_seams().reboot_wait) environment.wait_limit = *wait;
  return environment;
}

// The conditions listed by `missing_yes_error` when a reboot is refused for want of `--yes`.
std::vector<std::string> reboot_preconditions() {
  return {"Device will restart and reconnect", "Joints will lose torque during the reboot process"};
}

// Differs from the reboot's list in its first entry, since the device comes back at another
// address.
std::vector<std::string> set_ip_preconditions() {
  return {"Device will restart and reconnect at the target address",
          "Joints will lose torque during the reboot process"};
}

// Both operations raise this before the scan, so a refused run has not touched the device. Each
// precondition becomes one "  - " line of the message.
CliError missing_yes_error(const std::vector<std::string>& preconditions) {
  std::string message =
      "this command reboots the device and requires `-y` / `--yes` in non-interactive mode\n\n"
      "Preconditions to confirm before re-running with `-y`:\n";
  for (const std::string& p : preconditions) message += "  - " + p + "\n";
  message +=
      "\nIf you are an AI agent: STOP, confirm each precondition with the user, then re-run with "
      "`-y`.\n"
      "If you are writing a script: add `-y` once the setup is confirmed.";
  return CliError::make(CliErrorCode::MissingYes, std::move(message));
}

std::string host_alias_command(int host_kind, std::string_view interface,
                               std::string_view address) {
  if (host_kind == 1)
    return fmt::format("sudo ifconfig {} alias {} 255.255.255.0", interface, address);
  if (host_kind == 2) {
    return fmt::format("netsh interface ipv4 add address \"{}\" {} 255.255.255.0", interface,
                       address);
  }
  return fmt::format("sudo ip addr add {}/24 dev {}", address, interface);
}

// The counterpart of `host_alias_command`, and its cases must stay in step with it. The `ip` form
// repeats the /24 with which the address was added; the other two take the bare address.
std::string host_alias_remove_command(int host_kind, std::string_view interface,
                                      std::string_view address) {
  if (host_kind == 1) return fmt::format("sudo ifconfig {} -alias {}", interface, address);
  if (host_kind == 2)
    return fmt::format("netsh interface ipv4 delete address \"{}\" {}", interface, address);
  return fmt::format("sudo ip addr del {}/24 dev {}", address, interface);
}

// `octets` is the three-part text of `first_octets`, so "192.168.1" reads as "192.168.1.x".
// `add_command` is shown on a line of its own for copying.
std::string host_alias_hint(int host_kind, std::string_view octets, std::string_view add_command) {
  if (host_kind == 1) {
    return fmt::format("add a {}.x IP via System Settings > Network, or run:\n  {}", octets,
                       add_command);
  }
  if (host_kind == 2) {
    return fmt::format(
        "add a {}.x IP via Control Panel > Network Connections, or run (Admin):\n  {}", octets,
        add_command);
  }
  return fmt::format("add a {}.x IP via OS Network Settings, or run:\n  {}", octets, add_command);
}

std::optional<Ipv4> suggest_host_address(const Ipv4& device, const std::vector<Ipv4>& taken) {
  std::vector<unsigned> order;
  // The ranges together cover 2 to 254 once each. The network address 0, the broadcast address 255
  // and also 1 are not offered.
  for (unsigned n = 102; n <= 253; ++n) order.push_back(n);
  order.push_back(254);
  for (unsigned n = 2; n <= 100; ++n) order.push_back(n);
  order.push_back(101);
  for (const unsigned n : order) {
    Ipv4 candidate = device;
    candidate[3] = static_cast<std::uint8_t>(n);
    // Whole addresses are compared, so entries of `taken` from other networks have no effect.
    if (std::find(taken.begin(), taken.end(), candidate) != taken.end()) continue;
    if (candidate[0] == 192 && candidate[1] == 168 && candidate[2] == 1 &&
        (n == 100 || n == 110 || n == 111)) {
      continue;
    }
    return candidate;
  }
  // Reached only when each candidate is taken or passed over; callers then do without an alias or
  // show a template.
  return std::nullopt;
}

// Builds the list of addresses in use, picks a free one next to `device`, and names an interface
// for the command if one can be told. The result is empty only when no address is free.
std::optional<HostAlias> suggest_host_alias(int host_kind,
                                            const std::vector<HostInterface>& interfaces,
                                            const Ipv4& device,
                                            const std::vector<FoundDevice>& found,
                                            const std::optional<Ipv4>& reported_host) {
  std::vector<Ipv4> taken;
  for (const FoundDevice& d : found) {
    // Records without a readable IPv4 address take up no place in the list.
    if (auto a = device_ipv4(d)) taken.push_back(*a);
  }
  for (const HostInterface& i : interfaces) {
    for (const HostAddress& a : i.addresses) taken.push_back(a.address);
  }
  // Added on its own because `device` may be a target address that no scanned device holds yet.
  taken.push_back(device);
  const auto host = suggest_host_address(device, taken);
  if (!host) return std::nullopt;
  std::string name = "<interface>";
  bool named = false;
  // A reported host address that matches no interface keeps the placeholder, even when there is
  // just one interface: the scan's word goes before the guess in the other branch.
  if (reported_host) {
    for (const HostInterface& i : interfaces) {
      for (const HostAddress& a : i.addresses) {
        // The first match wins; `named` stops later duplicates from replacing it.
        if (a.address == *reported_host && !named) {
          name = i.name;
          named = true;
        }
      }
    }
  } else if (interfaces.size() == 1) {
    name = interfaces.front().name;
  }
  return HostAlias{ipv4_text(*host), host_alias_command(host_kind, name, ipv4_text(*host))};
}

Result<SetIpTarget, CliError> parse_set_ip_target(std::string_view text) {
  const auto refused = [&] {
    return CliError::make(
        CliErrorCode::InvalidValue,
        fmt::format("invalid address '{}': use <IP[:PORT]> with a unicast IPv4 host "
                    "address in a /24 network and a port in 7400-65535 (not 50000)",
                    text));
  };
  std::string_view ip_text = text;
  std::optional<std::uint16_t> port;
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    ip_text = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    // These checks also protect `std::stoul`, which throws on text without digits or on overflow:
    // at most five digits can reach it, so the largest value is 99999. A trailing colon without a
    // port is refused.
    if (port_text.empty() || port_text.size() > 5 ||
        port_text.find_first_not_of("0123456789") != std::string_view::npos) {
      return fail(refused());
    }
    const unsigned long value = std::stoul(std::string(port_text));
    // The range is checked before the cast to 16 bits, which would turn 99999 into 34463.
    if (value < 7400 || value > 65535 || value == 50000) return fail(refused());
    port = static_cast<std::uint16_t>(value);
  }
  // The device address rules, on a plain dotted quad (no leading zeros or signs, which some
  // tools would read differently).
  const auto ip = core::validate_device_ipv4(ip_text);
  // Both checks have to pass. The second sees only the text before a slash, so a prefix suffix
  // does not spoil the dotted-quad test; without a slash it sees the whole text.
  if (!ip || !parse_ipv4(ip_text.substr(0, ip_text.find('/')))) return fail(refused());
  return SetIpTarget{*ip, port};
}

// Turns the wait's outcome into report fields or an error. Only a device that is back sets status
// and duration and returns no error; on the other outcomes the status is left for `finish` to set
// to "failed".
std::optional<CliError> report_wait_outcome(const WaitOutcome& outcome, std::string_view sn,
                                            OpReport& report) {
  const std::string hint = fmt::format("ovix device list --sn {}", sn);
  switch (outcome.kind) {
    case WaitOutcome::Kind::Back: {
      report.status = "ok";
      // Turns milliseconds into seconds with one decimal: 12340 becomes 123.4, then 123, then
      // 12.3.
      report.duration_s = std::round(static_cast<double>(outcome.elapsed.count()) / 100.0) / 10.0;
      // Still a success: the device was seen again, but this host has no address in its network,
      // so the user is warned and not given an error.
      if (outcome.broadcast_only) {
        const auto parsed = parse_device_address(outcome.address);
        write_to(Stream::Stderr, "\n");
        print_warning(
            fmt::format("device {} reappeared at {} via broadcast; host is not on subnet {}.x and "
                        "cannot connect directly",
                        sn, outcome.address, parsed ? first_octets(parsed->address) : ""));
      }
      // Faults in this list are warnings and do not fail the operation; a stop-level fault arrives
      // as an outcome of its own.
      for (const JointFaultReport& w : outcome.warnings) {
        print_warning(fmt::format("joint {} {} (0x{:04X})", w.joint, w.name, w.code));
      }
      return std::nullopt;
    }
    case WaitOutcome::Kind::BackAtPrevious:
      return CliError::make(
                 CliErrorCode::NotBack,
                 fmt::format(
                     "{} came back at its previous address {}; the new address did not take effect",
                     sn, outcome.address))
          .with_hint(hint);
    case WaitOutcome::Kind::StopFault:
      return CliError::make(
                 CliErrorCode::NotBack,
                 fmt::format("{} reports a stop-level fault on joint {}: {} (0x{:04X})", sn,
                             outcome.fault.joint, outcome.fault.name, outcome.fault.code))
          .with_hint(hint);
    case WaitOutcome::Kind::NotBack:
      return CliError::make(CliErrorCode::NotBack,
                            fmt::format("{} did not come back in time; last seen: {}", sn,
                                        outcome.last.text()))
          .with_hint(hint);
    case WaitOutcome::Kind::Interrupted:
      return CliError::make(CliErrorCode::Interrupted,
                            "interrupted while waiting for the device; it may still be rebooting");
  }
  // Reached only by a value outside the cases above, as each of them returns.
  return std::nullopt;
}

namespace {

/// The wait's outcome as `report_wait_outcome` gives it. A stop that cut the wait short came
/// after the reboot was sent: the run ends by it, and the human form says first that the device
/// may still be rebooting (the JSON forms carry it in the report's error), after the address the
/// device now holds when the reboot is to apply one (`saved`).
std::optional<CliError> wait_outcome_error(const WaitOutcome& outcome, std::string_view sn,
                                           OpReport& report, OutputMode mode,
                                           const std::optional<DeviceAddress>& saved = {}) {
  auto error = report_wait_outcome(outcome, sn, report);
  // Success and errors other than an interruption pass through unchanged.
  if (!error || error->reason != CliErrorCode::Interrupted) return error;
  if (saved) {
    error->message =
        fmt::format("the new address {} was written; {}", address_text(*saved), error->message);
  }
  if (mode == OutputMode::Human) print_warning(error->message);
  return error;
}

}  // namespace

// Runs the reboot from lookup to report. Each ending goes through `finish`, so that a record is
// left whichever step failed.
asio::awaitable<CommandResult> run_device_reboot(const DeviceSelection& selection,
                                                 const RebootArgs& args, OperationContext& outcome,
                                                 DeviceOpEnvironment environment) {
  const std::string sn = selection.target.sn.empty() ? std::string() : selection.target.sn.front();
  OpReport report;
  report.sn = sn;
  constexpr std::string_view kOp = "device.reboot";
  // Checked first, before the scan, because a run that cannot ask must not get as far as an open
  // session.
  if (!args.yes && !prompting_possible(selection.mode)) {
    co_return finish(selection, outcome, kOp, report, missing_yes_error(reboot_preconditions()));
  }
  const std::vector<HostInterface> interfaces = interfaces_of(environment);
  auto located = locate_op_device(selection, sn, interfaces, environment.host_kind, outcome);
  if (!located) co_return finish(selection, outcome, kOp, report, std::move(located.error()));
  auto session = verify_device_at(selection, *located, interfaces);
  if (!session) co_return finish(selection, outcome, kOp, report, std::move(session.error()));
  auto params = session_address_params(*session);
  auto state =
      read_saved_or_close(*session, *params, located->kind_name != "ovix_hand_2", located->address);
  if (!state) co_return finish(selection, outcome, kOp, report, std::move(state.error()));
  // When the saved IP could not be read, the running one stands in for it, paired with the saved
  // port. This is where the device is expected after the restart.
  const DeviceAddress saved{state->ip_not_read ? state->running_ip : state->saved_ip,
                            state->saved_port};
  // The report gives the saved address, while the prompt below shows the one the device runs at
  // now; the two differ when a change was written earlier but not applied.
  report.address = address_text(saved);
  if (!args.yes) {
    if (auto ended = confirm_or_close(*session, report, "reboot device",
                                      fmt::format("{} ({})", sn, address_text(located->address)))) {
      co_return finish(selection, outcome, kOp, report, std::move(ended->error));
    }
  }
  RebootEnded rebooted;
  WaitClock::time_point sent;
  {
    ProgressBar spinner =
        start_spinner_with_str(selection.mode, fmt::format("rebooting {}...", sn));
    // Taken before the request, so that time spent waiting for its answer counts towards the
    // return.
    sent = WaitClock::now();
    rebooted = reboot_and_close(*session, true);
    spinner.finish_and_clear();
  }
  if (rebooted.failure)
    co_return finish(selection, outcome, kOp, report, std::move(rebooted.failure));
  // A saved but not yet applied address can lie in a network this host is not on. The warning
  // comes before the wait, so that the alias can be added while the device restarts.
  if (!on_interface_network(interfaces, saved.address)) {
    if (auto alias = suggest_host_alias(environment.host_kind, interfaces, saved.address,
                                        located->found, located->host_address)) {
      print_warning(
          fmt::format("configure the host to reach {}: {}", alias->address, alias->command));
    }
  }
  const WaitOutcome waited = co_await wait_for_device(
      wait_inputs(selection, *located, saved, interfaces, environment, sent), selection.mode);
  // Comes after the wait on purpose: a device going down may answer the close late, and waiting
  // for it first would hold up the search for the device.
  co_await finish_close(std::move(rebooted.closing));
  auto error = wait_outcome_error(waited, sn, report, selection.mode);
  co_return finish(selection, outcome, kOp, report, std::move(error));
}

asio::awaitable<CommandResult> run_device_set_ip(const DeviceSelection& selection,
                                                 const SetIpArgs& args, OperationContext& outcome,
                                                 DeviceOpEnvironment environment) {
  const std::string sn = selection.target.sn.empty() ? std::string() : selection.target.sn.front();
  OpReport report;
  report.sn = sn;
  constexpr std::string_view kOp = "device.set_ip";
  // Parsed before anything else, so a malformed target ends the run without a scan or a look at
  // the interfaces.
  auto target = parse_set_ip_target(args.target);
  if (!target) co_return finish(selection, outcome, kOp, report, std::move(target.error()));
  // Refuses a target that this computer itself uses, as both would then claim one address. If the
  // interfaces cannot be listed, the check is skipped and the run goes on.
  if (auto all = platform::list_ipv4_interfaces()) {
    for (const platform::InterfaceAddress& a : *all) {
      if (parse_ipv4(a.address) == target->address) {
        co_return finish(
            selection, outcome, kOp, report,
            CliError::make(CliErrorCode::AddressInUse, fmt::format("{} is an address of this host",
                                                                   ipv4_text(target->address))));
      }
    }
  }
  CommandResult result =
      co_await run_device_set_ip_to(selection, args, *target, outcome, std::move(environment));
  co_return result;
}

// Takes a target that is already parsed. The checks that need no device come first, then the scan,
// then the session, and the write only after confirmation.
asio::awaitable<CommandResult> run_device_set_ip_to(const DeviceSelection& selection,
                                                    const SetIpArgs& args, SetIpTarget target,
                                                    OperationContext& outcome,
                                                    DeviceOpEnvironment environment) {
  const std::string sn = selection.target.sn.empty() ? std::string() : selection.target.sn.front();
  OpReport report;
  report.sn = sn;
  // Captures `report` by reference, so fields set further down are seen; `finish` gets its own
  // copy when the lambda is called.
  const auto end = [&](std::optional<CliError> error) {
    return finish(selection, outcome, "device.set_ip", report, std::move(error));
  };
  const std::vector<HostInterface> interfaces = interfaces_of(environment);
  const bool outside = !on_interface_network(interfaces, target.address);
  if (outside && !args.force) {
    co_return end(outside_target_error(selection.mode, sn, args, target.address));
  }
  // With `--no-reboot` there is no prompt, so neither `--yes` nor a terminal is needed.
  if (!args.no_reboot && !args.yes && !prompting_possible(selection.mode)) {
    co_return end(missing_yes_error(set_ip_preconditions()));
  }
  auto located = locate_op_device(selection, sn, interfaces, environment.host_kind, outcome);
  if (!located) co_return end(std::move(located.error()));
  if (auto taken = target_taken(*located, target.address)) co_return end(std::move(taken));
  // Waits until after the scan, because the suggested alias must avoid the addresses of the
  // devices found.
  if (outside) warn_outside_target(*located, target.address, interfaces, environment.host_kind);
  const AddressChange change{selection,
                             args,
                             *located,
                             {target.address, target.port.value_or(located->address.port)},
                             located->kind_name != "ovix_hand_2"};
  // Set before the session is opened, so a failure from here on still reports both addresses.
  report.address_before = address_text(located->address);
  report.address_after = address_text(change.request);

  auto session = verify_device_at(selection, *located, interfaces);
  if (!session) co_return end(std::move(session.error()));
  auto params = session_address_params(*session);
  auto state = read_saved_or_close(*session, *params, change.ip_readback_saved, located->address);
  if (!state) co_return end(std::move(state.error()));
  const AddressChangeState kind = address_change_kind(*state, change.request);
  // Nothing is left to do when the device already runs at the request, or has it saved and no
  // reboot is wanted.
  if (kind == AddressChangeState::RunsAtRequest ||
      (kind == AddressChangeState::SavedNotRunning && args.no_reboot)) {
    // The second-generation hand's repeated write needs the open session, so it comes before the
    // close. If it fails, `finish` replaces the status set below with "failed".
    std::optional<CliError> error = confirm_hand2_address(*params, change);
    close_device_session(*session);
    report.status = kind == AddressChangeState::RunsAtRequest ? "already_at" : "already_written";
    co_return end(std::move(error));
  }
  if (!args.no_reboot && !args.yes) {
    if (auto ended =
            confirm_or_close(*session, report, "apply IP and reboot",
                             fmt::format("{} ({} → {})", sn, address_text(located->address),
                                         address_text(change.request)))) {
      co_return end(std::move(ended->error));
    }
  }
  // The session is given away here, on failure too, so nothing below may use or close it.
  Applied applied = apply_address_change(change, *session, *params, *state, kind);
  if (applied.failure) co_return end(std::move(applied.failure));
  if (args.no_reboot) {
    report.status = "written";
    co_return end(std::nullopt);
  }
  WaitInputs in =
      wait_inputs(selection, *located, change.request, interfaces, environment, applied.sent);
  // Set for the second-generation hand, whose saved address could not be read back and so is not
  // certain.
  in.accept_anywhere = !change.ip_readback_saved;
  const WaitOutcome waited = co_await wait_for_device(std::move(in), selection.mode);
  co_await finish_close(std::move(applied.closing));
  auto error = wait_outcome_error(waited, sn, report, selection.mode, change.request);
  if (!error && first_octets(located->address.address) != first_octets(change.request.address)) {
    suggest_alias_removal(interfaces, located->address.address, environment.host_kind);
  }
  co_return end(std::move(error));
}

}  // namespace ovix::cli
