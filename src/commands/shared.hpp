#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args/command.hpp"
#include "base/result.hpp"
#include "client/manager/capability_table.hpp"
#include "commands/device_kind.hpp"

namespace ovix::cli {

/// The command line that repeats this run with the serial number `sn`: for `get`, `sub` and
/// `resources` the arguments as POSIX single-quoted words ("ovix 'get' 'p' '--sn' 'SN1'"), the
/// two words "--sn" and `sn` before a lone "--" or at the end; for every other command
/// "ovix device list --sn " + `sn`.
std::string sn_retry_command(const args::Command& root, const std::vector<std::string>& argv,
                             std::string_view sn);

/// `text` as one POSIX shell word in single quotes ("it's" becomes 'it'\''s').
std::string posix_single_quoted(std::string_view text);

/// The data root: the home directory (`sdk::resolve_home_dir`) joined with ".ovix"; none when
/// no home directory is known. Creates nothing.
std::optional<std::filesystem::path> ovix_data_dir();

/// An IPv4 address with an optional port.
struct SetIpTarget {
  std::array<std::uint8_t, 4> address{};
  std::optional<std::uint16_t> port;
  friend bool operator==(const SetIpTarget&, const SetIpTarget&) = default;
};
/// `device set-ip` target: "A.B.C.D" or "A.B.C.D:PORT" with 7400 <= PORT <= 65535, PORT != 50000.
std::optional<SetIpTarget> parse_set_ip_address(std::string_view text);

struct DeviceAddress {
  std::array<std::uint8_t, 4> address{};
  std::uint16_t port = 0;
  friend bool operator==(const DeviceAddress&, const DeviceAddress&) = default;
};
/// "udp://A.B.C.D:PORT" or "A.B.C.D:PORT", port 0 to 65535.
std::optional<DeviceAddress> parse_device_address(std::string_view text);

/// Where a device stands against a set-ip target: 0 already there, 1 stored but not in effect,
/// 2 not stored.
struct DeviceAddresses {
  std::array<std::uint8_t, 4> current_address{};
  std::uint16_t current_port = 0;
  std::uint16_t data_port = 0;  ///< the data port the device reports
  std::optional<std::array<std::uint8_t, 4>> saved_address;
};
int address_change_state(const DeviceAddresses& device, const DeviceAddress& target);

/// "1.2.0 (abc)" with a non-empty detail, "1.2.0" without; none without a version.
std::optional<std::string> format_version_with_detail(const std::optional<std::string>& version,
                                                      const std::optional<std::string>& detail);

/// Semantic-version order (pre-releases before their release); both texts must parse.
bool version_less(std::string_view a, std::string_view b);

/// Whether at least one of three optional yes/no settings is set.
bool any_setting_given(std::optional<bool> a, std::optional<bool> b, std::optional<bool> c);

/// "A.B.C.D/N" (N <= 32) as (address, prefix), dropping 127.0.0.0/8 and 0.0.0.0.
std::optional<std::pair<std::array<std::uint8_t, 4>, unsigned>> usable_ipv4_network(
    std::string_view text);

/// The process arguments as texts, every invalid UTF-8 sequence replaced by U+FFFD.
std::vector<std::string> raw_argument_texts(const std::vector<std::string>& argv);

/// "warning: '{old}' will be removed in a future release; use '{new}'" on standard error.
void warn_deprecated_argument(std::string_view old_form, std::string_view new_form);

/// What firmware compatibility rests on: the serial number (never blank) and the hardware
/// version "{major}.{minor}.{patch}" when the device reports one.
struct DeviceIdentity {
  std::string serial_number;
  std::optional<std::string> hardware_version;
  friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

/// A failure with its context: the display text is `context`, then ": " and `cause` when
/// there is one.
struct ContextError {
  std::string context;
  std::optional<std::string> cause;
  std::string text() const { return cause ? context + ": " + *cause : context; }
  friend bool operator==(const ContextError&, const ContextError&) = default;
};

/// The three version bytes a device reports, or none when it reports no hardware version.
using HardwareVersionBytes = std::optional<std::array<std::uint8_t, 3>>;

/// The identity of a device from its serial number and the result of reading its hardware
/// version. A failed read gives "failed to read device hardware version; firmware
/// compatibility is unknown" with the read's error as cause; a serial number with nothing but
/// white space gives "device reported an empty serial number".
Result<DeviceIdentity, ContextError> device_identity(
    std::string_view serial_number,
    const Result<HardwareVersionBytes, std::string>& hardware_version);

/// Whether the scanned device with `serial` may serve a doctor item. An item that names a
/// device kind ("ovix_glove", "ovix_hand_2", "ovix_hand") takes only devices whose serial
/// number has a device-kind row of exactly that name; then the wanted type and side filters
/// must pass (`device_matches_filters`).
bool item_candidate_matches(std::string_view serial, std::optional<std::string_view> item_kind,
                            std::optional<DeviceKind> wanted_type,
                            std::optional<HandSide> wanted_side);

/// The schema id of the first resource whose path equals `path` exactly, or none.
std::optional<std::uint16_t> schema_id_of_path(const std::vector<client::ResourceEntry>& resources,
                                               std::string_view path);

}  // namespace ovix::cli
