/*
 * Turns the system's view of its network interfaces into plain values. One path walks the linked
 * list from getifaddrs, keeps the IPv4 entries and renders their socket addresses as text; the
 * other reads directory names below a sysfs root and needs no address. They share no state, and
 * both return an error code when the first system access fails.
 */
#include "platform/network_interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace ovix::platform {
namespace {

std::string dotted(const sockaddr* sa) {
  if (sa == nullptr || sa->sa_family != AF_INET) return {};
  char text[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
  if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return {};
  return text;
}

}  // namespace

Result<std::vector<InterfaceAddress>, std::error_code> list_ipv4_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(std::error_code(errno, std::system_category()));
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address can have a null ifa_addr, so the pointer is tested before
    // the family is read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress entry;
    entry.name = it->ifa_name != nullptr ? it->ifa_name : "";
    entry.address = dotted(it->ifa_addr);
    entry.netmask = dotted(it->ifa_netmask);
    // On Linux this field shares storage with the peer address of a point-to-point link, so the
    // flag decides whether it is a broadcast address.
    if ((it->ifa_flags & IFF_BROADCAST) != 0) entry.broadcast = dotted(it->ifa_broadaddr);
    entry.up = (it->ifa_flags & IFF_UP) != 0;
    entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return out;
}

Result<std::vector<std::string>, std::error_code> list_interface_names(
    const std::string& sys_root) {
  std::error_code ec;
  std::filesystem::directory_iterator it(std::filesystem::path(sys_root) / "class" / "net", ec);
  if (ec) return fail(ec);
  std::vector<std::string> names;
  for (const auto& entry : it) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ovix::platform
