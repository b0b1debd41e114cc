/*
 * Decodes the `hand_side` parameter, maps it to frame names and refuses tactile frames of the
 * wrong layout. Raw bytes pass through `decode_text_param` and `read_hand_side`; the frame helpers
 * then match the text exactly and answer any other input with a warning and a fallback instead of
 * an error. The tactile checks turn a length or shape into a verdict, store it per device serial
 * in a process-wide registry and log a refusal when that verdict differs from the previous one. A
 * stream of bad frames therefore gives one error line, not one per frame.
 */
#include "sdk/device/glove/handlers/shared.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

#include "base/log/log.hpp"
#include "core/codec/toml_library.hpp"
#include "core/compact/compact.hpp"
#include "sdk/device/glove/handlers/registry.hpp"

namespace ovix::sdk::glove {
namespace {

// Gives the noun phrase, article included, that completes "expected a string, found ..." in
// `decode_text_param`.
std::string_view toml_type_name(toml::node_type type) {
  switch (type) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::table:
      return "a table";
    default:
      return "a date or time";
  }
}

// The three fallbacks of one helper: the warnings for a missing, an undecodable and an unknown
// value, and the frame names it gives.
struct FrameChoice {
  std::string_view left;
  std::string_view right;
  std::string_view fallback;
  std::string_view missing;
  std::string_view undecodable;  // "{}": the decoder's error
  std::string_view unknown;      // "{}": the value
};

// The undecodable and unknown texts are used as runtime format strings, so each must hold valid
// fmt syntax with at most one "{}"; the missing text is printed as plain data. The result views
// the caller's `choice` strings, which are literals in the helpers below.
std::string_view choose_frame(const VirtualHandlerParams& params, const FrameChoice& choice) {
  HandSideInput input = read_hand_side(params);
  switch (input.kind) {
    case HandSideInput::Kind::Missing:
      OVIX_LOG_WARN(kSharedTarget, "{}", choice.missing);
      return choice.fallback;
    case HandSideInput::Kind::Undecodable:
      OVIX_LOG_WARN(kSharedTarget, fmt::runtime(choice.undecodable), input.text);
      return choice.fallback;
    case HandSideInput::Kind::Text:
      break;
  }
  // The match is case-sensitive and nothing is trimmed, so "Right" ends in the unknown branch.
  if (input.text == "left") return choice.left;
  if (input.text == "right") return choice.right;
  OVIX_LOG_WARN(kSharedTarget, fmt::runtime(choice.unknown), input.text);
  return choice.fallback;
}

// Lengths in the order palm, thumb, index, middle, ring, pinky, the same order in which
// `check_tactile_zones_shape` builds its array. The two layouts differ in thumb (50 against 60)
// and index (45 against 54) only.
constexpr std::array<std::size_t, 6> kZoneShape{308, 50, 45, 60, 54, 55};
constexpr std::array<std::size_t, 6> kLegacyZoneShape{308, 60, 54, 60, 54, 55};

// 0 is the current layout, 1 the legacy one, 2 any other length, zero included. The zones check
// uses the same numbers, and both callers treat 0 as the only passing verdict.
int verdict_of_length(std::size_t length) {
  if (length == kTactileTaxels) return 0;
  return length == kLegacyTactileTaxels ? 1 : 2;
}

// Records `verdict` as the device's latest of its kind; whether it differs from the one before.
bool verdict_changed(std::string_view serial, int verdict, bool zones) {
  bool changed = false;
  // `changed` is a local captured by reference and read after the call, so `update` has to run the
  // callback before it returns.
  len_mismatch_memory().update(serial, [&](const std::shared_ptr<const TactileVerdicts>& previous) {
    // The stored verdicts are const, so the callback edits a copy and hands back a new object.
    // Copying also carries over the other slot: a new frame verdict leaves the zones verdict as it
    // was. A null `previous` starts from the defaults.
    TactileVerdicts next = previous ? *previous : TactileVerdicts{};
    int& slot = zones ? next.zones : next.frame;
    changed = slot != verdict;
    slot = verdict;
    return std::make_shared<const TactileVerdicts>(next);
  });
  return changed;
}

}  // namespace

// One registry serves both tactile checks. The local static is built on first use, and leaving it
// allocated means a thread that is still checking frames during process exit does not meet a
// destroyed object.
SerialRegistry<TactileVerdicts>& len_mismatch_memory() {
  static auto* registry = new SerialRegistry<TactileVerdicts>();  // never destroyed
  return *registry;
}

std::string_view to_string(HandSide side) noexcept {
  return side == HandSide::Right ? "Right" : "Left";
}

// Tries the compact form first, then TOML. The compact reading counts only if it consumes every
// byte; otherwise bytes that merely begin like a compact text would be accepted with their tail
// ignored.
Result<std::string, std::string> decode_text_param(std::span<const std::uint8_t> bytes) {
  auto compact = core::compact_decode_with_rest<std::string>(bytes);
  if (compact && compact->rest.empty()) return std::move(compact->value);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  toml::table parsed;
  try {
    // TOML parses documents, not bare values, so the input becomes the right-hand side of a key.
    // The input "right" with its quotes turns into the line value = "right".
    parsed = toml::parse(fmt::format("value = {}\n", text));
  } catch (const toml::parse_error&) {
    // When neither form parses, the error describes the compact attempt: its own decode error, or
    // the number of bytes left over. The TOML parser's message is dropped.
    if (!compact) return fail(std::string(core::to_string(compact.error())));
    return fail(fmt::format("{} trailing bytes after the text", compact->rest.size()));
  }
  const toml::node* value = parsed.get("value");
  // Input with a line break can add further keys behind the first value: "left" followed by a line
  // other = 1 parses well but yields two entries, and is refused here.
  if (value == nullptr || parsed.size() != 1) return fail(std::string("not a single value"));
  if (const auto* s = value->as_string()) return s->get();
  // Valid TOML of another type gets its own error: the input 1 gives "expected a string, found an
  // integer".
  return fail(fmt::format("expected a string, found {}", toml_type_name(value->type())));
}

HandSideInput read_hand_side(const VirtualHandlerParams& params) {
  auto it = params.find("hand_side");
  // A stored but empty value counts as missing, so empty bytes never reach the decoder and callers
  // log the "not available" warning.
  if (it == params.end() || it->second.empty()) return {};
  auto text = decode_text_param(it->second);
  if (!text) return {HandSideInput::Kind::Undecodable, std::move(text.error())};
  return {HandSideInput::Kind::Text, std::move(*text)};
}

// A known side gives a prefixed frame such as "l_hand_emf_tx". The fallbacks return the struct's
// defaults, Left with the unprefixed "hand_emf_tx", so the frame still shows that the side was not
// known.
HandSideFrames hand_side_from_dep_params(const VirtualHandlerParams& params) {
  HandSideInput input = read_hand_side(params);
  switch (input.kind) {
    case HandSideInput::Kind::Missing:
      OVIX_LOG_WARN(kSharedTarget,
                    "hand_side not available in dep_params, defaulting to Left / \"hand_emf_tx\"");
      return {};
    case HandSideInput::Kind::Undecodable:
      OVIX_LOG_WARN(kSharedTarget,
                    "Failed to deserialize hand_side: {}, defaulting to Left / \"hand_emf_tx\"",
                    input.text);
      return {};
    case HandSideInput::Kind::Text:
      break;
  }
  if (input.text == "left") return {HandSide::Left, emf_tx_frame_of(HandSide::Left)};
  if (input.text == "right") return {HandSide::Right, emf_tx_frame_of(HandSide::Right)};
  OVIX_LOG_WARN(kSharedTarget,
                "Unknown hand_side value \"{}\", defaulting to Left / \"hand_emf_tx\"", input.text);
  return {};
}

// The fallback equals the name for the left hand, so the warning is the only sign that the side
// was not read.
std::string_view tf_wrist_frame(const VirtualHandlerParams& params) {
  return choose_frame(
      params, {"l_wrist", "r_wrist", "l_wrist",
               "tf handler: hand_side not available, falling back to \"l_wrist\"",
               "tf handler: failed to deserialize hand_side: {}, falling back to \"l_wrist\"",
               "tf handler: unknown hand_side \"{}\", falling back to \"l_wrist\""});
}

std::string_view emf_tx_frame(const VirtualHandlerParams& params) {
  return choose_frame(params,
                      {"l_hand_emf_tx", "r_hand_emf_tx", "hand_emf_tx",
                       "hand_side not available, falling back to \"hand_emf_tx\"",
                       "Failed to deserialize hand_side: {}, falling back to \"hand_emf_tx\"",
                       "Unknown hand_side value \"{}\", falling back to \"hand_emf_tx\""});
}

std::string_view palm_imu_frame(const VirtualHandlerParams& params) {
  return choose_frame(params,
                      {"l_palm_imu_link", "r_palm_imu_link", "palm_imu_link",
                       "hand_side not available, falling back to \"palm_imu_link\"",
                       "Failed to deserialize hand_side: {}, falling back to \"palm_imu_link\"",
                       "Unknown hand_side value \"{}\", falling back to \"palm_imu_link\""});
}

// These three treat every value other than `Right` as left. They return views of string literals,
// which callers may keep for the life of the program.
std::string_view wrist_frame_of(HandSide side) noexcept {
  return side == HandSide::Right ? "r_wrist" : "l_wrist";
}
std::string_view emf_tx_frame_of(HandSide side) noexcept {
  return side == HandSide::Right ? "r_hand_emf_tx" : "l_hand_emf_tx";
}
std::string_view palm_imu_frame_of(HandSide side) noexcept {
  return side == HandSide::Right ? "r_palm_imu_link" : "l_palm_imu_link";
}

// Expects a length that was already refused: it singles out the legacy length and words everything
// else, even 744, as corrupt. The schema id is padded to four hex digits, so 256 prints as 0x0100.
std::string tactile_len_refusal(std::string_view topic, std::uint16_t schema_id, std::size_t length,
                                std::string_view serial) {
  if (verdict_of_length(length) == 1) {
    return fmt::format(
        "tactile_len_mismatch: legacy 768 firmware/recording detected; expected {} (24x31). sn={} "
        "topic={} schema_id={:#06x} actual={} — rejecting (not derived/rendered/recorded as new "
        "contract)",
        kTactileTaxels, serial, topic, schema_id, length);
  }
  return fmt::format(
      "tactile_len_mismatch: corrupt/unsupported tactile length. sn={} topic={} schema_id={:#06x} "
      "actual={} expected={} — rejecting",
      serial, topic, schema_id, length, kTactileTaxels);
}

bool check_tactile_len(std::string_view topic, std::uint16_t schema_id, std::size_t length,
                       std::string_view serial) {
  const int verdict = verdict_of_length(length);
  // Recorded before the early return, because good frames must update the memory too. With lengths
  // 768, 744, 768 the second 768 is logged again; if passing frames were not stored, it would look
  // like a repeat and stay silent.
  const bool changed = verdict_changed(serial, verdict, false);
  if (verdict == 0) return true;
  if (!changed) return false;
  OVIX_LOG_ERROR(kSharedTarget, "{}", tactile_len_refusal(topic, schema_id, length, serial));
  return false;
}

bool check_tactile_zones_shape(const core::TactileZones& zones, std::string_view serial) {
  const std::array<std::size_t, 6> shape{zones.palm.size(),  zones.thumb.size(),
                                         zones.index.size(), zones.middle.size(),
                                         zones.ring.size(),  zones.pinky.size()};
  // All six lengths must match in order; a frame with the right total but differently split zones
  // gets verdict 2.
  const int verdict = shape == kZoneShape ? 0 : shape == kLegacyZoneShape ? 1 : 2;
  // The last argument selects the zones slot, so flat frames and zones frames of one device do not
  // reset each other's verdict.
  const bool changed = verdict_changed(serial, verdict, true);
  if (verdict == 0) return true;
  if (!changed) return false;
  if (verdict == 1) {
    OVIX_LOG_ERROR(kSharedTarget,
                   "tactile_len_mismatch: legacy 768 TactileZones {}, expected {} (24x31). sn={} "
                   "topic=tactile_zones schema_id={:#06x} — rejecting (not cached/derived)",
                   shape, kZoneShape, serial, core::TactileZones::kSchemaId);
  } else {
    OVIX_LOG_ERROR(kSharedTarget,
                   "tactile_len_mismatch: corrupt/unsupported TactileZones {}, expected {} "
                   "(24x31). sn={} topic=tactile_zones — rejecting",
                   shape, kZoneShape, serial);
  }
  return false;
}

}  // namespace ovix::sdk::glove
