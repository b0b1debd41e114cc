#pragma once

// What the batch sender hands the analytics service: each queued event with its properties
// parsed back, its time stamp when it reads as one, and a UUID derived from its stored bytes
// (so a batch sent again carries the same UUIDs), and the batch document posted for them.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "base/uuid.hpp"
#include "sdk/telemetry/queue.hpp"

namespace ovix::sdk {

/// One event as the analytics service takes it.
struct AnalyticsEvent {
  std::string event;
  std::string distinct_id;
  base::json::Object properties;
  std::optional<std::string> timestamp;  ///< none: the stored text was no RFC 3339 time
  base::Uuid uuid{};
};

/// SHA-256 over the event's four texts, each as its u64 little-endian length and its bytes
/// (their queue-file encoding); the first 16 bytes with the version nibble 8 and the RFC 4122
/// variant bits.
base::Uuid telemetry_event_uuid(const TelemetryEvent& event);

/// The event's upload form: properties that are no JSON object give none; a time stamp that
/// is no RFC 3339 time gives none.
AnalyticsEvent to_analytics_event(const TelemetryEvent& event);

/// The batch document, compact JSON: "api_key", "historical_migration", "batch" (each event
/// as "api_key", "uuid", "event", "$distinct_id", "properties", "timestamp" or null).
std::string serialize_batch_request(std::string_view api_key, bool historical_migration,
                                    std::span<const AnalyticsEvent> events);

/// Sends one batch of events in one request.
class AnalyticsClient {
 public:
  virtual ~AnalyticsClient() = default;
  /// Success only when the service accepted the batch; the error never holds the key.
  virtual Result<void, std::string> send_batch(std::span<const AnalyticsEvent> events) = 0;
};

/// How the HTTP analytics client is set up.
struct AnalyticsClientOptions {
  std::string api_key;
  std::string host;  ///< base address; the batch goes to "{host}/batch/"
  std::chrono::milliseconds request_timeout{10'000};
  /// Polled while a request runs; true abandons it.
  std::function<bool()> cancelled;
};

/// The client that posts the batch document to "{host}/batch/" (https, or http to loopback
/// only), `request_timeout` per request, live data (not a historical import); any answer but
/// 2xx is a failure. Refused without a key, without a host, or for a host the HTTP client
/// refuses; the refusal never holds the key.
Result<std::unique_ptr<AnalyticsClient>, std::string> make_http_analytics_client(
    AnalyticsClientOptions options);

}  // namespace ovix::sdk
