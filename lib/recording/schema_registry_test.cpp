/*
 * Checks the schema texts on two levels: the process-wide lookup with its fallback, and the
 * builder and writer beneath it, called directly with small documents. A failed write is provoked
 * by passing the builder a writer of the test's own.
 */
#include "recording/schema_registry.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/json/reader.hpp"
#include "client/testing/log_capture.hpp"

namespace ovix::recording {
namespace {

// A text that does not parse records a failure and gives a default value, so the caller's next
// check fails too instead of reading an empty result.
base::json::Value parsed(std::string_view text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : base::json::Value{};
}

TEST(SchemaRegistry, AnswersIdsOfTheTableOnly) {
  EXPECT_EQ(json_schema_for(0), std::nullopt);
  EXPECT_EQ(json_schema_for(13), std::nullopt);
  EXPECT_EQ(json_schema_for(285), std::nullopt);
  for (core::SchemaId id :
       {core::SchemaId{1}, core::SchemaId{330}, core::SchemaId{0x8001}, core::SchemaId{0x9001}}) {
    auto text = json_schema_for(id);
    ASSERT_TRUE(text) << id;
    auto doc = parsed(*text);
    ASSERT_TRUE(doc.is_object()) << *text;
    EXPECT_EQ(text->find('\n'), std::string_view::npos);
    // '$' sorts before every letter, so "$schema" leads when keys are in byte order. The prefix
    // compared is 11 characters long, from the brace to the colon.
    EXPECT_EQ(text->substr(0, 11), R"({"$schema":)") << "keys in byte order";
  }
  EXPECT_EQ(json_schema_or_fallback(0), R"({"type":"object"})");
  EXPECT_EQ(json_schema_or_fallback(0).size(), 17u);
  EXPECT_EQ(json_schema_or_fallback(330), *json_schema_for(330));
}

TEST(SchemaRegistry, LookupsReturnTheOneStoredText) {
  std::optional<std::string_view> a, b;
  // Two threads ask at once; if nothing has used the registry before, they race for its first
  // build. Comparing data() and not the contents proves there is one stored text rather than two
  // equal copies.
  std::thread first([&] { a = json_schema_for(330); });
  std::thread second([&] { b = json_schema_for(330); });
  first.join();
  second.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->data(), b->data());
  EXPECT_EQ(json_schema_for(330)->data(), a->data());
}

TEST(SchemaRegistry, WritesTheCompactForm) {
  struct Case {
    const char* document;
    const char* text;
  };
  // Keys are sorted at each level while arrays keep their order ([3,1] stays). A number keeps its
  // spelling, so 1.50e3 does not become 1500.
  const Case cases[] = {
      {R"({"type": "object"})", R"({"type":"object"})"},
      {R"({"type":"object","$schema":"x","title":"ovix.A","properties":{"b":[3,1],"a":{}}})",
       R"({"$schema":"x","properties":{"a":{},"b":[3,1]},"title":"ovix.A","type":"object"})"},
      {"{\"d\":\"a\\tb\\u0001/\xC3\xA9\"}", "{\"d\":\"a\\tb\\u0001/\xC3\xA9\"}"},
      {R"({"n":1.50e3})", R"({"n":1.50e3})"},
  };
  for (const Case& c : cases) {
    auto text = write_schema_text(parsed(c.document));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
  }
}

TEST(SchemaRegistry, SkipsADocumentThatFailsWithOneWarning) {
  client::testing::LogCapture log;
  std::unordered_map<core::SchemaId, base::json::Value> documents{
      {330, parsed(R"({"type":"object","title":"ovix.A"})")},
      {0x8001, parsed(R"({"title":"ovix.B"})")},
  };
  // Fails just the document that has a "type" key, which is 330; the other goes through the real
  // writer.
  auto texts = build_json_schema_texts(documents, [](const base::json::Value& doc) {
    if (doc.as_object().find("type") != nullptr) {
      return Result<std::string, std::string>(fail(std::string("buffer could not grow")));
    }
    return write_schema_text(doc);
  });
  EXPECT_EQ(texts.count(330), 0u);
  ASSERT_EQ(texts.count(0x8001), 1u);
  EXPECT_EQ(texts.at(0x8001), R"({"title":"ovix.B"})");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << log.all();
  EXPECT_EQ(lines[0].level, base::log::Level::Warn);
  EXPECT_EQ(lines[0].target, "ovix_recording::schema_registry");
  // 330 is 0x14A (256 + 64 + 10), padded to four upper-case digits.
  EXPECT_EQ(lines[0].message,
            "Failed to serialize JSON Schema to string, skipping schema_id=0x014A "
            "error=buffer could not grow");
}

}  // namespace
}  // namespace ovix::recording
