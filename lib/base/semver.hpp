#pragma once

// Semantic versions (SemVer 2.0.0) of firmware, releases and tools: reading, order and
// equality. Order is precedence (major, minor, patch, then pre-release, a version without one
// above the same version with one) with the build metadata as the last tie-break, identifier by
// identifier (numeric ones by value, numeric before others, others byte by byte, fewer
// identifiers first). Two versions compare equal exactly when their texts are equal.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovix::base {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    ///< pre-release identifiers; empty: a release
  std::vector<std::string> build;  ///< build metadata identifiers
};

/// A strict SemVer 2.0.0 text: three numbers without leading zeros, an optional "-" pre-release
/// and "+" build metadata of non-empty [0-9A-Za-z-] identifiers (no leading zero in a numeric
/// pre-release identifier); none for any other text.
std::optional<SemVer> parse_semver(std::string_view text);
/// `parse_semver` of the text without its leading lower-case "v" characters.
std::optional<SemVer> parse_version_loose(std::string_view text);

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);
/// The order of two texts read by `parse_version_loose`; none when either is no version.
std::optional<std::strong_ordering> compare_version_strings(std::string_view a, std::string_view b);

/// Strict order of two strict texts (`parse_semver`); false when either does not parse.
bool version_less(std::string_view a, std::string_view b);
/// Whether `a` is a strict semantic version text.
bool version_parses(std::string_view a);
/// Whether two firmware or release versions name the same version: every leading lower-case
/// "v" is dropped from each; two semantic versions are the same when they are equal including
/// pre-release and build metadata; other texts when they are equal byte for byte.
bool same_version(std::string_view a, std::string_view b);
/// The "comes before" test that sorts versions (`parse_version_loose`) newest first: b compares
/// below a. A text that is no version ranks below every version (callers validate first; the
/// order stays a strict weak order either way).
bool newest_version_first(std::string_view a, std::string_view b);

}  // namespace ovix::base
