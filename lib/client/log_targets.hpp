#pragma once

// The log targets of the client layer, one name per subsystem that writes log lines. A log
// filter ("ovix_client=debug", "ovix_client::manager=trace") selects lines by these names.

#include <string_view>

namespace ovix::client::log_targets {

inline constexpr std::string_view kTask = "ovix_client::task";
inline constexpr std::string_view kDevice = "ovix_client::device";
inline constexpr std::string_view kDiscovery = "ovix_client::discovery";
inline constexpr std::string_view kManager = "ovix_client::manager";
inline constexpr std::string_view kCapability = "ovix_client::capability";
inline constexpr std::string_view kStream = "ovix_client::stream";
inline constexpr std::string_view kStreamManager = "ovix_client::stream::manager";
inline constexpr std::string_view kMessageActor = "ovix_client::message::actor";
inline constexpr std::string_view kMessageManager = "ovix_client::message::manager";
inline constexpr std::string_view kReassembler = "ovix_client::message::reassembler";
inline constexpr std::string_view kUsb = "ovix_client::transport::usb";
inline constexpr std::string_view kUdp = "ovix_client::transport::udp";
inline constexpr std::string_view kTimeSync = "ovix_client::time_sync";

}  // namespace ovix::client::log_targets
