/*
 * Drives the trigger decision with hand-built snapshots and made-up times, and checks both the
 * returned trigger and the state left behind. SnapshotBuilder starts from a healthy host link,
 * since without one the evaluation stops early and reports nothing. Each test keeps its own state
 * across several calls, because most rules depend on what earlier snapshots contained. Marker 0
 * keeps the first-connect rule out of the way where a test is about new codes.
 */
#include "sdk/device/hand2/diagnostics/evidence_trigger.hpp"

#include <gtest/gtest.h>

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;
using Instant = EvidenceTriggerState::Instant;

// Active and not escalated, so it is red through its display level alone.
DiagCode red(std::uint16_t code) { return {code, true, false, "red"}; }

// A snapshot with a healthy host link and the given red codes per component.
struct SnapshotBuilder {
  DiagSnapshot snap;
  explicit SnapshotBuilder(std::uint32_t marker = 0) {
    snap.marker = marker;
    // The host entry goes in first and later entries are appended, which is what lets host_status
    // reach it as the front entry.
    snap.entries.push_back({kHostComponent, 0, 0, {}});
  }
  // Adds to the component's existing entry or creates a healthy one, so two calls for component 3
  // yield one entry with two codes.
  SnapshotBuilder& code(std::uint8_t component, DiagCode c) {
    for (auto& e : snap.entries) {
      if (e.component == component) {
        e.codes.push_back(std::move(c));
        return *this;
      }
    }
    snap.entries.push_back({component, 0, 0, {std::move(c)}});
    return *this;
  }
  SnapshotBuilder& host_status(std::uint8_t status) {
    snap.entries.front().status = status;
    return *this;
  }
  // Returns a copy, so the result outlives the temporary builder of a chained expression.
  DiagSnapshot done() const { return snap; }
};

TEST(DiagCodeClass, RedYellowAndAudience) {
  struct Case {
    DiagCode code;
    bool red, yellow, active_red;
  } cases[] = {
      {{1, true, true, "green"}, true, false, true},  // escalated wins over the level
      {{1, true, true, "yellow"}, true, false, true},
      {{1, true, false, "red"}, true, false, true},
      {{1, false, false, "red"}, true, false, false},  // inactive red
      {{1, true, false, "yellow"}, false, true, false},
      {{1, true, false, "Red"}, false, false, false},  // exact text only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_red_code(c.code), c.red) << c.code.display_level;
    EXPECT_EQ(is_yellow_code(c.code), c.yellow) << c.code.display_level;
    EXPECT_EQ(is_active_red_code(c.code), c.active_red) << c.code.display_level;
  }
  EXPECT_EQ(parse_diag_audience("internal"), 1);
  EXPECT_EQ(parse_diag_audience("test"), 2);
  EXPECT_EQ(parse_diag_audience("user"), 0);
  EXPECT_EQ(parse_diag_audience("Internal"), 0);
}

TEST(EvidenceTrigger, FirstMarkedSnapshotWithRedCodesOnce) {
  EvidenceTriggerState state;
  // The starting point is arbitrary; the throttle looks only at differences between times.
  Instant t0{};
  auto snap = SnapshotBuilder(1).code(3, red(0x2001)).code(3, red(0x2002)).done();
  auto trigger = evaluate_evidence_trigger(state, snap, t0);
  ASSERT_TRUE(trigger);
  EXPECT_EQ(*trigger, (DiagnosticsTrigger{
                          {{3, 0x2001}, {3, 0x2002}}, "connect_with_red_code", 0, std::nullopt}));
  // Same codes again: nothing new.
  EXPECT_FALSE(evaluate_evidence_trigger(state, snap, t0 + 1s));
}

TEST(EvidenceTrigger, LinkLossArmsReconnectWithAllRedCodes) {
  EvidenceTriggerState state;
  Instant t0{};
  DiagSnapshot no_host;
  // Holds a red code but no host entry. The missing link must win, so the code is not reported and
  // only the reconnect is armed.
  no_host.entries.push_back({3, 0, 0, {red(0x2001)}});
  EXPECT_FALSE(evaluate_evidence_trigger(state, no_host, t0));
  EXPECT_TRUE(state.link_lost);
  // A host entry that is present but has a non-zero status counts as lost too, and a second loss
  // in a row still reports nothing.
  EXPECT_FALSE(evaluate_evidence_trigger(state, SnapshotBuilder().host_status(2).done(), t0));

  auto healthy = SnapshotBuilder().code(3, red(0x2001)).done();
  // The unmarked snapshot is enough to fire the reconnect, which also disarms it.
  auto trigger = evaluate_evidence_trigger(state, healthy, t0 + 1s);
  ASSERT_TRUE(trigger);
  EXPECT_EQ(trigger->reason, "reconnect");
  EXPECT_EQ(trigger->codes, (std::vector<DiagCodeKey>{{3, 0x2001}}));
  EXPECT_FALSE(state.link_lost);

  // Reconnect with no red codes still fires, with none.
  EvidenceTriggerState other;
  evaluate_evidence_trigger(other, no_host, t0);
  // Here the snapshot is marked and the first of its state, yet the armed reconnect decides the
  // reason.
  auto empty = evaluate_evidence_trigger(other, SnapshotBuilder(7).done(), t0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->reason, "reconnect");
  EXPECT_TRUE(empty->codes.empty());
}

TEST(EvidenceTrigger, ReappearingCodeIsThrottledForTenMinutes) {
  EvidenceTriggerState state;
  Instant t0{};
  auto with = SnapshotBuilder().code(3, red(0x2001)).done();
  auto without = SnapshotBuilder().done();

  auto first = evaluate_evidence_trigger(state, with, t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->reason, "red_code");
  EXPECT_EQ(first->component, std::optional<std::uint8_t>(3));

  // A snapshot without the code empties the previous set. Without this step the later snapshot
  // would show an already known code and never reach the throttle.
  EXPECT_FALSE(evaluate_evidence_trigger(state, without, t0 + 10s));
  // 599 s is still under the 600 s throttle, so the code is new but held back and counted once.
  EXPECT_FALSE(evaluate_evidence_trigger(state, with, t0 + 599s));  // held back
  EXPECT_EQ(state.held_back.at({3, 0x2001}), 1u);

  EXPECT_FALSE(evaluate_evidence_trigger(state, without, t0 + 600s));
  // Exactly 600 s after the report the code passes. The window runs from the report at t0, and the
  // attempt at 599 s did not restart it.
  auto again = evaluate_evidence_trigger(state, with, t0 + 600s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->reason, "red_code");
  // The held-back attempt is handed over with this trigger and cleared from the state.
  EXPECT_EQ(again->repeats_since_last, 1u);
  EXPECT_TRUE(state.held_back.empty());
}

TEST(EvidenceTrigger, ComponentOnlyWhenAllCodesShareOne) {
  EvidenceTriggerState state;
  auto two = evaluate_evidence_trigger(
      state, SnapshotBuilder().code(5, red(0x2003)).code(3, red(0x2001)).done(), Instant{});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->codes, (std::vector<DiagCodeKey>{{3, 0x2001}, {5, 0x2003}}));
  EXPECT_EQ(two->component, std::nullopt);
}

TEST(EvidenceTrigger, HostLinkCodesAndNonRedCodes) {
  EvidenceTriggerState state;
  Instant t0{};
  // Active but neither escalated nor red, and codes on the host component, are not red codes.
  auto snap = SnapshotBuilder()
                  .code(3, {0x2004, true, false, "yellow"})
                  .code(kHostComponent, {145, true, false, "yellow"})
                  .code(kHostComponent, {147, true, false, "red"})
                  .done();
  // Only 145 qualifies: it needs no red level, while 147 is red but sits on the host component and
  // is not one of the link codes, and 0x2004 is merely yellow.
  auto trigger = evaluate_evidence_trigger(state, snap, t0);
  ASSERT_TRUE(trigger);
  EXPECT_EQ(*trigger, (DiagnosticsTrigger{{{kHostComponent, 145}}, "host_link", 0, std::nullopt}));
  EXPECT_FALSE(evaluate_evidence_trigger(state, snap, t0 + 1s));
}

}  // namespace
}  // namespace ovix::sdk
