#include "doctor/device_discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "base/text/ascii.hpp"
#include "base/text/ipv4.hpp"
#include "base/text/trim.hpp"
#include "core/codec/json_value_impl.hpp"

namespace ovix::doctor {
namespace {

constexpr std::string_view kId = "device_discovery";
constexpr std::string_view kLabel = "Device discovery";
constexpr std::string_view kNotAttempted = "not attempted: no UDP devices";
constexpr std::string_view kNoDevicesFix =
    "check the host firewall (ensure ovix / terminal may receive UDP on private/public "
    "networks); check device power, cables, and IP configuration";
constexpr std::string_view kSubnetFix =
    "ensure the host has a network interface in the same subnet as the device; check cables "
    "and IP configuration";

constexpr std::string_view kPortAccessFix =
    "give this user read and write access to the port: add the user to the group that owns it "
    "(see `ls -l` of the port), then log in again";
constexpr std::string_view kPortFix = "check that the device is attached and the port works";

using Octets = std::array<std::uint8_t, 4>;

/// What to do about `ports`.
std::string_view unopened_ports_fix(const std::vector<UnopenedSerialPort>& ports) {
  const bool denied =
      std::any_of(ports.begin(), ports.end(), [](const auto& p) { return p.denied; });
  return denied ? kPortAccessFix : kPortFix;
}

/// The "USB serial ports" item: each port that could not be opened, and why.
CheckResult unopened_ports_item(const std::vector<UnopenedSerialPort>& ports) {
  std::vector<std::string> named;
  for (const auto& p : ports) named.push_back(fmt::format("{} ({})", p.port, p.reason));
  return CheckResult::item(
      "USB serial ports", CheckLayer::Device, CheckStatus::Warn,
      fmt::format("{} port(s) could not be opened: {}", ports.size(), fmt::join(named, ", ")));
}

/// The prefix length of "address/prefix": an optional "+" then decimal digits, at most 255.
std::optional<unsigned> parse_prefix(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!base::is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return value;
}

/// Whether the host address `cidr` ("a.b.c.d/p") has `device` on its subnet.
bool on_subnet(const Octets& device, std::string_view cidr) {
  const auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  const auto prefix = parse_prefix(cidr.substr(slash + 1));
  const auto network = parse_ipv4_trimmed(cidr.substr(0, slash));
  if (!prefix || !network || *prefix > 32) return false;
  const unsigned whole = *prefix / 8, bits = *prefix % 8;
  if (!std::equal(device.begin(), device.begin() + whole, network->begin())) return false;
  if (bits == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF00u >> bits);
  return (device[whole] & mask) == ((*network)[whole] & mask);
}

bool reachable(const std::vector<HostInterface>& interfaces, std::string_view ip) {
  const auto device = parse_ipv4_trimmed(ip);
  if (!device) return false;
  for (const auto& i : interfaces) {
    for (const auto& a : i.addresses) {
      if (on_subnet(*device, a)) return true;
    }
  }
  return false;
}

}  // namespace

std::string_view port_access_fix() { return kPortAccessFix; }

std::optional<std::array<std::uint8_t, 4>> parse_ipv4_trimmed(std::string_view text) {
  return base::parse_ipv4(base::trim_ascii_whitespace(text));
}

CheckResult check_device_discovery(const std::vector<HostInterface>& interfaces,
                                   const DiscoveryScan& scan,
                                   const std::vector<UnopenedSerialPort>& unopened) {
  constexpr auto layer = CheckLayer::Device;
  if (!scan) {
    return CheckResult::make(std::string(kId), std::string(kLabel), layer, CheckStatus::Warn,
                             fmt::format("device scan failed: {}", scan.error()));
  }
  const auto& devices = *scan;
  const std::size_t n = devices.size();
  if (n == 0) {
    std::vector<CheckResult> items;
    items.push_back(
        CheckResult::item("Devices found", layer, CheckStatus::Warn, "no devices found"));
    std::string fix(kNoDevicesFix);
    // The ports' fix comes first: a device is attached there, and the firewall tip is for
    // network devices.
    if (!unopened.empty()) {
      items.push_back(unopened_ports_item(unopened));
      fix = std::string(unopened_ports_fix(unopened)) + "; " + fix;
    }
    return CheckResult::group(std::string(kId), std::string(kLabel), layer, std::move(items))
        .with_summary("no devices found")
        .with_fix(std::move(fix));
  }

  std::vector<const DiscoveryDevice*> udp;
  for (const auto& d : devices) {
    if (base::equals_ignore_ascii_case(d.transport, "udp")) udp.push_back(&d);
  }

  std::map<std::string, std::vector<std::string>> by_ip;
  for (const auto* d : udp) {
    if (d->ip) by_ip[*d->ip].push_back(d->sn);
  }
  std::vector<std::string> duplicates;  // std::map order is ascending bytes
  std::size_t involved = 0;
  for (const auto& [ip, serials] : by_ip) {
    if (serials.size() < 2) continue;
    duplicates.push_back(fmt::format("{} (devices: {})", ip, fmt::join(serials, ", ")));
    involved += serials.size();
  }

  std::vector<std::string> mismatches;
  for (const auto* d : udp) {
    if (d->ip && !reachable(interfaces, *d->ip)) {
      mismatches.push_back(fmt::format("{} ({})", d->sn, *d->ip));
    }
  }

  std::vector<CheckResult> items;
  items.push_back(CheckResult::item("Devices found", layer, CheckStatus::Pass,
                                    fmt::format("{} device(s) found", n)));
  if (!unopened.empty()) {
    items.push_back(
        unopened_ports_item(unopened).with_fix(std::string(unopened_ports_fix(unopened))));
  }
  if (udp.empty()) {
    items.push_back(CheckResult::item("Duplicate device IP", layer, CheckStatus::Skip,
                                      std::string(kNotAttempted)));
    items.push_back(
        CheckResult::item("Host subnet", layer, CheckStatus::Skip, std::string(kNotAttempted)));
  } else {
    items.push_back(duplicates.empty()
                        ? CheckResult::passed("Duplicate device IP", layer)
                        : CheckResult::item("Duplicate device IP", layer, CheckStatus::Warn,
                                            fmt::format("{} device(s) involved in duplicate IP: {}",
                                                        involved, fmt::join(duplicates, "; "))));
    items.push_back(
        mismatches.empty()
            ? CheckResult::passed("Host subnet", layer)
            : CheckResult::item(
                  "Host subnet", layer, CheckStatus::Warn,
                  fmt::format("{} device(s) not in same subnet as any host network interface: {}",
                              mismatches.size(), fmt::join(mismatches, ", ")))
                  .with_fix(std::string(kSubnetFix)));
  }

  auto result = CheckResult::group(std::string(kId), std::string(kLabel), layer, std::move(items));
  std::string summary;
  if (result.status == CheckStatus::Pass) {
    summary = fmt::format("{} device(s) found, no issues", n);
  } else {
    std::vector<std::string_view> issues;
    if (!duplicates.empty()) issues.push_back("duplicate IP");
    if (!mismatches.empty()) issues.push_back("subnet mismatch");
    if (!unopened.empty()) issues.push_back("USB port not opened");
    summary = issues.empty()
                  ? fmt::format("{} device(s) found, IP checks skipped (no UDP devices)", n)
                  : fmt::format("{} device(s) found, issues: {}", n, fmt::join(issues, ", "));
  }
  return std::move(result)
      .with_summary(std::move(summary))
      .with_detail(DiscoveryDetail{n, udp.size(), std::move(duplicates), std::move(mismatches)});
}

}  // namespace ovix::doctor

namespace ovix::core::codec {
template base::json::Value to_json_value(const doctor::DiscoveryDetail&);
}  // namespace ovix::core::codec
