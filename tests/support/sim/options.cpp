#include "options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <tuple>
#include <utility>

#include "flash_log.hpp"
#include "param_faults.hpp"
#include "resources.hpp"

namespace ovix::sim {
namespace {

template <class T>
std::optional<T> parse_number(const std::string& text) {
  T value{};
  int base = 10;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    begin += 2;
  }
  auto [ptr, ec] = std::from_chars(begin, end, value, base);
  if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
  return value;
}

/// The "TYPE:VALUE" of `option` (`value_name` names VALUE in the error): a request type and a
/// value, both numbers.
template <class V>
Result<std::pair<int, V>, std::string> type_and_value(const std::string& option,
                                                      const std::string& text,
                                                      const char* value_name) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) {
    return fail(fmt::format("{}: expected TYPE:{}", option, value_name));
  }
  auto type = parse_number<int>(text.substr(0, colon));
  auto value = parse_number<V>(text.substr(colon + 1));
  if (!type || !value) return fail(fmt::format("{}: bad value {}", option, text));
  return std::pair{*type, *value};
}

/// Splits "PATH:A[:B]" at its last `numbers` colons: the path and the numbers.
Result<std::pair<std::string, std::vector<unsigned>>, std::string> path_and_numbers(
    const std::string& option, const std::string& text, std::size_t numbers, const char* form) {
  std::vector<unsigned> values(numbers);
  std::size_t end = text.size();
  for (std::size_t i = numbers; i-- > 0;) {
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

// "X.Y.Z" with three numbers up to 255 into `out`.
bool parse_version_bytes(const std::string& text, std::uint8_t (&out)[3]) {
  unsigned x = 0, y = 0, z = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u%c", &x, &y, &z, &tail) != 3 || x > 255 || y > 255 ||
      z > 255)
    return false;
  out[0] = static_cast<std::uint8_t>(x);
  out[1] = static_cast<std::uint8_t>(y);
  out[2] = static_cast<std::uint8_t>(z);
  return true;
}

// "NAME" or "NAME:N" of an upgrade fault.
bool parse_upgrade_fault(const std::string& text, UpgradeFaults& f) {
  const auto colon = text.find(':');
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
  if (name == "drop-chunk" && has_n) return f.drop_chunk = n, true;
  if (name == "fail-chunk" && has_n) return f.fail_chunk = n, true;
  if (name == "erase-fail" && has_n && *n <= 0xFFFF) return f.erase_fail = code(), true;
  if (name == "fail" && has_n && *n <= 0xFFFF) return f.process_fail = code(), true;
  if (has_n) return false;
  if (name == "no-erasing") return f.no_erasing = true;
  if (name == "early-ready") return f.early_ready = true;
  if (name == "drop-while-erasing") return f.drop_while_erasing = true;
  if (name == "idle-forever") return f.idle_forever = true;
  if (name == "silent-after-transfer") return f.silent_after_transfer = true;
  if (name == "no-reboot") return f.no_reboot = true;
  return false;
}

// "NAME" or "NAME:N" of a telemetry ring fault.
bool parse_ring_fault(const std::string& text, RingOptions& r) {
  const auto colon = text.find(':');
  const std::string name = text.substr(0, colon);
  std::optional<unsigned> n;
  if (colon != std::string::npos) {
    n = parse_number<unsigned>(text.substr(colon + 1));
    if (!n) return false;
  }
  if (name == "head" && n && *n <= 64) return r.head_size = *n, true;
  if (name == "foreign" && n) return r.foreign = *n, true;
  if (name == "invalidate" && n) return r.invalidate = *n, true;
  if (name == "marker" && n) return r.bad_markers.push_back(*n), true;
  if (name == "slow" && n) return r.slow_ms = *n, true;
  if (n) return false;
  if (name == "offset-out") return r.offset_out = true;
  if (name == "device-error") return r.device_error = true;
  if (name == "no-echo") return r.no_echo = true;
  return false;
}

// "NAME[:A[:B]]" of a glove fault, its numbers inside the glove's matrices.
bool parse_glove_fault(const std::string& text, GloveFaults& f) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto colon = text.find(':', start);
    parts.push_back(
        text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  std::vector<unsigned> n;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    auto v = parse_number<unsigned>(parts[i]);
    if (!v) return false;
    n.push_back(*v);
  }
  const std::string& name = parts.front();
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
  if (name == "short-emf" && n.size() == 1 && n[0] > 0) return f.short_emf_every = n[0], true;
  if (name == "short-tactile" && n.size() == 1 && n[0] > 0)
    return f.short_tactile_every = n[0], true;
  return false;
}

std::vector<std::string> split_colons(const std::string& text) {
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

bool parse_hand_fault(const std::string& text, HandFaults& f) {
  const std::vector<std::string> parts = split_colons(text);
  const std::string& name = parts.front();
  const std::size_t args = parts.size() - 1;
  const auto num = [&](std::size_t i) { return parse_number<unsigned>(parts[i]); };
  // J[:MS]
  const auto timed = [&](unsigned max_joint) -> std::optional<HandFaults::Timed> {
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
    if (name == "disable-fails") f.disable_fails = *n;
    if (name == "estop-fails") f.estop_fails = *n;
    if (name == "feedback-stop") f.feedback_stop_ms = *n;
    if (name == "action-delay") f.action_delay_ms = *n;
    if (name == "enable-delay") f.enable_delay_ms = *n;
    return true;
  }
  if (name == "reenable" && args == 2) {
    auto ms = num(2);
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
    f.frame_id = text.substr(name.size() + 1);
    return true;
  }
  if (name == "duplicate-nid" && args <= 1) {
    HandFaults::Timed t;
    if (args == 1) {
      auto ms = num(1);
      if (!ms) return false;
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
    if (!finger || *finger < 1 || *finger > 4) return false;
    f.no_reach.push_back(*finger);
    return true;
  }
  if ((name == "write-fails" || name == "readback-mismatch") && (args == 1 || args == 2) &&
      !parts[1].empty()) {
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

namespace {

TopicKnobs& knobs_for(SimOptions& o, const std::string& path) {
  for (auto& t : o.topics) {
    if (t.path == path) return t;
  }
  o.topics.push_back(TopicKnobs{path});
  return o.topics.back();
}

}  // namespace

const TopicKnobs* SimOptions::topic(const std::string& path) const {
  for (const auto& t : topics) {
    if (t.path == path) return &t;
  }
  return nullptr;
}

std::uint8_t side_code(const SimOptions& o) {
  if (o.kind == Kind::Glove && o.glove_right) return *o.glove_right ? 2 : 1;
  if (o.sn.size() < 4) return 2;
  const char letter = o.sn[3];
  if (letter == 'J' || (o.kind == Kind::Glove && letter == 'E')) return 1;
  return 2;
}

const char* usage() {
  return "usage: ovix-sim --bind IP:PORT | --pty, --kind glove|hand2 [--sn SERIAL] [--fw X.Y.Z]\n"
         "  [--protocol-version BYTE] [--trace] [--trace-sends] [--session-timeout-ms MS]\n"
         "  faults: [--drop-first-reply TYPE]... [--drop-reply TYPE:N]... [--never-reply]\n"
         "          [--bad-crc-every N]\n"
         "          [--bad-stream-crc-every N]\n"
         "          [--wrong-reply-type TYPE] [--reply-status TYPE:STATUS] [--silent-after N]\n"
         "          [--reply-type TYPE:REPLY_TYPE] [--typed] [--zenoh]\n"
         "          [--reorder-fragments] [--duplicate-fragments] [--reply-delay-ms MS]\n"
         "          [--get-delay-ms MS] (both delays end on SIGUSR1)\n"
         "          [--page-total N] [--page-index-skew N] [--short-capability-reply]\n"
         "          [--serial-noise] [--serial-chunk BYTES]\n"
         "  device layer: [--device-layer] (per-joint settings, control-mode batch SET, fault\n"
         "          codes with injection through hms_inject, diagnostics, fingertip images)\n"
         "          [--deferred-log] (no log_format; the log stream sends deferred-formatting\n"
         "          frames of the simulated firmware's log table) [--no-upgrade-count]\n"
         "  flash log: [--flash-log window|chunk|chunk-no-echo] [--flash-records FILE] (one\n"
         "          record a line: TIMESTAMP_MS TAB LEVEL TAB TARGET TAB MESSAGE)\n"
         "          [--flash-fault NAME[:N]]... not-ready:N, busy:N, foreign:N, restart:N, "
         "refuse,\n"
         "          storage, no-flash, malformed, empty-ok, unknown-status\n"
         "          [--flash-kv NS:KEY=VALUE]... (the flash key-values; others are not found)\n"
         "  tactile: [--tactile-offline FINGER]... [--tactile-pending-ms MS]\n"
         "          [--no-tactile-online] [--fingertip-images] [--no-fingertips] "
         "[--digest-change-ms MS]\n"
         "          [--tactile-wrong-model|--tactile-never-settle|--tactile-busy FINGER]\n"
         "          (fingertip modules, with --device-layer)\n"
         "          [--imu-gear-never] (a new rate/imu_native is never applied)\n"
         "  faults: [--type-code N] [--no-rate-control] [--invalid-frames] (realtime frames\n"
         "          without joints, fingertip payloads a byte short)\n"
         "  glove: [--glove-script FILE] (a scripted hand session, JSON; with --device-layer)\n"
         "         [--glove-session calibration] (the built-in session of the six hand-model\n"
         "          calibration poses for the glove's side; with --device-layer)\n"
         "          [--glove-truth FILE] (the truth of every EMF frame and IMU reading, JSON "
         "lines)\n"
         "          [--emf-spatial-calib] (serve emf_spatial_calib_data and measure with it)\n"
         "          [--glove-hand-side TEXT] (the text its hand_side answers; else the side's)\n"
         "          [--glove-no-palm-imu] (no imu_raw/palm stream)\n"
         "          [--glove-clock-jump AT_S:BY_S] (from AT_S s on, frame stamps BY_S s ahead)\n"
         "          [--glove-emf-delay-ms MS] (EMF frames leave MS ms after their stamp)\n"
         "          [--glove-tactile-values N] (values per tactile frame, 744 by default;\n"
         "          the pressures follow the index and middle fingers' flexion)\n"
         "  hand plant: [--hand-plant] [--command-log FILE] [--hand-fault NAME[:A[:B]]]...\n"
         "          enabled-at-start, disable-fails:N, estop-fails:N, reenable:ACTION:MS,\n"
         "          duplicate-seq, reorder-seq, seq-start:S, frame-id:TEXT, duplicate-nid[:MS],\n"
         "          nan-position:J[:MS], missing-joint:J[:MS], feedback-stop:MS,\n"
         "          error-code:J:CODE[:MS], no-reach:FINGER, mit-params-19, write-fails:PATH[:N],\n"
         "          readback-mismatch:PATH[:N], action-delay:MS, enable-delay:MS\n"
         "          (J:...:MS: from MS after the first joint command on)\n"
         "          [--glove-fault NAME[:A[:B]]]... taxel-high:ROW:COL (reads 1.0), dead-row:ROW\n"
         "          (reads 0), frozen-row:ROW (keeps its first values), dead-rx:FINGER:ROW,\n"
         "          dead-tx:FINGER:COL, dead-finger:FINGER (EMF amplitudes 0), short-emf:N,\n"
         "          short-tactile:N (every Nth frame one value short)\n"
         "  device telemetry: [--telemetry] (capability, event stream, code counts, hand's\n"
         "          mtbd_periods) [--device-mode N] (the device_mode byte; also with "
         "--device-layer)\n"
         "          [--telemetry-ring BYTES] (the ring's head, chunk_req and chunk; with "
         "--telemetry)\n"
         "          [--ring-fault NAME[:N]]... head:N (an N-byte head), foreign:N (N windows echo\n"
         "          the next one), invalidate:N (N windows answer 0xFE), offset-out (0xFD),\n"
         "          device-error (0xFF), no-echo (plain data), marker:I (record I has marker 23),\n"
         "          slow:MS (each window answered MS late)\n"
         "  fault frames: [--broken-fault-frames] (every other hms_codes and diag_frame\n"
         "          message cut short; with --device-layer)\n"
         "  commands: [--joint-fault NID:CODE]... [--drop-on-set PATH]\n"
         "          [--streams-silent-after N] [--silent-after-streamed N] [--realtime-hz HZ]\n"
         "  network: [--net-admin] [--discovery-bind IP:PORT] [--reboot-ms MS]\n"
         "          [--reboot-to saved|old|never]\n"
         "  upgrade: [--upgrade] [--upgrade-to X.Y.Z|image] [--erase-ms MS] [--process-ms MS]\n"
         "          [--upgrade-capability N] [--upgrade-fault NAME[:N]]... [--no-upgrade-status]\n"
         "          [--full-hand] [--bundle-reply TEXT] [--bundle-refuse CODE] [--node-offline "
         "BIT]...\n"
         "          [--slave-failed B:N:CODE]...\n"
         "  rollback (hand2): [--rollback] [--backup X.Y.Z] [--rollback-fault NAME]...\n"
         "          [--health-after N,N,...]\n"
         "  streams (PATH is a stream's full path, e.g. realtime_stream or glove/tactile; times\n"
         "          from its subscription): [--topic-rate PATH:HZ]... [--topic-gap "
         "PATH:AT_MS:MS]...\n"
         "          (a pause) [--topic-stop PATH:AT_MS]... [--topic-drop-every PATH:N]...\n"
         "          (frames counted, not sent) [--refuse-rate PATH]... (its rate requests "
         "refused)\n"
         "          [--rate-log FILE] (each rate request taken: PATH ASKED GRANTED)\n"
         "          [--refuse-get PATH]... (its GETs refused)\n"
         "          [--refuse-get-after PATH:N]... (its GETs after the first N refused)\n"
         "          [--refuse-get-until-sent PATH:STREAM:N]... (its GETs refused until N frames\n"
         "          of STREAM were sent)\n"
         "          [--exit-after-ms MS]; --trace prints each stream's\n"
         "          frames sent and left out when it ends, pauses or resumes\n";
}

Result<SimOptions, std::string> parse_options(const std::vector<std::string>& args) {
  SimOptions o;
  bool have_kind = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> Result<std::string, std::string> {
      if (i + 1 >= args.size()) return fail(fmt::format("{} needs a value", a));
      return args[++i];
    };
    auto number = [&]<class T>(T*) -> Result<T, std::string> {
      auto v = value();
      if (!v) return fail(v.error());
      auto n = parse_number<T>(*v);
      if (!n) return fail(fmt::format("{}: not a number: {}", a, *v));
      return *n;
    };
    if (a == "--bind") {
      auto v = value();
      if (!v) return fail(v.error());
      o.bind = *v;
    } else if (a == "--session-timeout-ms") {
      auto n = number(static_cast<unsigned*>(nullptr));
      if (!n) return fail(n.error());
      if (*n == 0) return fail("--session-timeout-ms: must be above 0");
      o.session_timeout_ms = *n;
    } else if (a == "--pty") {
      o.pty = true;
    } else if (a == "--kind") {
      auto v = value();
      if (!v) return fail(v.error());
      if (*v == "glove") {
        o.kind = Kind::Glove;
      } else if (*v == "hand2") {
        o.kind = Kind::Hand2;
      } else {
        return fail(fmt::format("--kind: expected glove or hand2, got {}", *v));
      }
      have_kind = true;
    } else if (a == "--sn") {
      auto v = value();
      if (!v) return fail(v.error());
      if (v->size() > 16) return fail("--sn: at most 16 bytes");
      o.sn = *v;
    } else if (a == "--fw") {
      auto v = value();
      if (!v) return fail(v.error());
      if (!parse_version_bytes(*v, o.fw))
        return fail(fmt::format("--fw: expected X.Y.Z, got {}", *v));
    } else if (a == "--upgrade") {
      o.upgrade = true;
    } else if (a == "--upgrade-to") {
      auto v = value();
      if (!v) return fail(v.error());
      if (*v == "image") {
        o.upgrade_to_image = true;
      } else if (!parse_version_bytes(*v, o.upgrade_to)) {
        return fail(fmt::format("--upgrade-to: expected X.Y.Z, got {}", *v));
      }
      o.upgrade = true;
    } else if (a == "--erase-ms") {
      auto n = number(static_cast<unsigned*>(nullptr));
      if (!n) return fail(n.error());
      o.erase_ms = *n;
    } else if (a == "--process-ms") {
      auto n = number(static_cast<unsigned*>(nullptr));
      if (!n) return fail(n.error());
      o.process_ms = *n;
    } else if (a == "--upgrade-capability") {
      auto n = number(static_cast<std::uint32_t*>(nullptr));
      if (!n) return fail(n.error());
      o.upgrade_capability_polls = *n;
      o.upgrade = true;
    } else if (a == "--no-upgrade-status") {
      o.upgrade_status_resource = false;
      o.upgrade = true;
    } else if (a == "--full-hand") {
      o.bundle.full_hand = true;
    } else if (a == "--bundle-reply") {
      auto v = value();
      if (!v) return fail(v.error());
      o.bundle.reply = *v;
    } else if (a == "--bundle-refuse") {
      auto n = number(static_cast<std::uint16_t*>(nullptr));
      if (!n) return fail(n.error());
      o.bundle.refuse_code = *n;
    } else if (a == "--node-offline") {
      auto n = number(static_cast<unsigned*>(nullptr));
      if (!n) return fail(n.error());
      if (*n > 24) return fail("--node-offline: a node bit is 0 to 24");
      o.bundle.offline_bits.push_back(*n);
    } else if (a == "--slave-failed") {
      auto v = value();
      if (!v) return fail(v.error());
      unsigned b = 0, n = 0, code = 0;
      char tail = 0;
      if (std::sscanf(v->c_str(), "%u:%u:%u%c", &b, &n, &code, &tail) != 3 || b > 255 || n > 255 ||
          code > 0xFFFF) {
        return fail(fmt::format("--slave-failed: expected B:N:CODE, got {}", *v));
      }
      o.bundle.failed_nodes.push_back({static_cast<std::uint16_t>(b), static_cast<std::uint16_t>(n),
                                       static_cast<std::uint16_t>(code)});
    } else if (a == "--rollback") {
      if (o.kind != Kind::Hand2)
        return fail("--rollback: the second-generation hand only (--kind hand2 first)");
      o.rollback.enabled = true;
      o.upgrade = true;
    } else if (a == "--backup") {
      auto v = value();
      if (!v) return fail(v.error());
      std::uint8_t bytes[3] = {0, 0, 0};
      if (!parse_version_bytes(*v, bytes))
        return fail(fmt::format("--backup: expected X.Y.Z, got {}", *v));
      o.rollback.backup = std::array<std::uint8_t, 3>{bytes[0], bytes[1], bytes[2]};
    } else if (a == "--rollback-fault") {
      auto v = value();
      if (!v) return fail(v.error());
      static const std::array<std::string_view, 9> known = {
          "modules-fail", "modules-idle",  "short-status", "master-same", "master-state",
          "master-bytes", "slave-missing", "slave-twice",  "slave-same"};
      if (std::find(known.begin(), known.end(), *v) == known.end())
        return fail("--rollback-fault: unknown fault " + *v);
      o.rollback.faults.push_back(*v);
    } else if (a == "--health-after") {
      auto v = value();
      if (!v) return fail(v.error());
      std::vector<std::uint8_t> list;
      std::size_t at = 0;
      while (at <= v->size()) {
        const std::size_t comma = std::min(v->find(',', at), v->size());
        unsigned n = 0;
        char tail = 0;
        if (std::sscanf(v->substr(at, comma - at).c_str(), "%u%c", &n, &tail) != 1 || n > 255) {
          return fail(
              fmt::format("--health-after: expected bytes separated by commas, got {}", *v));
        }
        list.push_back(static_cast<std::uint8_t>(n));
        at = comma + 1;
      }
      o.rollback.health_after = std::move(list);
    } else if (a == "--upgrade-fault") {
      auto v = value();
      if (!v) return fail(v.error());
      if (!parse_upgrade_fault(*v, o.upgrade_faults))
        return fail("--upgrade-fault: unknown fault " + *v);
      o.upgrade = true;
    } else if (a == "--protocol-version") {
      auto n = number(static_cast<std::uint8_t*>(nullptr));
      if (!n) return fail(n.error());
      o.protocol_version = *n;
    } else if (a == "--trace") {
      o.trace = true;
    } else if (a == "--trace-sends") {
      o.trace_sends = true;
    } else if (a == "--drop-first-reply") {
      auto n = number(static_cast<int*>(nullptr));
      if (!n) return fail(n.error());
      o.drop_first_reply.push_back(*n);
    } else if (a == "--drop-reply") {
      auto v = value();
      if (!v) return fail(v.error());
      auto pair = type_and_value<unsigned>(a, *v, "N");
      if (!pair) return fail(pair.error());
      if (pair->second == 0) return fail(fmt::format("--drop-reply: bad value {}", *v));
      o.drop_reply.push_back(*pair);
    } else if (a == "--never-reply") {
      o.never_reply = true;
    } else if (a == "--bad-crc-every") {
      auto n = number(static_cast<unsigned*>(nullptr));
      if (!n) return fail(n.error());
      o.bad_crc_every = *n;
    } else if (a == "--bad-stream-crc-every") {
      auto n = number(static_cast<unsigned*>(nullptr));
      if (!n) return fail(n.error());
      o.bad_stream_crc_every = *n;
    } else if (a == "--wrong-reply-type") {
      auto n = number(static_cast<int*>(nullptr));
      if (!n) return fail(n.error());
      o.wrong_reply_type_for = *n;
    } else if (a == "--reply-status") {
      auto v = value();
      if (!v) return fail(v.error());
      auto pair = type_and_value<std::uint16_t>(a, *v, "STATUS");
      if (!pair) return fail(pair.error());
      std::tie(o.status_for, o.status_value) = *pair;
    } else if (a == "--reply-type") {
      auto v = value();
      if (!v) return fail(v.error());
      auto pair = type_and_value<std::uint8_t>(a, *v, "REPLY_TYPE");
      if (!pair) return fail(pair.error());
      std::tie(o.reply_type_for, o.reply_type) = *pair;
    } else if (a == "--typed") {
      o.typed_resources = true;
    } else if (a == "--zenoh") {
      o.zenoh = true;
    } else if (a == "--joint-fault") {
      auto v = value();
      if (!v) return fail(v.error());
      JointFault fault;
      if (!parse_joint_fault(*v, fault))
        return fail(fmt::format("--joint-fault: expected NID:CODE, got {}", *v));
      o.joint_faults.push_back(fault);
    } else if (a == "--drop-on-set") {
      auto v = value();
      if (!v) return fail(v.error());
      o.drop_on_set = *v;
    } else if (a == "--streams-silent-after") {
      auto n = number(static_cast<unsigned*>(nullptr));
      if (!n) return fail(n.error());
      o.streams_silent_after = *n;
    } else if (a == "--discovery-bind") {
      auto v = value();
      if (!v) return fail(v.error());
      o.discovery_bind = *v;
      o.net_admin = true;
    } else if (a == "--net-admin") {
      o.net_admin = true;
    } else if (a == "--reboot-ms") {
      auto n = number(static_cast<unsigned*>(nullptr));
      if (!n) return fail(n.error());
      o.reboot_ms = *n;
    } else if (a == "--reboot-to") {
      auto v = value();
      if (!v) return fail(v.error());
      if (*v == "saved") {
        o.reboot_to = RebootTo::Saved;
      } else if (*v == "old") {
        o.reboot_to = RebootTo::Old;
      } else if (*v == "never") {
        o.reboot_to = RebootTo::Never;
      } else {
        return fail("--reboot-to: expected saved, old or never, got " + *v);
      }
    } else if (a == "--silent-after-streamed") {
      auto n = number(static_cast<unsigned*>(nullptr));
      if (!n) return fail(n.error());
      o.silent_after_streamed = *n;
    } else if (a == "--realtime-hz") {
      auto n = number(static_cast<unsigned*>(nullptr));
      if (!n) return fail(n.error());
      if (*n == 0 || *n > 10000) return fail("--realtime-hz: must be 1 to 10000");
      o.realtime_hz = *n;
    } else if (a == "--tactile-offline" || a == "--tactile-wrong-model" ||
               a == "--tactile-never-settle" || a == "--tactile-busy") {
      auto v = value();
      if (!v) return fail(v.error());
      const std::string fingers[] = {"thumb", "index", "middle", "ring", "pinky"};
      const auto* at = std::find(std::begin(fingers), std::end(fingers), *v);
      if (at == std::end(fingers)) {
        return fail(a + ": expected thumb, index, middle, ring or pinky, got " + *v);
      }
      auto& list = a == "--tactile-offline"       ? o.tactile_offline
                   : a == "--tactile-wrong-model" ? o.tactile_wrong_model
                   : a == "--tactile-busy"        ? o.tactile_busy
                                                  : o.tactile_never_settle;
      list.push_back(static_cast<std::uint8_t>(at - std::begin(fingers)));
    } else if (a == "--type-code") {
      auto n = number(static_cast<unsigned*>(nullptr));
      if (!n) return fail(n.error());
      if (*n > 255) return fail("--type-code: a type code is 0 to 255");
      o.type_code = static_cast<std::uint8_t>(*n);
    } else if (a == "--no-rate-control") {
      o.no_rate_control = true;
    } else if (a == "--invalid-frames") {
      o.invalid_frames = true;
    } else if (a == "--digest-change-ms") {
      auto n = number(static_cast<unsigned*>(nullptr));
      if (!n) return fail(n.error());
      o.digest_change_ms = *n;
    } else if (a == "--no-fingertips") {
      o.no_fingertips = true;
    } else if (a == "--tactile-pending-ms") {
      auto n = number(static_cast<unsigned*>(nullptr));
      if (!n) return fail(n.error());
      o.tactile_pending_ms = *n;
    } else if (a == "--fingertip-images") {
      o.fingertip_images = true;
    } else if (a == "--no-tactile-online") {
      o.tactile_online_resource = false;
    } else if (a == "--glove-session") {
      auto v = value();
      if (!v) return fail(v.error());
      if (*v != "calibration")
        return fail("--glove-session: unknown session '" + *v + "' (calibration)");
      o.glove_session = *v;
    } else if (a == "--glove-script" || a == "--glove-truth") {
      auto v = value();
      if (!v) return fail(v.error());
      (a == "--glove-script" ? o.glove_script : o.glove_truth) = *v;
    } else if (a == "--glove-tactile-values") {
      auto n = number(static_cast<unsigned*>(nullptr));
      if (!n) return fail(n.error());
      if (*n == 0 || *n > 4096) return fail(std::string("--glove-tactile-values: 1 to 4096"));
      o.glove_tactile_values = *n;
    } else if (a == "--emf-spatial-calib") {
      o.emf_spatial_calib = true;
    } else if (a == "--glove-hand-side") {
      auto v = value();
      if (!v) return fail(v.error());
      o.glove_hand_side = *v;
    } else if (a == "--glove-no-palm-imu") {
      o.glove_no_palm_imu = true;
    } else if (a == "--glove-clock-jump") {
      auto v = value();
      if (!v) return fail(v.error());
      const std::size_t colon = v->find(':');
      const auto seconds = [](std::string_view text) -> std::optional<double> {
        double out = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        if (ec != std::errc() || ptr != text.data() + text.size() || text.empty())
          return std::nullopt;
        return out;
      };
      const std::string_view text = *v;
      auto at = colon == std::string::npos ? std::nullopt : seconds(text.substr(0, colon));
      auto by = colon == std::string::npos ? std::nullopt : seconds(text.substr(colon + 1));
      if (!at || !by || !std::isfinite(*at) || !std::isfinite(*by) || *at < 0 || *by <= 0) {
        return fail(fmt::format(
            "--glove-clock-jump: expected AT_S:BY_S (seconds, BY_S above 0), got {}", *v));
      }
      o.glove_clock_jump = std::pair{*at, *by};
    } else if (a == "--glove-emf-delay-ms") {
      auto n = number(static_cast<unsigned*>(nullptr));
      if (!n) return fail(n.error());
      if (*n > 10000) return fail(std::string("--glove-emf-delay-ms: at most 10000"));
      o.glove_emf_delay_ms = *n;
    } else if (a == "--glove-fault") {
      auto v = value();
      if (!v) return fail(v.error());
      if (!parse_glove_fault(*v, o.glove_faults))
        return fail(fmt::format("--glove-fault: bad fault {}", *v));
    } else if (a == "--rate-log") {
      auto v = value();
      if (!v) return fail(v.error());
      o.rate_log = *v;
    } else if (a == "--hand-plant") {
      o.hand_plant = true;
    } else if (a == "--hand-fault") {
      auto v = value();
      if (!v) return fail(v.error());
      if (!parse_hand_fault(*v, o.hand_faults))
        return fail(fmt::format("--hand-fault: bad fault {}", *v));
    } else if (a == "--command-log") {
      auto v = value();
      if (!v) return fail(v.error());
      o.command_log = *v;
    } else if (a == "--refuse-rate") {
      auto v = value();
      if (!v) return fail(v.error());
      o.refuse_rate.push_back(*v);
    } else if (a == "--refuse-get") {
      auto v = value();
      if (!v) return fail(v.error());
      o.refuse_get.push_back(*v);
    } else if (a == "--refuse-get-after") {
      auto v = value();
      if (!v) return fail(v.error());
      const std::size_t colon = v->rfind(':');
      unsigned count = 0;
      const char* first = colon == std::string::npos ? nullptr : v->data() + colon + 1;
      const char* last = v->data() + v->size();
      if (first == nullptr || first == last || std::from_chars(first, last, count).ptr != last) {
        return fail("--refuse-get-after: expected PATH:N, got " + *v);
      }
      o.refuse_get_after.emplace_back(v->substr(0, colon), count);
    } else if (a == "--refuse-get-until-sent") {
      auto v = value();
      if (!v) return fail(v.error());
      const std::size_t last_colon = v->rfind(':');
      const std::size_t first_colon = last_colon == std::string::npos || last_colon == 0
                                          ? std::string::npos
                                          : v->rfind(':', last_colon - 1);
      unsigned count = 0;
      const char* first = last_colon == std::string::npos ? nullptr : v->data() + last_colon + 1;
      const char* last = v->data() + v->size();
      if (first_colon == std::string::npos || first_colon == 0 || first_colon + 1 == last_colon ||
          first == last || std::from_chars(first, last, count).ptr != last) {
        return fail("--refuse-get-until-sent: expected PATH:STREAM:N, got " + *v);
      }
      o.refuse_get_until_sent.push_back({v->substr(0, first_colon),
                                         v->substr(first_colon + 1, last_colon - first_colon - 1),
                                         count});
    } else if (a == "--imu-gear-never") {
      o.imu_gear_never = true;
    } else if (a == "--broken-fault-frames") {
      o.broken_fault_frames = true;
    } else if (a == "--topic-rate" || a == "--topic-gap" || a == "--topic-stop" ||
               a == "--topic-drop-every") {
      auto v = value();
      if (!v) return fail(v.error());
      const bool gap = a == "--topic-gap";
      const char* form =
          gap ? "PATH:AT_MS:MS"
              : (a == "--topic-rate" ? "PATH:HZ" : (a == "--topic-stop" ? "PATH:AT_MS" : "PATH:N"));
      auto parsed = path_and_numbers(a, *v, gap ? 2 : 1, form);
      if (!parsed) return fail(parsed.error());
      const auto& n = parsed->second;
      TopicKnobs& t = knobs_for(o, parsed->first);
      if (a == "--topic-rate") {
        if (n[0] == 0 || n[0] > 10000) return fail("--topic-rate: must be 1 to 10000 Hz");
        t.rate_hz = n[0];
      } else if (gap) {
        if (n[1] == 0) return fail("--topic-gap: the pause must last above 0 ms");
        t.gaps.emplace_back(n[0], n[1]);
      } else if (a == "--topic-stop") {
        t.stop_at_ms = n[0];
      } else {
        if (n[0] < 2) return fail("--topic-drop-every: N must be 2 or more");
        t.drop_every = n[0];
      }
    } else if (a == "--exit-after-ms") {
      auto n = number(static_cast<unsigned*>(nullptr));
      if (!n) return fail(n.error());
      o.exit_after_ms = *n;
    } else if (a == "--device-layer") {
      o.device_layer = true;
    } else if (a == "--telemetry") {
      o.telemetry = true;
    } else if (a == "--deferred-log") {
      o.deferred_log = true;
    } else if (a == "--no-upgrade-count") {
      o.no_upgrade_count = true;
    } else if (a == "--flash-log") {
      auto v = value();
      if (!v) return fail(v.error());
      if (*v != "window" && *v != "chunk" && *v != "chunk-no-echo") {
        return fail("--flash-log: expected window, chunk or chunk-no-echo, got " + *v);
      }
      o.flash.protocol = *v;
      o.flash.kv_resources = true;
    } else if (a == "--flash-records") {
      auto v = value();
      if (!v) return fail(v.error());
      auto records = read_flash_script(*v);
      if (!records) return fail("--flash-records: " + records.error());
      o.flash.records = std::move(*records);
    } else if (a == "--flash-fault") {
      auto v = value();
      if (!v) return fail(v.error());
      static constexpr std::string_view kFaults[] = {
          "not-ready", "busy",     "foreign",   "restart",  "refuse",
          "storage",   "no-flash", "malformed", "empty-ok", "unknown-status"};
      const std::size_t colon = v->find(':');
      const std::string name = v->substr(0, colon);
      unsigned n = 1;
      if (colon != std::string::npos) {
        char tail = 0;
        if (std::sscanf(v->c_str() + colon + 1, "%u%c", &n, &tail) != 1)
          return fail("--flash-fault: bad count in " + *v);
      }
      if (std::find(std::begin(kFaults), std::end(kFaults), name) == std::end(kFaults)) {
        return fail("--flash-fault: unknown fault " + *v);
      }
      o.flash.faults.emplace_back(name, n);
    } else if (a == "--flash-kv") {
      auto v = value();
      if (!v) return fail(v.error());
      unsigned space = 0, key = 0, val = 0;
      char tail = 0;
      if (std::sscanf(v->c_str(), "%u:%u=%u%c", &space, &key, &val, &tail) != 3 || space > 255 ||
          key > 255) {
        return fail("--flash-kv: expected NS:KEY=VALUE, got " + *v);
      }
      o.flash.kv.push_back({space, key, val});
      o.flash.kv_resources = true;
    } else if (a == "--telemetry-ring") {
      auto n = number(static_cast<unsigned*>(nullptr));
      if (!n) return fail(n.error());
      if (*n > (64u << 20)) return fail("--telemetry-ring: at most 67108864 bytes");
      o.telemetry = true;
      o.ring.enabled = true;
      o.ring.bytes = *n;
    } else if (a == "--ring-fault") {
      auto v = value();
      if (!v) return fail(v.error());
      if (!parse_ring_fault(*v, o.ring)) return fail("--ring-fault: unknown fault " + *v);
    } else if (a == "--device-mode") {
      auto n = number(static_cast<unsigned*>(nullptr));
      if (!n) return fail(n.error());
      if (*n > 0xFF) return fail("--device-mode: must be 0 to 255");
      o.device_mode = static_cast<std::uint8_t>(*n);
    } else if (a == "--silent-after") {
      auto n = number(static_cast<unsigned*>(nullptr));
      if (!n) return fail(n.error());
      o.silent_after = *n;
    } else if (a == "--reorder-fragments") {
      o.reorder_fragments = true;
    } else if (a == "--duplicate-fragments") {
      o.duplicate_fragments = true;
    } else if (a == "--reply-delay-ms") {
      auto n = number(static_cast<unsigned*>(nullptr));
      if (!n) return fail(n.error());
      o.reply_delay_ms = *n;
    } else if (a == "--get-delay-ms") {
      auto n = number(static_cast<unsigned*>(nullptr));
      if (!n) return fail(n.error());
      o.get_delay_ms = *n;
    } else if (a == "--page-total") {
      auto n = number(static_cast<unsigned*>(nullptr));
      if (!n) return fail(n.error());
      if (*n > 255) return fail("--page-total: at most 255");
      o.page_total = *n;
    } else if (a == "--page-index-skew") {
      auto n = number(static_cast<unsigned*>(nullptr));
      if (!n) return fail(n.error());
      o.page_index_skew = *n;
    } else if (a == "--short-capability-reply") {
      o.short_capability_reply = true;
    } else if (a == "--serial-noise") {
      o.serial_noise = true;
    } else if (a == "--serial-chunk") {
      auto n = number(static_cast<unsigned*>(nullptr));
      if (!n) return fail(n.error());
      o.serial_chunk = *n;
    } else {
      return fail(fmt::format("unknown argument: {}", a));
    }
  }
  if (!have_kind) return fail("--kind is required");
  if (!o.glove_session.empty() && (o.kind != Kind::Glove || !o.glove_script.empty())) {
    return fail(std::string("--glove-session: plays a glove only, and not with --glove-script"));
  }
  if (o.kind != Kind::Glove && o.glove_faults.any())
    return fail(std::string("--glove-fault: plays a glove only"));
  if (o.hand_plant && (o.kind != Kind::Hand2 || !o.device_layer)) {
    return fail(
        std::string("--hand-plant: plays a second-generation hand with --device-layer only"));
  }
  if (!o.hand_plant && (o.hand_faults.any() || !o.command_log.empty())) {
    return fail(std::string("--hand-fault and --command-log: need --hand-plant"));
  }
  // Serial numbers of the kinds the commands serve (a right glove, a right second-generation
  // hand), so that every command can be tried against the simulator as it comes.
  if (o.sn.empty()) o.sn = o.kind == Kind::Glove ? "ZG1K000000000001" : "ZH2K000000000001";
  {
    // Options that add resources side by side must not give two of them one id.
    ResourceTable table = make_table(o);
    if (auto clash = table.id_clash()) return fail(fmt::format("resource ids collide: {}", *clash));
    // Every knob names a stream of this device.
    for (const auto& t : o.topics) {
      auto found = table.find_path(t.path);
      if (!found || found->second->behaviour != Behaviour::Stream) {
        return fail(fmt::format("--topic-*: the device has no stream {}", t.path));
      }
    }
  }
  if (o.zenoh) {
    if (o.kind != Kind::Hand2 || o.pty)
      return fail(std::string("--zenoh: plays a hand2 over UDP only"));
    if (o.fw[0] > 2 || (o.fw[0] == 2 && o.fw[1] >= 7)) {
      o.fw[0] = 2;  // the firmware that speaks the session protocol itself
      o.fw[1] = 6;
      o.fw[2] = 0;
    }
  }
  return o;
}

}  // namespace ovix::sim
