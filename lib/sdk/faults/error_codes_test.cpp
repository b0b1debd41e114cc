/*
 * Pins the literal texts of fault codes and the events derived from successive code frames, for
 * hands and for gloves. The text tests compare whole strings, so a changed catalog name, title or
 * remedy breaks them just as a changed format does. The event tests feed frames one after another
 * into one state object: the first frame attaches, and later ones report only differences from the
 * active set left by the frame before, so their calls can't be reordered. Derived or hand-written
 * events then go through the line, grouping, sentence and key functions.
 */
#include "sdk/faults/error_codes.hpp"

#include <gtest/gtest.h>

namespace ovix::sdk {
namespace {

using core::HmsCodesFrame;
using core::HmsErrorCode;

TEST(ErrorCodeTexts, FullAndCompositeCodes) {
  EXPECT_EQ(format_error_code(0x11, 3, 0x91), "11-03-0091");
  EXPECT_EQ(format_error_code(0x01, 25, 0x1A2B), "01-25-1A2B");
  // Unsorted and with a repeat on purpose: 7, 2, 7 must come out as "2/7".
  const std::uint8_t components[] = {7, 2, 7};
  EXPECT_EQ(format_composite_code(0x01, components, 0x91), "E-01-2/7-0091");
  // With no components the middle part is empty but both hyphens stay, which gives the double
  // hyphen.
  EXPECT_EQ(format_composite_code(0x11, {}, 0x1), "E-11--0001");
}

// Ids 1 to 25 split into a zero-based F number and a one-based S number, five to a group: id 7
// gives (7 - 1) / 5 = 1 and (7 - 1) % 5 + 1 = 2, so F1S2, and id 25 gives F4S5. Id 26 lies just
// past that range and has no catalog name, so it takes the numbered fallback, while 41 shows that
// higher ids can still be named.
TEST(ErrorCodeTexts, ComponentLabels) {
  const struct {
    std::uint8_t id;
    const char* code;
    const char* label;
  } cases[] = {
      {0, "SBOARD", "sboard"},
      {1, "F0S1", "thumb_cmc_flex (F0S1)"},
      {7, "F1S2", "index_mcp_abd (F1S2)"},
      {25, "F4S5", "pinky_tip_tactile (F4S5)"},
      {26, "NODE_26", "node_26 (NODE_26)"},
      {41, "IMU_PALM", "palm_imu (IMU_PALM)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hand_node_code(c.id), c.code) << int(c.id);
    EXPECT_EQ(hand_component_log_label(c.id), c.label) << int(c.id);
  }
}

// A code missing from the catalog still yields a complete line, with a fallback for each catalog
// text, and counts as an error. The known hand code 0x91 is checked beside it because its level, a
// warning, differs from that default.
TEST(ErrorCodeTexts, UnknownGloveCodeUsesFallbacks) {
  auto [level, line] = describe_active_code(kGloveCodes, "GLV1", "X", "active", 2, 0x1234);
  EXPECT_EQ(level, Level::Error);
  EXPECT_EQ(line,
            "GLV1 X state=active error=11-02-1234(Unknown) component_id=2 desc=Unknown device "
            "fault code cause=Cause information is unavailable resolution=Update the SDK, or "
            "contact technical support with this code clear_policy=Unknown");
  EXPECT_EQ(fault_code_level(kHandCodes, 0x91), Level::Warn);
  EXPECT_EQ(fault_code_name(kHandCodes, 0x91), "HostLinkLossHigh");
  auto [cleared_level, cleared] = describe_cleared_code(kHandCodes, "H", "sboard", 0, 0x91);
  EXPECT_EQ(cleared_level, Level::Info);
  EXPECT_EQ(cleared, "H sboard state=cleared error=01-00-0091(HostLinkLossHigh) component_id=0");
}

// The three values take the three branches: 1,250,000 us is below 10^15 and reads as uptime, about
// 1.8 * 10^15 us reads as a UTC date, and the largest 64-bit value lies over 500,000 years ahead,
// so the raw number is printed.
TEST(ErrorCodeTexts, DeviceTime) {
  EXPECT_EQ(render_device_time(1'250'000), "uptime+1.250s");
  EXPECT_EQ(render_device_time(1'795'421'730'250'000ull), "2026-11-23T08:15:30.250Z");
  EXPECT_EQ(render_device_time(UINT64_MAX), "18446744073709551615us");
}

// The four times differ from one another, so a mix-up between fields shows in the attach event.
// The rising flag is set in each frame built here, which also shows that it causes no event after
// the first frame.
HmsCodesFrame rising_frame(std::vector<HmsErrorCode> codes) {
  HmsCodesFrame f;
  f.power_on_total_s = 100;
  f.power_on_s = 10;
  f.fault_free_sec = 5;
  f.last_fall_s = 3;
  f.fault_rising = true;
  f.codes = std::move(codes);
  return f;
}

// One tracker state runs through three frames, then a fresh one stands for a new attach. The first
// frame's events have a fixed order: attach, codes from before power-off, their lost count,
// activations, missed count.
TEST(CodeEvents, FirstFrameAttachesThenOnlyChangesCount) {
  CodeTrackerState state;
  auto first = rising_frame({{7, 0x91}});
  first.before_power_off = {{9, 0x2}, {3, 0x5}};
  first.before_power_off_missed = 2;
  first.missed = 4;
  auto events = derive_code_events(state, first);
  ASSERT_EQ(events.size(), 6u);
  // The component field is reused here: it holds the rising flag (1) in the attach event and a
  // count in the lost and missed events below.
  EXPECT_EQ(events[0], (CodeEvent{CodeEventKind::Attached, 1, 0, {100, 10, 5, 3}}));
  // The frame lists component 9 before 3; the events don't keep that order.
  EXPECT_EQ(events[1], (CodeEvent{CodeEventKind::BeforePowerOff, 3, 0x5, {}}));
  EXPECT_EQ(events[2], (CodeEvent{CodeEventKind::BeforePowerOff, 9, 0x2, {}}));
  EXPECT_EQ(events[3], (CodeEvent{CodeEventKind::BeforePowerOffLost, 2, 0, {}}));
  EXPECT_EQ(events[4], (CodeEvent{CodeEventKind::Activated, 7, 0x91, {}}));
  EXPECT_EQ(events[5], (CodeEvent{CodeEventKind::Missed, 4, 0, {}}));

  // The same pair is listed again, so the active set is unchanged and nothing is reported, though
  // the frame is still counted below.
  EXPECT_TRUE(derive_code_events(state, rising_frame({{7, 0x91}})).empty());
  // Replacing the only active pair gives the clear first and the activation second. The {0, 0}
  // entry raises no event, yet it joins the active set, as active_pairs shows.
  auto cleared = derive_code_events(state, rising_frame({{2, 0x92}, {0, 0}}));
  ASSERT_EQ(cleared.size(), 2u);
  EXPECT_EQ(cleared[0], (CodeEvent{CodeEventKind::Cleared, 7, 0x91, {}}));
  EXPECT_EQ(cleared[1], (CodeEvent{CodeEventKind::Activated, 2, 0x92, {}}));
  EXPECT_EQ(state.frames, 3u);
  EXPECT_EQ(active_pairs(state), (std::vector<CodePair>{{0, 0}, {2, 0x92}}));

  CodeTrackerState reattached;
  EXPECT_EQ(derive_code_events(reattached, rising_frame({{2, 0x92}}))[0].kind,
            CodeEventKind::Attached);
}

TEST(CodeEvents, CutListsKeepCodesBeyondTheirEnd) {
  // A full list of 64 entries, sorted by code descending: codes after its last entry stay.
  std::vector<HmsErrorCode> full;
  // Codes run from 0x200 down to 0x1C1, all on component 1, which fills the list to the limit of
  // 64.
  for (int i = 0; i < 64; ++i) full.push_back({1, static_cast<std::uint16_t>(0x200 - i)});
  std::set<CodePair> active = {{1, 0x10}, {1, 0x1FF}, {3, 0x300}};
  auto t = code_transitions(active, full, true, 64, {}, true);
  // 0x300 would sort ahead of the first entry, so its absence means it really cleared. 0x10 sorts
  // after 0x1C1 and may merely have been cut off, so it stays active; 0x1FF is listed.
  EXPECT_EQ(t.cleared, (std::vector<CodePair>{{3, 0x300}}));
  EXPECT_TRUE(t.active.contains({1, 0x10}));

  // A truncated component keeps codes below its lowest listed one.
  const std::uint8_t truncated[] = {5};
  const HmsErrorCode listed[] = {{5, 0x40}};
  // One entry is far from the limit of 64, so only the per-component rule applies. Component 5 is
  // listed down to 0x40: 0x20 lies below that and is kept, 0x50 lies above it and clears.
  // Component 6 isn't named as truncated, so its 0x20 clears despite being a low code.
  auto k = code_transitions({{5, 0x20}, {5, 0x50}, {6, 0x20}}, listed, true, 64, truncated, true);
  EXPECT_EQ(k.cleared, (std::vector<CodePair>{{5, 0x50}, {6, 0x20}}));
  EXPECT_TRUE(k.active.contains({5, 0x20}));
  // Without truncation every pair no longer listed clears.
  auto g = code_transitions({{5, 0x20}}, listed, false, 0, truncated, false);
  // Component 5 is still passed as truncated, but with the truncation flag off that has no effect.
  EXPECT_EQ(g.cleared, (std::vector<CodePair>{{5, 0x20}}));
}

TEST(CodeEvents, LinesAndSentences) {
  // One event list feeds both outputs: the log gives one line per event, while the terminal
  // sentences merge events by kind and code.
  const CodeEvent events[] = {
      {CodeEventKind::Attached, 0, 0, {1, 2, 3, 4}},
      {CodeEventKind::Activated, 7, 0x91, {}},
      {CodeEventKind::Activated, 2, 0x91, {}},
      {CodeEventKind::Cleared, 7, 0x92, {}},
      {CodeEventKind::Missed, 3, 0, {}},
  };
  auto lines = hand_code_event_lines("HAND", events);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], (CodeLine{false, Level::Info,
                                "HAND error-code stream attached power_on_total_s=1 power_on_s=2 "
                                "fault_free_sec=3 fault_rising=false last_fall_s=4"}));
  // Active-code lines carry the file-only flag, unlike the attach and missed lines checked here.
  EXPECT_TRUE(lines[1].file_only);
  EXPECT_EQ(lines[1].level, Level::Warn);
  EXPECT_TRUE(lines[1].message.starts_with(
      "HAND index_mcp_abd (F1S2) state=active error=01-07-0091(HostLinkLossHigh)"));
  EXPECT_EQ(lines[3].level, Level::Info);
  EXPECT_EQ(lines[4], (CodeLine{false, Level::Warn,
                                "HAND 3 more error activations in the last second were not "
                                "listed"}));

  auto grouped = hand_sentence_events(events);
  // The attach and missed events yield no sentence, and the two activations of 0x91 become one
  // group. Its components come out ascending although 7 was raised before 2.
  ASSERT_EQ(grouped.size(), 2u);
  EXPECT_EQ(grouped[0].components, (std::vector<std::uint8_t>{2, 7}));
  auto sentences = code_sentences(kHandCodes, "HAND", grouped,
                                  [](std::uint8_t id) { return std::to_string(id); });
  EXPECT_EQ(sentences[0].first, Level::Warn);
  // Sentences pad component numbers to two digits ("02/07"), whereas format_composite_code and the
  // summary line write "2/7", so a text search for one form misses the other.
  EXPECT_EQ(sentences[0].second,
            "HAND {2, 7} Host link packet loss rate is high (E-01-02/07-0091). Check the network "
            "cable and the switch, and avoid sharing the network with high-traffic devices");
  EXPECT_EQ(
      sentences[1],
      (std::pair<Level, std::string>{
          Level::Info, "HAND {7} Host request timeout rate is high cleared (E-01-07-0092)."}));
}

TEST(CodeSentences, KindsAndUnknownCodes) {
  auto name = [](std::uint8_t id) { return "c" + std::to_string(id); };
  // One event per sentence form. The unknown code is raised as an error but cleared at info, and
  // the cleared event has no components, so both the braces and the component part of its code are
  // empty.
  const SentenceEvent events[] = {
      {0x7777, SentenceKind::Raised, {3, 12}},
      {0x7777, SentenceKind::Cleared, {}},
      {0x0001, SentenceKind::BeforePowerOff, {1}},
      {0x0001, SentenceKind::Earlier, {1}},
  };
  // The unary plus turns the captureless lambda into the plain function pointer that
  // code_sentences takes.
  auto out = code_sentences(kGloveCodes, "P", events, +name);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], (std::pair<Level, std::string>{
                        Level::Error,
                        "P {c3, c12} Unknown device fault code (E-11-03/12-7777). Update the SDK, "
                        "or contact technical support with this code."}));
  EXPECT_EQ(out[1].second, "P {} Unknown device fault code cleared (E-11--7777).");
  EXPECT_EQ(out[1].first, Level::Info);
  EXPECT_EQ(out[2], (std::pair<Level, std::string>{
                        Level::Warn,
                        "P {c1} Test warning was active before the last power-off (E-11-01-0001). "
                        "No action needed."}));
  EXPECT_EQ(out[3].second,
            "P {c1} Test warning, earlier this power cycle and since cleared (E-11-01-0001).");
}

TEST(CodeSummary, GroupsByCodeAndSkipsZero) {
  // Components 7 and 2 share code 0x91 and are merged in ascending order, while the code-0 pair is
  // left out. The unknown 0x7777 alone lifts the whole line to error; with only 0x91 it is a
  // warning.
  const CodePair pairs[] = {{7, 0x91}, {2, 0x91}, {0, 0}, {4, 0x7777}};
  auto line = summarize_active_codes(kHandCodes, "H", pairs);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->first, Level::Error);
  EXPECT_EQ(line->second, "H still active: E-01-2/7-0091 HostLinkLossHigh, E-01-4-7777 Unknown");
  const CodePair warn_only[] = {{1, 0x91}};
  EXPECT_EQ(summarize_active_codes(kHandCodes, "H", warn_only)->first, Level::Warn);
  const CodePair none[] = {{1, 0}};
  // A list holding nothing but code 0 gives no line at all, the same as having no active codes.
  EXPECT_FALSE(summarize_active_codes(kHandCodes, "H", none));
}

TEST(GloveEvents, KeysByKindComponentAndCode) {
  using K = GloveLogEvent::Kind;
  const auto event = [](K kind, std::uint8_t component, std::uint16_t code, bool active = false) {
    // Only the kind is given; the other members take their default initialisers before the ones
    // the key depends on are set.
    GloveLogEvent e{kind};
    e.component = component;
    e.code = code;
    e.history.active = active;
    return e;
  };
  struct Row {
    GloveLogEvent event;
    std::uint32_t key;
  };
  // The first row packs kind 0, component 3 and code 0x1A2F into 0x00031A2F. The second uses the
  // largest component and code to show that they don't spill into the kind byte. The rows ending
  // in 0xFF000000 carry a component and code too, which the key must ignore.
  const Row rows[] = {
      {event(K::Active, 0x03, 0x1A2F), 0x00031A2Fu},
      {event(K::Cleared, 0xFF, 0xFFFF), 0x01FFFFFFu},
      {event(K::BeforePowerOff, 0x07, 0x0001), 0x02070001u},
      {event(K::History, 0x04, 0x0091), 0x03040091u},
      {event(K::History, 0x04, 0x0091, true), 0xFF000000u},  // still active
      {event(K::Attached, 0x01, 0x0002), 0xFF000000u},
      {event(K::BeforePowerOffLost, 0x01, 0x0002), 0xFF000000u},
      {event(K::HistoryOverflow, 0x01, 0x0002), 0xFF000000u},
      {event(K::Missed, 0x01, 0x0002), 0xFF000000u},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(glove_event_key(r.event), r.key)
        << static_cast<int>(r.event.kind) << " " << std::hex << r.key;
  }
}

TEST(GloveEvents, FrameAndHistory) {
  GloveErrorCodeState state;
  core::HmsErrorHistory history;
  // The second entry has code 0 and is dropped, so two events remain: one history entry and the
  // overflow count.
  history.entries = {{4, 0x0001, true, 2, 1000, 2000, 0}, {5, 0, false, 0, 0, 0, 0}};
  history.overflow = 3;
  state.pending_history = events_for_history(history);
  ASSERT_EQ(state.pending_history.size(), 2u);

  // The pair is listed twice but must give a single activation.
  auto f = rising_frame({{2, 0x0003}, {2, 0x0003}});
  f.before_power_off = {{7, 0x0001}, {3, 0x0001}, {1, 0}};
  f.missed = 5;
  // The pending history is emitted within the attach frame, after the codes from before power-off
  // and ahead of the active ones, and is then emptied so that it can't be reported twice. The
  // before-power-off entry with code 0 is skipped.
  auto events = events_for_frame(state, f);
  using K = GloveLogEvent::Kind;
  std::vector<K> kinds;
  for (const auto& e : events) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<K>{K::Attached, K::BeforePowerOff, K::BeforePowerOff, K::History,
                                   K::HistoryOverflow, K::Active, K::Missed}));
  EXPECT_EQ(events[1].component, 3);
  EXPECT_EQ(events[2].component, 7);
  // Glove events keep counts in values[0], not in the component field as hand events do.
  EXPECT_EQ(events.back().values[0], 5u);
  EXPECT_TRUE(state.pending_history.empty());

  auto lines = glove_event_lines("GLV", events);
  EXPECT_EQ(lines[0].message,
            "GLV error-code stream attached power_on_s=10 fault_free_sec=5 last_fall_s=3");
  // Times are in microseconds, so 1000 prints as 0.001 s; a last-cleared time of 0 prints as
  // "none" instead of uptime zero.
  EXPECT_TRUE(lines[3].message.find("state=history error=11-04-0001(TestWarning) component_id=4 "
                                    "active=true count=2 first_active=uptime+0.001s "
                                    "last_active=uptime+0.002s last_cleared=none") !=
              std::string::npos)
      << lines[3].message;
  EXPECT_EQ(lines[4].message,
            "GLV error history full, 3 activations of further codes were not summarized");
  EXPECT_EQ(lines.back().message,
            "GLV 5 error activations in the last second were not recorded, device error table "
            "full");

  auto again = events_for_frame(state, rising_frame({{2, 0x0003}}));
  EXPECT_TRUE(again.empty());
  // An empty list clears what was active, here the one pair.
  auto cleared = events_for_frame(state, rising_frame({}));
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].kind, K::Cleared);
  EXPECT_EQ(state.frames, 3u);
}

}  // namespace
}  // namespace ovix::sdk
