#pragma once

// The address change of `device set-ip`: reading what the device has saved, writing the new
// address and data port with read-back and restore of the previous values, and the texts and
// codes of every outcome.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "cli/host_network.hpp"
#include "commands/common/ip_address.hpp"
#include "output/cli_error.hpp"
#include "output/output_mode.hpp"
#include "sdk/error.hpp"

namespace ovix::cli {

struct DeviceSession;

/// A failed parameter read or write: the SDK's error or the command line's.
using ParamError = std::variant<sdk::SdkError, CliError>;
std::string param_error_text(const ParamError& error);

/// The two address parameters of a device: GET gives the JSON value, SET takes the value text.
class AddressParams {
 public:
  virtual ~AddressParams() = default;
  virtual Result<base::json::Value, ParamError> get(std::string_view path) = 0;
  virtual Result<void, ParamError> set(std::string_view path, const std::string& value_text) = 0;
};

/// "ip_address" (text) and "data_port" (u16) of an open session.
std::unique_ptr<AddressParams> session_address_params(const DeviceSession& session);

/// Outcome kinds of an address write: 0 rejected, 1 outcome unknown, 2 failed, 3 restore
/// incomplete, 4 read-back mismatch.
struct WriteFailure {
  int kind = 2;
  std::string message;
  friend bool operator==(const WriteFailure&, const WriteFailure&) = default;
};

/// The code of a kind: `write_rejected`, `outcome_unknown`, `write_failed`,
/// `restore_incomplete`, `readback_mismatch`.
CliErrorCode write_outcome_code(int kind) noexcept;

/// Kind 1 for `outcome_unknown`, a disconnection or a time-out; 0 for a refused access or
/// invalid data; 2 otherwise. The message is the error's text.
WriteFailure classify_write_error(const ParamError& error);
/// "failed to write {path}: {message}", with " (the value may already be saved on the
/// device)" for kind 1.
WriteFailure write_failure_text(std::string_view path, const ParamError& error);

/// The saved port: GET "data_port", a JSON unsigned integer below 65536.
Result<std::uint16_t, WriteFailure> read_data_port_param(AddressParams& params);
/// The saved IPv4 address: GET "ip_address", a JSON string "a.b.c.d" (a "/..." suffix and
/// surrounding white space ignored).
Result<Ipv4, WriteFailure> read_ip_address_param(AddressParams& params);

/// What the device has now.
struct AddressState {
  Ipv4 running_ip{};
  std::uint16_t running_port = 0;
  std::uint16_t saved_port = 0;
  bool ip_not_read = false;  ///< then `running_ip` stands for the saved address
  Ipv4 saved_ip{};
  friend bool operator==(const AddressState&, const AddressState&) = default;
};

/// Reads "data_port", then "ip_address" when `ip_readback_saved`.
Result<AddressState, WriteFailure> read_saved_address(AddressParams& params, bool ip_readback_saved,
                                                      const DeviceAddress& running);

/// Where the device stands against `request` (`address_change_state`).
AddressChangeState address_change_kind(const AddressState& state, const DeviceAddress& request);

/// Writes "ip_address" (and "data_port" when the port changes), reads back, restores the
/// previous values on a failure or mismatch. Success: whether the port changed.
Result<bool, WriteFailure> write_address_with_readback(AddressParams& params,
                                                       const AddressState& state, const Ipv4& ip,
                                                       std::uint16_t port);

/// "ovix" [" --json" | " --jsonl"] " device set-ip --sn {sn} {address}" [" --no-reboot"] [" -y"].
std::string set_ip_retry_command(OutputMode mode, std::string_view sn, std::string_view address,
                                 bool no_reboot, bool yes);

/// The message gets "; Zede 2 IP readback only shows the running address. Device status cannot
/// confirm whether the IP was saved. Check the device before deciding whether to retry" and the
/// hint "ovix device list --sn {sn}".
CliError add_hand2_readback_note(CliError error, std::string_view sn);

/// The error of a failed confirming write of "ip_address" on a second-generation hand.
CliError hand2_confirm_error(const ParamError& error, std::string_view sn);

}  // namespace ovix::cli
