#include "cli/host_network.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "base/semver.hpp"
#include "commands/common/ip_address.hpp"

namespace ovix::cli {
namespace {

std::uint32_t as_u32(const Ipv4& a) {
  return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) |
         std::uint32_t{a[3]};
}

bool same_24(const Ipv4& a, const Ipv4& b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

}  // namespace

std::string ipv4_text(const Ipv4& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

std::optional<unsigned> netmask_prefix(std::string_view netmask) {
  const auto mask = parse_ipv4(netmask);
  if (!mask) return std::nullopt;
  const std::uint32_t bits = as_u32(*mask);
  const unsigned ones = static_cast<unsigned>(std::countl_one(bits));
  if (ones < 32 && (bits << ones) != 0) return std::nullopt;  // not contiguous
  return ones;
}

bool in_network(const Ipv4& address, const Ipv4& network, unsigned prefix) {
  if (prefix > 32) return false;
  if (prefix == 0) return true;
  const std::uint32_t mask = prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
  return (as_u32(address) & mask) == (as_u32(network) & mask);
}

std::vector<HostInterface> host_interfaces_from(
    const std::vector<platform::InterfaceAddress>& list) {
  std::vector<HostInterface> out;
  for (const platform::InterfaceAddress& entry : list) {
    const auto address = parse_ipv4(entry.address);
    if (!address) continue;
    if ((*address)[0] == 127) continue;
    if ((*address)[0] == 169 && (*address)[1] == 254) continue;
    unsigned prefix = netmask_prefix(entry.netmask).value_or(24);
    if (prefix == 0) prefix = 24;
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const HostInterface& i) { return i.name == entry.name; });
    if (it == out.end()) {
      out.push_back({entry.name, {}});
      it = out.end() - 1;
    }
    it->addresses.push_back({*address, prefix});
  }
  return out;
}

std::vector<HostInterface> host_interfaces_with_names() {
  auto list = platform::list_ipv4_interfaces();
  if (!list) return {};
  return host_interfaces_from(*list);
}

std::vector<HostAddress> host_ipv4_networks_from(
    const std::vector<platform::InterfaceAddress>& list) {
  std::vector<HostAddress> out;
  for (const platform::InterfaceAddress& entry : list) {
    const auto address = parse_ipv4(entry.address);
    const auto prefix = netmask_prefix(entry.netmask);
    if (!address || !prefix) continue;
    if ((*address)[0] == 127 || *address == Ipv4{0, 0, 0, 0}) continue;
    out.push_back({*address, *prefix});
  }
  return out;
}

std::vector<HostAddress> host_ipv4_networks() {
  auto list = platform::list_ipv4_interfaces();
  if (!list) return {};
  return host_ipv4_networks_from(*list);
}

bool on_host_network(const std::vector<HostAddress>& networks, const Ipv4& address) {
  for (const HostAddress& n : networks) {
    if (n.prefix >= 1 && n.prefix <= 32 && in_network(address, n.address, n.prefix)) return true;
  }
  return false;
}

bool host_cannot_reach(const std::vector<HostInterface>& interfaces, const Ipv4& device,
                       const std::optional<Ipv4>& reported_host, std::string_view kind_name,
                       const std::optional<std::string>& firmware_version) {
  const HostInterface* found = nullptr;
  for (const HostInterface& i : interfaces) {
    for (const HostAddress& a : i.addresses) {
      if (same_24(a.address, device) && in_network(device, a.address, a.prefix)) {
        found = &i;
        break;
      }
    }
    if (found != nullptr) break;
  }
  if (found == nullptr) return true;
  if (kind_name != "ovix_hand_2" && kind_name != "ovix_hand") return false;
  if (firmware_version) {
    std::string_view v = *firmware_version;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() &&
           (v.back() == ' ' || v.back() == '\t' || v.back() == '\n' || v.back() == '\r')) {
      v.remove_suffix(1);
    }
    if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
    if (base::version_parses(v) && !base::version_less(v, "3.1.0")) return false;
  }
  if (!reported_host || same_24(*reported_host, device)) return false;
  for (const HostAddress& a : found->addresses) {
    if (a.address == *reported_host) return false;
  }
  return true;
}

}  // namespace ovix::cli
