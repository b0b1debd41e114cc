/*
 * Turns stream payloads into file lines, terminal sentences and telemetry reports. A code handler
 * decodes a frame, hands it to the telemetry and then compares it with the state kept from earlier
 * frames, so the log receives events rather than every frame's full list. For the glove, stream
 * frames and poll ticks meet in one processing step. The handlers take no lock around their state,
 * so calls to one handler must come one after another, in stream order. Notices about lag, stream
 * end or bad payloads go to the ordinary log and not to the file.
 */
#include "sdk/faults/error_code_tasks.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "base/text/debug_text.hpp"
#include "core/compact/compact.hpp"
#include "sdk/faults/error_code_log.hpp"
#include "sdk/telemetry/device_source/event_source.hpp"

namespace ovix::sdk {
namespace {

// Merges events of the same kind and code into one sentence with several components. Active events
// of one code on components 2, 1 and 2 again give a single entry with components 1 and 2. Entries
// keep the order in which their kind and code first appeared.
std::vector<SentenceEvent> glove_sentence_events(std::span<const GloveLogEvent> events) {
  using Kind = GloveLogEvent::Kind;
  std::vector<SentenceEvent> out;
  for (const auto& e : events) {
    SentenceKind kind;
    switch (e.kind) {
      case Kind::Active:
        kind = SentenceKind::Raised;
        break;
      case Kind::Cleared:
        kind = SentenceKind::Cleared;
        break;
      case Kind::BeforePowerOff:
        kind = SentenceKind::BeforePowerOff;
        break;
      case Kind::History:
        // This `continue` belongs to the outer loop, so the event is left out altogether.
        if (e.history.active) continue;  // still active: its own line follows
        kind = SentenceKind::Earlier;
        break;
      default:
        // Other kinds have no sentence.
        continue;
    }
    auto group = std::find_if(out.begin(), out.end(), [&](const SentenceEvent& s) {
      return s.kind == kind && s.code == e.code;
    });
    if (group == out.end()) {
      out.push_back({e.code, kind, {}});
      // `push_back` may move the elements, so the iterator is taken anew.
      group = out.end() - 1;
    }
    auto& c = group->components;
    if (std::find(c.begin(), c.end(), e.component) == c.end()) {
      // Inserting at the lower bound keeps the list sorted, whatever order the events came in.
      c.insert(std::lower_bound(c.begin(), c.end(), e.component), e.component);
    }
  }
  return out;
}

std::string glove_component_name(std::uint8_t id) { return glove_component_log_label(id); }

// An empty result tells the caller to drop the frame; the tracking state is not touched by it.
std::optional<core::HmsCodesFrame> decode_codes_frame(std::string_view label,
                                                      std::span<const std::uint8_t> payload) {
  auto frame = core::compact_decode<core::HmsCodesFrame>(payload);
  if (!frame) {
    const std::string text = base::escape_controls(label);
    OVIX_LOG_WARN(kErrorCodesTarget, "{} hms_codes frame decode failed ({} bytes): {}", text,
                  payload.size(), frame.error());
    return std::nullopt;
  }
  return std::move(*frame);
}

void log_codes_lag(std::string_view label, std::uint64_t lost) {
  const std::string text = base::escape_controls(label);
  OVIX_LOG_WARN(kErrorCodesTarget, "{} hms_codes stream lagged, {} frames dropped", text, lost);
}

void log_codes_end(std::string_view label, std::string_view reason) {
  const std::string text = base::escape_controls(label);
  OVIX_LOG_DEBUG(kErrorCodesTarget, "{} hms_codes stream ended: {}", text, reason);
}

// The fault-edge and code-report hooks of the device telemetry, before the tracker update.
void hand_to_telemetry(const std::optional<CodeTelemetry>& telemetry,
                       const core::HmsCodesFrame& frame) {
  // Telemetry is optional, and the log works the same without it.
  if (!telemetry) return;
  forward_mtbf_report(telemetry->serial, telemetry->session, frame);
  forward_code_report(telemetry->serial, telemetry->session, frame, true, 64);
}

}  // namespace

bool HandCodeStreamHandler::on_message(std::span<const std::uint8_t> payload) {
  auto frame = decode_codes_frame(label_, payload);
  if (!frame) return false;
  hand_to_telemetry(telemetry_, *frame);
  // Takes the state along with the frame, so a frame must pass through here once and in order: the
  // events depend on what came before.
  const auto events = derive_code_events(state_, *frame);
  log_hand_code_events(label_, events);
  // Offered when the count is a multiple of ten, so at 10 and 20 but not from 11 to 19. It comes
  // after the events, so the pairs are read from the state this frame has already passed through.
  if (state_.frames % 10 == 0) {
    const auto pairs = active_pairs(state_);
    log_active_code_summary(kHandCodes, label_, pairs);
  }
  return true;
}

void HandCodeStreamHandler::on_lag(std::uint64_t lost) const { log_codes_lag(label_, lost); }

void HandCodeStreamHandler::on_end(std::string_view reason) const { log_codes_end(label_, reason); }

void GloveCodeStreamHandler::seed_history(std::span<const std::uint8_t> payload) {
  auto history = core::compact_decode<core::HmsErrorHistory>(payload);
  // History that cannot be decoded leaves the state as it was, and the frames that follow are
  // handled without it.
  if (!history) {
    const std::string label = base::escape_controls(label_);
    OVIX_LOG_WARN(kErrorCodesTarget, "{} error history decode failed ({} bytes): {}", label,
                  payload.size(), history.error());
    return;
  }
  // Only stored: nothing is written to the log until frames are processed. A second call would
  // replace the first history.
  state_.pending_history = events_for_history(*history);
}

// The common end of `on_message` and `on_poll_tick`. The full event lines go to the file queue
// first, then the merged sentences to the terminal target.
void GloveCodeStreamHandler::process(const core::HmsCodesFrame& frame) {
  const auto events = events_for_frame(state_, frame);
  write_error_code_lines(glove_event_lines(label_, events));
  emit_terminal_only(
      code_sentences(kGloveCodes, label_, glove_sentence_events(events), &glove_component_name));
  if (state_.frames % 10 == 0) {
    const auto pairs = active_code_list(state_);
    log_active_code_summary(kGloveCodes, label_, pairs);
  }
}

bool GloveCodeStreamHandler::on_message(std::span<const std::uint8_t> payload) {
  auto frame = decode_codes_frame(label_, payload);
  if (!frame) return false;
  // The SDK's own codes are laid over the frame before anything else reads it, so telemetry and
  // log both work from the combined frame.
  if (raised_) {
    overlay_held_codes(timing_, *frame, raised_->snapshot(SdkRaisedCodes::Clock::now()));
  }
  hand_to_telemetry(telemetry_, *frame);
  process(*frame);
  return true;
}

// Stands in for a device frame when the glove sends none; the frame holds only the codes the SDK
// raised and is not passed to telemetry. An empty one must be processed as well, since a code's
// absence is what turns it from active to cleared.
void GloveCodeStreamHandler::on_poll_tick() {
  core::HmsCodesFrame frame;
  if (raised_) frame.codes = raised_->snapshot(SdkRaisedCodes::Clock::now());
  process(frame);
}

void GloveCodeStreamHandler::on_lag(std::uint64_t lost) const { log_codes_lag(label_, lost); }

void GloveCodeStreamHandler::on_end(std::string_view reason) const {
  log_codes_end(label_, reason);
}

// Keeps no state between frames, hence `const`: each decoded frame is forwarded by itself, and a
// bad one is logged and skipped.
bool MtbdPeriodStreamHandler::on_message(std::span<const std::uint8_t> payload) const {
  auto frame = core::compact_decode<core::MtbdPeriodFrame>(payload);
  if (!frame) {
    OVIX_LOG_WARN(kErrorCodesTarget, "{} mtbd_periods frame decode failed ({} bytes): {}",
                  base::escape_controls(label_), payload.size(), frame.error());
    return false;
  }
  forward_mtbd_report(telemetry_.serial, telemetry_.session, *frame);
  return true;
}

// A gap needs no repair, because no frame here depends on the one before.
void MtbdPeriodStreamHandler::on_lag(std::uint64_t lost) const {
  OVIX_LOG_WARN(kErrorCodesTarget, "{} mtbd_periods stream lagged, {} frames dropped",
                base::escape_controls(label_), lost);
}

void MtbdPeriodStreamHandler::on_end(std::string_view reason) const {
  OVIX_LOG_DEBUG(kErrorCodesTarget, "{} mtbd_periods stream ended: {}",
                 base::escape_controls(label_), reason);
}

void log_glove_attached_without_codes(std::string_view label) {
  // Goes through the writer, unlike the lag and end notices, so the file itself shows why a
  // glove's entries hold only codes raised by the SDK.
  write_error_code_line(
      false, Level::Info,
      fmt::format("{} SDK error-code log attached without device hms_codes", label));
}

}  // namespace ovix::sdk
