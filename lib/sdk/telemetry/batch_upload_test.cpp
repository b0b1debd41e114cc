/*
 * Checks the upload path from the stored event to the HTTP request. The first tests need no
 * network: they compare UUIDs with an independently computed digest, run good and malformed events
 * through conversion, and compare the batch document byte for byte. The client tests post to a
 * local fake service whose status, answer and hanging each case sets, and look at the result, the
 * recorded posts and the time taken. The last test only builds clients and checks which options
 * are refused.
 */
#include "sdk/telemetry/batch_upload.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/json/reader.hpp"
#include "base/sha256.hpp"
#include "support/http/fake_ingestion.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;

// Used by the UUID and client tests; its properties are a JSON object and its time has a fraction,
// so both survive conversion.
const TelemetryEvent kEvent{"behavior.cli_command", "0f8fad5b-d9cb-469f-a165-70867728950e",
                            R"({"seq":3,"env":"production"})", "2026-12-26T19:42:05.5+00:00"};

TEST(TelemetryEventUuid, IsTheRecordsDigestWithVersionEightAndTheRfcVariant) {
  // The digest is over the record's bytes as a queue file holds them (after the count).
  const std::string record = serialize_event_batch(std::span(&kEvent, 1)).substr(8);
  // Hashing the queue's own serialization ties the UUID to that format: a change to only one of
  // the two encodings fails here.
  const base::Sha256Digest digest = base::sha256(record);
  const base::Uuid uuid = telemetry_event_uuid(kEvent);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 6) {
      EXPECT_EQ(uuid[i], (digest[i] & 0x0F) | 0x80);
    } else if (i == 8) {
      EXPECT_EQ(uuid[i], (digest[i] & 0x3F) | 0x80);
    } else {
      EXPECT_EQ(uuid[i], digest[i]) << i;
    }
  }
  const std::string text = base::uuid_hyphenated(uuid);
  // Index 14 is the first digit of the third group (8 digits, hyphen, 4 digits, hyphen), the high
  // nibble of byte 6.
  EXPECT_EQ(text[14], '8');
  // Index 19 starts the fourth group, the high nibble of byte 8; its top bits 10 allow only 8, 9,
  // a and b.
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  EXPECT_EQ(telemetry_event_uuid(kEvent), uuid);  // the same stored event, the same UUID
  // Every field counts, and the length prefixes keep field borders apart.
  TelemetryEvent shifted = kEvent;
  // Moves the final "d" of the event name to the front of the id. The joined texts are unchanged,
  // so only the length prefixes can make the UUIDs differ.
  shifted.event = "behavior.cli_comman";
  shifted.distinct_id = "d" + kEvent.distinct_id;
  EXPECT_NE(telemetry_event_uuid(shifted), uuid);
  TelemetryEvent later = kEvent;
  later.timestamp = "2026-12-26T19:42:06+00:00";
  EXPECT_NE(telemetry_event_uuid(later), uuid);
}

TEST(TelemetryUpload, ConversionParsesPropertiesAndTimes) {
  struct Case {
    std::string properties;
    std::string timestamp;
    std::size_t members;
    bool has_time;
  };
  // Properties and time are judged separately: broken properties keep a good time, and "{}" is
  // valid beside a bad one. The last row has the shape of a time but names month 13.
  const Case cases[] = {
      {R"({"a":1,"b":"x"})", "2026-12-26T19:42:05+00:00", 2, true},
      {"{not json", "2026-12-26T19:42:05.123456+00:00", 0, true},
      {"[1,2]", "2026-12-26T19:42:05Z", 0, true},  // no object
      {"", "", 0, false},
      {"{}", "yesterday", 0, false},
      {"{}", "2026-13-26T19:42:05+00:00", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.properties + " " + c.timestamp);
    const TelemetryEvent e{"e", "d", c.properties, c.timestamp};
    const AnalyticsEvent a = to_analytics_event(e);
    EXPECT_EQ(a.event, "e");
    EXPECT_EQ(a.distinct_id, "d");
    EXPECT_EQ(a.properties.size(), c.members);
    EXPECT_EQ(a.timestamp.has_value(), c.has_time);
    if (c.has_time) {
      // The text must come through unchanged, not reformatted.
      EXPECT_EQ(*a.timestamp, c.timestamp);
    }
    EXPECT_EQ(a.uuid, telemetry_event_uuid(e));
  }
}

// Compares exact bytes, so member order, escaping and the absence of spaces all count. An empty
// batch still gives a complete document with an empty array.
TEST(TelemetryUpload, TheBatchDocumentsBytes) {
  EXPECT_EQ(serialize_batch_request("phc_key", false, {}),
            R"({"api_key":"phc_key","historical_migration":false,"batch":[]})");
  AnalyticsEvent a;
  // Quote, backslash, newline and, below, a quote inside a property value each need escaping.
  a.event = "status.\"doctor\"\\check";
  a.distinct_id = "id\n1";
  a.properties.insert("seq", base::json::Value(std::uint64_t{0}));
  a.properties.insert("topic", "a\"b");
  a.timestamp = "2026-12-26T19:42:05+00:00";
  a.uuid = base::Uuid{0x0f, 0x8f, 0xad, 0x5b, 0xd9, 0xcb, 0x86, 0x9f,
                      0xa1, 0x65, 0x70, 0x86, 0x77, 0x28, 0x95, 0x0e};
  // Leaves properties, time and UUID at their defaults, which must appear as {}, null and the
  // all-zero UUID rather than be left out.
  AnalyticsEvent b;
  b.event = "e";
  b.distinct_id = "d";
  const std::vector<AnalyticsEvent> events{a, b};
  EXPECT_EQ(
      serialize_batch_request("k\"\\", true, events),
      R"({"api_key":"k\"\\","historical_migration":true,"batch":[)"
      R"({"api_key":"k\"\\","uuid":"0f8fad5b-d9cb-869f-a165-70867728950e","event":"status.\"doctor\"\\check",)"
      R"("$distinct_id":"id\n1","properties":{"seq":0,"topic":"a\"b"},"timestamp":"2026-12-26T19:42:05+00:00"},)"
      R"({"api_key":"k\"\\","uuid":"00000000-0000-0000-0000-000000000000","event":"e","$distinct_id":"d",)"
      R"("properties":{},"timestamp":null}]})");
  // The document is JSON that reads back.
  EXPECT_TRUE(base::json::parse(serialize_batch_request("k\"\\", true, events)));
}

// The key is a made-up one with a fixed prefix, so a test can search an error for "phc_" to see
// whether the key leaked.
AnalyticsClientOptions options_for(const std::string& host) {
  AnalyticsClientOptions options;
  options.api_key = "phc_" + std::string(43, 'a');
  options.host = host;
  return options;
}

TEST(HttpAnalyticsClient, PostsTheBatchDocumentToTheBatchPath) {
  test::FakeIngestion fake;
  // The added slash must not end up doubled in the request path.
  auto client = make_http_analytics_client(options_for(fake.host() + "/"));
  ASSERT_TRUE(client) << client.error();
  const std::vector<AnalyticsEvent> events{to_analytics_event(kEvent)};
  ASSERT_TRUE((*client)->send_batch(events));
  const auto posts = fake.posts();
  ASSERT_EQ(posts.size(), 1u);
  // The live client must pass false for historical_migration; the same serializer gives the
  // expected body.
  EXPECT_EQ(posts[0].body, serialize_batch_request("phc_" + std::string(43, 'a'), false, events));
  EXPECT_EQ(posts[0].content_type, "application/json");

  // A large batch goes in one request too.
  std::vector<AnalyticsEvent> many(500, to_analytics_event(kEvent));
  ASSERT_TRUE((*client)->send_batch(many));
  // The count includes the first send, so 2 means that all 500 events went in one post.
  EXPECT_EQ(fake.posts().size(), 2u);
}

TEST(HttpAnalyticsClient, AnythingButASuccessAnswerIsAFailure) {
  struct Case {
    int status;
    std::string location;
    std::string answer;
    bool ok;
  };
  // The 1 MiB answer is 16 times what the client reads, yet its 200 still counts as success. The
  // 204 row shows that an empty body is fine.
  const Case cases[] = {
      {200, "", "{}", true},
      {204, "", "", true},
      {200, "", std::string(1 << 20, 'x'), true},  // a huge answer is not waited for whole
      {500, "", "{}", false},
      {400, "", "{}", false},
      {307, "/elsewhere/", "", false},  // no redirect is followed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A new service for each case, so the post count below starts from zero.
    test::FakeIngestion fake;
    fake.status = c.status;
    fake.location = c.location;
    fake.answer = c.answer;
    auto client = make_http_analytics_client(options_for(fake.host()));
    ASSERT_TRUE(client);
    const std::vector<AnalyticsEvent> events{to_analytics_event(kEvent)};
    auto sent = (*client)->send_batch(events);
    EXPECT_EQ(static_cast<bool>(sent), c.ok);
    if (!sent) {
      EXPECT_EQ(sent.error().find("phc_"), std::string::npos);
    }
    // Exactly one post also on failure: the client neither retries nor follows the redirect.
    EXPECT_EQ(fake.posts().size(), 1u);
  }
}

// Three ways out of a service that does not answer: a short timeout, the default timeout and
// cancellation. The second one really waits about 10 s, so this test is slow.
TEST(HttpAnalyticsClient, AHangingServiceTimesOutOrIsAbandoned) {
  const std::vector<AnalyticsEvent> events{to_analytics_event(kEvent)};
  {
    test::FakeIngestion fake;
    fake.hang = true;
    auto options = options_for(fake.host());
    options.request_timeout = 300ms;
    auto client = make_http_analytics_client(options);
    ASSERT_TRUE(client);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE((*client)->send_batch(events));
    // Ten times the timeout, to leave room for a loaded machine while staying well below the 10 s
    // default.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
  {
    // At the default of 10 s per request.
    test::FakeIngestion fake;
    fake.hang = true;
    auto options = options_for(fake.host());
    EXPECT_EQ(options.request_timeout, 10s);
    auto client = make_http_analytics_client(options);
    ASSERT_TRUE(client);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE((*client)->send_batch(events));
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the request ended by its timeout and not by some earlier error.
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, 13s);
  }
  {
    test::FakeIngestion fake;
    fake.hang = true;
    // Declared before the options and the client, which hold a callback referring to it, so it
    // outlives both.
    std::atomic<bool> cancelled{false};
    auto options = options_for(fake.host());
    options.cancelled = [&] { return cancelled.load(); };
    auto client = make_http_analytics_client(options);
    ASSERT_TRUE(client);
    // Cancels from a second thread because send_batch blocks this one; waiting for the post first
    // means that a running request is abandoned, not one yet to start.
    std::thread canceller([&] {
      fake.wait_for_posts(1, 5s);
      cancelled = true;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE((*client)->send_batch(events));
    // The timeout is still the default 10 s here, so ending within 2 s can only come from the
    // cancellation.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // Must be reached, since destroying a joinable thread terminates the program; the checks after
    // its start are therefore EXPECT, which does not return early.
    canceller.join();
  }
}

TEST(HttpAnalyticsClient, RefusesAMissingKeyOrHostAndHostsOffLoopbackWithoutHttps) {
  const std::string key = "phc_" + std::string(43, 'b');
  struct Case {
    std::string key;
    std::string host;
    bool ok;
  };
  // Plain http passes for loopback by address or by name, but not for another host; ftp is refused
  // even on loopback. The last row has a good host, so only the missing key can refuse it.
  const Case cases[] = {
      {key, "https://ingest.invalid", true},  // built only: nothing is sent here
      {key, "http://127.0.0.1:9", true},
      {key, "http://localhost:9", true},
      {key, "http://ingest.invalid", false},
      {key, "ftp://127.0.0.1", false},
      {key, "", false},
      {"", "http://127.0.0.1:9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    AnalyticsClientOptions options;
    options.api_key = c.key;
    options.host = c.host;
    auto client = make_http_analytics_client(options);
    EXPECT_EQ(static_cast<bool>(client), c.ok);
    if (!client) {
      // Searches for the outer key, not c.key: in the last row that one is empty, and finding an
      // empty string gives position 0, never npos.
      EXPECT_EQ(client.error().find(key), std::string::npos);  // never the key
    }
  }
}

}  // namespace
}  // namespace ovix::sdk
