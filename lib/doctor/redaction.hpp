#pragma once

// Redaction of log text before it leaves the machine: secrets (tokens, passwords, keys,
// licence values, credentials in URLs and headers, private keys) are always replaced;
// personal identifiers (user and host names, home folders, Wi-Fi names, IP and MAC
// addresses) are replaced by salted pseudonyms on request. A fixed, ordered list of pattern
// rules, each over the output of the one before; no configuration. Each rule is run only over
// the runs of lines that can hold one of its matches, which gives the same text as running it
// over the whole text.
//
// Pseudonyms are NOT a secret-keeping device: the salt is public and built into every
// installation, and a pseudonym keeps only 24 bits of the digest. They let support follow one
// value through many files; a guessable value (a common user name) can be recovered by
// trying candidates.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "doctor/io_error.hpp"

namespace ovix::doctor {

/// What happens to each match of a rule.
enum class RedactionActionKind : std::uint8_t {
  ReplaceMatch,         ///< the whole match becomes `text`
  KeepPrefix,           ///< capture group 1, then `text`
  KeepPrefixPseudonym,  ///< capture group 1, then the pseudonym of group 2 under label `text`
};

struct RedactionAction {
  RedactionActionKind kind;
  std::string_view text;  ///< the fixed text, or the pseudonym's label
};

/// A pattern (PCRE2 syntax, UTF and Unicode classes) and what to do with its matches.
struct RedactionRule {
  std::string_view pattern;
  RedactionAction action;
};

/// The public salt of both digests of this module: four lower-case ASCII letters.
inline constexpr std::string_view kPseudonymSalt = "qzfk";

/// Text given instead of a message whose redaction failed.
inline constexpr std::string_view kRedactionFailed = "<redaction failed>";

/// Always applied, in this order.
std::span<const RedactionRule> secret_rules();
/// Applied after the secret rules when pseudonymisation is on.
std::span<const RedactionRule> identifier_rules();

/// "<label:xxxxxx>": the first three bytes of SHA-256(salt, label, ":", value) in hex.
std::string pseudonym(std::string_view label, std::string_view value);

/// SHA-256 of the salt followed by `value`, as 64 lower-case hex digits.
std::string hash_identifier(std::string_view value);

/// Why a redaction failed: the engine's message (a pattern that does not compile, a match
/// or stack limit reached, text that is not UTF-8).
struct RedactionError {
  std::string message;
};

/// Applies `rules` in order to valid UTF-8 `text`; each rule replaces all its matches in the
/// output of the one before.
Result<std::string, RedactionError> try_redact_text(std::string_view text,
                                                    std::span<const RedactionRule> rules);

/// `try_redact_text`, or `kRedactionFailed` when it fails.
std::string redact_text(std::string_view text, std::span<const RedactionRule> rules);

/// The secret rules, then the identifier rules when `pseudonymize` is set: the text
/// `try_redact_text` gives with those lists in turn. Invalid UTF-8 is first replaced (U+FFFD),
/// never passed on; any engine failure gives `kRedactionFailed`.
std::string redact_log_text(std::string_view text, bool pseudonymize);
/// As `redact_log_text`, but failing on invalid UTF-8 or an engine error.
Result<std::string, RedactionError> try_redact_log_text(std::string_view text, bool pseudonymize);

/// Byte counts of the text read and of the text written.
struct RedactedSizes {
  std::uint64_t source = 0;
  std::uint64_t redacted = 0;
};

/// Redacts the regular file `source` (never read through a link) into `destination`: the
/// whole text is read and must be UTF-8 ("stream did not contain valid UTF-8"), redacted,
/// written to an exclusively created ".tmp" + six letters or digits beside the destination
/// (its parent folders created) and renamed onto it. On failure nothing is left behind and an
/// existing destination is untouched. An engine error fails with its message.
Result<RedactedSizes, IoError> redact_file(const std::filesystem::path& source,
                                           const std::filesystem::path& destination,
                                           bool pseudonymize);

}  // namespace ovix::doctor
