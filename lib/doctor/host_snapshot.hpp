#pragma once

// Facts about the host (operating system, processor, memory, network interfaces, USB devices,
// serial ports, installed software) for the environment checks and the support bundle's
// host_snapshot.json, and the two environment checks env_system and env_network. Collection
// never fails as a whole: what cannot be read stays null or 0, or is recorded as unavailable
// or failed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/schema/fields.hpp"
#include "doctor/check_result.hpp"
#include "doctor/io_error.hpp"
#include "doctor/software_version.hpp"

namespace ovix::doctor {

enum class CollectionSource : std::uint8_t {
  System,
  Networks,
  UsbDevices,
  SerialPorts,
  CliVersion,
  SdkVersion,
  StudioVersion,
};
OVIX_ENUM_NAMED(CollectionSource, (System, "system"), (Networks, "networks"),
                (UsbDevices, "usb_devices"), (SerialPorts, "serial_ports"),
                (CliVersion, "cli_version"), (SdkVersion, "sdk_version"),
                (StudioVersion, "studio_version"));

enum class CollectedStatus : std::uint8_t { Collected, Unavailable, Failed };
OVIX_ENUM_NAMED(CollectedStatus, (Collected, "collected"), (Unavailable, "unavailable"),
                (Failed, "failed"));

struct CollectionFailure {
  CollectionSource source = CollectionSource::System;
  std::string error;
};
OVIX_FIELDS(CollectionFailure, source, error);

struct CollectionMetadata {
  std::string schema_version = "2";
  std::string collected_at;  ///< UTC, RFC 3339
  bool redacted = false;
  std::vector<CollectionSource> sources;  ///< all seven, in order
  std::vector<CollectionFailure> failures;
};
OVIX_FIELDS(CollectionMetadata, schema_version, collected_at, redacted, sources, failures);

struct SystemFacts {
  std::optional<std::string> os_name;
  std::optional<std::string> os_version;
  std::optional<std::string> kernel_version;
  std::string architecture;
  std::optional<std::string> cpu_model;
  std::optional<std::uint64_t> physical_core_count;
  std::uint64_t total_memory_bytes = 0;
  std::uint64_t available_memory_bytes = 0;
  std::uint64_t uptime_seconds = 0;
  std::optional<std::string> host_name;
  std::optional<std::string> machine_id;
};
OVIX_FIELDS(SystemFacts, os_name, os_version, kernel_version, architecture, cpu_model,
            physical_core_count, total_memory_bytes, available_memory_bytes, uptime_seconds,
            host_name, machine_id);

struct NetFact {
  std::string interface;
  std::string mac_address;
  std::vector<std::string> addresses;  ///< "address/prefix-length"
  std::uint64_t received_bytes = 0;
  std::uint64_t transmitted_bytes = 0;
  std::uint64_t mtu = 0;
};
OVIX_FIELDS(NetFact, interface, mac_address, addresses, received_bytes, transmitted_bytes, mtu);

struct UsbInterfaceFact {
  std::uint8_t interface_number = 0;
  std::uint8_t class_ = 0;
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
  std::optional<std::string> interface_name;
};
// By hand: the key "class" is a keyword as a member name.
template <class OvixRecordSelf = UsbInterfaceFact>
constexpr auto ovix_record(::ovix::core::TypeTag<UsbInterfaceFact>) {
  return ::ovix::core::make_record<OvixRecordSelf>(
      "UsbInterfaceFact",
      ::ovix::core::field("interface_number", &UsbInterfaceFact::interface_number),
      ::ovix::core::field("class", &UsbInterfaceFact::class_),
      ::ovix::core::field("subclass", &UsbInterfaceFact::subclass),
      ::ovix::core::field("protocol", &UsbInterfaceFact::protocol),
      ::ovix::core::field("interface_name", &UsbInterfaceFact::interface_name));
}

struct UsbDeviceFact {
  std::string bus_id;
  std::vector<std::uint8_t> port_chain;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint8_t device_class = 0;
  std::uint8_t device_subclass = 0;
  std::uint8_t device_protocol = 0;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  bool serial_present = false;       ///< the number itself is not kept
  std::optional<std::string> speed;  ///< "Low", "Full", "High", "Super", "SuperPlus"
  std::vector<UsbInterfaceFact> interfaces;
};
OVIX_FIELDS(UsbDeviceFact, bus_id, port_chain, vendor_id, product_id, device_class, device_subclass,
            device_protocol, manufacturer, product, serial_present, speed, interfaces);

struct SerialPortFact {
  std::string port_name;
  std::string port_type;  ///< "usb", "pci", "bluetooth" or "unknown"
  std::optional<std::uint16_t> vendor_id;
  std::optional<std::uint16_t> product_id;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  bool serial_present = false;
};
OVIX_FIELDS(SerialPortFact, port_name, port_type, vendor_id, product_id, manufacturer, product,
            serial_present);

/// One source's outcome: {"status":"collected","value":...,"source":...},
/// {"status":"unavailable","reason":...} or {"status":"failed","source":...,"error":...}.
struct CollectedUsbDevices {
  CollectedStatus status = CollectedStatus::Collected;
  std::optional<std::vector<UsbDeviceFact>> value;
  std::optional<std::string> reason;
  std::optional<std::string> source;
  std::optional<std::string> error;
};
OVIX_FIELDS(CollectedUsbDevices, status, value, reason, source, error);

struct CollectedSerialPorts {
  CollectedStatus status = CollectedStatus::Collected;
  std::optional<std::vector<SerialPortFact>> value;
  std::optional<std::string> reason;
  std::optional<std::string> source;
  std::optional<std::string> error;
};
OVIX_FIELDS(CollectedSerialPorts, status, value, reason, source, error);

struct HostSnapshot {
  CollectionMetadata metadata;
  SystemFacts system;
  std::vector<NetFact> networks;
  CollectedUsbDevices usb_devices;
  CollectedSerialPorts serial_ports;
  SoftwareVersion cli_version;
  SoftwareVersion sdk_version;
  SoftwareVersion studio_version;
};
OVIX_FIELDS(HostSnapshot, metadata, system, networks, usb_devices, serial_ports, cli_version,
            sdk_version, studio_version);

struct SystemDetail {
  std::optional<std::string> os_name;
  std::optional<std::string> os_version;
  std::optional<std::string> kernel_version;
  std::string architecture;
};
OVIX_FIELDS(SystemDetail, os_name, os_version, kernel_version, architecture);

struct InterfaceInfo {
  std::string name;
  std::string mac;
  std::vector<std::string> addresses;
  std::uint64_t mtu = 0;
};
OVIX_FIELDS(InterfaceInfo, name, mac, addresses, mtu);

struct NetworkDetail {
  std::uint64_t total_interfaces = 0;
  std::vector<InterfaceInfo> valid_interfaces;
  std::uint64_t filtered_loopback = 0;
  std::uint64_t filtered_virtual = 0;
  std::uint64_t filtered_no_ip = 0;
};
OVIX_FIELDS(NetworkDetail, total_interfaces, valid_interfaces, filtered_loopback, filtered_virtual,
            filtered_no_ip);

/// Where the Linux collectors read; tests point these at a fake tree.
struct HostRoots {
  std::filesystem::path etc = "/etc";
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  std::filesystem::path dev = "/dev";
};

/// /etc/os-release, uname, /proc/cpuinfo, /proc/meminfo, /proc/uptime, gethostname,
/// /etc/machine-id. Every file read is bounded.
SystemFacts collect_system_facts(const HostRoots& roots = {});
/// One fact per interface of <sys>/class/net, with its IPv4 and IPv6 addresses (getifaddrs).
std::vector<NetFact> collect_networks(const HostRoots& roots = {});
/// The devices of <sys>/bus/usb/devices.
CollectedUsbDevices collect_usb_devices(const HostRoots& roots = {});
/// The serial ports the platform layer lists.
CollectedSerialPorts collect_serial_ports(const HostRoots& roots = {});

/// All of the above and the installed software (probes limited to `probe_limit`).
HostSnapshot collect_host_snapshot(
    const HostRoots& roots = {}, std::chrono::milliseconds probe_limit = std::chrono::seconds(10));
/// A MAC address of six two-digit groups with its maker half in upper case and its device half
/// zeroed ("02:fc:aa:bb:cc:dd" gives "02:FC:AA:00:00:00"); any other text as it is.
std::string masked_mac_address(std::string_view mac);
/// `networks` with every MAC address masked (`masked_mac_address`): how every document that
/// leaves the machine shows them.
std::vector<NetFact> mask_mac_addresses(std::vector<NetFact> networks);

/// `snapshot` with the host name and machine id hashed and the MACs' device halves zeroed;
/// interface IP addresses are kept.
HostSnapshot redact_host_snapshot(HostSnapshot snapshot);
HostSnapshot collect_redacted_host_snapshot(const HostRoots& roots = {});

/// The snapshot as pretty JSON (keys in declared order).
std::string host_snapshot_json(const HostSnapshot& snapshot);
/// Writes `host_snapshot_json` to `path` atomically.
Result<void, IoError> write_host_snapshot(const std::filesystem::path& path,
                                          const HostSnapshot& snapshot);

/// "env_system" / "System" (layer `env`): the operating system's version rules for Ubuntu,
/// macOS, Windows and other Linux systems, applied to `facts` as given. The collector reads a
/// Linux host only; the macOS and Windows rules are part of the check's table all the same.
CheckResult check_env_system(const SystemFacts& facts);
/// "env_network" / "Network interfaces" (layer `env`): the usable interfaces.
CheckResult check_env_network(const std::vector<NetFact>& networks);

}  // namespace ovix::doctor

namespace ovix::core {
template <>
struct TypeTraits<doctor::CollectedUsbDevices> : DefaultTypeTraits {
  static constexpr bool json_omits_absent = true;
};
template <>
struct TypeTraits<doctor::CollectedSerialPorts> : DefaultTypeTraits {
  static constexpr bool json_omits_absent = true;
};
}  // namespace ovix::core
