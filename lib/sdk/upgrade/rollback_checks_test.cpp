// The rollback's device-free decisions: the bitmap, the tactile refusal and lookup, the module
// status head, the health labels, the logged comparison and the readback verification.

#include "sdk/upgrade/rollback_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/testing/log_capture.hpp"

namespace ovix::sdk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds an 11-byte slot record: the active slot, eight kept bytes (1 to 7, then `kept_last`), and
// the states of slots 0 and 1 in the last two bytes. Two records with different `kept_last` differ
// in the kept bytes, which a switch must leave equal.
Bytes slot(std::uint8_t active, std::uint8_t state0, std::uint8_t state1,
           std::uint8_t kept_last = 8) {
  return {active, 1, 2, 3, 4, 5, 6, 7, kept_last, state0, state1};
}

/// A module table of (finger, node, slot record) entries.
Bytes table(const std::vector<std::tuple<std::uint8_t, std::uint8_t, Bytes>>& records) {
  // A count byte, then 13 bytes per record (finger, node, 11-byte slot record): two records make
  // 27 bytes, the 13 n + 1 that the readers demand. The count must fit one byte.
  Bytes out = {static_cast<std::uint8_t>(records.size())};
  for (const auto& [finger, node, record] : records) {
    out.push_back(finger);
    out.push_back(node);
    out.insert(out.end(), record.begin(), record.end());
  }
  return out;
}

// `message()` puts the error kind before the text, so the expected string carries "Internal error:
// " as well.
const char* kUnconfirmed =
    "Internal error: Rollback outcome unconfirmed. Check the firmware versions before retrying.";

TEST(RollbackChecks, BitmapChoiceAndTactileRefusal) {
  // An explicit 0 is a request in its own right (the master alone is rolled back), so it must not
  // fall through to the online bitmap and its refusal.
  EXPECT_EQ(select_rollback_bitmap(0u, 0)->bitmap, 0u);  // requested 0 with nothing online stays 0
  EXPECT_EQ(select_rollback_bitmap(0xFFFFFFFFu, 0)->bitmap, 0xFFFFFFFFu);  // unmasked
  EXPECT_EQ(select_rollback_bitmap(0u, 0)->source, "explicit param");
  // 0xFE00BDEF has bits 25 to 31 set; masking with 0x01FFFFFF clears them and leaves 0x0000BDEF.
  const auto online = select_rollback_bitmap(std::nullopt, 0xFE00BDEF);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->bitmap, 0x0000BDEFu);
  EXPECT_EQ(online->source, "online bitmap cropped to 0x01FFFFFF");
  // Bit 25 is the first one above the node bits, so the first two values are non-zero and still
  // leave nothing to roll back once masked.
  for (std::uint32_t none : {0x02000000u, 0xFE000000u, 0u}) {
    const auto refused = select_rollback_bitmap(std::nullopt, none);
    ASSERT_FALSE(refused) << none;
    EXPECT_EQ(refused.error().message(),
              "Internal error: No modules are online; nothing to roll back.");
  }
  EXPECT_TRUE(refuse_tactile_rollback(false));
  EXPECT_EQ(refuse_tactile_rollback(true).error().message(),
            "Unsupported operation: Rollback does not support hands with tactile modules yet.");

  struct Case {
    std::optional<std::uint16_t> tactile_online;
    std::uint32_t node_online;
    bool modules;
  };
  // Without `tactile_online`, the node 5 bits decide: 4, 9, 14, 19 and 24. 0x01000000 is bit 24 (5
  // * 4 + 4), the pinky's; 0x00F7BDEF has the other 20 node bits set and those five clear, so it
  // means no fingertip module.
  const std::vector<Case> cases = {
      {0x0100, 0xFFFFFFFF, false},  // only a bit above the five fingers; node_online not looked at
      {0x0010, 0, true},            // the pinky
      {0x0000, 0x01FFFFFF, false},
      {std::nullopt, 0x10, true},  // node 5 of the thumb
      {std::nullopt, 0x0F, false},
      {std::nullopt, 0x01000000, true},
      {std::nullopt, 0x00F7BDEF, false},
  };
  for (const Case& c : cases) {
    // A missing `tactile_online` prints as -1, which no 16-bit reading can be.
    EXPECT_EQ(tactile_modules_in(c.tactile_online, c.node_online), c.modules)
        << (c.tactile_online ? *c.tactile_online : -1) << " " << c.node_online;
  }
}

TEST(RollbackChecks, ModuleHeadAndHealthLabels) {
  // Three bytes lack the failed count, so no head is given; the executor then polls again instead
  // of acting on a partial reply.
  EXPECT_FALSE(parse_module_rollback_head(Bytes{3, 20, 10}));
  // The head is the first four bytes; the two after it must not stop it from being read.
  const auto head = parse_module_rollback_head(Bytes{4, 20, 10, 1, 1, 2});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->global, 4);
  EXPECT_EQ(head->total, 20);
  EXPECT_EQ(head->done, 10);
  EXPECT_EQ(head->failed, 1);
  // The modules' progress stays on its own scale, below the master's stages: a device that
  // counts more done than its total reads as all of them done.
  struct Percent {
    std::uint8_t done, total, percent;
  };
  // The scale is 10 + 60 * done / total: 19 of 20 gives 10 + 57 = 67, and 128 of 255 gives 10 +
  // 30.1, reported as 40. A total of 0 must give 10 without a division, and 60 * 255 = 15300 needs
  // more than eight bits on the way.
  const Percent percents[] = {{0, 20, 10},  {10, 20, 40}, {19, 20, 67},  {20, 20, 70},
                              {21, 20, 70}, {2, 1, 70},   {255, 1, 70},  {255, 255, 70},
                              {5, 0, 10},   {1, 255, 10}, {128, 255, 40}};
  for (const Percent& p : percents) {
    // The head's fields run global, total, done, failed, so `total` goes in before `done`, the
    // reverse of the order in `Percent`.
    EXPECT_EQ(module_rollback_percent({1, p.total, p.done, 0}), p.percent)
        << unsigned{p.done} << " of " << unsigned{p.total};
    // Callers read from the percent how far the hand got: a module count that reached 75 would
    // claim that the modules' step was over.
    EXPECT_LT(module_rollback_percent({1, p.total, p.done, 0}), rollback_stage::kMasterNext);
  }
  // 0, 6 and 7 have no label because the wait after the switch goes on past them: 0 is polled
  // again, and 6 and 7 announce another restart.
  const std::vector<std::pair<int, std::string_view>> labels = {{0, ""},
                                                                {1, "Ok"},
                                                                {2, "NodesOffline"},
                                                                {3, "VersionAnomaly"},
                                                                {4, "RolledBack"},
                                                                {5, "RollbackFailed"},
                                                                {6, ""},
                                                                {7, ""},
                                                                {8, "Unknown"},
                                                                {255, "Unknown"}};
  // The status is kept as an int and narrowed only for the call, so that a failure prints a number
  // and not a character.
  for (const auto& [status, label] : labels)
    EXPECT_EQ(health_label(static_cast<std::uint8_t>(status)), label) << status;
}

TEST(RollbackChecks, SnapshotComparisonIsLoggedOnly) {
  struct Case {
    VersionSnapshot before, after;
    std::vector<std::string> lines;
  };
  // The middle field, the master detail, is absent throughout and no line mentions it. In the last
  // case only the firmware text after the rollback is known: one missing side is enough to skip a
  // comparison.
  const std::vector<Case> cases = {
      {{"2.8.0", {}, Bytes{1}},
       {"2.7.0", {}, Bytes{1, 2}},
       {"Master firmware version changed: 2.8.0 -> 2.7.0",
        "Slave versions changed (1B -> 2B payload)"}},
      {{"2.8.0", {}, Bytes{1}},
       {"2.8.0", {}, Bytes{1}},
       {"Master firmware version unchanged after rollback: 2.8.0 (possible no-op or same-version "
        "slots)",
        "Slave versions unchanged after rollback (possible no-op)"}},
      {{},
       {"2.8.0", {}, {}},
       {"Master firmware version comparison skipped (missing snapshot data)",
        "Slave version comparison skipped (missing snapshot data)"}},
  };
  for (const Case& c : cases) {
    // The capture has to exist before the call, and a new one for each case keeps the lines of one
    // case out of the next.
    client::testing::LogCapture logs;
    compare_version_snapshots(c.before, c.after);
    // The whole list is compared, so an extra line or another order fails too.
    EXPECT_EQ(logs.messages(), c.lines);
  }
}

// (Over 100 lines for its table alone: one row per change to the readback, read side by side.)
TEST(RollbackChecks, ReadbackConfirmsOnlyAWholeSwitch) {
  // The baseline is a complete switch from slot 0 to slot 1. Each row below alters it in one
  // respect, so a refusal points to that change.
  const Bytes master_before = slot(0, 3, 3);
  const Bytes master_after = slot(1, 3, 3);
  const Bytes m0 = slot(0, 3, 3), m1 = slot(1, 3, 3);
  // Modules: thumb node 1 (bit 0) and index node 2 (bit 6).
  const Bytes modules_before = table({{0, 1, m0}, {1, 2, m0}});
  const Bytes modules_after = table({{0, 1, m1}, {1, 2, m1}});
  const VersionSnapshot before{"2.8.0", master_before, modules_before};
  const VersionSnapshot after{"2.7.0", master_after, modules_after};
  struct Case {
    std::string name;
    // Gets copies of the baseline readings (before, after) and edits them in place.
    std::function<void(VersionSnapshot&, VersionSnapshot&)> change;
    std::uint32_t bitmap;
    bool confirmed;
  };
  // 0x41 is bits 0 and 6, both modules of the baseline tables. A bitmap of 0 leaves the module
  // tables out of the verdict, so those rows test the master's record alone.
  const std::vector<Case> cases = {
      {"whole switch", [](auto&, auto&) {}, 0x41, true},
      {"one module of two requested", [](auto&, auto&) {}, 0x01, true},
      {"master only, modules absent",
       [](VersionSnapshot& b, VersionSnapshot& a) {
         b.slave_version.reset(), a.slave_version.reset();
       },
       0, true},
      {"master from slot 1 back to 0",
       [](VersionSnapshot& b, VersionSnapshot& a) {
         // The direction does not matter: what counts is that the other slot became active with
         // state 3.
         b.master_version_detail = slot(1, 3, 3), a.master_version_detail = slot(0, 3, 3);
       },
       0, true},
      {"master absent after", [](auto&, VersionSnapshot& a) { a.master_version_detail.reset(); }, 0,
       false},
      {"master kept its slot",
       [](auto&, VersionSnapshot& a) { a.master_version_detail = slot(0, 3, 3); }, 0, false},
      {"master active slot not 0 or 1",
       [](VersionSnapshot& b, auto&) { b.master_version_detail = slot(2, 3, 3); }, 0, false},
      {"master new slot state 2",
       [](auto&, VersionSnapshot& a) { a.master_version_detail = slot(1, 3, 2); }, 0, false},
      {"master kept bytes changed",
       [](auto&, VersionSnapshot& a) { a.master_version_detail = slot(1, 3, 3, 9); }, 0, false},
      {"master 10 bytes", [](auto&, VersionSnapshot& a) { a.master_version_detail->pop_back(); }, 0,
       false},
      {"module kept its slot",
       [&](auto&, VersionSnapshot& a) {
         // One module of two switched: a bitmap is confirmed as a whole or not at all.
         a.slave_version = table({{0, 1, m0}, {1, 2, m1}});
       },
       0x41, false},
      {"module new slot state 2",
       [&](auto&, VersionSnapshot& a) {
         // Slot 1 is the new active slot, so its state is the last byte; 2 there is not the 3 that
         // a switch needs.
         a.slave_version = table({{0, 1, slot(1, 3, 2)}, {1, 2, m1}});
       },
       0x41, false},
      {"module twice after",
       [&](auto&, VersionSnapshot& a) {
         // The table is well formed (count 3, 40 bytes) and each record shows a switch; the
         // repeated target alone makes it unconfirmed.
         a.slave_version = table({{0, 1, m1}, {0, 1, m1}, {1, 2, m1}});
       },
       0x41, false},
      {"module missing after",
       [&](auto&, VersionSnapshot& a) {
         a.slave_version = table({{1, 2, m1}});
       },
       0x41, false},
      {"module not requested is not looked at",
       [&](auto&, VersionSnapshot& a) {
         // The index module still runs slot 0, but its bit 6 is not in 0x01.
         a.slave_version = table({{0, 1, m1}, {1, 2, m0}});
       },
       0x01, true},
      {"module twice before",
       [&](VersionSnapshot& b, auto&) {
         b.slave_version = table({{0, 1, m0}, {0, 1, m0}});
       },
       0x01, false},
      {"requested module not listed", [](auto&, auto&) {}, 0x01000041, false},
      {"before table one byte long",
       [](VersionSnapshot& b, auto&) { b.slave_version->push_back(0); }, 0x41, false},
      {"after table one byte short", [](auto&, VersionSnapshot& a) { a.slave_version->pop_back(); },
       0x41, false},
      {"before count 0", [](VersionSnapshot& b, auto&) { b.slave_version = Bytes{0}; }, 0x41,
       false},
      {"modules empty", [](VersionSnapshot& b, auto&) { b.slave_version = Bytes{}; }, 0x41, false},
      {"modules absent", [](auto&, VersionSnapshot& a) { a.slave_version.reset(); }, 0x41, false},
      {"finger 5",
       [&](VersionSnapshot& b, auto&) {
         // By the bit formula finger 5, node 1 would be bit 25, just past the node bits.
         b.slave_version = table({{5, 1, m0}});
       },
       0x41, false},
      {"node 0",
       [&](VersionSnapshot& b, auto&) {
         b.slave_version = table({{0, 0, m0}});
       },
       0x41, false},
      {"node 6",
       [&](VersionSnapshot& b, auto&) {
         // Node 6 of finger 0 would come out as bit 5, which belongs to node 1 of finger 1;
         // without a range check one module could stand for another.
         b.slave_version = table({{0, 6, m0}});
       },
       0x41, false},
      {"pinky node 5 requested, not listed", [](auto&, auto&) {}, 0x01000000, false},
  };
  for (const Case& c : cases) {
    // Fresh copies per row, since `change` edits them and the baseline must stay as it is for the
    // next.
    VersionSnapshot b = before, a = after;
    c.change(b, a);
    const auto verdict = verify_rollback_readback(b, a, c.bitmap);
    EXPECT_EQ(static_cast<bool>(verdict), c.confirmed) << c.name;
    if (!verdict) {
      // Each refusal carries the same text, whichever check failed.
      EXPECT_EQ(verdict.error().message(), kUnconfirmed) << c.name;
    }
  }
}

// What the targeted modules run by their tables before and after: each target switched, kept
// its slot, or cannot be told; the reading is only as known as its least known target.
TEST(RollbackChecks, ModulesRunAsTheirTablesShow) {
  const Bytes on_first = slot(0, 3, 3);
  const Bytes switched = slot(1, 3, 3);
  // Thumb node 1 (bit 0), thumb node 2 (bit 1), index node 1 (bit 5).
  const Bytes before = table({{0, 1, on_first}, {0, 2, on_first}, {1, 1, on_first}});
  struct Case {
    std::string name;
    std::optional<Bytes> after;
    std::uint32_t bitmap;
    ModulesRun run;
    // The defaults serve the rows that expect `Unknown`, whose bits are not compared.
    std::uint32_t switched_bits = 0, unchanged_bits = 0;
  };
  // 0x23 is bits 0, 1 and 5, all three modules. In a known reading the switched and unchanged bits
  // together make up the bitmap: one of three gives 0x01 and 0x22. 0x24 asks for bit 2, thumb node
  // 3, which neither table lists.
  const std::vector<Case> cases = {
      {"all switched", table({{0, 1, switched}, {0, 2, switched}, {1, 1, switched}}), 0x23,
       ModulesRun::Switched, 0x23, 0},
      {"listed in another order", table({{1, 1, switched}, {0, 2, switched}, {0, 1, switched}}),
       0x23, ModulesRun::Switched, 0x23, 0},
      {"none switched", before, 0x23, ModulesRun::Unchanged, 0, 0x23},
      // Its slot's state changed, not the slot it runs.
      {"none switched, a state changed",
       table({{0, 1, slot(0, 3, 0)}, {0, 2, on_first}, {1, 1, on_first}}), 0x23,
       ModulesRun::Unchanged, 0, 0x23},
      {"one of three", table({{0, 1, switched}, {0, 2, on_first}, {1, 1, on_first}}), 0x23,
       ModulesRun::Partial, 0x01, 0x22},
      // A module outside the bitmap is not looked at.
      {"the untargeted one kept its slot",
       table({{0, 1, switched}, {0, 2, on_first}, {1, 1, switched}}), 0x21, ModulesRun::Switched,
       0x21, 0},
      {"unreadable after", std::nullopt, 0x23, ModulesRun::Unknown},
      {"after one byte short",
       [&] {
         Bytes t = before;
         t.pop_back();
         return t;
       }(),
       0x23, ModulesRun::Unknown},
      {"a target missing after", table({{0, 1, switched}, {0, 2, switched}}), 0x23,
       ModulesRun::Unknown},
      {"a target twice after",
       table({{0, 1, switched}, {0, 1, switched}, {0, 2, switched}, {1, 1, switched}}), 0x23,
       ModulesRun::Unknown},
      // The other slot runs, but not as a switch confirms it: its state is not valid.
      {"switched to an invalid slot",
       table({{0, 1, slot(1, 3, 2)}, {0, 2, switched}, {1, 1, switched}}), 0x23,
       ModulesRun::Unknown},
      {"kept bytes changed", table({{0, 1, slot(1, 3, 3, 9)}, {0, 2, switched}, {1, 1, switched}}),
       0x23, ModulesRun::Unknown},
      {"a target the tables do not list",
       table({{0, 1, switched}, {0, 2, switched}, {1, 1, switched}}), 0x24, ModulesRun::Unknown},
      {"a record of no node", table({{0, 1, switched}, {0, 2, switched}, {5, 1, switched}}), 0x03,
       ModulesRun::Unknown},
      {"a bit above the 25 nodes", table({{0, 1, switched}, {0, 2, switched}, {1, 1, switched}}),
       0x02000023, ModulesRun::Unknown},
  };
  for (const Case& c : cases) {
    // An absent table stays an absent span, distinct from an empty one. The span only views the
    // bytes in `cases`, which outlives the call.
    const auto after = c.after ? std::optional<std::span<const std::uint8_t>>(*c.after)
                               : std::optional<std::span<const std::uint8_t>>();
    const ModulesReading reading = read_modules_run(before, after, c.bitmap);
    EXPECT_EQ(reading.run, c.run) << c.name;
    if (c.run != ModulesRun::Unknown) {
      EXPECT_EQ(reading.switched, c.switched_bits) << c.name;
      EXPECT_EQ(reading.unchanged, c.unchanged_bits) << c.name;
    }
  }
  // Fingers count from 0 and nodes from 1: bit 1 is B0N2, bit 5 is B1N1 and bit 24 is B4N5. The
  // executor names modules this way in its messages about a partial switch.
  EXPECT_EQ(module_list(0x22), "B0N2, B1N1");
  EXPECT_EQ(module_list(0x01000000), "B4N5");
}

TEST(RollbackChecks, SnapshotTomlIsLowerCaseHexAndLeavesAbsentFieldsOut) {
  // 0x00 and 0x01 show that each byte keeps its leading zero, and 0xAB that the digits are lower
  // case.
  const auto full = snapshot_toml(VersionSnapshot{"2.7.0", Bytes{0x00, 0xAB}, Bytes{0x01, 0xFF}});
  EXPECT_EQ(full.firmware_version, "2.7.0");
  EXPECT_EQ(full.master_version_detail_hex, "0x00ab");
  EXPECT_EQ(full.slave_version_hex, "0x01ff");
  const auto none = snapshot_toml(VersionSnapshot{});
  EXPECT_FALSE(none.firmware_version || none.master_version_detail_hex || none.slave_version_hex);
  // The bitmap is written in decimal, 0x41 as 65. A snapshot without any reading still gets its
  // table header, so `[after]` stands there with nothing under it.
  const RollbackOutcome outcome{0x41, 1234, full, none};
  EXPECT_EQ(rollback_outcome_text(outcome),
            "slave_bitmap = 65\nduration_ms = 1234\n\n[before]\nfirmware_version = \"2.7.0\"\n"
            "master_version_detail_hex = \"0x00ab\"\nslave_version_hex = \"0x01ff\"\n\n[after]\n");
}

}  // namespace
}  // namespace ovix::sdk
