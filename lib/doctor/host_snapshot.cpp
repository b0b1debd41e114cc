/*
 * Gathers facts about a host from sysfs, procfs, os-release and system calls into one
 * HostSnapshot, and judges system and network facts as check results. HostRoots redirects the file
 * reads, while uname, gethostname and getifaddrs describe the running machine regardless. The two
 * checks work only on the facts passed in, so they can judge macOS or Windows data too. Host name,
 * machine id and MAC addresses stay raw until redact_host_snapshot replaces them; serialising and
 * writing take the snapshot as it is.
 */
#include "doctor/host_snapshot.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <set>

#include "base/text/ascii.hpp"
#include "base/text/split.hpp"
#include "base/text/trim.hpp"
#include "base/text/utf8.hpp"
#include "core/codec/json_value_impl.hpp"
#include "core/codec/json_write_impl.hpp"
#include "doctor/redaction.hpp"
#include "platform/atomic_write.hpp"
#include "platform/serial_port.hpp"
#include "sdk/logs/utc_time.hpp"

namespace ovix::doctor {
namespace {

namespace fs = std::filesystem;

/// Most bytes read of one system file (a corrupt or endless one is cut there).
constexpr std::size_t kFileCap = 1u << 20;

std::string_view trim(std::string_view s) { return base::trim_ascii_whitespace(s); }

/// The start of a file, up to the cap; none when it cannot be read.
std::optional<std::string> read_small(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads into a full-size buffer and shrinks it to what arrived, because procfs files report a
  // size of 0 and cannot be sized beforehand.
  std::string text(kFileCap, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // A file shorter than the cap sets eofbit and failbit, which is normal here; only badbit means a
  // real read error.
  if (in.bad()) return std::nullopt;
  return text;
}

/// A trimmed one-line sysfs value, valid UTF-8 (else replaced); none when missing or empty.
std::optional<std::string> read_value(const fs::path& path) {
  auto text = read_small(path);
  if (!text) return std::nullopt;
  auto t = std::string(trim(*text));
  if (t.empty()) return std::nullopt;
  return base::decode_utf8_lossy(t);
}

// Strict parse of a whole trimmed string: one character that is no digit of the base, a sign
// included, or an overflow gives none rather than a partial number.
std::optional<std::uint64_t> parse_u64(std::string_view s, int base = 10) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    const int d = base == 16 ? base::ascii_hex_value(c) : (base::is_ascii_digit(c) ? c - '0' : -1);
    if (d < 0) return std::nullopt;
    // Tests before multiplying, so v never wraps. In base 10, 18446744073709551615 still passes:
    // before its last digit v equals (max - 5) / 10. With a final 6 the limit drops by one and the
    // number is refused.
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      return std::nullopt;
    }
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  return v;
}

// Gives 0 for a missing, unparsable or too large value, so callers cannot tell those from a real
// 0. For a std::uint8_t in base 16, "ff" gives 255 and "100" gives 0.
template <class T>
T read_number(const fs::path& path, int base = 10) {
  auto text = read_value(path);
  if (!text) return 0;
  auto v = parse_u64(*text, base);
  if (!v || *v > std::numeric_limits<T>::max()) return 0;
  return static_cast<T>(*v);
}

/// os-release values: KEY=value, the value optionally in quotes.
std::map<std::string, std::string> os_release(const fs::path& path) {
  std::map<std::string, std::string> out;
  auto text = read_small(path);
  if (!text) return out;
  for (const auto line : base::split_on(*text, '\n')) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = trim(line.substr(eq + 1));
    // The size test keeps a lone quote character from counting as both the opening and the closing
    // one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // emplace keeps the first value when a key occurs twice.
    out.emplace(std::string(trim(line.substr(0, eq))), base::decode_utf8_lossy(value));
  }
  return out;
}

/// "addr/prefix" of an IPv4 or IPv6 socket address and its netmask.
std::optional<std::string> address_text(const sockaddr* addr, const sockaddr* mask) {
  // INET6_ADDRSTRLEN is the longer of the two address lengths, so one zeroed buffer serves both
  // families.
  char buf[INET6_ADDRSTRLEN] = {};
  int prefix = 0;
  if (addr->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    if (!::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) return std::nullopt;
    if (mask) {
      prefix = __builtin_popcount(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
    }
  } else if (addr->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    if (!::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf)) return std::nullopt;
    if (mask) {
      for (const auto b : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr) {
        prefix += __builtin_popcount(b);
      }
    }
  } else {
    // getifaddrs also lists link-layer entries, which carry no IP address and are dropped here.
    return std::nullopt;
  }
  return fmt::format("{}/{}", buf, prefix);
}

/// Major and minor of "22.04" (leading digits of the first two parts).
std::optional<std::pair<std::uint64_t, std::uint64_t>> major_minor(std::string_view v) {
  // "22.04.3 LTS" gives 22 and 4: later parts are ignored and the leading zero is lost, so callers
  // must pad the minor when printing. "12" has no second part and gives none.
  const auto parts = base::split_on(v, '.');
  if (parts.size() < 2) return std::nullopt;
  auto lead = [](std::string_view p) -> std::optional<std::uint64_t> {
    std::size_t n = 0;
    while (n < p.size() && base::is_ascii_digit(p[n])) ++n;
    return parse_u64(p.substr(0, n));
  };
  auto a = lead(parts[0]), b = lead(parts[1]);
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

// Takes the third dotted part if there is one, else the first: "10.0.19045" and "19045" both give
// 19045. Results below 1000 are refused, so "10.0", which yields 10, is not taken for a build.
std::optional<std::uint64_t> windows_build(std::string_view text) {
  const auto parts = base::split_on(text, '.');
  const std::string_view part = parts.size() >= 3 ? parts[2] : parts.empty() ? text : parts[0];
  std::size_t n = 0;
  while (n < part.size() && base::is_ascii_digit(part[n])) ++n;
  auto v = parse_u64(part.substr(0, n));
  if (!v || *v < 1000) return std::nullopt;
  return v;
}

std::string address_part(std::string_view text) {
  return std::string(trim(text).substr(0, trim(text).find('/')));
}

}  // namespace

// --- collectors --------------------------------------------------------------------------

SystemFacts collect_system_facts(const HostRoots& roots) {
  SystemFacts f;
  const auto release = os_release(roots.etc / "os-release");
  // An empty NAME or VERSION_ID leaves the field unset, the same as a missing key.
  if (auto it = release.find("NAME"); it != release.end() && !it->second.empty()) {
    f.os_name = it->second;
  }
  if (auto it = release.find("VERSION_ID"); it != release.end() && !it->second.empty()) {
    f.os_version = it->second;
  }
  utsname u{};
  if (::uname(&u) == 0) {
    f.kernel_version = base::decode_utf8_lossy(u.release);
    f.architecture = base::decode_utf8_lossy(u.machine);
  }
  if (f.architecture.empty()) f.architecture = "x86_64";
  if (auto cpu = read_small(roots.proc / "cpuinfo")) {
    // One entry per distinct (physical id, core id) pair, so hardware threads sharing a core count
    // once: two sockets with four cores of two threads list 16 processors but give 8 pairs.
    std::set<std::pair<std::string, std::string>> cores;
    std::string physical;
    for (const auto line : base::split_on(*cpu, '\n')) {
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const auto key = trim(line.substr(0, colon));
      const auto value = trim(line.substr(colon + 1));
      if (key == "model name" && !f.cpu_model && !value.empty()) {
        f.cpu_model = base::decode_utf8_lossy(value);
      } else if (key == "physical id") {
        // Remembered for the core id lines that follow, since core ids repeat across sockets. This
        // relies on physical id coming before core id within each processor's block.
        physical = std::string(value);
      } else if (key == "core id") {
        cores.emplace(physical, std::string(value));
      }
    }
    // With no core id lines at all the count stays unset rather than becoming 0.
    if (!cores.empty()) f.physical_core_count = cores.size();
  }
  if (auto mem = read_small(roots.proc / "meminfo")) {
    for (const auto line : base::split_on(*mem, '\n')) {
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const auto key = line.substr(0, colon);
      auto value = trim(line.substr(colon + 1));
      if (value.ends_with("kB")) value = trim(value.substr(0, value.size() - 2));
      const auto kb = parse_u64(value);
      // The bound keeps the multiplication by 1024 from overflowing. A line of 16384 kB gives
      // 16777216 bytes.
      if (!kb || *kb > UINT64_MAX / 1024) continue;
      if (key == "MemTotal") f.total_memory_bytes = *kb * 1024;
      if (key == "MemAvailable") f.available_memory_bytes = *kb * 1024;
    }
  }
  if (auto up = read_small(roots.proc / "uptime")) {
    // Cuts at the first dot or space, so "12345.67 890.12" gives 12345 whole seconds; unreadable
    // text gives 0.
    const auto first = trim(*up).substr(0, trim(*up).find_first_of(". "));
    f.uptime_seconds = parse_u64(first).value_or(0);
  }
  char host[256] = {};
  // Passing one byte less than the zeroed buffer leaves the last byte 0, so the name is terminated
  // even if it was truncated.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    f.host_name = base::decode_utf8_lossy(host);
  }
  f.machine_id = read_value(roots.etc / "machine-id");
  return f;
}

// Merges two sources by interface name: sysfs supplies MAC, counters and MTU, getifaddrs supplies
// the IP addresses. An interface known to only one of them is still listed.
std::vector<NetFact> collect_networks(const HostRoots& roots) {
  std::map<std::string, std::vector<std::string>> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
      // Entries without an address have a null ifa_addr and must be skipped before address_text
      // reads its family.
      if (!i->ifa_addr || !i->ifa_name) continue;
      if (auto text = address_text(i->ifa_addr, i->ifa_netmask)) {
        addresses[i->ifa_name].push_back(std::move(*text));
      }
    }
    ::freeifaddrs(list);
  }
  std::vector<NetFact> out;
  std::error_code ec;
  const fs::path net = roots.sys / "class" / "net";
  // The set removes names found in both sources and sorts them, so the output order does not
  // depend on directory order.
  std::set<std::string> names;
  for (fs::directory_iterator it(net, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  // For a name with no sysfs directory the reads below fall back to an empty MAC and zero
  // counters.
  for (const auto& [name, _] : addresses) names.insert(name);
  for (const auto& name : names) {
    NetFact f;
    f.interface = base::decode_utf8_lossy(name);
    const fs::path dir = net / name;
    f.mac_address = read_value(dir / "address").value_or("");
    if (auto it = addresses.find(name); it != addresses.end()) f.addresses = it->second;
    f.received_bytes = read_number<std::uint64_t>(dir / "statistics" / "rx_bytes");
    f.transmitted_bytes = read_number<std::uint64_t>(dir / "statistics" / "tx_bytes");
    f.mtu = read_number<std::uint64_t>(dir / "mtu");
    out.push_back(std::move(f));
  }
  return out;
}

// Three outcomes: Unavailable when the directory does not exist, Failed with the error text when
// it cannot be opened otherwise, and Collected with a list that may be empty.
CollectedUsbDevices collect_usb_devices(const HostRoots& roots) {
  constexpr const char* kSource = "sysfs /sys/bus/usb/devices";
  const fs::path dir = roots.sys / "bus" / "usb" / "devices";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    const std::string text = ec == std::errc::no_such_file_or_directory
                                 ? "USB device directory not found"
                                 : ec.message();
    if (ec == std::errc::no_such_file_or_directory) {
      return {CollectedStatus::Unavailable, std::nullopt, text, std::nullopt, std::nullopt};
    }
    return {CollectedStatus::Failed, std::nullopt, std::nullopt, kSource, text};
  }
  std::vector<fs::path> devices;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.find(':') != std::string::npos) continue;  // an interface
    // Only entries with a vendor id file are taken as devices.
    if (!fs::exists(it->path() / "idVendor")) continue;
    devices.push_back(it->path());
  }
  // Directory order is unspecified, so sorting makes snapshots comparable. The order is textual:
  // "1-10" comes before "1-2".
  std::sort(devices.begin(), devices.end());
  std::vector<UsbDeviceFact> facts;
  for (const auto& d : devices) {
    UsbDeviceFact f;
    f.bus_id = read_value(d / "busnum").value_or("");
    const std::string name = d.filename().string();
    // The name encodes the path through the hubs: "1-1.4" is bus 1, port 1, then port 4, giving
    // the chain {1, 4}. A root hub such as "usb1" has no dash and keeps an empty chain.
    if (const auto dash = name.find('-'); dash != std::string::npos) {
      for (const auto port : base::split_on(std::string_view(name).substr(dash + 1), '.')) {
        const auto v = parse_u64(port);
        if (v && *v <= 255) f.port_chain.push_back(static_cast<std::uint8_t>(*v));
      }
    }
    // The ids and class codes are hexadecimal text in sysfs, hence base 16.
    f.vendor_id = read_number<std::uint16_t>(d / "idVendor", 16);
    f.product_id = read_number<std::uint16_t>(d / "idProduct", 16);
    f.device_class = read_number<std::uint8_t>(d / "bDeviceClass", 16);
    f.device_subclass = read_number<std::uint8_t>(d / "bDeviceSubClass", 16);
    f.device_protocol = read_number<std::uint8_t>(d / "bDeviceProtocol", 16);
    f.manufacturer = read_value(d / "manufacturer");
    f.product = read_value(d / "product");
    // Records only that a serial number exists; its value is never read into the snapshot.
    f.serial_present = fs::exists(d / "serial", ec);
    // sysfs gives the speed in Mbit/s as text. A value not listed here leaves the speed field as
    // it was initialised.
    if (auto speed = read_value(d / "speed")) {
      if (*speed == "1.5")
        f.speed = "Low";
      else if (*speed == "12")
        f.speed = "Full";
      else if (*speed == "480")
        f.speed = "High";
      else if (*speed == "5000")
        f.speed = "Super";
      else if (*speed == "10000" || *speed == "20000")
        f.speed = "SuperPlus";
    }
    std::vector<fs::path> interfaces;
    for (fs::directory_iterator i(d, ec), end; !ec && i != end; i.increment(ec)) {
      const std::string n = i->path().filename().string();
      // A hub's directory also holds its child devices. The colon separates them: under "1-1",
      // "1-1:1.0" is an interface while "1-1.4" is another device.
      if (n.starts_with(name + ":") && fs::exists(i->path() / "bInterfaceNumber")) {
        interfaces.push_back(i->path());
      }
    }
    std::sort(interfaces.begin(), interfaces.end());
    for (const auto& i : interfaces) {
      f.interfaces.push_back(UsbInterfaceFact{
          read_number<std::uint8_t>(i / "bInterfaceNumber", 16),
          read_number<std::uint8_t>(i / "bInterfaceClass", 16),
          read_number<std::uint8_t>(i / "bInterfaceSubClass", 16),
          read_number<std::uint8_t>(i / "bInterfaceProtocol", 16), read_value(i / "interface")});
    }
    facts.push_back(std::move(f));
  }
  return {CollectedStatus::Collected, std::move(facts), std::nullopt, kSource, std::nullopt};
}

// Maps the platform's port list to facts. Vendor, product and serial details are filled in only
// for USB ports; the others are typed "unknown".
CollectedSerialPorts collect_serial_ports(const HostRoots& roots) {
  constexpr const char* kSource = "sysfs /sys/class/tty (list_serial_ports)";
  auto ports = platform::list_serial_ports({roots.sys, roots.dev});
  if (!ports) {
    return {CollectedStatus::Failed, std::nullopt, std::nullopt, kSource, ports.error().message()};
  }
  std::vector<SerialPortFact> facts;
  for (const auto& p : *ports) {
    SerialPortFact f;
    f.port_name = p.name;
    f.port_type = p.usb ? "usb" : "unknown";
    if (p.usb) {
      f.vendor_id = p.vendor_id;
      f.product_id = p.product_id;
      f.manufacturer = p.manufacturer;
      f.product = p.product;
      f.serial_present = p.serial_number.has_value();
    }
    facts.push_back(std::move(f));
  }
  return {CollectedStatus::Collected, std::move(facts), std::nullopt, kSource, std::nullopt};
}

// Runs all collectors in turn and then derives the metadata from their outcomes. A failed
// collector does not stop the rest; its error ends up in the failures list.
HostSnapshot collect_host_snapshot(const HostRoots& roots, std::chrono::milliseconds probe_limit) {
  HostSnapshot s;
  s.system = collect_system_facts(roots);
  s.networks = collect_networks(roots);
  s.usb_devices = collect_usb_devices(roots);
  s.serial_ports = collect_serial_ports(roots);
  auto versions = probe_installed_versions(probe_limit);
  // The positions are fixed as CLI, SDK, studio, and at() throws if the probe returns fewer than
  // three entries.
  s.cli_version = versions.at(0);
  s.sdk_version = versions.at(1);
  s.studio_version = versions.at(2);
  auto& m = s.metadata;
  // Lists each source by counting through the enum, so CollectionSource must stay contiguous from
  // 0 with StudioVersion last; an enumerator added after it would be left out.
  for (int i = 0; i <= static_cast<int>(CollectionSource::StudioVersion); ++i) {
    m.sources.push_back(static_cast<CollectionSource>(i));
  }
  // Only Failed is recorded as a failure. A host without a USB directory reports Unavailable and
  // adds no entry.
  if (s.usb_devices.status == CollectedStatus::Failed) {
    m.failures.push_back({CollectionSource::UsbDevices, s.usb_devices.error.value_or("")});
  }
  if (s.serial_ports.status == CollectedStatus::Failed) {
    m.failures.push_back({CollectionSource::SerialPorts, s.serial_ports.error.value_or("")});
  }
  const std::pair<CollectionSource, const SoftwareVersion*> software[] = {
      {CollectionSource::CliVersion, &s.cli_version},
      {CollectionSource::SdkVersion, &s.sdk_version},
      {CollectionSource::StudioVersion, &s.studio_version}};
  for (const auto& [source, v] : software) {
    if (v->current.status == VersionStatus::Failed) {
      m.failures.push_back({source, v->current.reason.value_or("")});
    }
  }
  m.collected_at = sdk::format_utc_timestamp(sdk::utc_now()) + "Z";
  return s;
}

// Keeps the first three groups, uppercased, and zeroes the rest: "aa:bb:cc:12:34:56" becomes
// "AA:BB:CC:00:00:00". Text that is not six two-character groups, such as the empty string of an
// interface without a MAC, comes back unchanged.
std::string masked_mac_address(std::string_view mac) {
  const auto groups = base::split_on(mac, ':');
  if (groups.size() != 6 || !std::all_of(groups.begin(), groups.end(),
                                         [](std::string_view g) { return g.size() == 2; })) {
    return std::string(mac);
  }
  auto up = [](std::string_view g) {
    std::string t(g);
    for (char& c : t) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return t;
  };
  return fmt::format("{}:{}:{}:00:00:00", up(groups[0]), up(groups[1]), up(groups[2]));
}

std::vector<NetFact> mask_mac_addresses(std::vector<NetFact> networks) {
  for (auto& n : networks) n.mac_address = masked_mac_address(n.mac_address);
  return networks;
}

// Works on its own copy, so the caller's snapshot keeps the raw values unless it was moved in.
// Missing identifiers stay missing. The redacted flag is set but not consulted, so a second call
// hashes the hashes again.
HostSnapshot redact_host_snapshot(HostSnapshot s) {
  if (s.system.host_name) s.system.host_name = hash_identifier(*s.system.host_name);
  if (s.system.machine_id) s.system.machine_id = hash_identifier(*s.system.machine_id);
  s.networks = mask_mac_addresses(std::move(s.networks));
  s.metadata.redacted = true;
  return s;
}

HostSnapshot collect_redacted_host_snapshot(const HostRoots& roots) {
  return redact_host_snapshot(collect_host_snapshot(roots));
}

std::string host_snapshot_json(const HostSnapshot& snapshot) {
  return core::codec::to_json_text(snapshot, base::json::Style::Pretty);
}

// Replaces an existing file through the atomic writer and ends the text with a newline. The
// snapshot is not redacted here; that has to happen before the call.
Result<void, IoError> write_host_snapshot(const fs::path& path, const HostSnapshot& snapshot) {
  auto written = platform::write_file_atomically(
      platform::AtomicTarget::make(path, platform::Overwrite::ReplaceExisting),
      host_snapshot_json(snapshot) + "\n");
  if (!written) return fail(IoError{written.error().code, written.error().text});
  return {};
}

// --- checks ------------------------------------------------------------------------------

CheckResult check_env_system(const SystemFacts& f) {
  constexpr auto env = CheckLayer::Env;
  CheckResult item;
  // Lowercased for the substring searches below. Ubuntu is tested before the general Linux branch
  // because it has a minimum version and must not end up in the branch without one.
  const std::string os = f.os_name ? base::ascii_lower(*f.os_name) : std::string();
  const std::string version = f.os_version.value_or("");
  if (!f.os_name) {
    item = CheckResult::item("OS", env, CheckStatus::Skip, "unable to determine OS");
  } else if (os.find("ubuntu") != std::string::npos) {
    if (auto v = major_minor(version)) {
      const auto [a, b] = *v;
      // The minor counts only for major 20: 18.04 and 20.03 warn, 20.04 and 22.04 pass. The {:02}
      // restores the zero lost in parsing, so 22 and 4 print as 22.04.
      item = a < 20 || (a == 20 && b < 4)
                 ? CheckResult::item(
                       "OS", env, CheckStatus::Warn,
                       fmt::format("Ubuntu {}.{:02} < {}.{:02} (minimum recommended)", a, b, 20, 4))
                 : CheckResult::item("OS", env, CheckStatus::Pass,
                                     fmt::format("Ubuntu {}.{:02} (supported)", a, b));
    } else {
      item = CheckResult::item("OS", env, CheckStatus::Skip,
                               fmt::format("unable to parse Ubuntu version: {}", version));
    }
  } else if (os.find("darwin") != std::string::npos || os.find("macos") != std::string::npos ||
             os.find("mac os") != std::string::npos) {
    if (auto v = major_minor(version)) {
      const auto [a, b] = *v;
      // Only the major decides: 10.15 warns and 11.0 passes. A version without a dot, such as
      // "14", cannot be split and is skipped above this point.
      item = a > 10 ? CheckResult::item("OS", env, CheckStatus::Pass,
                                        fmt::format("macOS {}.{} (supported)", a, b))
                    : CheckResult::item(
                          "OS", env, CheckStatus::Warn,
                          fmt::format("macOS {}.{} < {}.0 (minimum recommended)", a, b, 11));
    } else {
      item = CheckResult::item("OS", env, CheckStatus::Skip,
                               fmt::format("unable to parse macOS version: {}", version));
    }
  } else if (os.find("windows") != std::string::npos) {
    std::optional<std::uint64_t> build;
    if (f.os_version) build = windows_build(*f.os_version);
    // The kernel version is a second chance when the OS version is missing or holds no plausible
    // build number.
    if (!build && f.kernel_version) build = windows_build(*f.kernel_version);
    if (!build) {
      item = CheckResult::item(
          "OS", env, CheckStatus::Skip,
          fmt::format("unable to determine Windows build: {}",
                      f.os_version.value_or(f.kernel_version.value_or("unknown"))));
    } else if (*build >= 19044) {
      item = CheckResult::item("OS", env, CheckStatus::Pass,
                               fmt::format("Windows build {} (supported)", *build));
    } else {
      item = CheckResult::item(
          "OS", env, CheckStatus::Warn,
          fmt::format("Windows build {} < {} (Windows 10 21H2+ required)", *build, 19044));
    }
  } else if (os.find("linux") != std::string::npos) {
    // Reached by distributions whose name contains "linux"; one whose name does not, such as
    // "Alpine", falls through to the skip below.
    item = CheckResult::item("OS", env, CheckStatus::Pass, "no minimum version check");
  } else {
    item = CheckResult::item("OS", env, CheckStatus::Skip,
                             fmt::format("OS not yet checked: {}", *f.os_name));
  }
  // Must be computed before item is moved into the list. A skipped check passes its own
  // explanation up as the group summary.
  const std::string summary = item.status == CheckStatus::Pass   ? "supported"
                              : item.status == CheckStatus::Warn ? "update recommended"
                                                                 : item.summary;
  std::vector<CheckResult> items;
  items.push_back(std::move(item));
  return CheckResult::group("env_system", "System", env, std::move(items))
      .with_summary(summary)
      .with_detail(SystemDetail{f.os_name, f.os_version, f.kernel_version, f.architecture});
}

// Sorts each interface into exactly one of loopback, virtual, without usable address, or valid, so
// the three filter counts plus the valid list add up to total_interfaces. The tests run in that
// order: a docker bridge without an address counts as virtual.
CheckResult check_env_network(const std::vector<NetFact>& networks) {
  constexpr auto env = CheckLayer::Env;
  NetworkDetail d;
  d.total_interfaces = networks.size();
  for (const auto& n : networks) {
    // The name is only a first hint; a loopback address found below marks the interface as well.
    bool loopback = n.interface == "lo" || n.interface == "lo0";
    bool has_v4 = false, usable = false;
    for (const auto& text : n.addresses) {
      if (trim(text).empty()) continue;
      const std::string a = address_part(text);
      in_addr v4{};
      in6_addr v6{};
      if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) {
        has_v4 = true;
        const std::uint32_t h = ntohl(v4.s_addr);
        if ((h >> 24) == 127) loopback = true;
        if ((h >> 16) != 0xA9FE) usable = true;  // 169.254.0.0/16 is link-local
      } else if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) loopback = true;
        // Tests for the link-local range fe80::/10: the first byte is fe and the top two bits of
        // the second are 10, so fe80 to febf match and fec0 does not.
        if (!(v6.s6_addr[0] == 0xfe && (v6.s6_addr[1] & 0xc0) == 0x80)) usable = true;
      } else {
        usable = true;  // not an address we can judge
      }
    }
    if (loopback) {
      ++d.filtered_loopback;
      continue;
    }
    const std::string& name = n.interface;
    bool virtual_if = false;
    // Matched as prefixes, so numbered names such as "docker0" and "veth12ab" are covered.
    for (const char* p :
         {"docker", "veth", "virbr", "vmnet", "vboxnet", "awdl", "llw", "anpi", "nan"}) {
      if (name.starts_with(p)) virtual_if = true;
    }
    // "ap" followed only by digits counts as virtual unless it has an IPv4 address. The size test
    // is needed because all_of is true for an empty range, which would let a bare "ap" match.
    if (!virtual_if && name.size() > 2 && name.starts_with("ap") &&
        std::all_of(name.begin() + 2, name.end(), base::is_ascii_digit) && !has_v4) {
      virtual_if = true;
    }
    if (virtual_if) {
      ++d.filtered_virtual;
      continue;
    }
    // One usable address is enough to keep an interface; having none, or only link-local ones,
    // filters it out.
    if (!usable) {
      ++d.filtered_no_ip;
      continue;
    }
    d.valid_interfaces.push_back({n.interface, n.mac_address, n.addresses, n.mtu});
  }
  auto label = [](const InterfaceInfo& i) {
    std::vector<std::string> v4;
    for (const auto& a : i.addresses) {
      if (!trim(a).empty() && a.find(':') == std::string::npos) v4.push_back(a);
    }
    return fmt::format("{} ({})", i.name, base::join(v4, ", "));
  };
  // No interface left is a warning, with the filter counts attached to show where they went.
  if (d.valid_interfaces.empty()) {
    return CheckResult::make("env_network", "Network interfaces", env, CheckStatus::Warn,
                             "no valid network interface found")
        .with_detail(d);
  }
  std::vector<CheckResult> items;
  for (const auto& i : d.valid_interfaces) items.push_back(CheckResult::passed(label(i), env));
  std::string summary;
  if (d.valid_interfaces.size() == 1) {
    summary = "1 interface: " + label(d.valid_interfaces[0]);
  } else {
    // Each interface passes on its own, so the warning about having several is added as a separate
    // item after them.
    items.push_back(CheckResult::item(
        "Interface count", env, CheckStatus::Warn,
        fmt::format("{} interfaces — multiple interfaces may cause routing issues",
                    d.valid_interfaces.size())));
    summary = fmt::format("{} interfaces, see interface count", d.valid_interfaces.size());
  }
  return CheckResult::group("env_network", "Network interfaces", env, std::move(items))
      .with_summary(std::move(summary))
      .with_detail(d);
}

}  // namespace ovix::doctor

namespace ovix::core::codec {
// Explicit instantiations for the two check details and the snapshot, emitted here because the
// codec implementation headers are included above.
template base::json::Value to_json_value(const doctor::SystemDetail&);
template base::json::Value to_json_value(const doctor::NetworkDetail&);
template std::string to_json_text(const doctor::HostSnapshot&, base::json::Style);
}  // namespace ovix::core::codec
