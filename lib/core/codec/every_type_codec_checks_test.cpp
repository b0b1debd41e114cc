// The checks that every_type_codec_test.cpp runs for each message-schema type, compiled once
// over the type's table of conversions (every_type_codec_checks.hpp). This file holds no test
// of its own.
#include "core/codec/every_type_codec_checks.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"

namespace ovix::core::codec::every_type {
namespace {

using base::json::Style;
using base::json::Value;

// compact bytes -> TOML value -> (for a table, TOML text and back) -> compact bytes.
void expect_toml_round_trip(const TypeOps& ops, const Bytes& bytes) {
  bool beyond_i64 = false;
  (void)ops.clamp_u64_to_i64(bytes, beyond_i64);
  auto node = ops.to_toml_value(bytes);
  if (beyond_i64) {
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().text(), "u64 value was too large\n");
    return;
  }
  ASSERT_TRUE(node) << node.error().text();
  ASSERT_NE(*node, nullptr);
  auto back = ops.from_toml_value(**node);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, bytes);
  if (ops.record) {
    // The table as a stored document: its TOML text, read back.
    auto table = ops.to_toml_table(bytes);
    ASSERT_TRUE(table);
    std::ostringstream text;
    text << *table;
    auto parsed = toml::parse(text.str());
    auto from_text = ops.from_toml_value(parsed);
    ASSERT_TRUE(from_text) << from_text.error() << "\n" << text.str();
    EXPECT_EQ(*from_text, bytes) << text.str();
  }
}

void expect_compact_round_trip(const TypeOps& ops, bool filled) {
  const std::string what = ops.name + (filled ? " (filled)" : " (default)");
  const CompactTrip trip = ops.compact_trip(filled);
  ASSERT_TRUE(trip.error.empty()) << what << ": " << trip.error;
  EXPECT_TRUE(trip.rest_empty) << what << ": bytes left over";
  EXPECT_TRUE(trip.same_value) << what;
  EXPECT_EQ(trip.again, trip.bytes) << what;
}

// One filled value (by `seed`) through every JSON form and TOML, back to its compact bytes.
void check_json_and_toml(const TypeOps& ops, unsigned seed) {
  const Bytes bytes = ops.filled(seed);

  // compact -> value -> JSON text (declaration order, both styles) -> value tree -> compact
  for (Style style : {Style::Compact, Style::Pretty}) {
    const auto text = ops.to_json_text(bytes, style);
    ASSERT_TRUE(text) << text.error();
    ASSERT_TRUE(nlohmann::json::accept(*text)) << *text;
    auto from_text = ops.from_json_text(*text);
    ASSERT_TRUE(from_text) << from_text.error() << "\n" << *text;
    EXPECT_EQ(*from_text, bytes) << *text;
  }
  const auto tree = ops.to_json_value(bytes);
  ASSERT_TRUE(tree) << tree.error();
  const std::string sorted = base::json::to_compact(*tree);
  ASSERT_TRUE(nlohmann::json::accept(sorted)) << sorted;
  // Written straight from the value, the text is the tree's, in both styles.
  for (Style style : {Style::Compact, Style::Pretty}) {
    const auto direct = ops.to_key_order_text(bytes, style);
    ASSERT_TRUE(direct) << direct.error();
    std::string from_tree;
    base::json::write(from_tree, *tree, style);
    EXPECT_EQ(*direct, from_tree);
  }
  // The sorted text is the same value, read back both from the text and from its tree.
  auto parsed = base::json::parse(sorted);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, *tree);
  auto from_value = ops.from_json_value(*parsed);
  ASSERT_TRUE(from_value) << from_value.error() << "\n" << sorted;
  EXPECT_EQ(*from_value, bytes) << sorted;
  auto from_sorted_text = ops.from_json_text(sorted);
  ASSERT_TRUE(from_sorted_text) << from_sorted_text.error();
  EXPECT_EQ(*from_sorted_text, bytes);

  // JSON value -> TOML value -> compact: a u64 beyond the TOML range is refused, the same
  // value brought into range goes through unchanged.
  expect_toml_round_trip(ops, *from_value);
  bool lowered = false;
  expect_toml_round_trip(ops, ops.clamp_u64_to_i64(*from_value, lowered));
}

// A record's array form: the members of the object form, in declaration order.
void check_array_form(const TypeOps& ops) {
  const Bytes bytes = ops.filled(3);
  auto tree = ops.to_json_value(bytes);
  ASSERT_TRUE(tree) << tree.error();
  base::json::Array elements;
  for (std::string_view name : ops.field_names) elements.push_back(*tree->find(name));
  const std::string text = base::json::to_compact(Value(elements));
  auto from_text = ops.from_json_text(text);
  ASSERT_TRUE(from_text) << from_text.error() << "\n" << text;
  EXPECT_EQ(*from_text, bytes);
  auto from_value = ops.from_json_value(Value(std::move(elements)));
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, bytes);
}

}  // namespace

// Bytes decoded into a value that held other values: nothing of the old value is left (a
// longer list, a present optional, a longer text).
void expect_decoded_over_distinct(const TypeOps& ops, const Bytes& bytes, const std::string& what) {
  const auto over = ops.decode_over_distinct(bytes);
  ASSERT_TRUE(over) << what << ": " << over.error();
  EXPECT_EQ(*over, bytes) << what;
}

void check_every_codec(const TypeOps& ops) {
  SCOPED_TRACE(ops.name);
  expect_compact_round_trip(ops, false);
  expect_compact_round_trip(ops, true);
  expect_decoded_over_distinct(ops, ops.compact_trip(false).bytes, "default value");
  for (unsigned seed = 1; seed <= 8; ++seed) {
    expect_decoded_over_distinct(ops, ops.filled(seed), "seed " + std::to_string(seed));
  }
  for (unsigned seed = 1; seed <= 8; ++seed) check_json_and_toml(ops, seed);
  if (ops.record) check_array_form(ops);
}

}  // namespace ovix::core::codec::every_type
