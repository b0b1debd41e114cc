#pragma once

// The network sockets this process holds, read from the kernel's tables in /proc/net: for tests
// that check a component reaches no network address (or only loopback). Header-only, so that
// any test binary can use it.

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ovix::test {

/// One socket of this process on an IPv4 or IPv6 address.
struct InetSocket {
  std::string table;   ///< "tcp", "tcp6", "udp" or "udp6"
  std::string local;   ///< "127.0.0.1:40123", "[::1]:7447"
  std::string remote;  ///< "0.0.0.0:0" for a listening or unconnected socket
};

namespace detail {

/// "0100007F:1F90" (the kernel's hex of the address in memory order, then the port) as
/// "127.0.0.1:8080"; IPv6 addresses are four such words.
inline std::string proc_net_address(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return text;
  const std::string hex = text.substr(0, colon);
  const unsigned port = std::stoul(text.substr(colon + 1), nullptr, 16);
  if (hex.size() == 8) {
    in_addr a{};
    a.s_addr = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
    char out[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, out, sizeof out);
    return std::string(out) + ":" + std::to_string(port);
  }
  in6_addr a{};
  for (int word = 0; word < 4 && hex.size() == 32; ++word) {
    const auto v = static_cast<std::uint32_t>(std::stoul(hex.substr(word * 8, 8), nullptr, 16));
    std::memcpy(&a.s6_addr[word * 4], &v, 4);
  }
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &a, out, sizeof out);
  return "[" + std::string(out) + "]:" + std::to_string(port);
}

}  // namespace detail

/// Every socket among this process's open descriptors that the kernel lists in its TCP or UDP
/// tables (IPv4 and IPv6). Unix sockets are not in those tables and never listed.
inline std::vector<InetSocket> process_inet_sockets() {
  std::map<std::string, InetSocket> by_inode;
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
    std::ifstream in(std::string("/proc/net/") + table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, f;
      fields >> slot >> local >> remote;
      for (int i = 3; i < 10 && fields >> f; ++i) {
      }
      if (fields)
        by_inode[f] = {table, detail::proc_net_address(local), detail::proc_net_address(remote)};
    }
  }
  std::vector<InetSocket> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || !target.starts_with("socket:[")) continue;
    auto it = by_inode.find(target.substr(8, target.size() - 9));
    if (it != by_inode.end()) out.push_back(it->second);
  }
  return out;
}

}  // namespace ovix::test
