/*
 * Turns a stream of diagnostics snapshots into at most one evidence trigger per snapshot.
 * evaluate_evidence_trigger first checks the host link, then collects the red and host-link codes
 * and compares them with those of the previous healthy snapshot kept in the state. Reconnect and
 * first-connect triggers take all red codes past the throttle; otherwise only new codes that
 * should_report_code lets through count. Whatever fires is passed to record_code_reports, which
 * restarts the throttle, so snapshots must be evaluated in time order with one state per hand.
 */
#include "sdk/device/hand2/diagnostics/evidence_trigger.hpp"

#include <algorithm>

namespace ovix::sdk {

// Escalation overrides the display level, so an escalated yellow code is red and not yellow. The
// level is compared exactly, including case.
bool is_red_code(const DiagCode& code) noexcept {
  return code.escalated || code.display_level == "red";
}

bool is_yellow_code(const DiagCode& code) noexcept {
  return !code.escalated && code.display_level == "yellow";
}

bool is_active_red_code(const DiagCode& code) noexcept { return code.active && is_red_code(code); }

std::uint8_t parse_diag_audience(std::string_view text) noexcept {
  if (text == "internal") return 1;
  if (text == "test") return 2;
  return 0;
}

// The first match wins. The pointer refers into `snapshot` and is valid only while its entries
// live unchanged.
const DiagComponentEntry* find_component_entry(const DiagSnapshot& snapshot,
                                               std::uint8_t component) noexcept {
  for (const auto& entry : snapshot.entries) {
    if (entry.component == component) return &entry;
  }
  return nullptr;
}

// Does not mark the code as reported: a caller that acts on a true answer must pass the code to
// record_code_reports, or the throttle never starts.
bool should_report_code(EvidenceTriggerState& state, DiagCodeKey code,
                        EvidenceTriggerState::Instant now) {
  auto last = state.last_reports.find(code);
  if (last != state.last_reports.end() && now - last->second < kEvidenceCodeThrottle) {
    ++state.held_back[code];
    return false;
  }
  return true;
}

// Codes without held-back repeats add nothing: counts of 2 and 1 among three codes return 3.
std::uint32_t record_code_reports(EvidenceTriggerState& state,
                                  const std::vector<DiagCodeKey>& codes,
                                  EvidenceTriggerState::Instant now) {
  std::uint32_t repeats = 0;
  for (const auto& code : codes) {
    state.last_reports[code] = now;
    if (auto held = state.held_back.find(code); held != state.held_back.end()) {
      repeats += held->second;
      state.held_back.erase(held);
    }
  }
  return repeats;
}

namespace {

// The host component is left out even when its codes are red. The set also gives triggers their
// order by component and code.
std::set<DiagCodeKey> red_codes(const DiagSnapshot& snapshot) {
  std::set<DiagCodeKey> out;
  for (const auto& entry : snapshot.entries) {
    if (entry.component == kHostComponent) continue;
    for (const auto& code : entry.codes) {
      if (is_active_red_code(code)) out.emplace(entry.component, code.code);
    }
  }
  return out;
}

std::set<DiagCodeKey> host_link_codes(const DiagComponentEntry& host) {
  std::set<DiagCodeKey> out;
  for (const auto& code : host.codes) {
    // 145 and 146 are 0x91 and 0x92, the loss and request time-out codes of the host link. Colour
    // plays no part here, only whether the code is active.
    if (code.active && (code.code == 145 || code.code == 146)) {
      out.emplace(kHostComponent, code.code);
    }
  }
  return out;
}

// The pairs of `current` missing from `previous` that the throttle lets through.
std::vector<DiagCodeKey> new_reportable(EvidenceTriggerState& state,
                                        const std::set<DiagCodeKey>& current,
                                        const std::set<DiagCodeKey>& previous,
                                        EvidenceTriggerState::Instant now) {
  std::vector<DiagCodeKey> out;
  for (const auto& code : current) {
    if (previous.contains(code)) continue;
    if (should_report_code(state, code, now)) out.push_back(code);
  }
  return out;
}

}  // namespace

std::optional<DiagnosticsTrigger> evaluate_evidence_trigger(EvidenceTriggerState& state,
                                                            const DiagSnapshot& snapshot,
                                                            EvidenceTriggerState::Instant now) {
  const auto* host = find_component_entry(snapshot, kHostComponent);
  if (host == nullptr || host->status != 0) {
    // Returning here leaves the previous code sets as they were; the next snapshot with a healthy
    // link fires "reconnect" whatever codes it holds.
    state.link_lost = true;
    return std::nullopt;
  }
  auto red = red_codes(snapshot);
  auto host_link = host_link_codes(*host);

  std::optional<DiagnosticsTrigger> trigger;
  // Copies the codes, because `red` is still needed as the next previous set.
  auto all_red = [&](const char* reason) {
    return DiagnosticsTrigger{{red.begin(), red.end()}, reason, 0, std::nullopt};
  };
  if (snapshot.marker != 0) {
    // Only the first marked snapshot with a healthy link can fire "connect_with_red_code"; one
    // without red codes uses up that chance. An armed reconnect takes precedence.
    bool seen_before = state.seen;
    state.seen = true;
    if (state.link_lost) {
      state.link_lost = false;
      trigger = all_red("reconnect");
    } else if (!seen_before && !red.empty()) {
      trigger = all_red("connect_with_red_code");
    }
  } else if (state.link_lost) {
    state.link_lost = false;
    trigger = all_red("reconnect");
  }

  if (!trigger) {
    auto fresh_red = new_reportable(state, red, state.previous_red, now);
    if (!fresh_red.empty()) {
      // Read before fresh_red is moved into the trigger below.
      std::optional<std::uint8_t> component = fresh_red.front().first;
      bool one = std::all_of(fresh_red.begin(), fresh_red.end(),
                             [&](const DiagCodeKey& k) { return k.first == *component; });
      trigger =
          DiagnosticsTrigger{std::move(fresh_red), "red_code", 0, one ? component : std::nullopt};
    } else {
      // Link codes are examined only when no red code is due.
      auto fresh_link = new_reportable(state, host_link, state.previous_host_link, now);
      if (!fresh_link.empty()) {
        trigger = DiagnosticsTrigger{std::move(fresh_link), "host_link", 0, std::nullopt};
      }
    }
  }
  if (trigger) trigger->repeats_since_last = record_code_reports(state, trigger->codes, now);
  // Replaced last, after the comparisons. A code counts as new again only after a healthy snapshot
  // without it.
  state.previous_red = std::move(red);
  state.previous_host_link = std::move(host_link);
  return trigger;
}

}  // namespace ovix::sdk
