/*
 * Turns decoded code frames into events, and events into log lines and readable sentences, for
 * both the hand and the glove. Each device has a function that compares a frame with the codes
 * held so far, through code_transitions, and adds what is reported only on the first frame. The
 * state passed in carries the held codes from one frame to the next, so frames have to be applied
 * in order of arrival. The line builders then join the events with the catalog texts of a
 * CodeDevice and fall back to fixed texts for codes it does not list. Nothing here writes to a
 * log; the functions return levels and text.
 */
#include "sdk/faults/error_codes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "core/catalog/components.hpp"

namespace ovix::sdk {
namespace {

constexpr std::string_view kUnknownName = "Unknown";
constexpr std::string_view kUnknownDescription = "Unknown device fault code";
constexpr std::string_view kUnknownCause = "Cause information is unavailable";
// Has no final period because it also stands in the middle of a key=value line; code_sentences
// adds one where it ends a sentence.
constexpr std::string_view kUnknownResolution =
    "Update the SDK, or contact technical support with this code";
constexpr std::string_view kUnknownClearPolicy = "Unknown";

constexpr std::string_view kFingerNames[5] = {"thumb", "index", "middle", "ring", "pinky"};
// The joint tables stop at four entries: the fifth slot of a finger is its tactile tip, which
// hand_component_log_label names without a table.
constexpr std::string_view kThumbJoints[4] = {"cmc_flex", "cmc_abd", "mcp", "ip"};
constexpr std::string_view kFingerJoints[4] = {"mcp_flex", "mcp_abd", "pip", "dip"};

// Joins component numbers in decimal, in the order given: 3 and 12 become "3/12", or "03/12" with
// padding.
std::string components_text(std::span<const std::uint8_t> components, bool pad) {
  std::string out;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i != 0) out += '/';
    out += pad ? fmt::format("{:02}", components[i]) : fmt::format("{}", components[i]);
  }
  return out;
}

}  // namespace

std::string format_error_code(std::uint8_t prefix, std::uint8_t component, std::uint16_t code) {
  return core::full_code(prefix, component, code);
}

// Works on a sorted copy without duplicates, so the same set of components gives the same text in
// any order. Prefix 1, components 12, 3, 12 and code 0x0091 give "E-01-3/12-0091".
std::string format_composite_code(std::uint8_t prefix, std::span<const std::uint8_t> components,
                                  std::uint16_t code) {
  std::vector<std::uint8_t> sorted(components.begin(), components.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return fmt::format("E-{:02X}-{}-{:04X}", prefix, components_text(sorted, false), code);
}

std::string_view fault_code_name(const CodeDevice& device, std::uint16_t code) noexcept {
  const auto* entry = device.find(code);
  return entry ? entry->name : kUnknownName;
}

// Only the exact catalog text "Warning" lowers the level. A code the catalog does not know counts
// as an error.
Level fault_code_level(const CodeDevice& device, std::uint16_t code) noexcept {
  const auto* entry = device.find(code);
  return entry && entry->level == "Warning" ? Level::Warn : Level::Error;
}

// Ids 1 to 25 are five fingers of five slots, with the finger counted from 0 and the slot from 1.
// Id 7 gives (7-1)/5 = 1 and (7-1)%5+1 = 2, so "F1S2"; id 25 gives "F4S5". Higher ids take their
// catalog name, or a numbered placeholder if they have none.
std::string hand_node_code(std::uint8_t id) {
  if (id == 0) return "SBOARD";
  if (id >= 1 && id <= 25) return fmt::format("F{}S{}", (id - 1) / 5, (id - 1) % 5 + 1);
  if (const auto* node = core::find_hand_component(id)) return std::string(node->name);
  return fmt::format("NODE_{}", id);
}

// Uses the same split as hand_node_code, which supplies the part in parentheses, so the two must
// change together. Id 7 becomes "index_mcp_abd (F1S2)" and id 5 "thumb_tip_tactile (F0S5)".
std::string hand_component_log_label(std::uint8_t id) {
  if (id == 0) return "sboard";
  if (id >= 1 && id <= 25) {
    const int finger = (id - 1) / 5;
    const int slot = (id - 1) % 5 + 1;
    // Slot 5 has to be tested first: as an index it would be 4, one past the end of either joint
    // table.
    const std::string_view joint =
        slot == 5 ? std::string_view("tip_tactile")
                  : (finger == 0 ? kThumbJoints[slot - 1] : kFingerJoints[slot - 1]);
    return fmt::format("{}_{} ({})", kFingerNames[finger], joint, hand_node_code(id));
  }
  if (const auto* node = core::find_hand_component(id)) {
    return fmt::format("{} ({})", node->label, node->name);
  }
  return fmt::format("node_{} (NODE_{})", id, id);
}

std::string glove_component_log_label(std::uint8_t id) {
  if (const auto* module = core::find_glove_module(id)) return std::string(module->name);
  return fmt::format("module_{}", id);
}

// The state word is passed in so that a code raised now and one left from before the last
// power-off share a layout. The returned level is that of the code, not of the state.
std::pair<Level, std::string> describe_active_code(const CodeDevice& device,
                                                   std::string_view device_name,
                                                   std::string_view node_label,
                                                   std::string_view state, std::uint8_t component,
                                                   std::uint16_t code) {
  // This one lookup decides all four catalog texts, so an unknown code still yields a line with
  // every field filled.
  const auto* entry = device.find(code);
  return {
      fault_code_level(device, code),
      fmt::format(
          "{} {} state={} error={}({}) component_id={} desc={} cause={} "
          "resolution={} clear_policy={}",
          device_name, node_label, state, format_error_code(device.prefix, component, code),
          fault_code_name(device, code), component, entry ? entry->title_en : kUnknownDescription,
          entry ? entry->cause_en : kUnknownCause, entry ? entry->remedy_en : kUnknownResolution,
          entry ? entry->clear_policy : kUnknownClearPolicy)};
}

// Always at info, even for a code that was raised as an error, and without the cause and
// resolution texts.
std::pair<Level, std::string> describe_cleared_code(const CodeDevice& device,
                                                    std::string_view device_name,
                                                    std::string_view node_label,
                                                    std::uint8_t component, std::uint16_t code) {
  return {Level::Info, fmt::format("{} {} state=cleared error={}({}) component_id={}", device_name,
                                   node_label, format_error_code(device.prefix, component, code),
                                   fault_code_name(device, code), component)};
}

// Device stamps are either time since boot or Unix time, both in microseconds, and the size of the
// value decides which. Milliseconds are cut off, not rounded: 1,500,999 us gives "uptime+1.500s".
std::string render_device_time(std::uint64_t us) {
  // 10^15 us is 10^9 s, almost 32 years of uptime. Read as Unix time it falls in September 2001,
  // so later dates take the calendar form.
  constexpr std::uint64_t kUptimeLimit = 1'000'000'000'000'000ull;
  if (us < kUptimeLimit) {
    return fmt::format("uptime+{}.{:03}s", us / 1'000'000, (us / 1000) % 1000);
  }
  // 9999-12-31T23:59:59 is the last second RFC 3339 can write.
  constexpr std::uint64_t kLastSecond = 253402300799ull;
  const std::uint64_t seconds = us / 1'000'000;
  // gmtime_r fills this local struct, so callers on different threads share no buffer, and it
  // yields UTC as the trailing Z requires.
  std::tm tm{};
  const auto t = static_cast<std::time_t>(seconds);
  // A value that has no four-digit year, or that gmtime_r rejects, is printed as the raw number.
  if (seconds > kLastSecond || gmtime_r(&t, &tm) == nullptr) return fmt::format("{}us", us);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (us / 1000) % 1000);
}

// Compares the held pairs with a new listing and returns the new held set along with the
// differences; the caller has to store the returned set. Cleared pairs come in set order, by
// component and then code, and activated ones in listing order. With truncation on, a held pair
// that is missing from the listing is cleared only if the listing had room to show it.
CodeTransitions code_transitions(const std::set<CodePair>& active,
                                 std::span<const core::HmsErrorCode> listed, bool truncation,
                                 std::size_t cut_limit, std::span<const std::uint8_t> truncated,
                                 bool keep_zero) {
  CodeTransitions out;
  std::set<CodePair> listed_set;
  std::map<std::uint8_t, std::uint16_t> lowest_listed;  // per component
  for (const auto& entry : listed) {
    listed_set.emplace(entry.component_id, entry.code);
    auto [it, inserted] = lowest_listed.emplace(entry.component_id, entry.code);
    if (!inserted) it->second = std::min(it->second, entry.code);
  }
  // A listing that has just reached the limit counts as cut, since nothing tells it from one that
  // lost entries. The empty check keeps back() valid below even with a limit of 0.
  const bool cut = truncation && !listed.empty() && listed.size() >= cut_limit;
  for (const auto& pair : active) {
    if (listed_set.contains(pair)) continue;
    bool keep = false;
    if (cut) {
      const auto& last = listed.back();
      // Rests on a listing ordered by falling code, then rising component, so what sorts after the
      // last entry may have been cut off. If the last entry is component 9 with 0x0050, held pairs
      // (12, 0x0050) and (3, 0x0040) stay, while (4, 0x0050) and (3, 0x0060) would have been
      // listed and are cleared.
      keep =
          pair.second < last.code || (pair.second == last.code && pair.first > last.component_id);
    }
    if (!keep && truncation &&
        std::find(truncated.begin(), truncated.end(), pair.first) != truncated.end()) {
      // For a component marked as truncated, only codes below its lowest listed one can have been
      // dropped. If it lists 0x0030 and 0x0020, a held 0x0010 stays but a held 0x0025 is cleared.
      // The comparison needs at least one listed code of that component.
      auto low = lowest_listed.find(pair.first);
      keep = low != lowest_listed.end() && pair.second < low->second;
    }
    if (keep) {
      out.active.insert(pair);
    } else {
      out.cleared.push_back(pair);
    }
  }
  for (const auto& entry : listed) {
    const CodePair pair{entry.component_id, entry.code};
    // Code 0 is never reported as activated. With keep_zero it still enters the held set, so users
    // of that set have to expect it, as summarize_active_codes does.
    if (entry.code == 0) {
      if (keep_zero) out.active.insert(pair);
      continue;
    }
    // The set tested here is the one from before this frame, so the search through the new
    // activations is what stops a pair listed twice from being reported twice.
    if (!active.contains(pair) &&
        std::find(out.activated.begin(), out.activated.end(), pair) == out.activated.end()) {
      out.activated.push_back(pair);
    }
    out.active.insert(pair);
  }
  return out;
}

// Emits in a fixed order: on the first frame attach, codes from before power-off and their lost
// count; then on every frame cleared, activated and missed. Calling it changes the state, so a
// frame applied twice is counted twice, though its second pass finds no new transitions.
std::vector<CodeEvent> derive_code_events(CodeTrackerState& state,
                                          const core::HmsCodesFrame& frame) {
  std::vector<CodeEvent> events;
  ++state.frames;
  if (!state.attached) {
    state.attached = true;
    // An attach event has no component or code, so the component slot carries the fault_rising
    // flag and the values hold four counters. hand_code_event_lines reads them back by position,
    // so a reordering has to be made in both places.
    CodeEvent attached{
        CodeEventKind::Attached,
        static_cast<std::uint8_t>(frame.fault_rising),
        0,
        {frame.power_on_total_s, frame.power_on_s, frame.fault_free_sec, frame.last_fall_s}};
    events.push_back(attached);
    std::vector<CodePair> before;
    for (const auto& entry : frame.before_power_off) {
      before.emplace_back(entry.component_id, entry.code);
    }
    // Sorted by component and then code, so the order in the log does not depend on the order in
    // the frame.
    std::sort(before.begin(), before.end());
    for (const auto& [component, code] : before) {
      events.push_back({CodeEventKind::BeforePowerOff, component, code, {}});
    }
    if (frame.before_power_off_missed != 0) {
      // The count travels in the component slot here, as it does for Missed below.
      events.push_back({CodeEventKind::BeforePowerOffLost, frame.before_power_off_missed, 0, {}});
    }
  }
  // The hand handles cut listings: 64 entries or more count as possibly cut, and components the
  // frame names as truncated are treated separately. A zero code is held, too.
  auto transitions =
      code_transitions(state.active, frame.codes, true, 64, frame.truncated_components, true);
  for (const auto& [component, code] : transitions.cleared) {
    events.push_back({CodeEventKind::Cleared, component, code, {}});
  }
  for (const auto& [component, code] : transitions.activated) {
    events.push_back({CodeEventKind::Activated, component, code, {}});
  }
  state.active = std::move(transitions.active);
  if (frame.missed != 0) events.push_back({CodeEventKind::Missed, frame.missed, 0, {}});
  return events;
}

std::vector<CodePair> active_pairs(const CodeTrackerState& state) {
  return {state.active.begin(), state.active.end()};
}

// The flag that opens each line is true for lines about a single code and false for the attach
// line and the bare counts.
std::vector<CodeLine> hand_code_event_lines(std::string_view device_name,
                                            std::span<const CodeEvent> events) {
  std::vector<CodeLine> lines;
  for (const auto& event : events) {
    switch (event.kind) {
      case CodeEventKind::Attached:
        // The component is the fault_rising flag here, turned back into a bool for printing.
        lines.push_back({false, Level::Info,
                         fmt::format("{} error-code stream attached power_on_total_s={} "
                                     "power_on_s={} fault_free_sec={} fault_rising={} "
                                     "last_fall_s={}",
                                     device_name, event.values[0], event.values[1], event.values[2],
                                     event.component != 0, event.values[3])});
        break;
      case CodeEventKind::BeforePowerOff:
      case CodeEventKind::Activated: {
        auto [level, line] = describe_active_code(
            kHandCodes, device_name, hand_component_log_label(event.component),
            event.kind == CodeEventKind::Activated ? "active" : "active_before_power_off",
            event.component, event.code);
        lines.push_back({true, level, std::move(line)});
        break;
      }
      case CodeEventKind::Cleared: {
        auto [level, line] = describe_cleared_code(kHandCodes, device_name,
                                                   hand_component_log_label(event.component),
                                                   event.component, event.code);
        lines.push_back({true, level, std::move(line)});
        break;
      }
      case CodeEventKind::Missed:
        lines.push_back({false, Level::Warn,
                         fmt::format("{} {} more error activations in the last second were not "
                                     "listed",
                                     device_name, event.component)});
        break;
      case CodeEventKind::BeforePowerOffLost:
        lines.push_back({false, Level::Warn,
                         fmt::format("{} {} more codes were active before power-off but could "
                                     "not be kept",
                                     device_name, event.component)});
        break;
    }
  }
  return lines;
}

// Groups the held pairs by code, in rising code order, so that a code held by several components
// appears once: (3, 0x0091) and (7, 0x0091) under prefix 1 share the entry "E-01-3/7-0091".
// Returns nothing when no pair with a nonzero code is held.
std::optional<std::pair<Level, std::string>> summarize_active_codes(
    const CodeDevice& device, std::string_view device_name, std::span<const CodePair> pairs) {
  std::map<std::uint16_t, std::vector<std::uint8_t>> groups;
  for (const auto& [component, code] : pairs) {
    if (code != 0) groups[code].push_back(component);
  }
  if (groups.empty()) return std::nullopt;
  std::string list;
  Level level = Level::Warn;
  for (const auto& [code, components] : groups) {
    if (!list.empty()) list += ", ";
    list += fmt::format("{} {}", format_composite_code(device.prefix, components, code),
                        fault_code_name(device, code));
    // A single error among the codes lifts the whole summary from warning to error.
    if (fault_code_level(device, code) == Level::Error) level = Level::Error;
  }
  return std::pair{level, fmt::format("{} still active: {}", device_name, list)};
}

// Produces one sentence per event, in order. Component names and numbers appear as the event lists
// them, neither sorted nor rid of duplicates here; hand_sentence_events delivers them that way
// already. Sentences about cleared or earlier codes are at info and give no remedy.
std::vector<std::pair<Level, std::string>> code_sentences(const CodeDevice& device,
                                                          std::string_view prefix,
                                                          std::span<const SentenceEvent> events,
                                                          std::string (*name_of)(std::uint8_t)) {
  std::vector<std::pair<Level, std::string>> out;
  for (const auto& event : events) {
    const auto* entry = device.find(event.code);
    std::string names;
    for (std::size_t i = 0; i < event.components.size(); ++i) {
      if (i != 0) names += ", ";
      names += name_of(event.components[i]);
    }
    // Padded to two digits, unlike the form in the summary: components 3 and 12 read "03/12" here.
    const std::string code_text = fmt::format("E-{:02X}-{}-{:04X}", device.prefix,
                                              components_text(event.components, true), event.code);
    const std::string_view title = entry ? entry->title_en : kUnknownDescription;
    const std::string remedy =
        entry ? std::string(entry->remedy_en) : fmt::format("{}.", kUnknownResolution);
    const Level raised_level = entry && entry->level == "Warning" ? Level::Warn : Level::Error;
    switch (event.kind) {
      case SentenceKind::Raised:
        // The doubled braces in the format print as literal ones, so the names stand inside a pair
        // of braces.
        out.emplace_back(raised_level, fmt::format("{} {{{}}} {} ({}). {}", prefix, names, title,
                                                   code_text, remedy));
        break;
      case SentenceKind::Cleared:
        out.emplace_back(Level::Info, fmt::format("{} {{{}}} {} cleared ({}).", prefix, names,
                                                  title, code_text));
        break;
      case SentenceKind::BeforePowerOff:
        out.emplace_back(raised_level,
                         fmt::format("{} {{{}}} {} was active before the last power-off ({}). {}",
                                     prefix, names, title, code_text, remedy));
        break;
      case SentenceKind::Earlier:
        out.emplace_back(Level::Info,
                         fmt::format("{} {{{}}} {}, earlier this power cycle and since cleared "
                                     "({}).",
                                     prefix, names, title, code_text));
        break;
    }
  }
  return out;
}

// Merges events of the same kind and code into one sentence with all their components, in order of
// first appearance. Activations (7, 0x0091) and (3, 0x0091) become one Raised event with
// components 3 and 7.
std::vector<SentenceEvent> hand_sentence_events(std::span<const CodeEvent> events) {
  std::vector<SentenceEvent> out;
  for (const auto& event : events) {
    SentenceKind kind;
    switch (event.kind) {
      case CodeEventKind::Activated:
        kind = SentenceKind::Raised;
        break;
      case CodeEventKind::Cleared:
        kind = SentenceKind::Cleared;
        break;
      case CodeEventKind::BeforePowerOff:
        kind = SentenceKind::BeforePowerOff;
        break;
      default:
        // Moves on to the next event, so kind is always set once the switch is passed. Attach and
        // count events get no sentence.
        continue;
    }
    auto group = std::find_if(out.begin(), out.end(), [&](const SentenceEvent& s) {
      return s.kind == kind && s.code == event.code;
    });
    if (group == out.end()) {
      out.push_back({event.code, kind, {}});
      // push_back may move the elements, so the iterator has to be taken anew.
      group = out.end() - 1;
    }
    auto& components = group->components;
    // Inserting at the lower bound keeps the components sorted and lets a repeated one be dropped.
    auto at = std::lower_bound(components.begin(), components.end(), event.component);
    if (at == components.end() || *at != event.component) components.insert(at, event.component);
  }
  return out;
}

// The glove's counterpart of derive_code_events, with its own event type, which has a values array
// for counts. On the first frame it also releases the queued history, after the power-off events
// and before the first transitions.
std::vector<GloveLogEvent> events_for_frame(GloveErrorCodeState& state,
                                            const core::HmsCodesFrame& frame) {
  using Kind = GloveLogEvent::Kind;
  std::vector<GloveLogEvent> events;
  if (!state.attached) {
    state.attached = true;
    GloveLogEvent attached{Kind::Attached};
    attached.values[0] = frame.power_on_s;
    attached.values[1] = frame.fault_free_sec;
    attached.values[2] = frame.last_fall_s;
    events.push_back(attached);
    std::vector<core::HmsErrorCode> before;
    for (const auto& entry : frame.before_power_off) {
      if (entry.code != 0) before.push_back(entry);
    }
    // Sorts by component alone; being stable, it leaves the codes of one component in the order
    // the frame gave them.
    std::stable_sort(before.begin(), before.end(),
                     [](const auto& a, const auto& b) { return a.component_id < b.component_id; });
    for (const auto& entry : before) {
      GloveLogEvent event{Kind::BeforePowerOff};
      event.component = entry.component_id;
      event.code = entry.code;
      events.push_back(event);
    }
    if (frame.before_power_off_missed != 0) {
      GloveLogEvent lost{Kind::BeforePowerOffLost};
      lost.values[0] = frame.before_power_off_missed;
      events.push_back(lost);
    }
    // The queue is emptied only in this branch, so history has to be in place before the first
    // frame is applied.
    events.insert(events.end(), state.pending_history.begin(), state.pending_history.end());
    state.pending_history.clear();
  }
  ++state.frames;
  // With truncation off the limit and the empty list play no part: the listing is taken as
  // complete, and a held code missing from it is cleared. The caller therefore has to merge the
  // SDK-raised codes into the frame first. Zero codes are not held.
  auto transitions = code_transitions(state.active, frame.codes, false, 0, {}, false);
  for (const auto& [component, code] : transitions.cleared) {
    GloveLogEvent event{Kind::Cleared};
    event.component = component;
    event.code = code;
    events.push_back(event);
  }
  for (const auto& [component, code] : transitions.activated) {
    GloveLogEvent event{Kind::Active};
    event.component = component;
    event.code = code;
    events.push_back(event);
  }
  state.active = std::move(transitions.active);
  if (frame.missed != 0) {
    GloveLogEvent missed{Kind::Missed};
    missed.values[0] = frame.missed;
    events.push_back(missed);
  }
  return events;
}

// Packs kind, component and code into one number, with the kind in the top byte, the component in
// the next and the code in the lower 16 bits. A Cleared event for component 4 and code 0x0001
// gives 0x01040001. Events that do not stand for one code in one of these states share the value
// 0xFF000000, so that value identifies none of them.
std::uint32_t glove_event_key(const GloveLogEvent& event) noexcept {
  using Kind = GloveLogEvent::Kind;
  std::uint32_t kind = 0xFF;
  switch (event.kind) {
    case Kind::Active:
      kind = 0;
      break;
    case Kind::Cleared:
      kind = 1;
      break;
    case Kind::BeforePowerOff:
      kind = 2;
      break;
    case Kind::History:
      // A history entry that is still active gets no key of its own; only a finished one does.
      kind = event.history.active ? 0xFF : 3;
      break;
    default:
      break;
  }
  if (kind == 0xFF) return 0xFF000000u;
  return kind << 24 | std::uint32_t{event.component} << 16 | event.code;
}

// Skips entries with code 0 and keeps a copy of each other entry, since the log line needs its
// count and times. The overflow count, if there is one, comes last.
std::vector<GloveLogEvent> events_for_history(const core::HmsErrorHistory& history) {
  std::vector<GloveLogEvent> events;
  for (const auto& entry : history.entries) {
    if (entry.code == 0) continue;
    GloveLogEvent event{GloveLogEvent::Kind::History};
    event.component = entry.component_id;
    event.code = entry.code;
    event.history = entry;
    events.push_back(event);
  }
  if (history.overflow != 0) {
    GloveLogEvent overflow{GloveLogEvent::Kind::HistoryOverflow};
    overflow.values[0] = history.overflow;
    events.push_back(overflow);
  }
  return events;
}

// Ordered by component, then code, as the set keeps them.
std::vector<CodePair> active_code_list(const GloveErrorCodeState& state) {
  return {state.active.begin(), state.active.end()};
}

// Follows the flag rule of hand_code_event_lines, with history lines counted among those about a
// single code. Bare counts are read from values[0], where events_for_frame and events_for_history
// put them.
std::vector<CodeLine> glove_event_lines(std::string_view device_name,
                                        std::span<const GloveLogEvent> events) {
  using Kind = GloveLogEvent::Kind;
  std::vector<CodeLine> lines;
  for (const auto& event : events) {
    const std::string label = glove_component_log_label(event.component);
    switch (event.kind) {
      case Kind::Attached:
        lines.push_back(
            {false, Level::Info,
             fmt::format("{} error-code stream attached power_on_s={} "
                         "fault_free_sec={} last_fall_s={}",
                         device_name, event.values[0], event.values[1], event.values[2])});
        break;
      case Kind::BeforePowerOff:
      case Kind::Active: {
        auto [level, line] =
            describe_active_code(kGloveCodes, device_name, label,
                                 event.kind == Kind::Active ? "active" : "active_before_power_off",
                                 event.component, event.code);
        lines.push_back({true, level, std::move(line)});
        break;
      }
      case Kind::Cleared: {
        auto [level, line] =
            describe_cleared_code(kGloveCodes, device_name, label, event.component, event.code);
        lines.push_back({true, level, std::move(line)});
        break;
      }
      case Kind::BeforePowerOffLost:
        lines.push_back({false, Level::Warn,
                         fmt::format("{} {} more codes were active before power-off but could "
                                     "not be kept",
                                     device_name, event.values[0])});
        break;
      // A history line is at info whatever the level of its code, since it reports the past. A
      // zero clearing time is caught before render_device_time, which would print it as
      // "uptime+0.000s" instead of "none".
      case Kind::History: {
        const auto& h = event.history;
        lines.push_back(
            {true, Level::Info,
             fmt::format(
                 "{} {} state=history error={}({}) component_id={} active={} count={} "
                 "first_active={} last_active={} last_cleared={}",
                 device_name, label, format_error_code(kGloveCodes.prefix, h.component_id, h.code),
                 fault_code_name(kGloveCodes, h.code), h.component_id, h.active, h.count,
                 render_device_time(h.first_active_us), render_device_time(h.last_active_us),
                 h.last_cleared_us == 0 ? std::string("none")
                                        : render_device_time(h.last_cleared_us))});
        break;
      }
      case Kind::HistoryOverflow:
        lines.push_back({false, Level::Warn,
                         fmt::format("{} error history full, {} activations of further codes "
                                     "were not summarized",
                                     device_name, event.values[0])});
        break;
      case Kind::Missed:
        lines.push_back({false, Level::Warn,
                         fmt::format("{} {} error activations in the last second were not "
                                     "recorded, device error table full",
                                     device_name, event.values[0])});
        break;
    }
  }
  return lines;
}

}  // namespace ovix::sdk
