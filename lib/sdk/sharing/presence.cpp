/*
 * Answers who is present for a shared device by asking the process's shared Zenoh session for
 * liveliness tokens, and holds a few string helpers for connect targets. Both alive checks run
 * through one function and differ only in whether a missing session is logged. The rank query
 * fetches the node tokens and leaves the ordering to `node_rank`, which needs no session and can
 * be tested alone.
 */
#include "sdk/sharing/presence.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "client/zenoh/keys.hpp"
#include "client/zenoh/session_open.hpp"
#include "sdk/manager/connect_rules.hpp"

namespace ovix::sdk::sharing {
namespace {

constexpr std::string_view kManagerTarget = "ovix_sdk::manager";

std::vector<std::string> live_tokens(const client::zenoh::SessionHandle& session,
                                     const std::string& key) {
  // A failed query is treated like an empty answer, so to the callers an error reads as "nobody
  // there": not alive, or rank 0.
  auto keys = session->liveliness_get(key);
  if (!keys) return {};
  return std::move(*keys);
}

bool alive(std::string_view device, bool log_missing_session) {
  auto session = client::zenoh::get_shared_zenoh_session();
  if (!session) {
    if (log_missing_session) {
      OVIX_LOG_ERROR(kManagerTarget, "Failed to get Zenoh session for bridge check: {}",
                     session.error().message());
    }
    return false;
  }
  return !live_tokens(*session, client::zenoh::alive_key(device)).empty();
}

}  // namespace

bool is_device_alive(std::string_view device) { return alive(device, false); }

bool check_bridge_alive(std::string_view device) { return alive(device, true); }

// For keys ending in 7, 3 and 9 and `own` 7, the sorted numbers are 3, 7, 9 and the rank is 1.
std::size_t node_rank(const std::vector<std::string>& node_keys, std::uint32_t own) {
  std::vector<std::uint32_t> numbers;
  for (const std::string& key : node_keys) {
    if (auto n = client::zenoh::node_number_from_key(key)) numbers.push_back(*n);
  }
  std::sort(numbers.begin(), numbers.end());
  auto at = std::find(numbers.begin(), numbers.end(), own);
  // Rank 0 means either the lowest number or `own` not found; a caller cannot tell the two apart.
  return at == numbers.end() ? 0 : static_cast<std::size_t>(at - numbers.begin());
}

std::size_t query_node_rank(std::string_view device, std::uint32_t own) {
  auto session = client::zenoh::get_shared_zenoh_session();
  if (!session) {
    OVIX_LOG_ERROR(kManagerTarget, "Failed to get Zenoh session for rank query: {}",
                   session.error().message());
    return 0;
  }
  return node_rank(live_tokens(*session, client::zenoh::node_wildcard_key(device)), own);
}

std::string_view bracketed_part(std::string_view text) {
  const auto open = text.find('[');
  if (open == std::string_view::npos) return text;
  // Searched from after the '[', so a ']' that comes earlier does not count: "]a[b" has no pair
  // and is returned whole.
  const auto close = text.find(']', open + 1);
  if (close == std::string_view::npos) return text;
  return text.substr(open + 1, close - open - 1);
}

std::string zenoh_target(std::string_view name) { return "zenoh://" + std::string(name); }

std::optional<std::string> usb_native_address(std::string_view address) {
  if (!address.starts_with(kNativeHandUsbPrefix)) return std::nullopt;
  return std::string(address.substr(kNativeHandUsbPrefix.size()));
}

}  // namespace ovix::sdk::sharing
