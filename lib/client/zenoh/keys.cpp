#include "client/zenoh/keys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/text/split.hpp"

namespace ovix::client::zenoh {
namespace {

std::string device_key(std::string_view device, std::string_view suffix) {
  return fmt::format("{}/{}/{}", kKeyPrefix, device, suffix);
}

/// One optional '+', then decimal digits only, within `max`.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace

std::string device_key_id(std::string_view serial_number) {
  std::string id(serial_number);
  std::replace(id.begin(), id.end(), '.', '_');
  return id;
}

std::string alive_key(std::string_view device) { return device_key(device, "@alive"); }
std::string capability_key(std::string_view device) { return device_key(device, "@capability"); }
std::string status_key(std::string_view device) { return device_key(device, "@status"); }
std::string time_sync_key(std::string_view device) { return device_key(device, "@time_sync"); }
std::string node_wildcard_key(std::string_view device) { return device_key(device, "@node/*"); }
std::string node_key(std::string_view device, std::uint32_t node) {
  return device_key(device, fmt::format("@node/{}", node));
}

std::string resource_key(std::string_view device, std::string_view path) {
  const auto first = path.find_first_not_of('/');
  path = first == std::string_view::npos ? std::string_view() : path.substr(first);
  return device_key(device, path);
}

std::optional<std::string> device_id_from_alive_key(std::string_view key) {
  const auto parts = base::split_on(key, '/');
  if (parts.size() != 3 || parts[0] != kKeyPrefix || parts[2] != "@alive") return std::nullopt;
  return std::string(parts[1]);
}

std::optional<std::uint32_t> node_number_from_key(std::string_view key) {
  const auto parts = base::split_on(key, '/');
  if (parts.size() != 4 || parts[0] != kKeyPrefix || parts[2] != "@node") return std::nullopt;
  return parse_decimal<std::uint32_t>(parts[3]);
}

std::optional<std::uint32_t> next_node_number(const std::vector<std::string>& node_keys) {
  std::uint32_t highest = 0;
  for (const std::string& key : node_keys) {
    if (auto n = node_number_from_key(key)) highest = std::max(highest, *n);
  }
  if (highest == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return highest + 1;
}

std::optional<std::string_view> selector_parameter(std::string_view parameters,
                                                   std::string_view name) {
  for (std::string_view piece : base::split_on(parameters, '&')) {
    const auto eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
  }
  return std::nullopt;
}

std::optional<std::string> capability_page_lookup(const CapabilityReplies& replies,
                                                  std::string_view parameters) {
  if (parameters.empty() || !replies.pages) return replies.full;
  const auto kind = selector_parameter(parameters, "kind");
  if (!kind) return std::nullopt;
  std::uint64_t index = 0;
  if (auto text = selector_parameter(parameters, "index")) {
    index = parse_decimal<std::uint64_t>(*text).value_or(0);
  }
  const auto& pages = *replies.pages;
  auto pick = [index](const std::vector<std::string>& list) -> std::optional<std::string> {
    if (index < list.size()) return list[index];
    return std::nullopt;
  };
  if (*kind == "summary") return pages.summary;
  if (*kind == "node_types") return pick(pages.node_types);
  if (*kind == "nodes") return pick(pages.nodes);
  return std::nullopt;
}

}  // namespace ovix::client::zenoh
