/*
 * Builds the JSON payload of each usage event and hands it to the telemetry recorder under a fixed
 * name, category and capture path. Serial numbers travel beside the payload as a separate
 * argument, not inside it. The handshake failure carries free text, so its reason first goes
 * through `scrub_identifying_text`. That scrubber cuts the text into tokens, asks three
 * independent detectors about each one, and replaces a whole token when any of them matches. The
 * detectors keep no state and lean towards redacting too much.
 */
#include "sdk/telemetry/usage_events.hpp"

#include <cctype>

// The payload objects come from the field-list codec, instantiated here for these records.
#include "core/codec/json_value_impl.hpp"
#include "sdk/telemetry/event_properties.hpp"

namespace ovix::sdk {
namespace {

// Plain range checks accept any `char`, including negative values, which `std::isdigit` does not
// allow. Bytes of non-ASCII text count as neither digit nor letter.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The characters of a token that could be an address, a host:port pair or a serial number.
bool is_token_char(char c) {
  // These characters decide where a token ends. '=' is not among them, so "sn=SIM-HAND-0101" keeps
  // its "sn=" and loses just the serial number.
  return is_digit(c) || is_alpha(c) || c == '.' || c == ':' || c == '-' || c == '_' || c == '/' ||
         c == '[' || c == ']';
}

// Four dot-separated groups of 1 to 3 digits somewhere in `token`.
bool holds_ipv4(std::string_view token) {
  for (std::size_t start = 0; start < token.size(); ++start) {
    if (!is_digit(token[start]) || (start > 0 && is_digit(token[start - 1]))) continue;
    std::size_t at = start;
    int groups = 0;
    while (groups < 4) {
      std::size_t digits = 0;
      // Reads up to four digits, one more than a group may have, so that an overlong group is
      // noticed and refused: "1.2.3.4567" does not match.
      while (at < token.size() && is_digit(token[at]) && digits < 4) {
        ++at;
        ++digits;
      }
      if (digits == 0 || digits > 3) break;
      ++groups;
      if (groups == 4) return true;
      if (at >= token.size() || token[at] != '.') break;
      ++at;
    }
  }
  return false;
}

// "name:1234" or "[::1]:1234": a port after the last colon.
bool holds_port(std::string_view token) {
  const std::size_t colon = token.rfind(':');
  // Needs at least one character on both sides of the last colon: ":80" and "host:" are refused.
  // The digits are not range-checked, so a time such as "12:30" also counts as a port.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= token.size()) return false;
  for (std::size_t i = colon + 1; i < token.size(); ++i) {
    if (!is_digit(token[i])) return false;
  }
  return true;
}

// Deliberately loose: "SIM-HAND-0101" matches with 4 digits, but so does "sha256", with 6
// characters and 3 digits. "123456" fails for want of a letter.
bool serial_shaped_piece(std::string_view token) {
  if (token.size() < 6) return false;
  int digits = 0;
  bool alpha = false;
  for (char c : token) {
    if (is_digit(c)) {
      ++digits;
    } else if (is_alpha(c)) {
      alpha = true;
    } else if (c != '-' && c != '_') {
      return false;
    }
  }
  return digits >= 3 && alpha;
}

// A piece between path, port or dot separators that looks like a serial number.
bool serial_shaped(std::string_view token) {
  std::size_t start = 0;
  // Runs one step past the end so that the last piece is tested too; the size check must stay
  // first, as it guards `token[i]`. Testing piece by piece keeps letters and digits of different
  // pieces from adding up: "tty.123456" does not match.
  for (std::size_t i = 0; i <= token.size(); ++i) {
    if (i == token.size() || token[i] == '/' || token[i] == ':' || token[i] == '.' ||
        token[i] == '[' || token[i] == ']') {
      if (serial_shaped_piece(token.substr(start, i - start))) return true;
      start = i + 1;
    }
  }
  return false;
}

void record(std::string_view name, EventCategory category, base::json::Value payload,
            std::optional<std::string_view> serial_number, CapturePath path, Telemetry& telemetry) {
  record_event(name, category, std::move(payload), serial_number, path, telemetry);
}

}  // namespace

std::uint64_t duration_ms_of(std::chrono::nanoseconds elapsed) noexcept {
  // A negative count cast to unsigned would become a huge duration. The division truncates:
  // 1,999,999 ns gives 1.
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(elapsed.count()) / 1'000'000u;
}

// The codec templates are instantiated in these overloads, so callers need just the header. A
// record that gains its first optional field also needs a `TypeTraits` specialization there to
// leave the absent key out.
base::json::Value to_json(const CliCommand& r) { return core::codec::to_json_value(r); }
base::json::Value to_json(const DoctorCheck& r) { return core::codec::to_json_value(r); }
base::json::Value to_json(const TactileCalib& r) { return core::codec::to_json_value(r); }
base::json::Value to_json(const CliSubSession& r) { return core::codec::to_json_value(r); }
base::json::Value to_json(const IkCalib& r) { return core::codec::to_json_value(r); }
base::json::Value to_json(const OtaResult& r) { return core::codec::to_json_value(r); }
base::json::Value to_json(const RecordingStop& r) { return core::codec::to_json_value(r); }
base::json::Value to_json(const HandshakeFail& r) { return core::codec::to_json_value(r); }

void record_cli_command(const CliCommand& r, Telemetry& telemetry) {
  record("behavior.cli_command", EventCategory::Behavior, to_json(r), std::nullopt,
         CapturePath::Disk, telemetry);
}

void record_doctor_check(const DoctorCheck& r, std::optional<std::string_view> sn,
                         Telemetry& telemetry) {
  record("status.doctor_check", EventCategory::Status, to_json(r), sn, CapturePath::Disk,
         telemetry);
}

void record_doctor_check(const DoctorCheck& r, std::string_view sn,
                         const DeviceTelemetryContext& context, Telemetry& telemetry) {
  record_device_event("status.doctor_check", EventCategory::Status, to_json(r), sn, context,
                      CapturePath::Disk, telemetry);
}

void record_tactile_calib(const TactileCalib& r, std::optional<std::string_view> sn,
                          Telemetry& telemetry) {
  record("status.tactile_calib", EventCategory::Status, to_json(r), sn, CapturePath::Disk,
         telemetry);
}

void record_cli_sub_session(const CliSubSession& r, Telemetry& telemetry) {
  record("behavior.cli_sub_session", EventCategory::Behavior, to_json(r), std::nullopt,
         CapturePath::Disk, telemetry);
}

void record_ik_calib(const IkCalib& r, std::optional<std::string_view> sn, Telemetry& telemetry) {
  record("status.ik_calib", EventCategory::Status, to_json(r), sn, CapturePath::Disk, telemetry);
}

void record_ota_result(const OtaResult& r, std::optional<std::string_view> sn,
                       Telemetry& telemetry) {
  record("behavior.ota_result", EventCategory::Behavior, to_json(r), sn, CapturePath::Disk,
         telemetry);
}

void record_recording_stop(const RecordingStop& r, std::optional<std::string_view> sn,
                           Telemetry& telemetry) {
  record("data.recording_stop", EventCategory::Data, to_json(r), sn, CapturePath::Worker,
         telemetry);
}

void record_handshake_fail(const HandshakeFail& r, Telemetry& telemetry) {
  // Works on a copy, so the caller's record keeps its full reason. The copy is built from `reason`
  // alone; a field added to `HandshakeFail` must be passed on here too.
  const HandshakeFail scrubbed{scrub_identifying_text(r.reason)};
  record("error.handshake_fail", EventCategory::Error, to_json(scrubbed), std::nullopt,
         CapturePath::Disk, telemetry);
}

std::string scrub_identifying_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_token_char(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_token_char(text[end])) ++end;
    std::string_view token = text.substr(i, end - i);
    // Sentence punctuation after a word is not part of it.
    std::size_t trailing = 0;
    // Stripping also matters for detection: in "host:80:" the last colon has no digits after it,
    // so `holds_port` would miss the port.
    while (trailing < token.size() && (token[token.size() - 1 - trailing] == '.' ||
                                       token[token.size() - 1 - trailing] == ':')) {
      ++trailing;
    }
    const std::string_view word = token.substr(0, token.size() - trailing);
    // A token of punctuation alone, such as "...", leaves an empty word and is copied unchanged.
    if (!word.empty() && (holds_ipv4(word) || holds_port(word) || serial_shaped(word))) {
      // The whole word goes, not just the matching part: "usb/SIM-HAND-0101." becomes
      // "<redacted>.", with the trailing punctuation put back.
      out += "<redacted>";
      out += token.substr(word.size());
    } else {
      out += token;
    }
    i = end;
  }
  return out;
}

}  // namespace ovix::sdk
