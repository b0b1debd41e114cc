#pragma once

// The rows and the report of `device list`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/write.hpp"
#include "cli/host_network.hpp"
#include "cli/target.hpp"
#include "output/cli_error.hpp"

namespace ovix::cli {

/// How this host can reach a listed device.
enum class LinkStatus : std::uint8_t {
  Reachable = 0,
  Busy = 1,
  Offline = 2,
  Unroutable = 3,
  Conflict = 4
};

/// "reachable", "busy", "offline", "unroutable" or "conflict".
std::string_view link_status_word(LinkStatus status) noexcept;

/// One row of `device list`.
struct DeviceListRow {
  std::optional<std::string> name;  ///< always null in this command
  std::string sn;
  std::optional<std::string> device_type;
  std::optional<std::string> handedness;
  std::string address;
  std::optional<std::string> transport;
  std::optional<LinkStatus> status;
  std::optional<std::string> firmware_version;
  std::optional<std::string> firmware_latest;
  std::optional<std::string> channel;
  bool selected = false;
  std::optional<std::string> last_seen;
  bool unprobed = false;  ///< not written: the probe did not finish in time
  friend bool operator==(const DeviceListRow&, const DeviceListRow&) = default;
};

/// The report of `device list`, also written when the command fails.
struct DeviceListReport {
  std::vector<DeviceListRow> devices;
  std::optional<std::string> next;
  std::optional<CliError> error;
  /// Human form only: whether probing ran (the Firmware and Status columns).
  bool probed = false;
};

void write_json(base::json::Writer& writer, const DeviceListRow& row);
/// `devices`, then `next` and `error` when present.
void write_json(base::json::Writer& writer, const DeviceListReport& report);
/// "found {n} device(s)", then the device table when there are rows.
std::string human_text(const DeviceListReport& report);

/// The device's IPv4 address: its IP column, else its address ("udp/" or "tcp/" removed;
/// "IP:PORT" or a bare address).
std::optional<Ipv4> device_ipv4(const FoundDevice& device);

/// The serial numbers of devices that share an IPv4 address with a device of another serial.
std::vector<std::string> find_address_conflicts(const std::vector<FoundDevice>& devices);

/// The status before probing: conflict, busy (reached through "zenoh://"), none for a link
/// that is no network link or a device without IPv4 address or one on a host network, else
/// unroutable.
std::optional<LinkStatus> classify_link(const FoundDevice& device,
                                        const std::vector<std::string>& conflicts,
                                        const std::vector<HostAddress>& host_networks);

/// Selected rows first, offline rows last, otherwise by serial number (stable).
void sort_device_list_rows(std::vector<DeviceListRow>& rows);

/// The suggested next command after probing (see the listing's rules); none when none.
std::optional<std::string> next_suggestion(const std::vector<DeviceListRow>& rows);

/// The first row (in display order) whose status is reachable.
const DeviceListRow* first_reachable_row(const std::vector<DeviceListRow>& rows);

}  // namespace ovix::cli
