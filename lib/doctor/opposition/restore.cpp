/*
 * Compares saved joint parameters with what was read back and turns saved values, finger names and
 * leftover changes into JSON or text. The mismatch functions walk the read list and return
 * positions in it, with both float versions relying on readback_matches for the tolerance. The
 * JSON functions keep one array element per joint, so null marks a gap without shifting its
 * neighbours. The functions share no state and can be called in any order.
 */
#include "doctor/opposition/restore.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace ovix::doctor::opposition {
namespace {

// JSON has no NaN or infinity, so those become null. Passing the float on without widening
// matters: 0.1f as a double would print as 0.10000000149011612.
base::json::Value float_or_null(float v) {
  if (!std::isfinite(v)) return base::json::Value();
  return base::json::Value(v);  // the shortest text of the 32-bit value
}

}  // namespace

// The tolerance scales with the value read, not the saved one, so the arguments are not
// interchangeable. Below magnitude 1 it is a flat 0.0001: 0.50009 matches 0.5, while 0.5002 does
// not. At 2.0 it is about 0.0002.
bool readback_matches(float read, float saved) {
  if (std::isnan(read) || std::isnan(saved)) return false;
  return std::abs(read - saved) <= std::max(std::abs(read), 1.0f) * 0.0001f;
}

// The results are indexes into `read`, not joint numbers; with values gathered for a subset of
// joints, the caller has to map them back. Saved entries beyond the end of `read` are not
// reported.
std::vector<std::size_t> control_mode_mismatches(std::span<const std::uint8_t> read,
                                                 std::span<const std::uint8_t> saved) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < read.size(); ++i) {
    // The bounds test must come first, since it guards both reads of saved[i]. A mode that was not
    // captured counts as a mismatch whatever was read, because there is nothing to confirm it
    // against.
    if (i >= saved.size() || saved[i] == kModeNotCaptured || read[i] != saved[i]) out.push_back(i);
  }
  return out;
}

std::vector<std::size_t> effort_limit_mismatches(std::span<const float> read,
                                                 std::span<const std::optional<float>> saved) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < read.size(); ++i) {
    // The order guards the access: first the bounds, then whether a value was captured, and only
    // then the dereference.
    if (i >= saved.size() || !saved[i] || !readback_matches(read[i], *saved[i])) out.push_back(i);
  }
  return out;
}

std::vector<std::size_t> mit_params_mismatches(std::span<const MitPair> read,
                                               std::span<const std::optional<MitPair>> saved) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < read.size(); ++i) {
    // Both gains have to match; a joint whose kd alone differs is listed, and listed once.
    if (i >= saved.size() || !saved[i] || !readback_matches(read[i].kp, saved[i]->kp) ||
        !readback_matches(read[i].kd, saved[i]->kd)) {
      out.push_back(i);
    }
  }
  return out;
}

std::vector<std::optional<std::uint8_t>> control_modes_to_optional(
    std::span<const std::uint8_t> modes) {
  std::vector<std::optional<std::uint8_t>> out;
  for (const std::uint8_t m : modes) {
    out.push_back(m == kModeNotCaptured ? std::nullopt : std::optional<std::uint8_t>(m));
  }
  return out;
}

base::json::Value control_modes_to_json(std::span<const std::uint8_t> modes) {
  base::json::Array out;
  for (const auto& m : control_modes_to_optional(modes)) {
    // The cast makes the byte an explicit unsigned integer, as std::uint8_t is usually a character
    // type.
    out.push_back(m ? base::json::Value(static_cast<std::uint64_t>(*m)) : base::json::Value());
  }
  return base::json::Value(std::move(out));
}

base::json::Value effort_limits_to_json(std::span<const std::optional<float>> limits) {
  base::json::Array out;
  // A captured but non-finite limit and one that was not captured both end up as null, so the JSON
  // cannot tell them apart.
  for (const auto& l : limits) out.push_back(l ? float_or_null(*l) : base::json::Value());
  return base::json::Value(std::move(out));
}

base::json::Value mit_params_to_json(std::span<const std::optional<MitPair>> gains) {
  base::json::Array out;
  for (const auto& g : gains) {
    if (!g) {
      // A default-constructed value is null. Skipping the joint instead would shift every later
      // one.
      out.emplace_back();
      continue;
    }
    base::json::Object pair;
    pair.insert("kp", float_or_null(g->kp));
    pair.insert("kd", float_or_null(g->kd));
    out.push_back(base::json::Value(std::move(pair)));
  }
  return base::json::Value(std::move(out));
}

// Stops at the shorter of the two lists, so surplus entries in the longer one are dropped.
// Narrowing to float gives the pairs the same precision as the values read back.
std::vector<MitPair> mit_gains_from_command(std::span<const double> kp,
                                            std::span<const double> kd) {
  std::vector<MitPair> out;
  for (std::size_t i = 0; i < std::min(kp.size(), kd.size()); ++i) {
    out.push_back({static_cast<float>(kp[i]), static_cast<float>(kd[i])});
  }
  return out;
}

// Flag 0 is the index finger, unlike the 1-based finger numbers in the quality evidence.
std::vector<std::string> unreached_finger_names(const std::array<bool, 4>& flags) {
  constexpr const char* kNames[4] = {"index", "middle", "ring", "pinky"};
  std::vector<std::string> out;
  for (std::size_t f = 0; f < flags.size(); ++f) {
    if (flags[f]) out.emplace_back(kNames[f]);
  }
  return out;
}

std::string unreached_fingers_phrase(const std::vector<std::string>& names) {
  if (names.empty()) return "a finger";
  if (names.size() == 1) return fmt::format("the {} finger", names.front());
  // The single-name and empty cases have returned by now, so `head` holds at least one name.
  // Index, middle and ring split into "index, middle" and "ring", with no comma before "and".
  const std::vector<std::string> head(names.begin(), names.end() - 1);
  return fmt::format("the {} and {} fingers", fmt::join(head, ", "), names.back());
}

std::vector<std::string> teardown_unrestored_texts(const std::vector<UnrestoredJoints>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes)
    out.push_back(fmt::format("{} (joints [{}])", c.param, fmt::join(c.joints, ", ")));
  return out;
}

// Unrestored parameters take precedence: with any present, `verified` changes only the wording.
// Without them, an unverified teardown still warns, and a verified one gives no warning.
std::optional<std::string> teardown_warning(const std::vector<UnrestoredJoints>& changes,
                                            bool verified) {
  if (!changes.empty()) {
    // fmt::join refers to the list without copying it. The temporary list lives until the end of
    // this full expression, by which time the text has been formatted.
    return fmt::format("device left with unrestored parameters after {}: {}",
                       verified ? "teardown" : "unverified teardown",
                       fmt::join(teardown_unrestored_texts(changes), ", "));
  }
  if (!verified) return std::string("device teardown could not be verified");
  return std::nullopt;
}

}  // namespace ovix::doctor::opposition
