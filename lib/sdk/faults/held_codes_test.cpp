/*
 * Runs short frame sequences through the held-code overlay and checks the timing and code list it
 * writes back. Within a test the state carries over from call to call, so expected values depend
 * on the frames before them. The cases cover the code rule, pass-through without held codes, a
 * full rise and fall, merging and a device restart.
 */
#include "sdk/faults/held_codes.hpp"

#include <gtest/gtest.h>

namespace ovix::sdk {
namespace {

using core::HmsCodesFrame;
using core::HmsErrorCode;
using Codes = std::vector<HmsErrorCode>;

HmsCodesFrame frame_at(std::uint32_t power_on_s, std::uint32_t last_fall_s,
                       std::uint32_t fault_free_sec, Codes codes = {}, bool rising = false) {
  HmsCodesFrame f;
  f.power_on_s = power_on_s;
  f.last_fall_s = last_fall_s;
  f.fault_free_sec = fault_free_sec;
  f.fault_rising = rising;
  f.codes = std::move(codes);
  return f;
}

struct Timing {
  bool rising;
  std::uint32_t last_fall_s, fault_free_sec;
  friend bool operator==(const Timing&, const Timing&) = default;
};
Timing timing(const HmsCodesFrame& f) { return {f.fault_rising, f.last_fall_s, f.fault_free_sec}; }

std::vector<std::pair<int, int>> pairs(const Codes& codes) {
  std::vector<std::pair<int, int>> out;
  for (const auto& c : codes) out.emplace_back(c.component_id, c.code);
  return out;
}

TEST(HeldCodes, FaultCodeRule) {
  struct {
    std::uint16_t code;
    bool fault;
  } cases[] = {{0x2101, false}, {0x2001, true},  {0x2102, true},
               {0x3002, false}, {0x2201, false}, {0x1002, false}};
  for (const auto& c : cases) EXPECT_EQ(is_held_fault_code(c.code), c.fault) << std::hex << c.code;
}

TEST(HeldCodes, WithoutHeldCodesFramesPassUnchanged) {
  HeldFaultTiming state;
  struct {
    HmsCodesFrame frame;
  } frames[] = {{frame_at(10, 0, 10)},
                {frame_at(20, 5, 15, {{3, 0x2004}, {3, 0x2004}}, true)},
                {frame_at(30, 25, 5, {{1, 0x2001}})}};
  // The overlay changes its frame in place, so it works on a copy and the original serves as the
  // expected value.
  for (auto& c : frames) {
    auto f = c.frame;
    overlay_held_codes(state, f, {});
    EXPECT_EQ(timing(f), timing(c.frame)) << c.frame.power_on_s;
    EXPECT_EQ(pairs(f.codes), pairs(c.frame.codes));  // duplicates and order kept
  }
}

TEST(HeldCodes, HeldFaultRisesHoldsAndFalls) {
  HeldFaultTiming state;
  const Codes held = {{3, 0x2001}};
  // A first frame without held codes seeds the state with no fault and a last fall at 40.
  auto f = frame_at(90, 40, 50);
  overlay_held_codes(state, f, {});

  struct Step {
    std::uint32_t p;
    Codes held;
    Timing expected;
  } steps[] = {
      {100, held, {true, 40, 60}},   // rising edge; the frame's own fault-free time
      {120, held, {false, 40, 60}},  // still held: frozen
      {160, {}, {false, 160, 0}},    // expired: fall at max(160, 40)
      {190, {}, {false, 160, 30}},
  };
  // The device knows nothing of the held code, so its frames keep reporting a fall at 40 and a
  // growing fault-free time: 80 at 120, 150 at 190. The overlay must replace these with the frozen
  // 60 and, after expiry, with 190 - 160 = 30.
  for (auto& s : steps) {
    auto frame = frame_at(s.p, 40, s.p - 40);
    overlay_held_codes(state, frame, s.held);
    EXPECT_EQ(timing(frame), s.expected) << "P=" << s.p;
  }
}

TEST(HeldCodes, MergeOrdersByCodeDescendingThenComponent) {
  HeldFaultTiming state;
  auto f = frame_at(10, 0, 10, {{3, 0x2001}});
  // {3, 0x2001} is in both lists and must appear once.
  overlay_held_codes(state, f, {{3, 0x2001}, {1, 0x2001}, {2, 0x2005}});
  EXPECT_EQ(pairs(f.codes),
            (std::vector<std::pair<int, int>>{{2, 0x2005}, {1, 0x2001}, {3, 0x2001}}));
}

TEST(HeldCodes, PowerOnGoingBackResetsTiming) {
  HeldFaultTiming state;
  auto a = frame_at(400, 100, 300);
  overlay_held_codes(state, a, {{3, 0x2001}});
  auto b = frame_at(500, 100, 400);
  overlay_held_codes(state, b, {});
  // Makes sure there is something to reset: the held code expired at 500, which became the last
  // fall.
  ASSERT_TRUE(state.held_seen);
  ASSERT_EQ(state.clear_time_s, 500u);

  // 20 is below 500, so the state starts over and the frame's own timing passes. Without the reset
  // the fall would still read 500 and the fault-free time 0.
  auto restart = frame_at(20, 0, 20);
  overlay_held_codes(state, restart, {});
  EXPECT_EQ(timing(restart), (Timing{false, 0, 20}));
  EXPECT_FALSE(state.held_seen);
  EXPECT_EQ(state.clear_time_s, 0u);
  EXPECT_EQ(state.last_power_on_s, 20u);
}

}  // namespace
}  // namespace ovix::sdk
