/*
 * Checks the listing orders with a table of cases, then the date-time parser with a table of
 * texts. Each case holds plain strings; a by_ function turns them into the keys its comparison
 * needs and sorts them in place through stable_sort_by. The expected list is compared as whole
 * strings, so the order of rows with equal keys is checked as well.
 */
#include "base/order/listing_order.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ovix::base::order {
namespace {

// One case: elements in collected order, the order a stable sort by the comparison gives. An
// element is a text; for rows with more than one key the text is decoded by the case's key.
struct Case {
  // Shown in the trace when the case fails.
  const char* what;
  std::vector<std::string> collected;
  std::vector<std::string> listed;
  std::function<void(std::vector<std::string>&)> sort;
};

// "+X" marked, "!X" did not respond, "+!X" both; the serial is what follows.
DeviceRowKey device_key(const std::string& row) {
  std::string_view s = row;
  DeviceRowKey key;
  // The '+' is taken off before '!' is looked for, so a row with both must be written "+!X".
  if (s.starts_with('+')) key.marked = true, s.remove_prefix(1);
  if (s.starts_with('!')) key.not_responding = true, s.remove_prefix(1);
  // A view into `row`, so the key is valid only as long as the element it was made from.
  key.serial = s;
  return key;
}

LogSourceKey source_key(const std::string& text) {
  static const std::pair<const char*, LogSourceKind> kKinds[] = {{"device", LogSourceKind::Device},
                                                                 {"sdk", LogSourceKind::Sdk},
                                                                 {"stderr", LogSourceKind::Stderr},
                                                                 {"studio", LogSourceKind::Studio},
                                                                 {"cli", LogSourceKind::Cli}};
  for (const auto& [name, kind] : kKinds) {
    if (text == name) return {kind, {}};
  }
  // Any text that is not one of the five kind names becomes a named source, and the key views the
  // caller's string.
  return {LogSourceKind::Named, text};
}

// Rows "started_at#n": the number tells collected rows with equal texts apart.
std::string started_at(const std::string& row) { return row.substr(0, row.find('#')); }

void by_file_name(std::vector<std::string>& v) {
  // The spelled-out return type makes the key a view of the element; a deduced one would copy the
  // string.
  stable_sort_by(
      v, [](const std::string& s) -> std::string_view { return s; }, file_name_before);
}
void by_device_row(std::vector<std::string>& v) {
  stable_sort_by(v, device_key, device_row_before);
}
void by_history(std::vector<std::string>& v) {
  // started_at returns temporaries, which live until the comparison has returned; the views taken
  // of them are not kept longer.
  stable_sort_by(v, started_at, [](const std::string& a, const std::string& b) {
    return history_row_before(a, b);
  });
}
void by_channel_id(std::vector<std::string>& v) {
  stable_sort_by(
      v, [](const std::string& s) { return static_cast<std::uint16_t>(std::stoi(s)); },
      channel_id_before);
}
// The command's set of sources: sorted, repeats removed.
void as_source_set(std::vector<std::string>& v) {
  stable_sort_by(v, source_key, log_source_before);
  // std::unique drops only neighbouring repeats, so the sort must come first: cli, sdk, cli
  // becomes sdk, cli, cli and then sdk, cli.
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

TEST(ListingOrder, EveryListSortsStablyByItsComparison) {
  // In the history cases, 23:00:00-02:00 is 01:00:00Z on the next day and so newer than that day's
  // midnight. For one instant in three spellings the bytes decide, descending: "12" before "10",
  // then 'Z' before '.'. 2026-02-30 is no date and 2020-01-01T00:00:00 has no offset, so both sort
  // among the unreadable texts, where letters come before digits.
  const Case cases[] = {
      {"names compare byte by byte, digit runs as texts",
       {"b", "a10", "a2"},
       {"a10", "a2", "b"},
       by_file_name},
      {"a prefix comes first", {"run1", "run"}, {"run", "run1"}, by_file_name},
      {"only the last path component counts",
       {"/z/b", "/a/c", "x/a"},
       {"x/a", "/z/b", "/a/c"},
       by_file_name},
      {"upper case before lower case, no folding", {"b", "B", "a"}, {"B", "a", "b"}, by_file_name},
      {"non-ASCII bytes sort after ASCII", {"\xc3\xa9", "z"}, {"z", "\xc3\xa9"}, by_file_name},
      {"the --sn row first, even when it sorts last and did not answer",
       {"A1", "!B2", "+!Z9", "C3"},
       {"+!Z9", "A1", "C3", "!B2"},
       by_device_row},
      {"without --sn the silent rows last, each group by serial",
       {"!D", "C", "!A", "B"},
       {"B", "C", "!A", "!D"},
       by_device_row},
      {"instants with offsets, newest first, unreadable last",
       {"2026-01-02T00:00:00Z", "2026-01-01T23:00:00-02:00", "yesterday"},
       {"2026-01-01T23:00:00-02:00", "2026-01-02T00:00:00Z", "yesterday"},
       by_history},
      {"equal texts keep their collected order",
       {"2026-03-01T10:00:00Z#1", "2026-03-01T10:00:00Z#2", "2026-03-01T10:00:00Z#3"},
       {"2026-03-01T10:00:00Z#1", "2026-03-01T10:00:00Z#2", "2026-03-01T10:00:00Z#3"},
       by_history},
      {"the same instant by the text, descending",
       {"2026-03-01T10:00:00Z", "2026-03-01T12:00:00+02:00", "2026-03-01T10:00:00.000Z"},
       {"2026-03-01T12:00:00+02:00", "2026-03-01T10:00:00Z", "2026-03-01T10:00:00.000Z"},
       by_history},
      {"fractions of a second count",
       {"2026-03-01T10:00:00.1Z", "2026-03-01T10:00:00.25Z", "2026-03-01T10:00:00Z"},
       {"2026-03-01T10:00:00.25Z", "2026-03-01T10:00:00.1Z", "2026-03-01T10:00:00Z"},
       by_history},
      {"unreadable texts by the text, descending, after the readable",
       {"b", "2026-02-30T00:00:00Z", "2020-01-01T00:00:00", "a", "2020-01-01T00:00:00Z"},
       {"2020-01-01T00:00:00Z", "b", "a", "2026-02-30T00:00:00Z", "2020-01-01T00:00:00"},
       by_history},
      {"channel statistics by id", {"3", "1", "2"}, {"1", "2", "3"}, by_channel_id},
      {"channel ids as numbers, not texts",
       {"10", "9", "65535", "0"},
       {"0", "9", "10", "65535"},
       by_channel_id},
      {"the sources as a set, in kind order", {"cli", "sdk", "cli"}, {"sdk", "cli"}, as_source_set},
      {"named sources after the kinds, by text",
       {"zeta", "studio", "Alpha", "device", "stderr", "alpha"},
       {"device", "stderr", "studio", "Alpha", "alpha", "zeta"},
       as_source_set},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Sorting works in place and the table is const, so each case sorts a copy.
    std::vector<std::string> v = c.collected;
    c.sort(v);
    EXPECT_EQ(v, c.listed);
  }
}

TEST(ListingOrder, Rfc3339ReadsOnlyDateTimesWithAnOffset) {
  struct Row {
    const char* text;
    std::optional<std::int64_t> seconds;  // whole seconds since 1970 when it reads
  };
  // The leap second 23:59:60 on the last day of 1969 reads as second 0 of 1970. The rejected rows
  // each break one rule: a day, month or hour out of range, a missing offset, a blank for the 'T',
  // a point with no digits, an offset without its colon or with hour 24, a trailing blank, and no
  // text at all.
  const Row rows[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00+01:00", -3600},
      {"2026-01-01T23:00:00-02:00", 1767315600},
      {"2024-02-29t12:00:00z", 1709208000},
      {"1969-12-31T23:59:60Z", 0},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-01-01T24:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00", std::nullopt},
      {"2026-01-01 00:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00.Z", std::nullopt},
      {"2026-01-01T00:00:00+0200", std::nullopt},
      {"2026-01-01T00:00:00+24:00", std::nullopt},
      {"2026-01-01T00:00:00Z ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    const auto ns = rfc3339_instant_ns(r.text);
    // ASSERT rather than EXPECT, because the expected seconds are dereferenced below and must
    // exist whenever `ns` does.
    ASSERT_EQ(ns.has_value(), r.seconds.has_value());
    if (ns) {
      // The readable rows have no fraction, so the division is exact for the negative one too.
      EXPECT_EQ(static_cast<std::int64_t>(*ns / 1'000'000'000), *r.seconds);
    }
  }
  // The digits after the ninth are cut off, not rounded: rounding would end in 790.
  EXPECT_EQ(rfc3339_instant_ns("1970-01-01T00:00:01.123456789999Z"), __int128{1'123'456'789});
}

}  // namespace
}  // namespace ovix::base::order
