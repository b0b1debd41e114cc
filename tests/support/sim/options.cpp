/*
 * Turns the simulator's command line into one SimOptions, or into the error text of the first
 * thing refused. parse_options walks the arguments, finds each flag through find_flag in five
 * constant tables, and calls the handler stored there, which reads the flag's value and writes to
 * the shared options. Handlers run in command-line order and judge their own value; what depends
 * on several flags together waits for check_and_complete, which runs once after the last argument.
 * A handler that fails ends the parse and the half-filled options are dropped, so handlers need
 * not undo what they wrote. A new flag needs a handler, a table entry and its text in usage.
 */
#include "options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include "flash_log.hpp"
#include "option_values.hpp"
#include "param_faults.hpp"
#include "resources.hpp"

namespace ovix::sim {

// The pointer leads into this object's own `topics`, so it must not outlive the options. Null
// means that no knob was given for the path, which is the ordinary case and not an error.
const TopicKnobs* SimOptions::topic(const std::string& path) const {
  for (const auto& t : topics) {
    if (t.path == path) return &t;
  }
  return nullptr;
}

// Gives 1 for left and 2 for right. A side set in `glove_right` wins, but for a glove only;
// otherwise the fourth character of the serial number decides. 'J' is left for both kinds and 'E'
// for a glove only, so a serial such as "ZH2E..." gives 1 on a glove and 2 on a hand. A serial
// under four characters gives 2, as do the default serials of check_and_complete, which have 'K'
// there.
std::uint8_t side_code(const SimOptions& o) {
  if (o.kind == Kind::Glove && o.glove_right) return *o.glove_right ? 2 : 1;
  if (o.sn.size() < 4) return 2;
  const char letter = o.sn[3];
  if (letter == 'J' || (o.kind == Kind::Glove && letter == 'E')) return 1;
  return 2;
}

// One string joined from adjacent literals, so each piece must bring its own "\n". Nothing ties
// this text to the flag tables: a flag added, renamed or given other limits there has to be
// changed here by hand.
const char* usage() {
  return "usage: ovix-sim --bind IP:PORT | --pty, --kind glove|hand2 [--sn SERIAL] [--fw X.Y.Z]\n"
         "  [--protocol-version BYTE] [--trace] [--trace-sends] [--session-timeout-ms MS]\n"
         "  [--held-after-close MS] (once the first session closes, another host holds the\n"
         "   device for MS ms, as an exclusive session would: HELLOs are refused, status 19)\n"
         "  faults: [--drop-first-reply TYPE]... [--drop-reply TYPE:N]... [--never-reply]\n"
         "          [--run-copies] (a retransmitted copy of an answered request runs again)\n"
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
         "          [--rollback-freeze master|modules|modules-command|joints:MS]\n"
         "  streams (PATH is a stream's full path, e.g. realtime_stream or glove/tactile; times\n"
         "          from its subscription): [--topic-rate PATH:HZ]... [--topic-gap "
         "PATH:AT_MS:MS]...\n"
         "          (a pause) [--topic-stop PATH:AT_MS]... [--topic-drop-every PATH:N]...\n"
         "          (frames counted, not sent) [--refuse-rate PATH]... (its rate requests "
         "refused)\n"
         "          [--rate-log FILE] (each rate request taken: PATH ASKED GRANTED)\n"
         "          [--refuse-get PATH]... (its GETs refused)\n"
         "          [--refuse-get-after PATH:N]... (its GETs after the first N refused)\n"
         "          [--refuse-get-once PATH:N]... (its GET after the first N refused, once)\n"
         "          [--refuse-get-until-sent PATH:STREAM:N]... (its GETs refused until N frames\n"
         "          of STREAM were sent)\n"
         "          [--exit-after-ms MS]; --trace prints each stream's\n"
         "          frames sent and left out when it ends, pauses or resumes\n";
}

namespace {

/// What a flag's handler gives back: nothing, or the error text that ends the parse.
using Done = Result<void, std::string>;

/// A flag as given with the argument after it, its value.
struct FlagValue {
  // Both members are references into the argument list of parse_options, so a FlagValue is for use
  // during the handler's call. A handler that keeps the text copies it into the options.
  const std::string& flag;
  const std::string& text;

  /// The value as a number of type `T` (decimal, or hexadecimal after "0x").
  template <class T>
  Result<T, std::string> number() const {
    // The range of `T` is the first limit on a value: parse_number refuses what does not fit. As a
    // std::uint8_t, "0xFF" gives 255 while "256" ends in the "not a number" error, and an unsigned
    // type refuses "-1".
    auto n = parse_number<T>(text);
    if (!n) return fail(fmt::format("{}: not a number: {}", flag, text));
    return *n;
  }
};

/// One command-line flag and what it does to the options: a switch takes no value, any other
/// flag the argument after it.
struct Flag {
  // The two constructors let a table entry be written as a name and a handler: the handler's
  // signature picks the overload, also for a lambda without captures. Just one of the two pointers
  // is then set, and parse_options tells a switch from a flag with a value by whether `on` is
  // null.
  constexpr Flag(std::string_view name, Done (*on)(SimOptions&)) : name(name), on(on) {}
  constexpr Flag(std::string_view name, Done (*with)(const FlagValue&, SimOptions&))
      : name(name), with(with) {}

  // Holds the flag with its leading dashes, as typed. It views a string literal in the tables,
  // which lasts for the whole run.
  std::string_view name;
  Done (*on)(SimOptions&) = nullptr;
  Done (*with)(const FlagValue&, SimOptions&) = nullptr;
};

// The field is a template argument, so each flag gets a plain function of its own whose address
// can stand in a constexpr table. It reaches direct members of SimOptions only; a member of a
// nested struct needs a handler of its own.
template <auto Field>
Done turn_on(SimOptions& o) {
  o.*Field = true;
  return {};
}

template <auto Field>
Done text_into(const FlagValue& v, SimOptions& o) {
  // Takes the text as it is, empty text included, and replaces what an earlier use of the same
  // flag stored.
  o.*Field = v.text;
  return {};
}

template <auto Field>
Done text_onto(const FlagValue& v, SimOptions& o) {
  (o.*Field).push_back(v.text);
  // Appends, so a repeated flag collects its values in command-line order, and a value given twice
  // is in the list twice.
  return {};
}

/// The value, read as a `T`, into the field.
template <class T, auto Field>
Done number_into(const FlagValue& v, SimOptions& o) {
  // `T` is named apart from the field because it sets the accepted range and the field's type does
  // not. No other limit is checked here, and 0 passes; a flag with a narrower range needs its own
  // handler.
  auto n = v.number<T>();
  if (!n) return fail(n.error());
  o.*Field = *n;
  return {};
}

/// The value, an "X.Y.Z" version, into `out`; `flag` names it in the error.
Done version_into(const FlagValue& v, std::uint8_t (&out)[3]) {
  // The parser writes straight into `out`. A caller that must keep its old value after a refusal
  // passes a temporary, as `backup` does.
  if (!parse_version_bytes(v.text, out)) {
    return fail(fmt::format("{}: expected X.Y.Z, got {}", v.flag, v.text));
  }
  return {};
}

// ---- the device, its link and its session ----

Done kind(const FlagValue& v, SimOptions& o) {
  // The kind takes effect at once, which matters to a handler that looks at it while the flags are
  // still being read, as `rollback` does. Of several --kind flags the last one stands.
  if (v.text == "glove") {
    o.kind = Kind::Glove;
  } else if (v.text == "hand2") {
    o.kind = Kind::Hand2;
  } else {
    return fail(fmt::format("--kind: expected glove or hand2, got {}", v.text));
  }
  return {};
}

Done serial_number(const FlagValue& v, SimOptions& o) {
  // Counts bytes, not characters. An empty serial passes and is later replaced by the default of
  // the device's kind in check_and_complete, just as if the flag had not been given.
  if (v.text.size() > 16) return fail("--sn: at most 16 bytes");
  o.sn = v.text;
  return {};
}

Done session_timeout(const FlagValue& v, SimOptions& o) {
  auto n = v.number<unsigned>();
  if (!n) return fail(n.error());
  // Zero has its own message, since it reads well as a number and would otherwise pass.
  if (*n == 0) return fail("--session-timeout-ms: must be above 0");
  o.session_timeout_ms = *n;
  return {};
}

Done held_after_close(const FlagValue& v, SimOptions& o) {
  auto n = v.number<unsigned>();
  if (!n) return fail(n.error());
  // Unlike the session timeout, 0 is accepted here.
  o.held_after_close_ms = *n;
  return {};
}

Done type_code(const FlagValue& v, SimOptions& o) {
  auto n = v.number<unsigned>();
  if (!n) return fail(n.error());
  // The value is read as a wide unsigned and then compared, so 300 gets a message that gives the
  // range; reading it as a byte would report "not a number". After the check the cast loses
  // nothing.
  if (*n > 255) return fail("--type-code: a type code is 0 to 255");
  o.type_code = static_cast<std::uint8_t>(*n);
  return {};
}

Done device_mode(const FlagValue& v, SimOptions& o) {
  auto n = v.number<unsigned>();
  if (!n) return fail(n.error());
  // The same pattern as in type_code: read wide, check, then narrow, so that the cast cannot cut
  // the value.
  if (*n > 0xFF) return fail("--device-mode: must be 0 to 255");
  o.device_mode = static_cast<std::uint8_t>(*n);
  return {};
}

Done realtime_hz(const FlagValue& v, SimOptions& o) {
  auto n = v.number<unsigned>();
  if (!n) return fail(n.error());
  // The lower limit keeps 0 out of the rate. The upper one, 10000, is the same that topic_knob
  // sets for the rate of a single stream.
  if (*n == 0 || *n > 10000) return fail("--realtime-hz: must be 1 to 10000");
  o.realtime_hz = *n;
  return {};
}

Done reboot_to(const FlagValue& v, SimOptions& o) {
  // The comparison is exact and in lower case; any other text ends the parse with the three
  // accepted words in the message.
  if (v.text == "saved") {
    o.reboot_to = RebootTo::Saved;
  } else if (v.text == "old") {
    o.reboot_to = RebootTo::Old;
  } else if (v.text == "never") {
    o.reboot_to = RebootTo::Never;
  } else {
    return fail("--reboot-to: expected saved, old or never, got " + v.text);
  }
  return {};
}

Done discovery_bind(const FlagValue& v, SimOptions& o) {
  o.discovery_bind = v.text;
  // Giving an address for discovery switches on network administration too, so --net-admin need
  // not be given beside it.
  o.net_admin = true;
  return {};
}

// The order of entries carries no meaning as long as names are unique; with a name given twice,
// find_flag would return the first entry. --fw goes through a lambda because its target is a byte
// array, which version_into fills by reference.
constexpr Flag kDeviceFlags[] = {
    {"--bind", text_into<&SimOptions::bind>},
    {"--session-timeout-ms", session_timeout},
    {"--held-after-close", held_after_close},
    {"--pty", turn_on<&SimOptions::pty>},
    {"--kind", kind},
    {"--sn", serial_number},
    {"--fw", [](const FlagValue& v, SimOptions& o) { return version_into(v, o.fw); }},
    {"--protocol-version", number_into<std::uint8_t, &SimOptions::protocol_version>},
    {"--trace", turn_on<&SimOptions::trace>},
    {"--trace-sends", turn_on<&SimOptions::trace_sends>},
    {"--typed", turn_on<&SimOptions::typed_resources>},
    {"--zenoh", turn_on<&SimOptions::zenoh>},
    {"--discovery-bind", discovery_bind},
    {"--net-admin", turn_on<&SimOptions::net_admin>},
    {"--reboot-ms", number_into<unsigned, &SimOptions::reboot_ms>},
    {"--reboot-to", reboot_to},
    {"--realtime-hz", realtime_hz},
    {"--type-code", type_code},
    {"--no-rate-control", turn_on<&SimOptions::no_rate_control>},
    {"--exit-after-ms", number_into<unsigned, &SimOptions::exit_after_ms>},
    {"--device-layer", turn_on<&SimOptions::device_layer>},
    {"--telemetry", turn_on<&SimOptions::telemetry>},
    {"--deferred-log", turn_on<&SimOptions::deferred_log>},
    {"--no-upgrade-count", turn_on<&SimOptions::no_upgrade_count>},
    {"--device-mode", device_mode},
    {"--serial-chunk", number_into<unsigned, &SimOptions::serial_chunk>},
};

// ---- the upgrade, the bundle and the rollback ----

Done upgrade_to(const FlagValue& v, SimOptions& o) {
  // The word "image" is tried before the version, so it never reaches the X.Y.Z parser. The
  // upgrade is switched on only after one of the two forms was accepted.
  if (v.text == "image") {
    o.upgrade_to_image = true;
  } else if (auto done = version_into(v, o.upgrade_to); !done) {
    return done;
  }
  o.upgrade = true;
  return {};
}

Done upgrade_capability(const FlagValue& v, SimOptions& o) {
  auto n = v.number<std::uint32_t>();
  if (!n) return fail(n.error());
  o.upgrade_capability_polls = *n;
  // Like the other upgrade details here, this flag implies --upgrade, so the two need not be given
  // together.
  o.upgrade = true;
  return {};
}

Done no_upgrade_status(SimOptions& o) {
  // The flag takes something away, so the field is set to false and turn_on cannot serve it. The
  // upgrade itself is still switched on.
  o.upgrade_status_resource = false;
  o.upgrade = true;
  return {};
}

Done upgrade_fault(const FlagValue& v, SimOptions& o) {
  // The fault is merged into the one shared `upgrade_faults`, so several --upgrade-fault flags
  // work on the same struct.
  if (!parse_upgrade_fault(v.text, o.upgrade_faults)) {
    return fail("--upgrade-fault: unknown fault " + v.text);
  }
  o.upgrade = true;
  return {};
}

Done node_offline(const FlagValue& v, SimOptions& o) {
  auto n = v.number<unsigned>();
  if (!n) return fail(n.error());
  // Bits 0 to 24 make 25 possible nodes. Each use adds one bit to the list, and a repeated bit is
  // added again.
  if (*n > 24) return fail("--node-offline: a node bit is 0 to 24");
  o.bundle.offline_bits.push_back(*n);
  return {};
}

Done slave_failed(const FlagValue& v, SimOptions& o) {
  unsigned b = 0, n = 0, code = 0;
  char tail = 0;
  // The final %c catches text after the third number: "1:2:3" converts 3 items and passes,
  // "1:2:3x" converts 4 and "1:2" only 2, and both are refused. The range checks come after the
  // count, so they look at numbers that were really read, and they make the three narrowing casts
  // below lossless.
  if (std::sscanf(v.text.c_str(), "%u:%u:%u%c", &b, &n, &code, &tail) != 3 || b > 255 || n > 255 ||
      code > 0xFFFF) {
    return fail(fmt::format("--slave-failed: expected B:N:CODE, got {}", v.text));
  }
  o.bundle.failed_nodes.push_back({static_cast<std::uint16_t>(b), static_cast<std::uint16_t>(n),
                                   static_cast<std::uint16_t>(code)});
  return {};
}

Done rollback(SimOptions& o) {
  // The kind is tested as it stands when this flag is read, so --kind hand2 has to come earlier on
  // the command line; the message says so. Most other checks on the kind wait for
  // check_and_complete and do not depend on the order.
  if (o.kind != Kind::Hand2) {
    return fail("--rollback: the second-generation hand only (--kind hand2 first)");
  }
  o.rollback.enabled = true;
  o.upgrade = true;
  return {};
}

Done backup(const FlagValue& v, SimOptions& o) {
  // The version is read into a local first, so `rollback.backup` is set only from a complete one.
  std::uint8_t bytes[3] = {0, 0, 0};
  if (auto done = version_into(v, bytes); !done) return done;
  o.rollback.backup = std::array<std::uint8_t, 3>{bytes[0], bytes[1], bytes[2]};
  return {};
}

Done rollback_fault(const FlagValue& v, SimOptions& o) {
  // The array's size must equal the number of names. A size too large would leave empty names at
  // the end, and an empty value would then count as a known fault.
  static const std::array<std::string_view, 16> known = {
      "modules-fail",  "modules-idle", "modules-refused", "modules-lost",
      "modules-quiet", "modules-part", "modules-late",    "stale-bits",
      "short-status",  "master-same",  "master-state",    "master-bytes",
      "slave-missing", "slave-twice",  "slave-same",      "modules-unlisted"};
  if (std::find(known.begin(), known.end(), v.text) == known.end()) {
    return fail("--rollback-fault: unknown fault " + v.text);
  }
  // Faults are kept by name and in the order given, without removing duplicates. The list above is
  // the only check on their spelling, so whatever reads them has to use the same strings.
  o.rollback.faults.push_back(v.text);
  return {};
}

Done rollback_freeze(const FlagValue& v, SimOptions& o) {
  const auto colon = v.text.find(':');
  // Without a colon, substr takes the whole text as the step; the test for npos below then refuses
  // it, even when the word itself is a known step.
  const std::string step = v.text.substr(0, colon);
  unsigned ms = 0;
  const bool known =
      step == "master" || step == "modules" || step == "modules-command" || step == "joints";
  // The order of these tests matters: the missing colon is ruled out before `colon` is used to
  // step into the text. A time of 0 ms is refused. "modules:500" becomes the pair of "modules" and
  // 500.
  if (colon == std::string::npos || !known ||
      std::sscanf(v.text.c_str() + colon + 1, "%u", &ms) != 1 || ms == 0) {
    return fail(
        "--rollback-freeze: expected STEP:MS, STEP one of master, modules, "
        "modules-command and joints, got " +
        v.text);
  }
  // One freeze is kept, so a later --rollback-freeze replaces an earlier one.
  o.rollback.freeze = std::pair{step, ms};
  return {};
}

Done health_after(const FlagValue& v, SimOptions& o) {
  std::vector<std::uint8_t> list;
  std::size_t at = 0;
  // The test is <= so that an empty item at the end is still looked at: "1," leaves `at` at 2,
  // equal to the size, and the empty item is refused. An empty value is refused in the same way.
  while (at <= v.text.size()) {
    // The last item has no comma after it; min turns npos into the end of the text. For "1,20" the
    // commas are found at 1 and then at 4, the size, which gives 1 and 20; `at` becomes 5 and the
    // loop ends.
    const std::size_t comma = std::min(v.text.find(',', at), v.text.size());
    unsigned n = 0;
    char tail = 0;
    // Again %c detects leftovers: "7" converts one item, "7x" two, and an empty item none, so only
    // the first passes.
    if (std::sscanf(v.text.substr(at, comma - at).c_str(), "%u%c", &n, &tail) != 1 || n > 255) {
      return fail(
          fmt::format("--health-after: expected bytes separated by commas, got {}", v.text));
    }
    list.push_back(static_cast<std::uint8_t>(n));
    at = comma + 1;
  }
  // The list is stored only when all its items were read, and it replaces the list of an earlier
  // --health-after.
  o.rollback.health_after = std::move(list);
  return {};
}

// The --bundle and --full-hand entries write into the nested `bundle`, which the field templates
// cannot reach, hence the lambdas. Their written return type is needed: `return {}` alone gives
// the compiler nothing to deduce Done from.
constexpr Flag kUpgradeFlags[] = {
    {"--upgrade", turn_on<&SimOptions::upgrade>},
    {"--upgrade-to", upgrade_to},
    {"--erase-ms", number_into<unsigned, &SimOptions::erase_ms>},
    {"--process-ms", number_into<unsigned, &SimOptions::process_ms>},
    {"--upgrade-capability", upgrade_capability},
    {"--no-upgrade-status", no_upgrade_status},
    {"--upgrade-fault", upgrade_fault},
    {"--full-hand",
     [](SimOptions& o) -> Done {
       o.bundle.full_hand = true;
       return {};
     }},
    {"--bundle-reply",
     [](const FlagValue& v, SimOptions& o) -> Done {
       o.bundle.reply = v.text;
       return {};
     }},
    {"--bundle-refuse",
     [](const FlagValue& v, SimOptions& o) -> Done {
       // Reading as 16 bits sets the limit: 65535 passes and 65536 is reported as not a number.
       auto n = v.number<std::uint16_t>();
       if (!n) return fail(n.error());
       o.bundle.refuse_code = *n;
       return {};
     }},
    {"--node-offline", node_offline},
    {"--slave-failed", slave_failed},
    {"--rollback", rollback},
    {"--backup", backup},
    {"--rollback-fault", rollback_fault},
    {"--health-after", health_after},
    {"--rollback-freeze", rollback_freeze},
};

// ---- the replies: faults of the link and of the answers ----

Done drop_first_reply(const FlagValue& v, SimOptions& o) {
  auto n = v.number<int>();
  if (!n) return fail(n.error());
  // Each use adds a request type, so the first replies of several types can be dropped in one run.
  o.drop_first_reply.push_back(*n);
  return {};
}

Done drop_reply(const FlagValue& v, SimOptions& o) {
  auto pair = type_and_value<unsigned>(v.flag, v.text, "N");
  if (!pair) return fail(pair.error());
  // type_and_value accepts 0, so the lower limit of N is checked here. Pairs collect over repeated
  // flags, unlike the single pair of reply_status.
  if (pair->second == 0) return fail(fmt::format("--drop-reply: bad value {}", v.text));
  o.drop_reply.push_back(*pair);
  return {};
}

Done reply_status(const FlagValue& v, SimOptions& o) {
  auto pair = type_and_value<std::uint16_t>(v.flag, v.text, "STATUS");
  if (!pair) return fail(pair.error());
  // Assigns both halves of the pair at once: "5:19" sets `status_for` to 5 and `status_value` to
  // 19. There is room for one pair, so the last --reply-status stands.
  std::tie(o.status_for, o.status_value) = *pair;
  return {};
}

Done reply_type(const FlagValue& v, SimOptions& o) {
  auto pair = type_and_value<std::uint8_t>(v.flag, v.text, "REPLY_TYPE");
  if (!pair) return fail(pair.error());
  // As in reply_status, one pair is kept. The reply type is read as a byte, the request type as an
  // int.
  std::tie(o.reply_type_for, o.reply_type) = *pair;
  return {};
}

Done page_total(const FlagValue& v, SimOptions& o) {
  auto n = v.number<unsigned>();
  if (!n) return fail(n.error());
  // The limit is that of a byte although the field is filled from an unsigned; a larger total is
  // refused here and not cut.
  if (*n > 255) return fail("--page-total: at most 255");
  o.page_total = *n;
  return {};
}

/// "PATH:N" of `flag` into `into`.
Done path_count(const FlagValue& v, std::vector<std::pair<std::string, unsigned>>& into) {
  const std::string& text = v.text;
  // Searches from the right, so a path may contain colons itself and the number is what follows
  // the last one.
  const std::size_t colon = text.rfind(':');
  unsigned count = 0;
  // `first` is null when there is no colon. The condition below tests that, and an empty number,
  // before from_chars runs on the range; the comparison with `last` then refuses text left after
  // the digits.
  const char* first = colon == std::string::npos ? nullptr : text.data() + colon + 1;
  const char* last = text.data() + text.size();
  if (first == nullptr || first == last || std::from_chars(first, last, count).ptr != last) {
    return fail(v.flag + ": expected PATH:N, got " + text);
  }
  // "a/b:12" is stored as the path "a/b" and the count 12. Entries are added in the order given,
  // and a repeated path is not merged with the earlier one.
  into.emplace_back(text.substr(0, colon), count);
  return {};
}

/// "PATH:N": GETs of PATH are refused once N have been answered.
Done refuse_get_after(const FlagValue& v, SimOptions& o) {
  // Differs from refuse_get_once only in the list that receives the entry; the reading and its
  // error are shared, with the flag's own name in the message.
  return path_count(v, o.refuse_get_after);
}

/// "PATH:N": the GET of PATH after its first N is refused, once.
Done refuse_get_once(const FlagValue& v, SimOptions& o) { return path_count(v, o.refuse_get_once); }

/// "PATH:STREAM:N": GETs of PATH are refused until N messages of STREAM have been sent.
Done refuse_get_until_sent(const FlagValue& v, SimOptions& o) {
  const std::string& text = v.text;
  const std::size_t last_colon = text.rfind(':');
  // The value is split from the right: first the count, then the stream. The test for 0 is there
  // because `last_colon - 1` would wrap around to the largest size and make rfind search the whole
  // text.
  const std::size_t first_colon = last_colon == std::string::npos || last_colon == 0
                                      ? std::string::npos
                                      : text.rfind(':', last_colon - 1);
  unsigned count = 0;
  const char* first = last_colon == std::string::npos ? nullptr : text.data() + last_colon + 1;
  const char* last = text.data() + text.size();
  // Both names must have at least one character: `first_colon == 0` means an empty PATH, and two
  // colons side by side an empty STREAM. For "a:b:3" the colons are at 1 and 3, so the path is
  // "a", the stream has length 3 - 1 - 1 = 1 and is "b", and the count is 3.
  if (first_colon == std::string::npos || first_colon == 0 || first_colon + 1 == last_colon ||
      first == last || std::from_chars(first, last, count).ptr != last) {
    return fail("--refuse-get-until-sent: expected PATH:STREAM:N, got " + text);
  }
  o.refuse_get_until_sent.push_back({text.substr(0, first_colon),
                                     text.substr(first_colon + 1, last_colon - first_colon - 1),
                                     count});
  return {};
}

Done joint_fault(const FlagValue& v, SimOptions& o) {
  // Filled apart from the options, so that only a fault that was read completely joins the list.
  JointFault fault;
  if (!parse_joint_fault(v.text, fault)) {
    return fail(fmt::format("--joint-fault: expected NID:CODE, got {}", v.text));
  }
  o.joint_faults.push_back(fault);
  return {};
}

// Flags whose handler appends may be repeated to add up: the dropped replies, the joint faults and
// the refusals of rates and GETs. The others overwrite one field, so the last use stands.
constexpr Flag kReplyFlags[] = {
    {"--drop-first-reply", drop_first_reply},
    {"--drop-reply", drop_reply},
    {"--never-reply", turn_on<&SimOptions::never_reply>},
    {"--run-copies", turn_on<&SimOptions::run_copies>},
    {"--bad-crc-every", number_into<unsigned, &SimOptions::bad_crc_every>},
    {"--bad-stream-crc-every", number_into<unsigned, &SimOptions::bad_stream_crc_every>},
    {"--wrong-reply-type", number_into<int, &SimOptions::wrong_reply_type_for>},
    {"--reply-status", reply_status},
    {"--reply-type", reply_type},
    {"--joint-fault", joint_fault},
    {"--drop-on-set", text_into<&SimOptions::drop_on_set>},
    {"--streams-silent-after", number_into<unsigned, &SimOptions::streams_silent_after>},
    {"--silent-after-streamed", number_into<unsigned, &SimOptions::silent_after_streamed>},
    {"--invalid-frames", turn_on<&SimOptions::invalid_frames>},
    {"--refuse-rate", text_onto<&SimOptions::refuse_rate>},
    {"--refuse-get", text_onto<&SimOptions::refuse_get>},
    {"--refuse-get-after", refuse_get_after},
    {"--refuse-get-once", refuse_get_once},
    {"--refuse-get-until-sent", refuse_get_until_sent},
    {"--imu-gear-never", turn_on<&SimOptions::imu_gear_never>},
    {"--broken-fault-frames", turn_on<&SimOptions::broken_fault_frames>},
    {"--silent-after", number_into<unsigned, &SimOptions::silent_after>},
    {"--reorder-fragments", turn_on<&SimOptions::reorder_fragments>},
    {"--duplicate-fragments", turn_on<&SimOptions::duplicate_fragments>},
    {"--reply-delay-ms", number_into<unsigned, &SimOptions::reply_delay_ms>},
    {"--get-delay-ms", number_into<unsigned, &SimOptions::get_delay_ms>},
    {"--page-total", page_total},
    {"--page-index-skew", number_into<unsigned, &SimOptions::page_index_skew>},
    {"--short-capability-reply", turn_on<&SimOptions::short_capability_reply>},
    {"--serial-noise", turn_on<&SimOptions::serial_noise>},
};

// ---- the fingertips, the glove and the hand's plant ----

/// --tactile-offline, --tactile-wrong-model, --tactile-never-settle, --tactile-busy FINGER: the
/// finger joins the flag's list.
Done tactile_finger(const FlagValue& v, SimOptions& o) {
  // The position in this array is the number stored for the finger, so "middle" is kept as 2.
  // Reordering the names would silently change which finger a flag means.
  const std::string fingers[] = {"thumb", "index", "middle", "ring", "pinky"};
  const auto* at = std::find(std::begin(fingers), std::end(fingers), v.text);
  if (at == std::end(fingers)) {
    return fail(v.flag + ": expected thumb, index, middle, ring or pinky, got " + v.text);
  }
  // `list` is a reference to the options' own list, picked by the flag's text. The last branch has
  // no test and takes --tactile-never-settle, so a further flag sent to this handler needs a
  // branch of its own, or it would land there.
  auto& list = v.flag == "--tactile-offline"       ? o.tactile_offline
               : v.flag == "--tactile-wrong-model" ? o.tactile_wrong_model
               : v.flag == "--tactile-busy"        ? o.tactile_busy
                                                   : o.tactile_never_settle;
  list.push_back(static_cast<std::uint8_t>(at - std::begin(fingers)));
  return {};
}

Done no_tactile_online(SimOptions& o) {
  // Clears the field, hence no turn_on; the flag's sense is the reverse of the field's.
  o.tactile_online_resource = false;
  return {};
}

Done glove_session(const FlagValue& v, SimOptions& o) {
  // Only the name is checked here. Whether the device is a glove, and whether a script was given
  // as well, is left to check_and_complete, because those flags may still follow.
  if (v.text != "calibration") {
    return fail("--glove-session: unknown session '" + v.text + "' (calibration)");
  }
  o.glove_session = v.text;
  return {};
}

Done glove_tactile_values(const FlagValue& v, SimOptions& o) {
  auto n = v.number<unsigned>();
  if (!n) return fail(n.error());
  // Zero would mean a frame without values, and it is refused along with anything above 4096.
  if (*n == 0 || *n > 4096) return fail(std::string("--glove-tactile-values: 1 to 4096"));
  o.glove_tactile_values = *n;
  return {};
}

/// "AT_S:BY_S": the glove's clock jumps by BY_S seconds AT_S seconds in.
Done glove_clock_jump(const FlagValue& v, SimOptions& o) {
  const std::size_t colon = v.text.find(':');
  // Reads a whole piece as a double or gives nothing: empty text and trailing characters are
  // refused. from_chars also accepts "inf" and "nan", which is why the caller tests for finite
  // values.
  const auto seconds = [](std::string_view text) -> std::optional<double> {
    double out = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
    return out;
  };
  const std::string_view text = v.text;
  // The colon is tested first, since without one `colon + 1` would wrap to 0 and the whole text
  // would be read as the second number.
  auto at = colon == std::string::npos ? std::nullopt : seconds(text.substr(0, colon));
  auto by = colon == std::string::npos ? std::nullopt : seconds(text.substr(colon + 1));
  // The two optionals are tested before they are read. The jump may come at 0 s but must go
  // forward: "10:0.5" is accepted as half a second ahead from second 10 on, "10:0" is refused.
  if (!at || !by || !std::isfinite(*at) || !std::isfinite(*by) || *at < 0 || *by <= 0) {
    return fail(fmt::format(
        "--glove-clock-jump: expected AT_S:BY_S (seconds, BY_S above 0), got {}", v.text));
  }
  o.glove_clock_jump = std::pair{*at, *by};
  return {};
}

Done glove_emf_delay(const FlagValue& v, SimOptions& o) {
  auto n = v.number<unsigned>();
  if (!n) return fail(n.error());
  // Zero is accepted; the upper limit is ten seconds.
  if (*n > 10000) return fail(std::string("--glove-emf-delay-ms: at most 10000"));
  o.glove_emf_delay_ms = *n;
  return {};
}

Done glove_fault(const FlagValue& v, SimOptions& o) {
  // Faults from repeated flags gather in one struct. Whether the device is a glove at all is
  // checked later through `glove_faults.any()`, so the flag may come before --kind.
  if (!parse_glove_fault(v.text, o.glove_faults)) {
    return fail(fmt::format("--glove-fault: bad fault {}", v.text));
  }
  return {};
}

Done hand_fault(const FlagValue& v, SimOptions& o) {
  // Works like glove_fault; that --hand-plant is given too is checked at the end, so the order of
  // the two flags is free.
  if (!parse_hand_fault(v.text, o.hand_faults)) {
    return fail(fmt::format("--hand-fault: bad fault {}", v.text));
  }
  return {};
}

// The four --tactile flags at the top share tactile_finger, which compares the flag's text to
// choose a list. Renaming one of them here means renaming it in that handler as well.
constexpr Flag kTactileAndGloveFlags[] = {
    {"--tactile-offline", tactile_finger},
    {"--tactile-wrong-model", tactile_finger},
    {"--tactile-never-settle", tactile_finger},
    {"--tactile-busy", tactile_finger},
    {"--digest-change-ms", number_into<unsigned, &SimOptions::digest_change_ms>},
    {"--no-fingertips", turn_on<&SimOptions::no_fingertips>},
    {"--tactile-pending-ms", number_into<unsigned, &SimOptions::tactile_pending_ms>},
    {"--fingertip-images", turn_on<&SimOptions::fingertip_images>},
    {"--no-tactile-online", no_tactile_online},
    {"--glove-session", glove_session},
    {"--glove-script", text_into<&SimOptions::glove_script>},
    {"--glove-truth", text_into<&SimOptions::glove_truth>},
    {"--glove-tactile-values", glove_tactile_values},
    {"--emf-spatial-calib", turn_on<&SimOptions::emf_spatial_calib>},
    {"--glove-hand-side", text_into<&SimOptions::glove_hand_side>},
    {"--glove-no-palm-imu", turn_on<&SimOptions::glove_no_palm_imu>},
    {"--glove-clock-jump", glove_clock_jump},
    {"--glove-emf-delay-ms", glove_emf_delay},
    {"--glove-fault", glove_fault},
    {"--rate-log", text_into<&SimOptions::rate_log>},
    {"--hand-plant", turn_on<&SimOptions::hand_plant>},
    {"--hand-fault", hand_fault},
    {"--command-log", text_into<&SimOptions::command_log>},
};

// ---- the streams, the flash log and the telemetry ring ----

/// --topic-rate PATH:HZ, --topic-gap PATH:AT_MS:MS, --topic-stop PATH:AT_MS,
/// --topic-drop-every PATH:N: a knob of the stream PATH.
Done topic_knob(const FlagValue& v, SimOptions& o) {
  const std::string& a = v.flag;
  // Only a gap carries two numbers, a start and a length; this one test decides how many are asked
  // for and, below, whether `n[1]` may be read.
  const bool gap = a == "--topic-gap";
  const char* form =
      gap ? "PATH:AT_MS:MS"
          : (a == "--topic-rate" ? "PATH:HZ" : (a == "--topic-stop" ? "PATH:AT_MS" : "PATH:N"));
  auto parsed = path_and_numbers(a, v.text, gap ? 2 : 1, form);
  if (!parsed) return fail(parsed.error());
  const auto& n = parsed->second;
  // The stream's entry is found or made before the number is checked. That is harmless because a
  // refusal below ends the parse. The path itself is not checked until check_and_complete, since
  // the options given later also shape the device's streams.
  TopicKnobs& t = knobs_for(o, parsed->first);
  if (a == "--topic-rate") {
    if (n[0] == 0 || n[0] > 10000) return fail("--topic-rate: must be 1 to 10000 Hz");
    t.rate_hz = n[0];
  } else if (gap) {
    if (n[1] == 0) return fail("--topic-gap: the pause must last above 0 ms");
    // Gaps add up, so a stream can pause several times; rate, stop and drop hold one number each
    // and take the last one given.
    t.gaps.emplace_back(n[0], n[1]);
  } else if (a == "--topic-stop") {
    t.stop_at_ms = n[0];
  } else {
    // This branch is reached by --topic-drop-every without a test of its name, so another flag
    // sent to this handler needs its branch above. Both 0 and 1 are refused.
    if (n[0] < 2) return fail("--topic-drop-every: N must be 2 or more");
    t.drop_every = n[0];
  }
  return {};
}

Done flash_log(const FlagValue& v, SimOptions& o) {
  if (v.text != "window" && v.text != "chunk" && v.text != "chunk-no-echo") {
    return fail("--flash-log: expected window, chunk or chunk-no-echo, got " + v.text);
  }
  o.flash.protocol = v.text;
  // Choosing a protocol also turns on the flash key-value resources, as --flash-kv does; either
  // flag is enough for them.
  o.flash.kv_resources = true;
  return {};
}

Done flash_records(const FlagValue& v, SimOptions& o) {
  // The file is read while the flags are parsed, so a script that is refused stops the simulator
  // before it starts. A later --flash-records replaces the records and does not add to them.
  auto records = read_flash_script(v.text);
  if (!records) return fail("--flash-records: " + records.error());
  o.flash.records = std::move(*records);
  return {};
}

Done flash_fault(const FlagValue& v, SimOptions& o) {
  static constexpr std::string_view kFaults[] = {
      "not-ready", "busy",     "foreign",   "restart",  "refuse",
      "storage",   "no-flash", "malformed", "empty-ok", "unknown-status"};
  const std::size_t colon = v.text.find(':');
  const std::string name = v.text.substr(0, colon);
  // The count is 1 when none is given: "busy" is stored with 1 and "busy:3" with 3. The form
  // NAME:N is accepted for all the names, also for those the usage shows without a count.
  unsigned n = 1;
  if (colon != std::string::npos) {
    char tail = 0;
    // The count is checked before the name, so a value wrong in both is reported as a bad count.
    // As above, %c refuses text after the number.
    if (std::sscanf(v.text.c_str() + colon + 1, "%u%c", &n, &tail) != 1) {
      return fail("--flash-fault: bad count in " + v.text);
    }
  }
  if (std::find(std::begin(kFaults), std::end(kFaults), name) == std::end(kFaults)) {
    return fail("--flash-fault: unknown fault " + v.text);
  }
  o.flash.faults.emplace_back(name, n);
  return {};
}

Done flash_kv(const FlagValue& v, SimOptions& o) {
  unsigned space = 0, key = 0, val = 0;
  char tail = 0;
  // Three conversions mean that the text ended right after the value; "1:2=30" gives space 1, key
  // 2 and value 30. The space and the key are limited to a byte, the value is not.
  if (std::sscanf(v.text.c_str(), "%u:%u=%u%c", &space, &key, &val, &tail) != 3 || space > 255 ||
      key > 255) {
    return fail("--flash-kv: expected NS:KEY=VALUE, got " + v.text);
  }
  o.flash.kv.push_back({space, key, val});
  o.flash.kv_resources = true;
  return {};
}

Done telemetry_ring(const FlagValue& v, SimOptions& o) {
  auto n = v.number<unsigned>();
  if (!n) return fail(n.error());
  // 64 shifted left by 20 is 67108864, the 64 MiB that the message gives in bytes.
  if (*n > (64u << 20)) return fail("--telemetry-ring: at most 67108864 bytes");
  // The ring needs the telemetry resources, so the flag turns both on. It sets only `enabled` and
  // `bytes`, which leaves faults already read into `ring` by an earlier --ring-fault in place.
  o.telemetry = true;
  o.ring.enabled = true;
  o.ring.bytes = *n;
  return {};
}

Done ring_fault(const FlagValue& v, SimOptions& o) {
  // The faults go into the same struct that telemetry_ring fills, so the two flags can come in
  // either order.
  if (!parse_ring_fault(v.text, o.ring)) return fail("--ring-fault: unknown fault " + v.text);
  return {};
}

constexpr Flag kStreamAndLogFlags[] = {
    {"--topic-rate", topic_knob},         {"--topic-gap", topic_knob},
    {"--topic-stop", topic_knob},         {"--topic-drop-every", topic_knob},
    {"--flash-log", flash_log},           {"--flash-records", flash_records},
    {"--flash-fault", flash_fault},       {"--flash-kv", flash_kv},
    {"--telemetry-ring", telemetry_ring}, {"--ring-fault", ring_fault},
};

/// The flag named `name`, if the simulator has one.
const Flag* find_flag(std::string_view name) {
  // A new table must be listed here, or its flags are unknown to the parser. The tables have
  // static storage, so the pointer returned from them stays valid after the call.
  static constexpr std::span<const Flag> kTables[] = {kDeviceFlags, kUpgradeFlags, kReplyFlags,
                                                      kTactileAndGloveFlags, kStreamAndLogFlags};
  for (const auto table : kTables) {
    for (const Flag& flag : table) {
      // Names are compared whole: an abbreviation or "--fw=1.2.3" is not found, and the value has
      // to be the next argument.
      if (flag.name == name) return &flag;
    }
  }
  return nullptr;
}

/// What the flags allow together, once all are read, and the defaults that follow from them.
Done check_and_complete(SimOptions& o) {
  // These rules involve several flags and run after the last one, so the command line may give
  // them in any order. They also come before the resource table is built, so a combination that is
  // not allowed is reported by its flags and not by a later effect.
  if (!o.glove_session.empty() && (o.kind != Kind::Glove || !o.glove_script.empty())) {
    return fail(std::string("--glove-session: plays a glove only, and not with --glove-script"));
  }
  if (o.kind != Kind::Glove && o.glove_faults.any())
    return fail(std::string("--glove-fault: plays a glove only"));
  // The plant needs both the second-generation hand and the device layer; either one missing is
  // refused. The next check covers the reverse, plant details given without the plant.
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
    // The table is built from the finished options only to be examined, and it ends with this
    // block. An id used twice would make a request for it ambiguous, so the run is refused.
    if (auto clash = table.id_clash()) return fail(fmt::format("resource ids collide: {}", *clash));
    // Every knob names a stream of this device.
    for (const auto& t : o.topics) {
      // The path has to exist and be a stream; a resource of another behaviour is refused with the
      // same message. Without this check a misspelt path would be accepted and its knob would have
      // no stream to act on.
      auto found = table.find_path(t.path);
      if (!found || found->second->behaviour != Behaviour::Stream) {
        return fail(fmt::format("--topic-*: the device has no stream {}", t.path));
      }
    }
  }
  if (o.zenoh) {
    // Tests for a hand2 and for the absence of --pty together, now that both are settled.
    if (o.kind != Kind::Hand2 || o.pty)
      return fail(std::string("--zenoh: plays a hand2 over UDP only"));
    // Any version from 2.7 on is lowered to 2.6.0, even one given with --fw: 2.7.1 and 3.0.0 both
    // become 2.6.0, while 2.5.9 and 1.9.0 stay as they are. The first number is compared before
    // the second, so that 1.9 does not count as newer than 2.7.
    if (o.fw[0] > 2 || (o.fw[0] == 2 && o.fw[1] >= 7)) {
      o.fw[0] = 2;  // the firmware that speaks the session protocol itself
      o.fw[1] = 6;
      o.fw[2] = 0;
    }
  }
  return {};
}

}  // namespace

// Expects the arguments without the program's name, since the first element is already looked up
// as a flag. An empty list fails with the missing --kind.
Result<SimOptions, std::string> parse_options(const std::vector<std::string>& args) {
  SimOptions o;
  bool have_kind = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const Flag* flag = find_flag(a);
    if (flag == nullptr) return fail(fmt::format("unknown argument: {}", a));
    Done done;
    // A switch is called at once and takes nothing from the list. For a flag with a value, the
    // bound is checked before the next argument is read, so a flag at the end gives an error and
    // no read past the list.
    if (flag->on != nullptr) {
      done = flag->on(o);
    } else if (i + 1 >= args.size()) {
      return fail(fmt::format("{} needs a value", a));
    } else {
      // The increment steps over the value, so the loop goes on with the next flag. The value is
      // taken whatever it looks like, even when it begins with dashes.
      done = flag->with(FlagValue{a, args[++i]}, o);
    }
    if (!done) return fail(done.error());
    // Looks at flags only: a value that happens to read "--kind" was stepped over above and does
    // not count.
    have_kind = have_kind || a == "--kind";
  }
  if (!have_kind) return fail("--kind is required");
  // Runs only when the whole command line was accepted, because it judges and completes the
  // options as a whole; the caller gets them after it has succeeded.
  if (auto done = check_and_complete(o); !done) return fail(done.error());
  return o;
}

}  // namespace ovix::sim
