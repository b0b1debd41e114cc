// The value readers of option_values.hpp, and the reader of a --hand-fault value (options.hpp).

#include "option_values.hpp"

#include <cstdio>

namespace ovix::sim {
namespace {

/// `text` cut at every colon.
std::vector<std::string> split_colons(const std::string& text) {
  // Empty parts are kept: "a::b" gives "a", "" and "b". There is at least one part even for an
  // empty text, so callers may use `front()` unchecked.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto colon = text.find(':', start);
    parts.push_back(
        text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return parts;
}

}  // namespace

Result<std::pair<std::string, std::vector<unsigned>>, std::string> path_and_numbers(
    const std::string& option, const std::string& text, std::size_t numbers, const char* form) {
  // Numbers are read from the right, so the path itself may hold colons: "a:b:3:4" with two
  // numbers gives "a:b" and {3, 4}.
  std::vector<unsigned> values(numbers);
  std::size_t end = text.size();
  for (std::size_t i = numbers; i-- > 0;) {
    // The search starts just left of the previous colon. In "imu:5:7" it finds position 5 and
    // reads 7, then position 3 and reads 5. The test for 0 keeps `end - 1` from wrapping on an
    // empty text; a colon at position 0 would leave an empty path and is refused.
    const auto colon = text.rfind(':', end == 0 ? 0 : end - 1);
    if (colon == std::string::npos || colon == 0) {
      return fail(fmt::format("{}: expected {}, got {}", option, form, text));
    }
    auto n = parse_number<unsigned>(text.substr(colon + 1, end - colon - 1));
    if (!n) return fail(fmt::format("{}: expected {}, got {}", option, form, text));
    values[i] = *n;
    end = colon;
  }
  return std::pair{text.substr(0, end), std::move(values)};
}

bool parse_version_bytes(const std::string& text, std::uint8_t (&out)[3]) {
  unsigned x = 0, y = 0, z = 0;
  char tail = 0;
  // The fourth conversion catches trailing text: "1.2.3" converts three items, "1.2.3b" four.
  // `out` is written only after all checks pass.
  if (std::sscanf(text.c_str(), "%u.%u.%u%c", &x, &y, &z, &tail) != 3 || x > 255 || y > 255 ||
      z > 255)
    return false;
  out[0] = static_cast<std::uint8_t>(x);
  out[1] = static_cast<std::uint8_t>(y);
  out[2] = static_cast<std::uint8_t>(z);
  return true;
}

bool parse_upgrade_fault(const std::string& text, UpgradeFaults& f) {
  const auto colon = text.find(':');
  // Without a colon the whole text is the name, as `substr` accepts `npos` for its length.
  const std::string name = text.substr(0, colon);
  std::optional<unsigned> n;
  if (colon != std::string::npos) {
    unsigned v = 0;
    char tail = 0;
    if (std::sscanf(text.c_str() + colon + 1, "%u%c", &v, &tail) != 1) return false;
    n = v;
  }
  const bool has_n = n.has_value();
  const auto code = [&] { return static_cast<std::uint16_t>(*n); };
  // The comma operator makes the result true whatever number was stored, so chunk 0 is accepted
  // too.
  if (name == "drop-chunk" && has_n) return f.drop_chunk = n, true;
  if (name == "lose-chunk" && has_n) return f.lose_chunk = n, true;
  if (name == "fail-chunk" && has_n) return f.fail_chunk = n, true;
  // The bound comes before `code()` narrows to 16 bits, where 65536 would turn into 0.
  if (name == "erase-fail" && has_n && *n <= 0xFFFF) return f.erase_fail = code(), true;
  if (name == "fail" && has_n && *n <= 0xFFFF) return f.process_fail = code(), true;
  if (name == "last-chunk-late" && has_n) return f.last_chunk_late_ms = *n, true;
  // The names below are plain flags, so one with a number, such as "no-reboot:1", is refused here.
  // So is a numbered name that is unknown or out of range.
  if (has_n) return false;
  if (name == "no-erasing") return f.no_erasing = true;
  if (name == "early-ready") return f.early_ready = true;
  if (name == "drop-while-erasing") return f.drop_while_erasing = true;
  if (name == "erase-lost") return f.erase_lost = true;
  if (name == "restart-while-processing") return f.restart_while_processing = true;
  if (name == "idle-forever") return f.idle_forever = true;
  if (name == "silent-after-transfer") return f.silent_after_transfer = true;
  if (name == "no-reboot") return f.no_reboot = true;
  return false;
}

bool parse_ring_fault(const std::string& text, RingOptions& r) {
  const auto colon = text.find(':');
  const std::string name = text.substr(0, colon);
  std::optional<unsigned> n;
  if (colon != std::string::npos) {
    n = parse_number<unsigned>(text.substr(colon + 1));
    // An unreadable number must fail here: with `n` left empty, "no-echo:x" would pass as the flag
    // "no-echo".
    if (!n) return false;
  }
  if (name == "head" && n && *n <= 64) return r.head_size = *n, true;
  if (name == "foreign" && n) return r.foreign = *n, true;
  if (name == "invalidate" && n) return r.invalidate = *n, true;
  // Markers add up over repeated options, while the other settings keep the last value given.
  if (name == "marker" && n) return r.bad_markers.push_back(*n), true;
  if (name == "slow" && n) return r.slow_ms = *n, true;
  if (n) return false;
  if (name == "offset-out") return r.offset_out = true;
  if (name == "device-error") return r.device_error = true;
  if (name == "no-echo") return r.no_echo = true;
  return false;
}

bool parse_glove_fault(const std::string& text, GloveFaults& f) {
  const std::vector<std::string> parts = split_colons(text);
  std::vector<unsigned> n;
  // Everything after the name has to be a number, so "taxel-high:3:7" gives {3, 7} and one bad
  // part refuses the whole value.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    auto v = parse_number<unsigned>(parts[i]);
    if (!v) return false;
    n.push_back(*v);
  }
  const std::string& name = parts.front();
  // The indices are checked against the real glove's 24 x 31 taxels and five fingers before they
  // are stored.
  constexpr unsigned kRows = 24, kCols = 31, kFingers = 5;
  if (name == "taxel-high" && n.size() == 2 && n[0] < kRows && n[1] < kCols) {
    return f.taxels_high.emplace_back(n[0], n[1]), true;
  }
  if ((name == "dead-row" || name == "frozen-row") && n.size() == 1 && n[0] < kRows) {
    return (name == "dead-row" ? f.dead_rows : f.frozen_rows).push_back(n[0]), true;
  }
  if ((name == "dead-rx" || name == "dead-tx") && n.size() == 2 && n[0] < kFingers && n[1] < 3) {
    return (name == "dead-rx" ? f.dead_rx : f.dead_tx).emplace_back(n[0], n[1]), true;
  }
  if (name == "dead-finger" && n.size() == 1 && n[0] < kFingers)
    return f.dead_fingers.push_back(n[0]), true;
  // 0 is refused because the frame counters take it as "no frame", which would turn the fault off
  // silently.
  if (name == "short-emf" && n.size() == 1 && n[0] > 0) return f.short_emf_every = n[0], true;
  if (name == "short-tactile" && n.size() == 1 && n[0] > 0)
    return f.short_tactile_every = n[0], true;
  return false;
}

bool parse_hand_fault(const std::string& text, HandFaults& f) {
  // `f` changes only after a value has passed its checks, so a refused one leaves it as it was.
  const std::vector<std::string> parts = split_colons(text);
  const std::string& name = parts.front();
  const std::size_t args = parts.size() - 1;
  // Does not check `i`, so the number of arguments has to be tested before the call.
  const auto num = [&](std::size_t i) { return parse_number<unsigned>(parts[i]); };
  // J[:MS]
  const auto timed = [&](unsigned max_joint) -> std::optional<HandFaults::Timed> {
    // Takes a joint and an optional delay: "nan-position:5:200" gives joint 5 and 200 ms, while
    // "nan-position:5" leaves the delay empty.
    if (args < 1 || args > 2) return std::nullopt;
    auto j = num(1);
    if (!j || *j > max_joint) return std::nullopt;
    HandFaults::Timed t{*j, std::nullopt};
    if (args == 2) {
      auto ms = num(2);
      if (!ms) return std::nullopt;
      t.after_command_ms = *ms;
    }
    return t;
  };
  if (name == "enabled-at-start" && args == 0) return f.enabled_at_start = true;
  if (name == "duplicate-seq" && args == 0) return f.duplicate_seq = true;
  if (name == "reorder-seq" && args == 0) return f.reorder_seq = true;
  if (name == "mit-params-19" && args == 0) return f.mit_params_19 = true;
  if ((name == "disable-fails" || name == "estop-fails" || name == "feedback-stop" ||
       name == "action-delay" || name == "enable-delay") &&
      args == 1) {
    auto n = num(1);
    if (!n) return false;
    // A name added here also has to join the condition above, or it never gets this far.
    if (name == "disable-fails") f.disable_fails = *n;
    if (name == "estop-fails") f.estop_fails = *n;
    if (name == "feedback-stop") f.feedback_stop_ms = *n;
    if (name == "action-delay") f.action_delay_ms = *n;
    if (name == "enable-delay") f.enable_delay_ms = *n;
    return true;
  }
  if (name == "reenable" && args == 2) {
    auto ms = num(2);
    // The first argument stays text and only has to be non-empty; the second is the time in
    // milliseconds.
    if (!ms || parts[1].empty()) return false;
    f.reenable = std::pair{parts[1], *ms};
    return true;
  }
  if (name == "seq-start" && args == 1) {
    auto s = parse_number<std::uint32_t>(parts[1]);
    if (!s) return false;
    f.seq_start = *s;
    return true;
  }
  if (name == "frame-id" && args >= 1) {
    // Taken from the uncut text, so an id may hold colons: "frame-id:a:b" gives "a:b". "frame-id:"
    // sets an empty id.
    f.frame_id = text.substr(name.size() + 1);
    return true;
  }
  if (name == "duplicate-nid" && args <= 1) {
    HandFaults::Timed t;
    if (args == 1) {
      auto ms = num(1);
      if (!ms) return false;
      // Only the delay is read here; the joint of `Timed` keeps its default.
      t.after_command_ms = *ms;
    }
    f.duplicate_nid = t;
    return true;
  }
  if (name == "nan-position" || name == "missing-joint") {
    auto t = timed(19);
    if (!t) return false;
    (name == "nan-position" ? f.nan_position : f.missing_joint) = *t;
    return true;
  }
  if (name == "error-code" && (args == 2 || args == 3)) {
    auto j = num(1);
    auto code = parse_number<std::uint32_t>(parts[2]);
    // The code is read as 32 bits and checked first, so one above 0xFFFF is refused instead of
    // being cut to 16 bits.
    if (!j || *j > 19 || !code || *code > 0xFFFF) return false;
    HandFaults::Code c{*j, static_cast<std::uint16_t>(*code), std::nullopt};
    if (args == 3) {
      auto ms = num(3);
      if (!ms) return false;
      c.after_command_ms = *ms;
    }
    f.error_codes.push_back(c);
    return true;
  }
  if (name == "no-reach" && args == 1) {
    auto finger = num(1);
    // Fingers run from 1 to 4 here, unlike the joints, which start at 0.
    if (!finger || *finger < 1 || *finger > 4) return false;
    f.no_reach.push_back(*finger);
    return true;
  }
  if ((name == "write-fails" || name == "readback-mismatch") && (args == 1 || args == 2) &&
      !parts[1].empty()) {
    // The count used when none is given: "write-fails:p" stores 1, "readback-mismatch:p" stores 2
    // and "write-fails:p:3" stores 3. A count of 0 is refused.
    unsigned nth = name == "write-fails" ? 1 : 2;
    if (args == 2) {
      auto n = num(2);
      if (!n || *n == 0) return false;
      nth = *n;
    }
    (name == "write-fails" ? f.write_fails : f.readback_mismatch).emplace_back(parts[1], nth);
    return true;
  }
  return false;
}

TopicKnobs& knobs_for(SimOptions& o, const std::string& path) {
  // Options naming the same path share one entry, which is added on first use. Do not hold the
  // reference across another call, since adding an entry may move the others.
  for (auto& t : o.topics) {
    if (t.path == path) return t;
  }
  o.topics.push_back(TopicKnobs{path});
  return o.topics.back();
}

}  // namespace ovix::sim
