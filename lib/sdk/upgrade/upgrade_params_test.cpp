// The firmware actions' optional parameters: the value when its type and bytes hold, nothing
// (with the warning) when they do not, nothing and no record when it is absent.

#include "sdk/upgrade/upgrade_params.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/testing/log_capture.hpp"
#include "core/compact/compact.hpp"

namespace ovix::sdk {
namespace {

// Runs the parameter reader and the feedback sink on hand-built input, with no device. The first
// test passes raw encoded bytes through one-entry maps made here and checks both the value and the
// log, since a bad parameter is dropped with a warning and not reported as an error. The second
// sends progress through the sink, collects the events, and reads the chunk counts back with the
// function that consumers of those events would use.
ActionParams one(const std::string& name, std::uint16_t schema, std::vector<std::uint8_t> bytes) {
  ActionParams params;
  params.emplace(name, ActionParamValue{schema, std::move(bytes)});
  return params;
}

// Must match the text logged by optional_action_param word for word.
std::string warning(const std::string& name, const std::string& type) {
  return "upgrade: param '" + name + "' present but type mismatch (expected " + type + "), ignored";
}

TEST(OptionalActionParam, ReadsEachTypeOrWarnsAndIgnores) {
  const auto u32_id = core::schema_id_of<std::uint32_t>;
  const auto u16_id = core::schema_id_of<std::uint16_t>;
  const auto bool_id = core::schema_id_of<bool>;
  // The ids are pinned as numbers because a row below writes the u64 id as a plain 4.
  ASSERT_EQ(u32_id, 3);
  ASSERT_EQ(u16_id, 2);
  ASSERT_EQ(bool_id, 11);
  struct U32Case {
    ActionParams params;
    std::optional<std::uint32_t> value;
    bool warns;
  };
  // Compact integers carry 7 bits a byte, low bits first, with the high bit set while more follow.
  // EF FB DE 07 is 0x6F + (0x7B << 7) + (0x5E << 14) + (0x07 << 21) = 0x00F7BDEF. Four bytes give
  // 28 bits, so a fifth may add 4 more: 0x0F fits, 0x10 would set bit 32.
  const std::vector<U32Case> u32_cases = {
      {one("slave_bitmap", u32_id, {0xEF, 0xFB, 0xDE, 0x07}), 0x00F7BDEF, false},
      {one("slave_bitmap", u32_id, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), 0xFFFFFFFF, false},
      {one("slave_bitmap", u32_id, {0x21, 0x99}), 0x21, false},  // bytes after are ignored
      {one("slave_bitmap", u32_id, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}), std::nullopt,
       true},  // over 32 bits
      {one("slave_bitmap", u32_id, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), std::nullopt, true},
      {one("slave_bitmap", u32_id, {}), std::nullopt, true},
      {one("slave_bitmap", 4, core::compact_to_bytes(std::uint64_t{5})), std::nullopt,
       true},                                                   // a u64
      {one("Slave_Bitmap", u32_id, {5}), std::nullopt, false},  // names match exactly
      {{}, std::nullopt, false},
  };
  for (const auto& c : u32_cases) {
    client::testing::LogCapture logs;
    EXPECT_EQ(optional_action_param<std::uint32_t>(c.params, "slave_bitmap", "u32"), c.value);
    EXPECT_EQ(logs.has(warning("slave_bitmap", "u32")), c.warns) << logs.all();
    // An absent parameter is normal, so it must leave no record at all, not merely lack this
    // warning.
    if (!c.warns) {
      EXPECT_TRUE(logs.messages().empty()) << logs.all();
    }
  }

  // No column for the warning: the parameter is present in each row, so a missing value implies
  // one.
  struct U16Case {
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint16_t> value;
  };
  // Two bytes give 14 bits, leaving 2 for the third: 0x03 completes 0xFFFF, 0x04 would set bit 16.
  const std::vector<U16Case> u16_cases = {{{0x02}, 2},
                                          {{0xFF, 0xFF, 0x03}, 0xFFFF},
                                          {{0xFF, 0xFF, 0x04}, std::nullopt},
                                          {{0xFF, 0xFF, 0xFF, 0x01}, std::nullopt}};
  for (const auto& c : u16_cases) {
    client::testing::LogCapture logs;
    EXPECT_EQ(optional_action_param<std::uint16_t>(one("device_type", u16_id, c.bytes),
                                                   "device_type", "u16"),
              c.value);
    EXPECT_EQ(logs.has(warning("device_type", "u16")), !c.value) << logs.all();
  }

  struct BoolCase {
    std::uint16_t schema;
    std::vector<std::uint8_t> bytes;
    std::optional<bool> value;
  };
  // A bool byte other than 0 or 1 does not decode. In the last row the byte 1 would, but the u32
  // schema id rules it out first.
  const std::vector<BoolCase> bool_cases = {{bool_id, {0}, false},
                                            {bool_id, {1}, true},
                                            {bool_id, {2}, std::nullopt},
                                            {u32_id, {1}, std::nullopt}};
  for (const auto& c : bool_cases) {
    client::testing::LogCapture logs;
    EXPECT_EQ(
        optional_action_param<bool>(one("upgrade_self", c.schema, c.bytes), "upgrade_self", "bool"),
        c.value);
    EXPECT_EQ(logs.has(warning("upgrade_self", "bool")), !c.value) << logs.all();
  }
}

// A transfer report's chunks travel as fields of its feedback event, whatever its message says;
// any other report carries none, and counts that cannot be a transfer's read as none.
TEST(UpgradeFeedback, TheTransfersChunksTravelAsFields) {
  std::vector<FeedbackEvent> events;
  const UpgradeProgressSink sink =
      upgrade_feedback_sink([&events](const FeedbackEvent& e) { events.push_back(e); }, "upgrade");
  // The message is deliberately not in English, so the counts cannot have been parsed from it.
  sink(
      UpgradeProgress{UpgradeState::Transferring, 33, "Übertragen: 3 von 9", TransferChunks{3, 9}});
  sink(UpgradeProgress{UpgradeState::Transferring, 40, "Device receiving 100%", std::nullopt});
  // Done equal to total is a finished transfer and stays valid, here at the largest u32.
  sink(UpgradeProgress{UpgradeState::Transferring, 45, "", TransferChunks{0xFFFFFFFF, 0xFFFFFFFF}});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "upgrade");
  // The state travels as the enum's number, so renumbering UpgradeState changes what receivers
  // read.
  EXPECT_EQ(events[0].u8("state"), 1);
  EXPECT_EQ(events[0].u8("percent"), 33);
  EXPECT_EQ(events[0].string("message"), "Übertragen: 3 von 9");
  EXPECT_EQ(events[0].u32("chunks_done"), 3u);
  EXPECT_EQ(events[0].u32("chunks_total"), 9u);
  EXPECT_EQ(transfer_chunks(events[0]), (TransferChunks{3, 9}));
  EXPECT_EQ(events[1].find("chunks_done"), nullptr);
  EXPECT_EQ(transfer_chunks(events[1]), std::nullopt);
  EXPECT_EQ(transfer_chunks(events[2]), (TransferChunks{0xFFFFFFFF, 0xFFFFFFFF}));

  struct Bent {
    const char* name;
    std::optional<std::uint32_t> done, total;
  };
  // An empty optional leaves its key out of the event. 0 of 0 passes the test for more done than
  // total, so it needs the separate check for a zero total.
  for (const Bent& b : {Bent{"no total", 1, std::nullopt}, Bent{"no done", std::nullopt, 3},
                        Bent{"no chunk", 0, 0}, Bent{"more done than there are", 4, 3}}) {
    FeedbackEvent e("upgrade");
    if (b.done) e.with_u32("chunks_done", *b.done);
    if (b.total) e.with_u32("chunks_total", *b.total);
    EXPECT_EQ(transfer_chunks(e), std::nullopt) << b.name;
  }
  // Digits held as text are not converted: the u32 lookup finds no count of its type.
  FeedbackEvent texts("upgrade");
  texts.with_string("chunks_done", "1").with_string("chunks_total", "2");
  EXPECT_EQ(transfer_chunks(texts), std::nullopt) << "counts of another type";
}

}  // namespace
}  // namespace ovix::sdk
