#pragma once

// Who is still there for a shared device: the bridge's alive token and the node numbers of the
// processes attached to it. Each question is a liveliness query of the shared session.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovix::sdk::sharing {

/// Whether a bridge token "ovix/<device>/@alive" is present (`device`: the key segment). False
/// without a session, silently.
bool is_device_alive(std::string_view device);
/// As `is_device_alive`; a missing session is logged first ("Failed to get Zenoh session for
/// bridge check: {}").
bool check_bridge_alive(std::string_view device);
/// This process's position (from 0) among the node numbers announced under
/// "ovix/<device>/@node/*"; 0 when `own` is not among them or without a session (logged).
std::size_t query_node_rank(std::string_view device, std::uint32_t own);
/// The rank rule over the keys of node tokens: the numbers sorted ascending, duplicates kept,
/// the index of the first equal to `own`; 0 when absent. Keys that are no node token count
/// for nothing.
std::size_t node_rank(const std::vector<std::string>& node_keys, std::uint32_t own);

// Connect and scan helpers of the manager.

/// The text between the first '[' and the next ']' after it; the whole text otherwise.
std::string_view bracketed_part(std::string_view text);
/// The connect target of a device reached through the shared session: "zenoh://<name>".
std::string zenoh_target(std::string_view name);
/// The rest of an address after "usb:0483:2000:" (the first-generation hand's USB identity);
/// none for any other address.
std::optional<std::string> usb_native_address(std::string_view address);

}  // namespace ovix::sdk::sharing
