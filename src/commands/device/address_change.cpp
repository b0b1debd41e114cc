/*
 * Changes the address and data port a device has saved, and turns each failure into a kind, a
 * message and an error code. `read_saved_address` collects an `AddressState`,
 * `address_change_kind` compares it with the request, and `write_address_with_readback` takes its
 * restore values from it, so the state has to be read before the write starts. Parameter errors
 * pass through `classify_write_error`, and the resulting kind decides whether a failed port write
 * is also undone and which code a confirming write reports.
 */
#include "commands/device/address_change.hpp"

#include <fmt/format.h>

#include "base/json/write.hpp"
#include "base/text/split.hpp"
#include "cli/session.hpp"
#include "commands/common/retry_command.hpp"
#include "sdk/client_error.hpp"

namespace ovix::cli {
namespace {

// The result is a view into the caller's text and must not outlive it. Text made up only of these
// four characters gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

/// The address parameters over the session's client connection, each by its own type.
class SessionParams final : public AddressParams {
 public:
  // A null connection is accepted here; each later read or write then reports a disconnection.
  explicit SessionParams(std::shared_ptr<client::ClientManager> connection)
      : connection_(std::move(connection)) {}

  Result<base::json::Value, ParamError> get(std::string_view path) override {
    if (!connection_) return fail(ParamError(sdk::SdkError::disconnected()));
    // The port is read as 16 bits and widened into the unsigned JSON number that
    // `read_data_port_param` expects. Any other path is read as text.
    if (path == "data_port") {
      auto port = connection_->get<std::uint16_t>(path);
      if (!port) return fail(ParamError(sdk::from_client_error(port.error())));
      return base::json::Value(static_cast<std::uint64_t>(*port));
    }
    auto text = connection_->get<std::string>(path);
    if (!text) return fail(ParamError(sdk::from_client_error(text.error())));
    return base::json::Value(*text);
  }

  Result<void, ParamError> set(std::string_view path, const std::string& value_text) override {
    if (!connection_) return fail(ParamError(sdk::SdkError::disconnected()));
    Result<void, client::ClientError> written;
    if (path == "data_port") {
      unsigned long port = 0;
      try {
        port = std::stoul(value_text);
      } catch (...) {
        port = 70000;
      }
      if (port > 65535)
        return fail(ParamError(sdk::SdkError::invalid_data("data_port " + value_text)));
      written = connection_->set<std::uint16_t>(path, static_cast<std::uint16_t>(port));
    } else {
      written = connection_->set<std::string>(path, value_text);
    }
    if (!written) return fail(ParamError(sdk::from_client_error(written.error())));
    return {};
  }

 private:
  std::shared_ptr<client::ClientManager> connection_;
};

}  // namespace

std::string param_error_text(const ParamError& error) {
  if (const auto* sdk = std::get_if<sdk::SdkError>(&error)) return sdk->message();
  return std::get<CliError>(error).message;
}

std::unique_ptr<AddressParams> session_address_params(const DeviceSession& session) {
  return std::make_unique<SessionParams>(session.device.connection());
}

// A kind outside 0 to 4 gives `SdkError`.
CliErrorCode write_outcome_code(int kind) noexcept {
  switch (kind) {
    case 0:
      return CliErrorCode::WriteRejected;
    case 1:
      return CliErrorCode::OutcomeUnknown;
    case 2:
      return CliErrorCode::WriteFailed;
    case 3:
      return CliErrorCode::RestoreIncomplete;
    case 4:
      return CliErrorCode::ReadbackMismatch;
    default:
      return CliErrorCode::SdkError;
  }
}

WriteFailure classify_write_error(const ParamError& error) {
  WriteFailure out{2, param_error_text(error)};
  // Returning here for every `CliError` keeps the `std::get` below from throwing on the other
  // alternative.
  if (const auto* cli = std::get_if<CliError>(&error)) {
    if (cli->reason == CliErrorCode::OutcomeUnknown) out.kind = 1;
    return out;
  }
  using K = sdk::SdkError::Kind;
  // A lost connection or a time-out does not tell whether the device took the value, hence kind 1.
  // Refused access and invalid data count as a rejection, and everything else stays at kind 2.
  switch (std::get<sdk::SdkError>(error).kind()) {
    case K::Disconnected:
    case K::ConnectionTimeout:
    case K::OperationTimeout:
      out.kind = 1;
      break;
    case K::AccessDenied:
    case K::InvalidData:
      out.kind = 0;
      break;
    default:
      break;
  }
  return out;
}

WriteFailure write_failure_text(std::string_view path, const ParamError& error) {
  WriteFailure f = classify_write_error(error);
  f.message = fmt::format("failed to write {}: {}", path, f.message);
  if (f.kind == 1) f.message += " (the value may already be saved on the device)";
  return f;
}

// A failed GET is sorted by the same rules as a failed write, so a read that times out gives kind
// 1, while an unusable value gives kind 2.
Result<std::uint16_t, WriteFailure> read_data_port_param(AddressParams& params) {
  auto value = params.get("data_port");
  if (!value) return fail(classify_write_error(value.error()));
  if (value->is_number()) {
    const auto& n = value->as_number();
    if (n.is_integer()) {
      // The range check comes before the cast, which would otherwise wrap 70000 to 4464. A value
      // such as -1 or 70000 falls through to the failure below, which quotes it.
      if (const auto u = n.as_u64(); u && *u < 65536) return static_cast<std::uint16_t>(*u);
    }
  }
  return fail(WriteFailure{2, "unexpected data_port value: " + base::json::to_compact(*value)});
}

Result<Ipv4, WriteFailure> read_ip_address_param(AddressParams& params) {
  auto value = params.get("ip_address");
  if (!value) return fail(classify_write_error(value.error()));
  if (value->is_string()) {
    std::string_view text = value->as_string();
    if (const auto slash = text.find('/'); slash != std::string_view::npos)
      text = text.substr(0, slash);
    if (auto ip = parse_ipv4(trim(text))) return *ip;
  }
  return fail(WriteFailure{2, "unexpected ip_address value: " + base::json::to_compact(*value)});
}

Result<AddressState, WriteFailure> read_saved_address(AddressParams& params, bool ip_readback_saved,
                                                      const DeviceAddress& running) {
  AddressState state;
  state.running_ip = running.address;
  state.running_port = running.port;
  // The port comes first, and its failure ends the call before the address is requested. When the
  // address is not read, `saved_ip` keeps its default and `ip_not_read` marks it as meaningless.
  auto port = read_data_port_param(params);
  if (!port) return fail(std::move(port.error()));
  state.saved_port = *port;
  state.ip_not_read = !ip_readback_saved;
  if (ip_readback_saved) {
    auto ip = read_ip_address_param(params);
    if (!ip) return fail(std::move(ip.error()));
    state.saved_ip = *ip;
  }
  return state;
}

AddressChangeState address_change_kind(const AddressState& state, const DeviceAddress& request) {
  DeviceAddresses d;
  d.current_address = state.running_ip;
  d.current_port = state.running_port;
  d.data_port = state.saved_port;
  // The saved address stays empty when it was not read, so the default in `saved_ip` is not
  // compared as if the device had reported it.
  if (!state.ip_not_read) d.saved_address = state.saved_ip;
  return address_change_state(d, request);
}

Result<bool, WriteFailure> write_address_with_readback(AddressParams& params,
                                                       const AddressState& state, const Ipv4& ip,
                                                       std::uint16_t port) {
  // Restore values are fixed before the first write, because afterwards the device may no longer
  // report them.
  const Ipv4 old_ip = state.ip_not_read ? state.running_ip : state.saved_ip;
  const std::uint16_t old_port = state.saved_port;
  const bool port_changed = port != old_port;
  if (auto written = params.set("ip_address", ipv4_text(ip)); !written) {
    return fail(write_failure_text("ip_address", written.error()));
  }
  if (port_changed) {
    if (auto written = params.set("data_port", std::to_string(port)); !written) {
      const WriteFailure first = write_failure_text("data_port", written.error());
      // Failures are collected instead of returned at once, so the port is still attempted after
      // the address could not be restored, and the message can name both.
      std::vector<std::string> restore_failures;
      if (auto r = params.set("ip_address", ipv4_text(old_ip)); !r) {
        restore_failures.push_back(fmt::format("ip_address -> {}: {}", ipv4_text(old_ip),
                                               classify_write_error(r.error()).message));
      }
      // With an unknown outcome the new port may already be saved, so the old one is written over
      // it. For other kinds the port is left alone.
      if (first.kind == 1) {
        if (auto r = params.set("data_port", std::to_string(old_port)); !r) {
          restore_failures.push_back(fmt::format("data_port -> {}: {}", old_port,
                                                 classify_write_error(r.error()).message));
        }
      }
      if (!restore_failures.empty()) {
        return fail(WriteFailure{3, fmt::format("{}; restore failed ({})", first.message,
                                                base::join(restore_failures, "; "))});
      }
      return fail(first);
    }
  }
  // The writes were accepted by now, so a failed read-back leaves the outcome unknown: it becomes
  // kind 1 whatever its own kind was, and nothing is restored.
  auto read_port = read_data_port_param(params);
  if (!read_port)
    return fail(WriteFailure{1, "written but readback failed: " + read_port.error().message});
  std::optional<Ipv4> read_ip;
  if (!state.ip_not_read) {
    auto got = read_ip_address_param(params);
    if (!got) return fail(WriteFailure{1, "written but readback failed: " + got.error().message});
    read_ip = *got;
  }
  // Without an address read-back, `read_ip` is empty and the port alone decides.
  if (*read_port == port && (!read_ip || *read_ip == ip)) return port_changed;

  const std::string what = read_ip ? fmt::format("{}:{}", ipv4_text(*read_ip), *read_port)
                                   : fmt::format("data_port {}", *read_port);
  std::vector<std::string> restore_failures;
  if (auto r = params.set("ip_address", ipv4_text(old_ip)); !r) {
    restore_failures.push_back("ip_address: " + classify_write_error(r.error()).message);
  }
  // An unchanged port was not written by this call, so only the address is put back.
  if (port_changed) {
    if (auto r = params.set("data_port", std::to_string(old_port)); !r) {
      restore_failures.push_back("data_port: " + classify_write_error(r.error()).message);
    }
  }
  const std::string message =
      fmt::format("read back {} after writing {}:{}", what, ipv4_text(ip), port);
  // Kind 4 means that the restoring writes were accepted; one failure among them turns the result
  // into kind 3.
  if (!restore_failures.empty()) {
    return fail(WriteFailure{3, fmt::format("{}; restoring the original values failed ({})",
                                            message, base::join(restore_failures, ", "))});
  }
  return fail(WriteFailure{4, message});
}

std::string set_ip_retry_command(OutputMode mode, std::string_view sn, std::string_view address,
                                 bool no_reboot, bool yes) {
  std::string line = "ovix";
  if (mode == OutputMode::Json) line += " --json";
  if (mode == OutputMode::Jsonl) line += " --jsonl";
  // Each of the two values is quoted as a single shell word, so a serial number "a b" is printed
  // as 'a b' and the command can be pasted.
  line += fmt::format(" device set-ip --sn {} {}", posix_shell_word(sn), posix_shell_word(address));
  if (no_reboot) line += " --no-reboot";
  if (yes) line += " -y";
  return line;
}

CliError add_hand2_readback_note(CliError error, std::string_view sn) {
  error.message +=
      "; Zede 2 IP readback only shows the running address. Device status cannot confirm whether "
      "the IP was saved. Check the device before deciding whether to retry";
  error.hint = fmt::format("ovix device list --sn {}", sn);
  return error;
}

// A `CliError` keeps its own code and hint, while an SDK error gets its code from its kind. A
// time-out thus becomes `OutcomeUnknown` and receives the read-back note; refused access becomes
// `WriteRejected` and does not.
CliError hand2_confirm_error(const ParamError& error, std::string_view sn) {
  CliError out;
  if (const auto* cli = std::get_if<CliError>(&error)) {
    out = *cli;
  } else {
    const WriteFailure f = classify_write_error(error);
    out = CliError::make(write_outcome_code(f.kind), f.message);
  }
  // The prefix goes on before the note, which is appended to the finished message.
  out.message = "failed to confirm ip_address on Zede 2: " + out.message;
  if (out.reason == CliErrorCode::OutcomeUnknown) out = add_hand2_readback_note(std::move(out), sn);
  return out;
}

}  // namespace ovix::cli
