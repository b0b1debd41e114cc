/*
 * Turns stored telemetry events into upload form, writes them as one JSON document and posts it
 * over HTTP. The factory checks the options and builds the client; each send then serializes its
 * events, makes one request and judges the outcome by the status alone. Event UUIDs are computed
 * from the stored texts, not from the parsed form, so they do not depend on whether parsing
 * succeeded.
 */
#include "sdk/telemetry/batch_upload.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "base/order/listing_order.hpp"
#include "base/sha256.hpp"
#include "sdk/net/http_client.hpp"

namespace ovix::sdk {
namespace {

// Prefixes the text with its length, lowest byte first: a 3-byte text feeds 03 and seven zero
// bytes, then its bytes. The fixed byte order gives the same digest on every platform.
void feed_text(base::Sha256& hash, std::string_view text) {
  std::uint8_t length[8];
  const std::uint64_t n = text.size();
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(n >> (8 * i));
  hash.update(std::span<const std::uint8_t>(length, 8));
  hash.update(text);
}

// The events are sent; the service's answer body is not needed beyond this much.
constexpr std::size_t kAnswerCap = 64 * 1024;

class HttpAnalyticsClient final : public AnalyticsClient {
 public:
  HttpAnalyticsClient(std::string api_key, std::string url, net::HttpSettings settings)
      : api_key_(std::move(api_key)), url_(std::move(url)), agent_(std::move(settings)) {}

  // The error is either the transport's message or the status number; the answer's text is never
  // put into it.
  Result<void, std::string> send_batch(std::span<const AnalyticsEvent> events) override {
    std::string body = serialize_batch_request(api_key_, false, events);
    // "Expect:" keeps curl from waiting for a 100 answer before a large body.
    auto response =
        agent_.post(url_, std::move(body), {{"Content-Type", "application/json"}, {"Expect", ""}});
    if (!response) return fail(response.error().message);
    // Taken before the body is read, so a body that fails or is cut off does not change the
    // result.
    const long status = response->status();
    (void)response->read_all(kAnswerCap);  // drains a short answer; a long one is cut off
    if (status < 200 || status > 299) return fail(fmt::format("the service answered {}", status));
    return {};
  }

 private:
  std::string api_key_;
  std::string url_;
  net::HttpAgent agent_;
};

}  // namespace

base::Uuid telemetry_event_uuid(const TelemetryEvent& event) {
  base::Sha256 hash;
  for (const std::string* text :
       {&event.event, &event.distinct_id, &event.properties, &event.timestamp}) {
    feed_text(hash, *text);
  }
  const base::Sha256Digest digest = hash.finish();
  base::Uuid uuid{};
  // Keeps the first 16 of the digest's 32 bytes.
  std::copy_n(digest.begin(), uuid.size(), uuid.begin());
  // The high nibble becomes 8 and the low one stays: 0x3C turns into 0x8C.
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x80);
  // Only the top two bits are fixed, to binary 10: 0xFF turns into 0xBF.
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
  return uuid;
}

AnalyticsEvent to_analytics_event(const TelemetryEvent& event) {
  AnalyticsEvent out;
  out.event = event.event;
  out.distinct_id = event.distinct_id;
  if (auto parsed = base::json::parse(event.properties); parsed && parsed->is_object()) {
    // Otherwise the properties stay an empty object and the event is still sent.
    out.properties = std::move(parsed->as_object());
  }
  // The parsed instant only decides whether the text is valid; the text itself goes out as stored,
  // with its own fraction and offset.
  if (base::order::rfc3339_instant_ns(event.timestamp)) out.timestamp = event.timestamp;
  // Hashes the stored event, so two events whose unreadable properties both became empty still get
  // different UUIDs.
  out.uuid = telemetry_event_uuid(event);
  return out;
}

// The key is written at the top level and again in each event. Strings go through the JSON writer
// for escaping; only fixed names and punctuation are appended raw.
std::string serialize_batch_request(std::string_view api_key, bool historical_migration,
                                    std::span<const AnalyticsEvent> events) {
  std::string out;
  out.reserve(128);
  out += "{\"api_key\":";
  base::json::append_string(out, api_key);
  out +=
      historical_migration ? ",\"historical_migration\":true" : ",\"historical_migration\":false";
  out += ",\"batch\":[";
  bool first = true;
  for (const AnalyticsEvent& e : events) {
    if (!first) out += ',';
    first = false;
    out += "{\"api_key\":";
    base::json::append_string(out, api_key);
    out += ",\"uuid\":";
    base::json::append_string(out, base::uuid_hyphenated(e.uuid));
    out += ",\"event\":";
    base::json::append_string(out, e.event);
    out += ",\"$distinct_id\":";
    base::json::append_string(out, e.distinct_id);
    out += ",\"properties\":";
    base::json::write(out, base::json::Value(e.properties));
    out += ",\"timestamp\":";
    if (e.timestamp) {
      base::json::append_string(out, *e.timestamp);
    } else {
      out += "null";
    }
    out += '}';
  }
  out += "]}";
  return out;
}

Result<std::unique_ptr<AnalyticsClient>, std::string> make_http_analytics_client(
    AnalyticsClientOptions options) {
  if (options.api_key.empty()) return fail(std::string("no project key"));
  if (options.host.empty()) return fail(std::string("no ingestion host"));
  // Trailing slashes are dropped so that a host ending in "//" still gives a single slash before
  // "batch".
  std::string host = options.host;
  while (!host.empty() && host.back() == '/') host.pop_back();
  std::string url = host + "/batch/";
  // Checked here so that a bad host fails at setup and not at the first send.
  if (auto checked = net::check_request_url(url); !checked) return fail(checked.error().message);
  net::HttpSettings settings;
  settings.connect_timeout = options.request_timeout;
  settings.read_timeout = options.request_timeout;
  // Connect and read share this limit, but the total is what bounds the whole request: slow phases
  // cannot add up beyond it.
  settings.total_timeout = options.request_timeout;
  // A redirect comes back as its own 3xx status and so counts as a failure; the body, which holds
  // the key, is not posted on to another address.
  settings.max_redirects = 0;
  settings.cancelled = std::move(options.cancelled);
  return std::unique_ptr<AnalyticsClient>(
      new HttpAnalyticsClient(std::move(options.api_key), std::move(url), std::move(settings)));
}

}  // namespace ovix::sdk
