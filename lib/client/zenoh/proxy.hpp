#pragma once

// Requests to a device that another process shares: each a query with a time-out per attempt,
// retried while no answer comes.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "client/manager/capability_table.hpp"
#include "client/zenoh/session_open.hpp"

namespace ovix::client::zenoh {

inline constexpr std::string_view kProxyLogTarget = "ovix_client::zenoh::proxy";

/// Why a proxy request failed; `to_string` gives the display text.
struct ZenohProxyError {
  enum class Kind : std::uint8_t { Query, NoReply, Put, Subscribe };
  Kind kind = Kind::NoReply;
  std::string text;

  std::string to_string() const;
  friend bool operator==(const ZenohProxyError&, const ZenohProxyError&) = default;
};

struct ZenohProxy {
  bool backoff = true;
  std::uint64_t max_timeout_ms = 5000;
  std::uint64_t base_timeout_ms = 1000;
  std::uint32_t retries = 3;
  std::string device_key;
  SessionHandle session;

  /// A proxy with the default policy for the device of `serial_number`.
  static ZenohProxy for_device(SessionHandle session, std::string_view serial_number);

  /// The time-out of attempt `attempt` (from 0): the base, or with backoff base × 2^min(n, 10)
  /// capped at the maximum.
  std::chrono::milliseconds attempt_timeout(std::uint32_t attempt) const;

  // Each request exists in two forms. The awaitable one holds no thread while it waits: the
  // task is resumed on its executor when the answer (or the attempt's end) comes; the proxy
  // must outlive it. The blocking one runs the awaitable on the calling thread; never call it
  // from a session callback, which runs on the thread that would deliver the answer.

  /// Sends the query up to 1 + `retries` times while it meets silence or "Timeout"; the first
  /// reply's payload is the result, an error reply ends it as "<label> error: <text>".
  asio::awaitable<Result<std::string, ZenohProxyError>> async_query_with_retry(
      std::string selector, std::optional<std::string> payload, std::string label) const;
  Result<std::string, ZenohProxyError> query_with_retry(std::string_view selector,
                                                        const std::optional<std::string>& payload,
                                                        std::string_view label) const;

  /// A write of `payload` to the resource at `path`.
  asio::awaitable<Result<std::string, ZenohProxyError>> async_set(std::string path,
                                                                  std::string payload) const;
  Result<std::string, ZenohProxyError> set(std::string_view path, std::string payload) const;

  /// Every reply of one capability query (with `parameters` after '?' when given), retried
  /// while silent; a set cut short by "Timeout" is dropped and the query retried, never
  /// returned.
  asio::awaitable<Result<std::vector<std::string>, ZenohProxyError>> async_query_all_replies(
      std::optional<std::string> parameters) const;
  Result<std::vector<std::string>, ZenohProxyError> query_all_replies(
      const std::optional<std::string>& parameters) const;
  /// One capability page of `kind` ("node_types" or "nodes") and `index`.
  asio::awaitable<Result<std::string, ZenohProxyError>> async_fetch_capability_page(
      std::string kind, std::uint8_t index) const;
  Result<std::string, ZenohProxyError> fetch_capability_page(std::string_view kind,
                                                             std::uint8_t index) const;
  /// The summary, else the full response, attempted until `deadline` with `pause` between
  /// (a timer: no thread is held during the pause).
  asio::awaitable<Result<std::vector<std::string>, ZenohProxyError>> async_fetch_capability_summary(
      std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds pause) const;
  Result<std::vector<std::string>, ZenohProxyError> fetch_capability_summary(
      std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds pause) const;
};

/// The whole capability negotiation of a connect: the summary (or full response) with
/// `capability_timeout` per attempt (capped at 1.5 s) until `deadline`, then the pages in the
/// summary's encoding, then the table. Failures are "Failed to get Zenoh capabilities: {}" as
/// `Protocol`, or `ConnectionTimeout` once the deadline has passed.
/// `header`, when given, receives the merged response's header fields.
/// The awaitable form copies `proxy`; `header` must outlive it.
struct ZenohCapabilityResponse;
asio::awaitable<Result<CapabilityTable, ClientError>> async_negotiate_zenoh_capabilities(
    ZenohProxy proxy, std::chrono::milliseconds capability_timeout,
    std::chrono::steady_clock::time_point deadline, ZenohCapabilityResponse* header = nullptr);
Result<CapabilityTable, ClientError> negotiate_zenoh_capabilities(
    const ZenohProxy& proxy, std::chrono::milliseconds capability_timeout,
    std::chrono::steady_clock::time_point deadline, ZenohCapabilityResponse* header = nullptr);

}  // namespace ovix::client::zenoh
