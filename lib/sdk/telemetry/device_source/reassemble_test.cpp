/*
 * Feeds hand-built bytes to parse_capability and parse_code_count_table, and hand-built
 * sub-records to EventReassembler. Both parsers read the same layout, so one byte builder serves
 * them. The reassembler tests push records one at a time: a push yields an event once enough
 * payload has gathered, and what cannot be joined shows up in the drop counts. Those counts add up
 * over the life of a reassembler, so the order of pushes within a test matters.
 */
#include "sdk/telemetry/device_source/reassemble.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace ovix::sdk {
namespace {

// Little-endian bytes of a header (u32, u8 count, 3 unread bytes, u32) and 4-byte entries.
std::vector<std::uint8_t> record_bytes(std::uint32_t first, std::uint8_t count,
                                       std::uint32_t second,
                                       std::vector<std::pair<std::uint16_t, std::uint16_t>> entries,
                                       std::size_t cut_to = SIZE_MAX) {
  std::vector<std::uint8_t> b;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  u32(first);
  // The count is written as given, not taken from the entries, so a record can announce more
  // entries than it holds.
  b.push_back(count);
  b.insert(b.end(), {0xAA, 0xBB, 0xCC});  // unread
  u32(second);
  for (auto [a, c] : entries) {
    u16(a);
    u16(c);
  }
  // Only ever shortens: the default leaves the record whole, while 11 stops one byte short of the
  // 12-byte header.
  if (cut_to < b.size()) b.resize(cut_to);
  return b;
}

TEST(TelemetryCapability, ShortOrInconsistentRecordsGiveNone) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // Three entries need 12 + 3 * 4 = 24 bytes. At 20 bytes two of them are complete, yet the record
  // must be refused whole, not returned in part. With 255 announced, 1,032 bytes would be needed
  // and 16 are there.
  const Case cases[] = {
      {"empty", {}},
      {"11 bytes", record_bytes(3, 0, 0, {}, 11)},
      {"3 entries in 20 bytes", record_bytes(3, 3, 0, {{1, 12}, {2, 12}, {3, 12}}, 20)},
      {"255 entries announced, one there", record_bytes(3, 255, 0, {{1, 12}})},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_capability(c.bytes)) << c.name;
}

TEST(TelemetryCapability, EntriesAreReadAndIdZeroIsSkipped) {
  // The zero id sits between two valid entries, so the test also shows that reading goes on after
  // a skipped entry instead of stopping there.
  const auto bytes = record_bytes(7, 3, 0x01020304, {{0x0001, 12}, {0, 99}, {0xFF03, 20}});
  const auto capability = parse_capability(bytes);
  ASSERT_TRUE(capability);
  EXPECT_EQ(capability->contract_version, 7u);
  EXPECT_EQ(capability->second_word, 0x01020304u);
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> expected{{0x0001, 12}, {0xFF03, 20}};
  EXPECT_EQ(capability->events, expected);
  // Bytes past the entries are ignored; no entries at all is a valid record.
  auto longer = bytes;
  longer.push_back(0x55);
  EXPECT_EQ(parse_capability(longer)->events, expected);
  EXPECT_TRUE(parse_capability(record_bytes(1, 0, 0, {}))->events.empty());
}

TEST(CodeCountTable, LengthsAreCheckedBeforeEntriesAreRead) {
  EXPECT_FALSE(parse_code_count_table(record_bytes(600, 0, 0, {}, 11)));
  // Again 20 of the 24 bytes needed: the two complete entries must not come back as a shorter
  // table.
  EXPECT_FALSE(parse_code_count_table(record_bytes(600, 3, 0, {{1, 1}, {2, 2}, {3, 3}}, 20)));
  const auto table =
      parse_code_count_table(record_bytes(7'260, 2, 120, {{0x2001, 4}, {0x0102, 1}}));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->power_on_s, 7'260u);
  EXPECT_EQ(table->count_start_s, 120u);
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> expected{{0x2001, 4}, {0x0102, 1}};
  EXPECT_EQ(table->counts, expected);
}

// Makes one sub-record whose time follows from its sequence number (seq 10 gives 1010 ms), so a
// test can tell which record an event took its time from. The payload counts up from fill; as a
// record carries 12 bytes, fills of 0 and 12 make two records join into one unbroken run.
core::SubRecord chunk_record(std::uint8_t node, std::uint16_t id, std::uint8_t seq, bool continues,
                             std::uint8_t fill, std::uint8_t extra_flags = 0) {
  core::SubRecord r;
  r.ts_ms = 1000u + seq;
  r.node_id = node;
  r.active_min = 42;
  r.event_id = id;
  r.seq = seq;
  // Bit 0 marks a continuation; a record without it starts an event.
  r.flags = static_cast<std::uint8_t>((continues ? 1 : 0) | extra_flags);
  std::iota(r.payload.begin(), r.payload.end(), fill);
  return r;
}

TEST(EventReassembler, ATwentyByteEventTakesTwoRecordsAndKeepsItsFirstRecord) {
  EventReassembler r(telemetry_reassembler_config());
  // Only the start carries the extra flags 0x0C, and its time and sequence number differ from the
  // second record's. The checks below therefore fail if the event takes its fields from the last
  // record.
  EXPECT_FALSE(r.push(chunk_record(3, 0xFF03, 10, false, 0, 0x0C)));
  const auto event = r.push(chunk_record(3, 0xFF03, 11, true, 12));
  ASSERT_TRUE(event);
  std::vector<std::uint8_t> expected(20);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(event->payload, expected);  // 24 bytes gathered, cut to 20
  EXPECT_EQ(event->seq, 10);
  EXPECT_EQ(event->ts_ms, 1010u);
  EXPECT_EQ(event->node_id, 3);
  EXPECT_TRUE(event->synthesized);
  EXPECT_TRUE(event->important);
  EXPECT_EQ(r.drops(), DropCounts{});
  // A one-record event completes at once.
  EXPECT_TRUE(r.push(chunk_record(3, 0xFF01, 12, false, 0)));
}

TEST(EventReassembler, SequenceNumbersWrapAt256) {
  struct Case {
    std::uint8_t start;
    std::uint8_t next;
    bool completes;
  };
  // The next number must be the previous one plus 1, modulo 256, so 255 is followed by 0. A
  // repeated number (10, 10) counts as a gap too.
  const Case cases[] = {
      {254, 255, true}, {255, 0, true}, {255, 1, false}, {10, 12, false}, {10, 10, false}};
  for (const auto& c : cases) {
    // A fresh reassembler for each case keeps the counts of earlier cases out of the exact checks
    // below.
    EventReassembler r(telemetry_reassembler_config());
    (void)r.push(chunk_record(1, 0xFF03, c.start, false, 0));
    EXPECT_EQ(r.push(chunk_record(1, 0xFF03, c.next, true, 12)).has_value(), c.completes)
        << int(c.start) << " -> " << int(c.next);
    EXPECT_EQ(r.drops().seq_gap, c.completes ? 0u : 1u);
    // After a gap the event is gone: a further continuation is an orphan.
    if (!c.completes) {
      (void)r.push(chunk_record(1, 0xFF03, static_cast<std::uint8_t>(c.next + 1), true, 0));
      EXPECT_EQ(r.drops().orphan_continuation, 1u);
    }
  }
}

TEST(EventReassembler, RestartsOrphansUnknownIdsAndReorderedRecords) {
  EventReassembler r(telemetry_reassembler_config());
  // Two starts of one (node, event): one restart, the second is kept.
  (void)r.push(chunk_record(2, 0xFF04, 1, false, 0));
  (void)r.push(chunk_record(2, 0xFF04, 7, false, 100));
  EXPECT_EQ(r.drops().replaced_incomplete, 1u);
  // This event is 28 bytes long: two records give 24, which is still short, and the third gives
  // 36, cut to 28.
  EXPECT_FALSE(r.push(chunk_record(2, 0xFF04, 8, true, 112)));
  const auto event = r.push(chunk_record(2, 0xFF04, 9, true, 124));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->seq, 7);
  EXPECT_EQ(event->payload.size(), 28u);
  EXPECT_EQ(event->payload.front(), 100);
  // A continuation of another node's event is an orphan; events of two nodes interleave.
  EXPECT_FALSE(r.push(chunk_record(4, 0xFF03, 1, true, 0)));
  EXPECT_EQ(r.drops().orphan_continuation, 1u);
  (void)r.push(chunk_record(5, 0xFF03, 20, false, 0));
  (void)r.push(chunk_record(6, 0xFF03, 40, false, 0));
  // Node 6 finishes first although node 5 started earlier, so the open events are kept apart by
  // node.
  EXPECT_TRUE(r.push(chunk_record(6, 0xFF03, 41, true, 0)));
  EXPECT_TRUE(r.push(chunk_record(5, 0xFF03, 21, true, 0)));
  // Continuation before its start (a reorder): orphan, then the start opens a new event.
  EXPECT_FALSE(r.push(chunk_record(7, 0xFF03, 31, true, 0)));
  // The continuation 31 was dropped, not kept for later, so its start alone completes nothing.
  EXPECT_FALSE(r.push(chunk_record(7, 0xFF03, 30, false, 0)));
  EXPECT_EQ(r.drops().orphan_continuation, 2u);
  EXPECT_FALSE(r.push(chunk_record(1, 0x1234, 0, false, 0)));
  EXPECT_EQ(r.drops().unknown_event, 1u);
  // Without a length table every record is unknown.
  EventReassembler empty({});
  EXPECT_FALSE(empty.push(chunk_record(1, 0x0001, 0, false, 0)));
  EXPECT_EQ(empty.drops().unknown_event, 1u);
}

TEST(EventReassembler, FlushDropsOpenEventsAndSaysHowMany) {
  EventReassembler r(telemetry_reassembler_config());
  (void)r.push(chunk_record(1, 0xFF03, 0, false, 0));
  (void)r.push(chunk_record(2, 0xFF03, 0, false, 0));
  (void)r.push(chunk_record(2, 0xFF04, 0, false, 0));
  // Node 2 has two events open at once, each counted by itself: open events are told apart by node
  // and event id together.
  EXPECT_EQ(r.flush(), 3u);
  EXPECT_EQ(r.drops().lagged_partial, 3u);
  // The return value covers this call alone, while lagged_partial keeps its total of 3, as the
  // text below shows.
  EXPECT_EQ(r.flush(), 0u);
  EXPECT_FALSE(r.push(chunk_record(1, 0xFF03, 1, true, 0)));  // its start went with the flush
  EXPECT_EQ(debug_text(r.drops()),
            "DropCounts { orphan_continuation: 1, seq_gap: 0, replaced_incomplete: 0, "
            "unknown_event: 0, lagged_partial: 3 }");
}

TEST(EventReassembler, LengthsComeFromTheCapabilityWhenItListsEvents) {
  TelemetryCapability capability{2, 0, {{0x0042, 30}}};
  EventReassembler r(event_lengths_of(capability));
  EXPECT_FALSE(r.push(chunk_record(1, 0x0042, 0, false, 0)));
  EXPECT_FALSE(r.push(chunk_record(1, 0x0042, 1, true, 0)));
  // Records bring 12, 24 and then 36 bytes; the third passes the listed 30 and the payload is cut
  // to that.
  const auto event = r.push(chunk_record(1, 0x0042, 2, true, 0));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload.size(), 30u);
  // The default configuration accepts 0xFF01, so a capability's list replaces the default lengths
  // and does not add to them.
  EXPECT_FALSE(r.push(chunk_record(1, 0xFF01, 0, false, 0)));  // not in this device's list
  EXPECT_EQ(r.drops().unknown_event, 1u);
}

}  // namespace
}  // namespace ovix::sdk
