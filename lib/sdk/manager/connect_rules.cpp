#include "sdk/manager/connect_rules.hpp"

#include <arpa/inet.h>
#include <fmt/core.h>

#include <charconv>

namespace ovix::sdk {

Result<void, SdkError> check_device_name(std::string_view name) {
  if (name.empty()) return fail(SdkError::invalid_device_name("", "device name cannot be empty"));
  if (name.find('/') != std::string_view::npos) {
    return fail(SdkError::invalid_device_name(std::string(name),
                                              "device name cannot contain '/' character"));
  }
  if (name.find('.') != std::string_view::npos) {
    return fail(SdkError::invalid_device_name(std::string(name),
                                              "device name cannot contain '.' character"));
  }
  if (name == kGlobalDeviceName) {
    return fail(SdkError::invalid_device_name(
        std::string(name),
        "device name '__global__' is reserved for device-independent subscriptions"));
  }
  return {};
}

SdkError attach_only_without_shared_record() {
  return SdkError::unsupported_operation(
      "attach-only connections require a discovered shared Zenoh device");
}

SdkError attach_only_native_target() {
  return SdkError::unsupported_operation(
      "attach-only connections are unavailable for native USB targets");
}

namespace {

bool is_ipv4(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool is_ipv6(const std::string& text) {
  in6_addr a{};
  return inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

}  // namespace

Result<AddressRoute, SdkError> route_address(std::string_view address, bool attach_only) {
  if (address.starts_with(kNativeHandUsbPrefix)) {
    if (attach_only) {
      return fail(SdkError::unsupported_operation(
          "attach-only connections require a shared Zenoh device target"));
    }
    return NativeRoute{std::string(address.substr(kNativeHandUsbPrefix.size()))};
  }

  std::string host(address);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  bool v4 = is_ipv4(host);
  if (v4 || is_ipv6(host)) {
    std::string example = v4 ? fmt::format("{}:7447", host) : fmt::format("[{}]:7447", host);
    return fail(SdkError::unsupported_operation(fmt::format(
        "connecting by address requires a port, e.g. \"{}\" \u2014 got \"{}\"", example, address)));
  }

  if (address.find(':') == std::string_view::npos || address.starts_with('/')) {
    return fail(SdkError::unsupported_operation(
        "Direct USB path connection not yet supported. Use scan() + connect by SN."));
  }

  auto port_text = address.substr(address.rfind(':') + 1);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  bool parsed = ec == std::errc() && end == port_text.data() + port_text.size();
  if (parsed && port == kZenohPort) return ZenohLocatorRoute{};
  if (attach_only) return fail(attach_only_without_shared_record());
  return DirectRoute{};
}

}  // namespace ovix::sdk
