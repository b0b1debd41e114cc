/*
 * Turns one tick's device frame and host link statistics into two reports, a full one and one
 * reduced for the viewer's audience, and renders reports as JSON. build_diagnostics drives the
 * tick: a live frame first updates the tracker's active, cleared and escalated codes, then becomes
 * components whose level and message are judged from their codes and state. Without a live frame
 * the cached components are reused. The tracker is the memory between ticks, so successive ticks
 * must pass the same one in time order. Escalation is settled before the frame's current codes are
 * built, because make_diag_code reads it from the tracker.
 */
#include "sdk/device/hand2/diagnostics/diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <type_traits>

#include "core/catalog/components.hpp"
#include "core/catalog/fault_codes.hpp"
#include "sdk/faults/error_codes.hpp"

namespace ovix::sdk::diagnostics {
namespace {

namespace json = base::json;

constexpr std::uint8_t kWholeDevice = 0;
constexpr std::uint8_t kPalmImu = 41;
constexpr std::uint8_t kHostLink = 99;
constexpr std::uint16_t kJointOffline = 0x1081;
constexpr std::uint16_t kDiagnosticsUnsupported = 0x0094;
constexpr std::string_view kSupportAction =
    "Export a support package and contact after-sales support";

json::Value optional_number(const std::optional<std::uint64_t>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// An audience byte by its name; a byte above the named ones is the last name.
json::Value audience_name(std::uint8_t audience) {
  return json::Value(to_string(static_cast<DiagAudience>(std::min<std::uint8_t>(audience, 2))));
}

// Escalation outranks the catalog colour, so an escalated yellow or green code counts as a fault.
// The two classes never overlap, and a green code that is not escalated is in neither.
bool is_fault_class(const DiagCode& c) { return c.escalated || c.display_level == "red"; }
bool is_warning_class(const DiagCode& c) { return !c.escalated && c.display_level == "yellow"; }

// An invalid reading keeps its row in the list but has no value, which to_json writes as null.
std::optional<double> value_if(bool valid, double v) {
  return valid ? std::optional<double>(v) : std::nullopt;
}

std::optional<double> as_double(const std::optional<std::uint64_t>& v) {
  return v ? std::optional<double>(static_cast<double>(*v)) : std::nullopt;
}

struct CodeEntry {
  std::uint8_t component;
  std::uint16_t code;
  bool active;
};

// Only pairs recorded in `seen` can be cleared, so untracked codes do not enter here by
// themselves. The insert result keeps `dirty` untouched when the pair was already cleared.
void mark_code_cleared(DiagnosticsTracker& t, const Pair& pair) {
  if (t.seen.contains(pair) && t.cleared.insert(pair).second) t.dirty = true;
}

// A code missing from the catalog is not tracked, so it can never escalate through
// update_active_set.
bool recorded_on_first_sight(std::uint16_t code) {
  const auto* entry = core::find_hand_fault_code(code);
  return entry != nullptr && entry->escalation_tracked;
}

// The pointer goes into the vector and is invalid once the list grows or is reordered.
ComponentDiagnostics* find_component(std::vector<ComponentDiagnostics>& list, std::uint8_t id) {
  for (auto& c : list) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

ComponentDiagnostics& find_or_add_component(std::vector<ComponentDiagnostics>& list,
                                            std::uint8_t id) {
  if (auto* found = find_component(list, id)) return *found;
  list.push_back(new_component(id));
  return list.back();
}

// Replaces the values wholesale; a frame that is neither kind leaves them as they were. An HMS
// frame has no fault-free time, so that row stays with an empty value.
void device_values(ComponentDiagnostics& c, const DeviceFrame& frame) {
  if (const auto* d = std::get_if<core::DiagFrame>(&frame)) {
    c.values = {
        {"power_on", "s", "now", double(d->power_on_s)},
        {"power_on_total", "s", "now", double(d->power_on_total_s)},
        {"fault_free", "s", "now", double(d->fault_free_s)},
        {"before_power_off_missed", "count", "last_power_on", double(d->before_power_off_missed)},
        {"unlisted_triggers", "count", "last_1s", double(d->missed)},
        {"flash_snapshot_available", "bool", "now", d->flash_snapshot_available ? 1.0 : 0.0},
    };
  } else if (const auto* h = std::get_if<core::HmsCodesFrame>(&frame)) {
    c.values = {
        {"power_on", "s", "now", double(h->power_on_s)},
        {"power_on_total", "s", "now", double(h->power_on_total_s)},
        {"fault_free", "s", "now", std::nullopt},
        {"before_power_off_missed", "count", "last_power_on", double(h->before_power_off_missed)},
        {"unlisted_triggers", "count", "last_1s", double(h->missed)},
    };
  }
}

void host_values(ComponentDiagnostics& c, const HostLinkStats& h) {
  c.values = {
      {"connected", "s", "now", double(h.connected_s)},
      {"loss_rate", "%", "last_1s", h.loss_rate},
      {"reordered_frames", "count", "last_1s", as_double(h.reordered_frames)},
      {"duplicate_frames", "count", "last_1s", as_double(h.duplicate_frames)},
      {"request_retries", "count", "last_1s", as_double(h.request_retries)},
      {"request_timeouts", "count", "last_1s", as_double(h.request_timeouts)},
      {"dropped_frames", "count", "last_1s", as_double(h.dropped_frames)},
      {"frame_interval", "ms", "last", as_double(h.frame_interval_ms)},
  };
}

// std::max compares the enumerator values, so the order of DiagLevel is the order of severity. An
// override replaces only the whole-device component's level.
DiagLevel max_level(const std::vector<ComponentDiagnostics>& list, DiagLevel start,
                    std::optional<DiagLevel> device_override) {
  DiagLevel level = start;
  for (const auto& c : list) {
    const DiagLevel own = (c.id == kWholeDevice && device_override) ? *device_override : c.level;
    level = std::max(level, own);
  }
  return level;
}

}  // namespace

std::string_view to_string(ComponentState state) noexcept {
  switch (state) {
    case ComponentState::Online:
      return "online";
    case ComponentState::Confirming:
      return "confirming";
    case ComponentState::Offline:
      return "offline";
    case ComponentState::NotInstalled:
      return "not_installed";
    case ComponentState::Unknown:
      return "unknown";
  }
  return "unknown";
}

std::string_view to_string(DiagLevel level) noexcept {
  switch (level) {
    case DiagLevel::Ok:
      return "ok";
    case DiagLevel::Warn:
      return "warn";
    case DiagLevel::Stale:
      return "stale";
    case DiagLevel::Error:
      return "error";
  }
  // Reached only for a value outside the enumerators, which is reported as the worst level rather
  // than hidden.
  return "error";
}

std::string_view to_string(DiagAudience audience) noexcept {
  switch (audience) {
    case DiagAudience::User:
      return "user";
    case DiagAudience::Internal:
      return "internal";
    case DiagAudience::Test:
      return "test";
  }
  return "user";
}

// Unrecognised text gives 0, the same as "user".
std::uint8_t parse_audience(std::string_view text) noexcept {
  if (text == "internal") return 1;
  if (text == "test") return 2;
  return 0;
}

// A byte above Test falls back to 0, the narrowest view: 7 gives 0. This differs from
// audience_name, which shows 7 as the last name.
std::uint8_t viewer_audience(std::uint8_t kept) noexcept {
  return kept <= static_cast<std::uint8_t>(DiagAudience::Test) ? kept : 0;
}

// Zero means confirming, not unknown; 4 and above are unknown.
ComponentState state_from_device(std::uint8_t byte) noexcept {
  switch (byte) {
    case 0:
      return ComponentState::Confirming;
    case 1:
      return ComponentState::Online;
    case 2:
      return ComponentState::Offline;
    case 3:
      return ComponentState::NotInstalled;
    default:
      return ComponentState::Unknown;
  }
}

json::Value to_json(const DiagValue& v) {
  json::Object o;
  o.insert("name", json::Value(v.name));
  o.insert("stat", json::Value(v.stat));
  o.insert("unit", json::Value(v.unit));
  // JSON has no NaN or infinity, so a non-finite value is written as null, just like a missing
  // one.
  o.insert("value",
           v.value && std::isfinite(*v.value) ? json::Value(*v.value) : json::Value(nullptr));
  return o;
}

json::Value to_json(const DiagCode& c) {
  json::Object o;
  o.insert("active", c.active);
  o.insert("audience", audience_name(c.audience));
  o.insert("code", c.code);
  o.insert("display_level", json::Value(c.display_level));
  o.insert("escalated", c.escalated);
  o.insert("full_code", json::Value(c.full_code));
  o.insert("grade", c.grade);
  o.insert("name", json::Value(c.name));
  return o;
}

json::Value to_json(const ComponentDiagnostics& c) {
  json::Array codes, values;
  for (const auto& code : c.codes) codes.push_back(to_json(code));
  for (const auto& value : c.values) values.push_back(to_json(value));
  json::Object o;
  o.insert("action", json::Value(c.action));
  o.insert("audience", audience_name(c.audience));
  o.insert("codes", std::move(codes));
  o.insert("id", c.id);
  o.insert("kind", json::Value(c.kind));
  o.insert("level", json::Value(to_string(c.level)));
  o.insert("message", json::Value(c.message));
  o.insert("name", json::Value(c.name));
  o.insert("sampled_at_us", optional_number(c.sampled_at_us));
  o.insert("state", json::Value(to_string(c.state)));
  o.insert("values", std::move(values));
  return o;
}

// `live` and `own_device_level` are not written out; the level shown is the overall one.
json::Value to_json(const Diagnostics& d) {
  json::Array components, before;
  for (const auto& c : d.components) components.push_back(to_json(c));
  for (const auto& c : d.before_power_off) before.push_back(to_json(c));
  json::Object o;
  o.insert("before_power_off", std::move(before));
  o.insert("components", std::move(components));
  o.insert("device_frame_seq",
           d.device_frame_seq ? json::Value(*d.device_frame_seq) : json::Value(nullptr));
  o.insert("level", json::Value(to_string(d.level)));
  o.insert("seq", d.seq);
  o.insert("serial_number", json::Value(d.serial_number));
  o.insert("timestamp_us", d.timestamp_us);
  return o;
}

// Restores only what escalation needs. The active set, no-data counts and cached components are
// not part of the saved state, so they have to be rebuilt from live frames.
DiagnosticsTracker DiagnosticsTracker::from_escalation(const EscalationState& state) {
  DiagnosticsTracker t;
  t.seen = state.seen;
  t.cleared = state.cleared;
  t.escalated = state.escalated;
  t.pending = state.pending;
  return t;
}

// Copies the state out together with `dirty`, and does not reset the flag on the tracker.
EscalationState DiagnosticsTracker::escalation_state() const {
  EscalationState state;
  state.seen = seen;
  state.cleared = cleared;
  state.escalated = escalated;
  state.pending = pending;
  state.dirty = dirty;
  return state;
}

ComponentDiagnostics new_component(std::uint8_t id) {
  ComponentDiagnostics c;
  c.id = id;
  if (const auto* row = core::find_hand_component(id)) {
    c.name = std::string(row->label);
    c.kind = row->kind;
    c.audience = parse_audience(row->audience);
  } else {
    // An id outside the catalog still gets a component, for example 77 becomes "component_77", but
    // with audience 1 it is left out of the user view.
    c.name = fmt::format("component_{}", id);
    c.kind = "unknown";
    c.audience = 1;
  }
  return c;
}

// A code outside the catalog counts as red with grade 0 and audience 0, so an unknown fault
// reaches the user view. Escalation is looked up per component and code, and raises the grade to 3
// whatever the catalog says.
DiagCode make_diag_code(const DiagnosticsTracker& tracker, std::uint8_t component,
                        std::uint16_t code, bool active) {
  const auto* entry = core::find_hand_fault_code(code);
  DiagCode out;
  out.code = code;
  out.full_code = format_error_code(0x01, component, code);
  out.name = entry ? entry->name : std::string_view("Unknown");
  out.active = active;
  out.display_level = entry ? entry->display_level : std::string_view("red");
  out.escalated = tracker.escalated.contains({component, code});
  out.grade = out.escalated ? 3 : (entry ? entry->grade : 0);
  out.audience = entry ? parse_audience(entry->audience) : 0;
  return out;
}

// Takes the first active fault, or failing that the first active warning. component_level sorts
// the codes from high to low beforehand, so the highest code number supplies the text.
void component_message(ComponentDiagnostics& c) {
  const DiagCode* chosen = nullptr;
  for (const auto& code : c.codes) {
    if (code.active && is_fault_class(code)) {
      chosen = &code;
      break;
    }
  }
  if (chosen == nullptr) {
    for (const auto& code : c.codes) {
      if (code.active && is_warning_class(code)) {
        chosen = &code;
        break;
      }
    }
  }
  if (chosen != nullptr) {
    const auto* entry = core::find_hand_fault_code(chosen->code);
    const std::string title = entry ? std::string(entry->title_en) : "Unknown fault code";
    // Counts active codes that are not green, warnings included: two red and one yellow give
    // "title (3 codes active)". The count can be 0 when the chosen code is an escalated green one,
    // and then the plain title is used.
    const auto n = std::count_if(c.codes.begin(), c.codes.end(), [](const DiagCode& code) {
      return code.active && code.display_level != "green";
    });
    c.message = n < 2 ? title : fmt::format("{} ({} codes active)", title, n);
    // Grade 3 covers all escalated codes, so their catalog remedy gives way to the support action.
    // An uncatalogued code has no remedy to show.
    c.action = (chosen->grade == 3 || entry == nullptr) ? std::string(kSupportAction)
                                                        : std::string(entry->remedy_en);
    return;
  }
  switch (c.state) {
    case ComponentState::Confirming:
      c.message = "Waiting for the component to answer";
      break;
    case ComponentState::Offline:
      c.message = "Component is offline";
      break;
    case ComponentState::NotInstalled:
      c.message = "Not installed";
      break;
    default:
      // Clearing matters because components are judged again after codes are removed or added, and
      // an old text would otherwise remain.
      c.message.clear();
  }
  c.action.clear();
}

// Judges a component in a fixed order: active fault, offline, no data, confirming, active warning,
// ok. A yellow code on a confirming component therefore gives Stale, not Warn. The codes are
// sorted and deduplicated on the way, and the message is refreshed at the end.
void component_level(ComponentDiagnostics& c, bool no_data) {
  // Active entries go before inactive ones of the same code, so the std::unique below keeps the
  // active one when a code is listed both ways.
  std::stable_sort(c.codes.begin(), c.codes.end(), [](const DiagCode& a, const DiagCode& b) {
    if (a.code != b.code) return a.code > b.code;
    return a.active && !b.active;
  });
  c.codes.erase(std::unique(c.codes.begin(), c.codes.end(),
                            [](const DiagCode& a, const DiagCode& b) { return a.code == b.code; }),
                c.codes.end());
  const bool active_fault = std::any_of(c.codes.begin(), c.codes.end(), [](const DiagCode& code) {
    return code.active && is_fault_class(code);
  });
  const bool active_warning = std::any_of(c.codes.begin(), c.codes.end(), [](const DiagCode& code) {
    return code.active && is_warning_class(code);
  });
  if (active_fault) {
    c.level = DiagLevel::Error;
  } else if (no_data || c.state == ComponentState::Offline) {
    // Offline wins over missing data: a component that is both becomes Error.
    c.level = c.state == ComponentState::Offline ? DiagLevel::Error : DiagLevel::Stale;
  } else if (c.state == ComponentState::Confirming) {
    c.level = DiagLevel::Stale;
  } else if (active_warning) {
    c.level = DiagLevel::Warn;
  } else {
    c.level = DiagLevel::Ok;
  }
  component_message(c);
}

namespace {

// What a live diagnostics or HMS frame says, in the one form the steps below read.
struct FrameCodes {
  // This and `truncated` point into the frame, which must outlive this struct.
  const core::FrameHeader* header = nullptr;
  std::uint32_t power_on_s = 0;
  // The codes of the frame (an HMS frame lists active codes only).
  std::vector<CodeEntry> entries;
  bool missed = false;
  const std::vector<std::uint8_t>* truncated = nullptr;
};

template <class Frame>
FrameCodes frame_codes(const Frame& frame) {
  FrameCodes out{
      &frame.header, frame.power_on_s, {}, frame.missed != 0, &frame.truncated_components};
  for (const auto& c : frame.codes) {
    // The discarded branch is not instantiated, so the HMS code type needs no `active` member.
    if constexpr (std::is_same_v<Frame, core::DiagFrame>) {
      out.entries.push_back({c.component_id, c.code, c.active});
    } else {
      out.entries.push_back({c.component_id, c.code, true});
    }
  }
  return out;
}

// A power-on time that went back means the device restarted: what it had active is cleared.
// Codes pending from before are active again unless they were first seen more than five seconds
// before this boot.
void follow_power_on(DiagnosticsTracker& t, std::uint32_t power_on) {
  // Only a strictly smaller time is a restart: 500 then 12 is one, 500 then 500 is not. Marking
  // the old codes cleared means a tracked code that shows up again after the restart escalates.
  if (t.last_power_on_s && power_on < *t.last_power_on_s) {
    for (const auto& pair : t.active) mark_code_cleared(t, pair);
    t.active.clear();
    t.no_data_counts.clear();
  }
  // Boot time on the host clock in seconds; it is held at 0 when the device has been up longer
  // than the clock's value, as the unsigned difference would wrap.
  const std::uint64_t boot = t.now_s > power_on ? t.now_s - power_on : 0;
  for (const auto& [pair, first_seen] : t.pending) {
    // With a clock of 1000 and a power-on time of 100, boot is 900: a code first seen at 894 is
    // cleared, one first seen at 895 becomes active.
    if (first_seen + 5 < boot) {
      mark_code_cleared(t, pair);
    } else {
      // Being in the active set before update_active_set runs, a code the frame still reports does
      // not count as a return, and one it no longer reports can be cleared.
      t.active.insert(pair);
    }
  }
  // Pending codes are settled once, by the first live frame; later frames find the map empty.
  t.pending.clear();
  t.last_power_on_s = power_on;
}

// Whether a code absent from a frame that missed codes, or cut a component's list short, is
// kept: such a frame cannot tell that the code ended (for a cut list, the codes below its
// smallest active code are kept).
std::function<bool(const Pair&)> kept_by_truncation(const FrameCodes& f) {
  // If a cut component lists active codes 0x300 and 0x200, the limit is 0x200: an earlier 0x100 is
  // kept, while a missing 0x250 is taken as ended.
  std::map<std::uint8_t, std::uint16_t> smallest_active;
  for (const auto& e : f.entries) {
    if (!e.active) continue;
    auto [it, inserted] = smallest_active.emplace(e.component, e.code);
    if (!inserted) it->second = std::min(it->second, e.code);
  }
  // The predicate holds a pointer to the frame's truncated list, so it must not be stored beyond
  // the frame. The map is moved in and owned by it.
  return [missed = f.missed, truncated = f.truncated,
          smallest_active = std::move(smallest_active)](const Pair& pair) {
    if (missed) return true;
    if (std::find(truncated->begin(), truncated->end(), pair.first) == truncated->end()) {
      return false;
    }
    auto it = smallest_active.find(pair.first);
    // A cut component without any active entry has no limit, so nothing of it is kept on this
    // ground.
    return it != smallest_active.end() && pair.second < it->second;
  };
}

// The components that are not online, which report no codes.
std::set<std::uint8_t> components_not_online(const core::DiagFrame* diag,
                                             const std::vector<CodeEntry>& entries) {
  std::set<std::uint8_t> not_online;
  // An unknown state is not counted here, so codes of such a component are not carried over.
  auto offline_like = [](std::uint8_t byte) {
    const auto s = state_from_device(byte);
    return s == ComponentState::Confirming || s == ComponentState::Offline ||
           s == ComponentState::NotInstalled;
  };
  if (diag) {
    for (const auto& j : diag->joints) {
      if (offline_like(j.state)) not_online.insert(j.component_id);
    }
    for (const auto& b : diag->buses) {
      if (offline_like(b.state)) not_online.insert(b.component_id);
    }
    for (const auto& f : diag->fingertips) {
      if (offline_like(f.state)) not_online.insert(f.component_id);
    }
    if (offline_like(diag->imu.state)) not_online.insert(kPalmImu);
  } else {
    // An HMS frame has no state bytes to read, so a listed joint-offline code stands in for them.
    for (const auto& e : entries) {
      if (e.code == kJointOffline) not_online.insert(e.component);
    }
  }
  return not_online;
}

// Codes recorded on first sight keep the time they were first seen.
void record_first_sight(DiagnosticsTracker& t, const std::vector<CodeEntry>& entries) {
  for (const auto& e : entries) {
    const Pair pair{e.component, e.code};
    // Inactive entries are recorded too, and an existing time is never overwritten, since
    // follow_power_on compares first-seen times with the boot time.
    if (recorded_on_first_sight(e.code) && !t.seen.contains(pair)) {
      t.seen.emplace(pair, t.now_s);
      t.dirty = true;
    }
  }
}

// The active set: the frame's active codes and those kept because the frame cannot tell they
// ended (a cut list, or a component that is not online); every other code that was active is
// cleared, and one that comes back after being cleared escalates.
void update_active_set(DiagnosticsTracker& t, const FrameCodes& f, const core::DiagFrame* diag) {
  const auto keep_by_truncation = kept_by_truncation(f);
  const auto not_online = components_not_online(diag, f.entries);
  // This must come before the clearing below, because mark_code_cleared ignores pairs not yet
  // seen. A tracked code first listed as inactive is thus seen and cleared in the same frame.
  record_first_sight(t, f.entries);
  std::set<Pair> current, inactive;
  for (const auto& e : f.entries) (e.active ? current : inactive).insert({e.component, e.code});
  std::set<Pair> carried;
  for (const auto& pair : t.active) {
    if (current.contains(pair)) continue;
    // The joint-offline code is exempt from the not-online rule, so its absence ends it unless
    // truncation keeps it. An explicit inactive entry ends a code whatever the other rules say.
    const bool carry = (keep_by_truncation(pair) ||
                        (pair.second != kJointOffline && not_online.contains(pair.first))) &&
                       !inactive.contains(pair);
    if (carry) {
      carried.insert(pair);
    } else {
      mark_code_cleared(t, pair);
    }
  }
  for (const auto& pair : inactive) mark_code_cleared(t, pair);
  for (const auto& pair : current) {
    // Only a change from not active to active can escalate. A tracked code active in frame 1, gone
    // in frame 2 and back in frame 3 escalates in frame 3; one that simply stays active does not.
    if (t.active.contains(pair)) continue;
    if (recorded_on_first_sight(pair.second) && t.cleared.contains(pair) &&
        t.escalated.insert(pair).second) {
      t.dirty = true;
    }
  }
  t.active = current;
  // Carried codes are remembered for the next comparison only; live_components lists the frame's
  // own entries, so they are not displayed.
  t.active.insert(carried.begin(), carried.end());
}

// The components a diagnostics frame lists, with their values; a joint without data is counted
// in `t.no_data_counts`.
void add_frame_components(DiagnosticsTracker& t, std::vector<ComponentDiagnostics>& list,
                          const core::DiagFrame& diag) {
  const std::uint64_t at_us = diag.header.timestamp_us;
  for (const auto& j : diag.joints) {
    // The reference is valid only until the next emplace_back, so each component is filled in
    // completely before another is added.
    auto& c = list.emplace_back(new_component(j.component_id));
    c.state = state_from_device(j.state);
    // At 0xFFFF the sample time stays unset. Otherwise the age is taken off the frame time, 250 ms
    // being 250000 us, and held at 0 to avoid unsigned wrap.
    if (j.sample_age_ms != 0xFFFF) {
      const std::uint64_t age_us = std::uint64_t(j.sample_age_ms) * 1000;
      c.sampled_at_us = at_us > age_us ? at_us - age_us : 0;
    }
    // Each measured value has its own bit in `valid`, and a run state of 255 counts as no value.
    c.values = {
        {"run_state", "enum", "last", value_if(j.run_state != 255, j.run_state)},
        {"mcu_temperature", "degC", "last_1s_max", value_if(j.valid & 1, j.mcu_temp_max_c)},
        {"bus_voltage", "V", "last_1s_min", value_if(j.valid & 2, j.vbus_min_v)},
        {"current", "A", "last_1s_rms", value_if(j.valid & 4, j.current_rms_a)},
        {"current_peak", "A", "last_1s_max", value_if(j.valid & 8, j.current_peak_a)},
    };
    // Only an online joint with neither run state nor valid measurements counts as without data.
    // Anything else drops the count, so the ticks must be consecutive.
    if (j.run_state == 255 && c.state == ComponentState::Online && j.valid == 0) {
      auto& count = t.no_data_counts[j.component_id];
      // Stops at 255 so that a long gap cannot wrap the count back below the threshold.
      if (count < 255) ++count;
    } else {
      t.no_data_counts.erase(j.component_id);
    }
  }
  for (const auto& b : diag.buses) {
    auto& c = list.emplace_back(new_component(b.component_id));
    c.state = state_from_device(b.state);
    c.sampled_at_us = at_us;
    c.values = {{"online_nodes", "count", "now", double(b.online_nodes)}};
  }
  for (const auto& f : diag.fingertips) {
    auto& c = list.emplace_back(new_component(f.component_id));
    c.state = state_from_device(f.state);
    c.sampled_at_us = at_us;
    c.values = {{"model", "id", "now", value_if(f.valid != 0, f.model)}};
  }
  auto& imu = list.emplace_back(new_component(kPalmImu));
  imu.state = state_from_device(diag.imu.state);
  imu.sampled_at_us = at_us;
  imu.values = {{"rate", "Hz", "last_1s", value_if(diag.imu.valid != 0, diag.imu.rate_hz)}};
}

// The components of a live frame, their codes and levels; one without data for three ticks in a
// row is flagged.
std::vector<ComponentDiagnostics> live_components(DiagnosticsTracker& t, const FrameCodes& f,
                                                  const core::DiagFrame* diag,
                                                  const DeviceFrame& frame) {
  std::vector<ComponentDiagnostics> list;
  // The whole device always gets a component, even from a frame without codes. The reference is
  // last used before the list grows.
  auto& device = list.emplace_back(new_component(kWholeDevice));
  device.sampled_at_us = f.header->timestamp_us;
  device_values(device, frame);
  if (diag) add_frame_components(t, list, *diag);
  for (const auto& e : f.entries) {
    // A code may name a component the frame did not list, or any component in an HMS frame, so it
    // is added on demand.
    find_or_add_component(list, e.component)
        .codes.push_back(make_diag_code(t, e.component, e.code, e.active));
  }
  for (auto& c : list) {
    if (diag) {
      auto it = t.no_data_counts.find(c.id);
      // The count already includes this tick: 1 and 2 are tolerated, 3 makes the component Stale
      // unless a fault or offline state makes it Error.
      component_level(c, it != t.no_data_counts.end() && it->second > 2);
    } else {
      component_level(c, false);
      // An HMS frame carries no component states, so the absence of faults and warnings is not
      // enough to show Ok. The whole device is exempt.
      if (c.id != kWholeDevice && c.level == DiagLevel::Ok) c.level = DiagLevel::Stale;
    }
  }
  return list;
}

// A live frame's step: the restart rule, the codes held before power-off, the active set and
// the components, which are cached for the ticks that are not live.
std::vector<ComponentDiagnostics> read_live_frame(DiagnosticsTracker& t, Diagnostics& full,
                                                  const core::DiagFrame* diag,
                                                  const core::HmsCodesFrame* hms,
                                                  const DeviceFrame& frame) {
  // The caller guarantees that one of the two pointers is set; `hms` is dereferenced whenever
  // `diag` is null.
  const FrameCodes f = diag ? frame_codes(*diag) : frame_codes(*hms);
  // Must run before update_active_set, which compares the frame with the active set that this step
  // may empty or refill.
  follow_power_on(t, f.power_on_s);
  t.last_device_frame_seq = f.header->seq;
  full.device_frame_seq = f.header->seq;
  const auto& before = diag ? diag->before_power_off : hms->before_power_off;
  for (const auto& c : before) {
    // Built before the active set is updated, so these codes show escalations from earlier ticks.
    // They are marked inactive and do not affect any level.
    full.before_power_off.push_back(make_diag_code(t, c.component_id, c.code, false));
  }
  update_active_set(t, f, diag);
  auto list = live_components(t, f, diag, frame);
  // The copy is taken before the unsupported code and the host link are added. Both are added anew
  // on every tick, so they do not pile up in the cache.
  t.components_cache = list;
  return list;
}

// A device that does not support diagnostics says so on the whole-device component.
void mark_unsupported(DiagnosticsTracker& t, std::vector<ComponentDiagnostics>& list,
                      std::uint8_t support_state, bool live) {
  auto& device = find_or_add_component(list, kWholeDevice);
  // The frame may already have reported this code itself; then it is not added again.
  const bool has = std::any_of(device.codes.begin(), device.codes.end(),
                               [](const DiagCode& c) { return c.code == kDiagnosticsUnsupported; });
  if (!has) {
    device.codes.push_back(make_diag_code(t, kWholeDevice, kDiagnosticsUnsupported, true));
  }
  // On a tick that is not live the component keeps its Stale level and old message, except in
  // support state 2, where it is judged from its codes even so.
  if (live || support_state == 2) component_level(device, false);
}

// The host link is a component of its own, an error while disconnected.
void add_host_link(DiagnosticsTracker& t, std::vector<ComponentDiagnostics>& list,
                   const HostLinkStats& link) {
  auto& host = list.emplace_back(new_component(kHostLink));
  // A lost link becomes the offline state, so component_level gives Error and, with no active
  // fault or warning, the message says the component is offline.
  host.state = link.connected ? ComponentState::Online : ComponentState::Offline;
  host_values(host, link);
  for (auto code : link.active_codes) {
    host.codes.push_back(make_diag_code(t, kHostLink, code, true));
  }
  for (auto code : link.inactive_codes) {
    host.codes.push_back(make_diag_code(t, kHostLink, code, false));
  }
  component_level(host, false);
  if (!link.connected) host.level = DiagLevel::Error;
}

// The view for `audience` leaves out the components and codes above that audience; a component
// that lost codes has its level judged again.
Diagnostics audience_view(const Diagnostics& full, std::uint8_t a) {
  // Works on a copy, so the full report keeps everything.
  Diagnostics filtered = full;
  std::erase_if(filtered.components, [a](const auto& c) { return c.audience > a; });
  DiagLevel device_own = full.own_device_level;
  for (auto& c : filtered.components) {
    // In the full report the whole-device component already carries the overall level, so its own
    // level has to come from `own_device_level`.
    const DiagLevel base = c.id == kWholeDevice ? device_own : c.level;
    if (c.id == kWholeDevice && a == 0) {
      // These three rows are left out for the user audience only.
      std::erase_if(c.values, [](const DiagValue& v) {
        return v.name == "before_power_off_missed" || v.name == "unlisted_triggers" ||
               v.name == "flash_snapshot_available";
      });
    }
    const auto before = c.codes.size();
    std::erase_if(c.codes, [a](const DiagCode& code) { return code.audience > a; });
    if (c.codes.size() == before) continue;
    // Staleness comes from the tick, not from the codes. Judging a cached component again could
    // turn it Ok just because its codes were hidden, so only the message is redone.
    if (base == DiagLevel::Stale) {
      component_message(c);
      continue;
    }
    component_level(c, false);
    if (c.id == kHostLink && c.state == ComponentState::Offline) c.level = DiagLevel::Error;
    // Keeps the newly judged own level, because the component's level field is overwritten with
    // the overall level below.
    if (c.id == kWholeDevice) device_own = c.level;
  }
  std::erase_if(filtered.before_power_off, [a](const DiagCode& code) { return code.audience > a; });
  DiagLevel filtered_overall = DiagLevel::Ok;
  // The overall level is worked out again from what is left: if the only red code sits on an
  // internal component, the full report is Error while the user view can be Ok.
  for (const auto& c : filtered.components) {
    filtered_overall = std::max(filtered_overall, c.id == kWholeDevice ? device_own : c.level);
  }
  if (auto* d = find_component(filtered.components, kWholeDevice)) d->level = filtered_overall;
  filtered.level = filtered_overall;
  filtered.own_device_level = device_own;
  return filtered;
}

}  // namespace

TickOutput build_diagnostics(DiagnosticsTracker& t, const TickInput& in) {
  // Every tick gets the next sequence number; only a frame over a connected link is live.
  Diagnostics full;
  full.seq = t.seq++;
  // Whole seconds, the unit of the power-on and first-seen times; it must be set before the frame
  // is read.
  t.now_s = in.now_us / 1'000'000;
  const auto* diag = std::get_if<core::DiagFrame>(&in.frame);
  const auto* hms = std::get_if<core::HmsCodesFrame>(&in.frame);
  const bool has_frame = diag != nullptr || hms != nullptr;
  // A frame that arrives while the link is down is ignored entirely and leaves the active set and
  // the cache alone.
  const bool live = has_frame && in.host.connected;
  // Shows the last live frame's number on ticks without one; read_live_frame replaces it when
  // there is a new frame.
  full.device_frame_seq = t.last_device_frame_seq;

  std::vector<ComponentDiagnostics> list;
  if (live) {
    list = read_live_frame(t, full, diag, hms, in.frame);
  } else {
    // Without a live frame, the last components are shown, all stale.
    list = t.components_cache;
    // Before the first live frame the cache is empty, and the report still needs a whole-device
    // component.
    if (list.empty()) list.push_back(new_component(kWholeDevice));
    // Only the level changes; codes, values and messages stay as last seen.
    for (auto& c : list) c.level = DiagLevel::Stale;
  }
  if (in.support_state != 0) mark_unsupported(t, list, in.support_state, live);
  add_host_link(t, list, in.host);
  // The level code does not depend on this order; it puts the whole device first in the report.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });

  // The whole device carries the worst level of all components; its own level is kept beside.
  auto* device = find_component(list, kWholeDevice);
  // Has to be read before the overall level overwrites it; audience_view relies on it.
  const DiagLevel own0 = device ? device->level : DiagLevel::Ok;
  // No override is needed here, as the device component still holds its own level at this point.
  const DiagLevel overall = max_level(list, DiagLevel::Ok, std::nullopt);
  if (device) device->level = overall;
  full.serial_number = in.serial_number;
  full.components = std::move(list);
  full.timestamp_us = in.now_us;
  full.live = live;
  full.level = overall;
  full.own_device_level = own0;

  // The view must be built before `full` is moved into the result.
  Diagnostics filtered = audience_view(full, in.audience);
  return {std::move(full), std::move(filtered)};
}

}  // namespace ovix::sdk::diagnostics
