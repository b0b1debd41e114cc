/*
 * Turns the rows of a device listing into output and works out what they show: the link status
 * known before probing, the display order, the suggested next command, and the JSON and table
 * forms. The result of find_address_conflicts over the whole scan is an input of classify_link, so
 * it has to be computed first. Both next_suggestion and first_reachable_row take the first match
 * in the given order, so sorting the rows decides which device they name. Nothing is kept between
 * calls except the command table cached for checking suggestions.
 */
#include "commands/device/list_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/order/listing_order.hpp"
#include "cli/table.hpp"
#include "commands/common/cli_definition.hpp"
#include "commands/common/ip_address.hpp"
#include "commands/common/retry_command.hpp"
#include "output/error_object.hpp"

namespace ovix::cli {
namespace {

/// Whether the command words of a suggested line ("ovix doctor --sn X": "doctor") name
/// commands of this program.
bool names_known_command(std::string_view line) {
  // Built on the first call and kept, because `cmd` below walks pointers into this tree.
  static const args::Command root = cli_command();
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= line.size()) {
    const std::size_t blank = line.find(' ', start);
    words.emplace_back(line.substr(start, blank == std::string_view::npos ? blank : blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  if (words.empty() || words.front() != "ovix") return false;
  const args::Command* cmd = &root;
  bool any = false;
  // The walk stops at the first word that starts with "-", so "ovix doctor --sn X" looks up only
  // "doctor" and the option's value is never taken for a command. A bare "ovix" leaves `any` false
  // and is refused.
  for (std::size_t i = 1; i < words.size() && !words[i].starts_with("-"); ++i) {
    const args::Command* sub = cmd->find_subcommand(words[i]);
    if (sub == nullptr) return false;
    cmd = sub;
    any = true;
  }
  return any;
}

}  // namespace

std::string_view link_status_word(LinkStatus status) noexcept {
  switch (status) {
    case LinkStatus::Reachable:
      return "reachable";
    case LinkStatus::Busy:
      return "busy";
    case LinkStatus::Offline:
      return "offline";
    case LinkStatus::Unroutable:
      return "unroutable";
    case LinkStatus::Conflict:
      return "conflict";
  }
  return "reachable";
}

// Absent values are written as null, so a row has the same keys in the same order whatever is
// known about the device. The order of the calls is the order in the output, and the JSON test
// compares the exact text.
void write_json(base::json::Writer& writer, const DeviceListRow& row) {
  writer.begin_object();
  base::json::write_or_null(writer, "name", row.name);
  writer.key("sn");
  writer.string(row.sn);
  base::json::write_or_null(writer, "device_type", row.device_type);
  base::json::write_or_null(writer, "handedness", row.handedness);
  writer.key("address");
  writer.string(row.address);
  base::json::write_or_null(writer, "transport", row.transport);
  writer.key("status");
  if (row.status) {
    writer.string(link_status_word(*row.status));
  } else {
    writer.null();
  }
  base::json::write_or_null(writer, "firmware_version", row.firmware_version);
  base::json::write_or_null(writer, "firmware_latest", row.firmware_latest);
  base::json::write_or_null(writer, "channel", row.channel);
  writer.key("selected");
  writer.boolean(row.selected);
  base::json::write_or_null(writer, "last_seen", row.last_seen);
  writer.end_object();
}

// Unlike the fields of a row, `next` and `error` lose their key when they are absent. `devices` is
// written even for a failed command, then as an empty array if no row was collected.
void write_json(base::json::Writer& writer, const DeviceListReport& report) {
  writer.begin_object();
  writer.key("devices");
  writer.begin_array();
  for (const DeviceListRow& row : report.devices) write_json(writer, row);
  writer.end_array();
  if (report.next) {
    writer.key("next");
    writer.string(*report.next);
  }
  if (report.error) {
    writer.key("error");
    writer.value(ErrorObject::to_value(*report.error));
  }
  writer.end_object();
}

std::string human_text(const DeviceListReport& report) {
  std::string out = fmt::format("found {} device(s)", report.devices.size());
  if (report.devices.empty()) return out;
  // One selected row adds the marker column to the whole table and moves the serial number from
  // index 0 to 1. That is why three leading columns are kept whole with the marker and two without
  // it.
  const bool marker = std::any_of(report.devices.begin(), report.devices.end(),
                                  [](const DeviceListRow& r) { return r.selected; });
  // After probing the column is there even if no device told its version; without probing it
  // appears only when some row has one.
  const bool firmware = report.probed || std::any_of(report.devices.begin(), report.devices.end(),
                                                     [](const DeviceListRow& r) {
                                                       return r.firmware_version.has_value();
                                                     });
  Table table = new_table();
  std::vector<Cell> header;
  if (marker) header.emplace_back("");
  for (const char* title : {"SN", "Device Type", "Handedness", "Address"})
    header.emplace_back(title);
  if (firmware) header.emplace_back("Firmware");
  if (report.probed) header.emplace_back("Status");
  table.set_header(std::move(header));
  // The marker, serial number and device type are never wrapped or shortened.
  for (std::size_t i = 0; i < (marker ? 3u : 2u); ++i) table.keep_whole(i);
  // Cells are added under the same conditions and in the same order as the header titles; a new
  // column has to be added in both places or the values shift.
  for (const DeviceListRow& row : report.devices) {
    std::vector<Cell> cells;
    if (marker) cells.emplace_back(row.selected ? ">" : "");
    cells.emplace_back(row.sn);
    cells.emplace_back(row.device_type.value_or("-"));
    cells.emplace_back(row.handedness.value_or("-"));
    cells.emplace_back(row.address);
    if (firmware) cells.emplace_back(row.firmware_version.value_or("-"));
    if (report.probed) {
      // Tested before the status, so a row that is both offline and unprobed shows "unprobed".
      if (row.unprobed) {
        cells.push_back(status_cell("unprobed"));
      } else if (row.status) {
        cells.push_back(status_cell(link_status_word(*row.status)));
      } else {
        cells.emplace_back("-");
      }
    }
    table.add_row(std::move(cells));
  }
  out += "\n";
  out += table.render();
  return out;
}

std::optional<Ipv4> device_ipv4(const FoundDevice& device) {
  if (device.ip) {
    if (auto a = parse_ipv4(*device.ip)) return a;
  }
  std::string_view address = strip_link_prefix(device.address);
  if (address.starts_with("udp://")) address.remove_prefix(6);
  if (auto with_port = parse_device_address(address)) return with_port->address;
  return parse_ipv4(address);
}

std::vector<std::string> find_address_conflicts(const std::vector<FoundDevice>& devices) {
  std::map<Ipv4, std::set<std::string>> by_address;
  for (const FoundDevice& d : devices) {
    if (auto a = device_ipv4(d)) by_address[*a].insert(d.serial_number);
  }
  std::vector<std::string> out;
  for (const FoundDevice& d : devices) {
    const auto a = device_ipv4(d);
    if (!a || by_address[*a].size() < 2) continue;
    // Keeps the order of discovery and lists a serial number once, even if it was found on several
    // shared links.
    if (std::find(out.begin(), out.end(), d.serial_number) == out.end())
      out.push_back(d.serial_number);
  }
  return out;
}

std::optional<LinkStatus> classify_link(const FoundDevice& device,
                                        const std::vector<std::string>& conflicts,
                                        const std::vector<HostAddress>& host_networks) {
  // The match is by serial number, not by link, so another link of a conflicting device is marked
  // as well. It comes first and therefore wins over busy.
  if (std::find(conflicts.begin(), conflicts.end(), device.serial_number) != conflicts.end()) {
    return LinkStatus::Conflict;
  }
  if (device.address.starts_with("zenoh://")) return LinkStatus::Busy;
  const unsigned kind = transport_kind_of(device.transport);
  if (kind != 0 && kind != 2) return std::nullopt;
  const auto address = device_ipv4(device);
  if (!address) return std::nullopt;
  if (on_host_network(host_networks, *address)) return std::nullopt;
  return LinkStatus::Unroutable;
}

void sort_device_list_rows(std::vector<DeviceListRow>& rows) {
  base::order::stable_sort_by(
      rows,
      [](const DeviceListRow& row) {
        // An empty status compares unequal to Offline, so rows with no status sort among the
        // online ones.
        return base::order::DeviceRowKey{row.selected, row.status == LinkStatus::Offline, row.sn};
      },
      base::order::device_row_before);
}

// An unroutable device wins even when others are reachable. Failing that, any reachable, busy or
// conflicting row suppresses the general "ovix doctor", and only a conflict still gives a line. An
// empty list, or one with only offline or undecided rows, gets the general line.
std::optional<std::string> next_suggestion(const std::vector<DeviceListRow>& rows) {
  auto first_with = [&](LinkStatus s) -> const DeviceListRow* {
    for (const DeviceListRow& r : rows) {
      if (r.status == s) return &r;
    }
    return nullptr;
  };
  std::optional<std::string> line;
  if (const DeviceListRow* r = first_with(LinkStatus::Unroutable)) {
    // Quoted so that the line can be pasted into a shell: the serial it's becomes 'it'\''s'.
    line = "ovix doctor --sn " + posix_shell_word(r->sn);
  } else if (first_with(LinkStatus::Reachable) || first_with(LinkStatus::Busy) ||
             first_with(LinkStatus::Conflict)) {
    if (const DeviceListRow* c = first_with(LinkStatus::Conflict))
      line = "ovix doctor --sn " + posix_shell_word(c->sn);
  } else {
    line = "ovix doctor";
  }
  if (line && !names_known_command(*line)) return std::nullopt;
  return line;
}

// The pointer refers into `rows` and is valid only until that vector is changed or destroyed. It
// is null when no row qualifies; a reachable row marked `unprobed` is passed over.
const DeviceListRow* first_reachable_row(const std::vector<DeviceListRow>& rows) {
  for (const DeviceListRow& r : rows) {
    if (r.status == LinkStatus::Reachable && !r.unprobed) return &r;
  }
  return nullptr;
}

}  // namespace ovix::cli
