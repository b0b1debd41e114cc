// The rule lists of the redaction: each rule's pattern, what it does with a match, and what
// its every match needs and how far it reaches (the scanner's input: a rule missing a need
// would be skipped on text it should change). The order is the order the rules run in.
// Also the pseudonyms and digests their replacements give.

#include <fmt/format.h>

#include <span>
#include <string>
#include <string_view>

#include "base/sha256.hpp"
#include "doctor/redaction.hpp"
#include "doctor/redaction_internal.hpp"

namespace ovix::doctor {
namespace internal {
namespace {

using Kind = RedactionActionKind;

// A key-value pair's value: the rest of a quoted value up to its closing quote (escapes
// skipped; a line break ends an unclosed one), unless it already is a replacement; or an
// unquoted value up to whitespace, a comma, a quote or a closing bracket, not starting with
// the "<" of a replacement.
#define OVIX_REDACT_TOKEN R"re(<[a-z-]+(?::[0-9a-f]{6})?>)re"
constexpr std::string_view kValue =
    R"re(((?<=")(?!)re" OVIX_REDACT_TOKEN R"re(")[^"\\\n]*+(?:\\.[^"\\\n]*+)*+)re"
    R"re(|(?<=')(?!)re" OVIX_REDACT_TOKEN R"re(')[^'\\\n]*+(?:\\.[^'\\\n]*+)*+)re"
    R"re(|(?<!["'])[^<\s,'"\]})>][^\s,'"\]})>]*+))re";
#undef OVIX_REDACT_TOKEN

/// A key of the word alternatives `words`, bare, in quotes (also escaped ones, as in JSON
/// inside a string) or glued to a name before it by "_" ("GH_TOKEN"), its separator and an
/// optional opening quote: capture group 1.
std::string key_value_pattern(std::string_view words) {
  return fmt::format(
      R"re((?i)((?<!<)(?:\\?["'])?\b(?:\w+_)?(?:{})\b(?:\\?["'])?\s*[:=]\s*(?:\\?["'])?){})re",
      words, kValue);
}

}  // namespace

const RuleSet& secret_set() {
  static const RuleSet set = [] {
    RuleSet s;
    // The listed secret rules.
    s.add(R"re(\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)re",
          {Kind::ReplaceMatch, "<jwt>"}, {kEyJ});
    s.add(R"re((?i)(\bbearer\s+)[A-Za-z0-9._~+/=-]{8,})re", {Kind::KeepPrefix, "<bearer-token>"},
          {kBearer, Reach::Whitespace, Starts::AtWords, {"bearer"}, Follows::Space});
    s.add(R"re((?i)((?:\blicense\b|\blicense[_-]?key\b)\s*[:=]\s*['"]?)([^\s,'"\]})>]+))re",
          {Kind::KeepPrefix, "<license>"},
          {kLicense, Reach::Whitespace, Starts::AtWords, {"license"}});
    s.add(R"re((?i)((?:\bpassword\b|\bpasswd\b)\s*[:=]\s*['"]?)([^\s,'"\]})>]+))re",
          {Kind::KeepPrefix, "<password>"},
          {kPassw, Reach::Whitespace, Starts::AtWords, {"passw"}});
    s.add(R"re((?i)((?:\bapi[_-]?key\b)\s*[:=]\s*['"]?)([^\s,'"\]})>]+))re",
          {Kind::KeepPrefix, "<api-key>"}, {kApi, Reach::Whitespace, Starts::AtWords, {"api"}});
    s.add(
        R"re((?i)((?:\btoken\b|\baccess[_-]?token\b|\brefresh[_-]?token\b)\s*[:=]\s*['"]?)([^\s,'"\]})>]+))re",
        {Kind::KeepPrefix, "<token>"},
        {kToken, Reach::Whitespace, Starts::AtWords, {"token", "access", "refresh"}});
    s.add(R"re(\bAKIA[0-9A-Z]{16}\b)re", {Kind::ReplaceMatch, "<aws-key>"}, {kAkia});
    // Ours: what the listed rules let through.
    s.add(
        R"re(-----BEGIN(?: [A-Z0-9]+)* PRIVATE KEY-----(?:[\s\S]*?-----END(?: [A-Z0-9]+)* PRIVATE KEY-----|[\s\S]*))re",
        {Kind::ReplaceMatch, "<private-key>"}, {kPemBegin, Reach::Block});
    s.add(R"re(\b(?:gh[pousr]_[A-Za-z0-9]{16,}|github_pat_[A-Za-z0-9_]{16,}))re",
          {Kind::ReplaceMatch, "<github-token>"}, {kGithubPrefix});
    s.add(
        R"re((?i)(\bauthorization\b(?:\\?["'])?\s*[:=]\s*(?:\\?["'])?(?:token|basic)\s+)([^\s,'"\\]+))re",
        {Kind::KeepPrefix, "<credentials>"},
        {kAuthorization, Reach::Whitespace, Starts::AtWords, {"authorization"}});
    s.add(R"re((?i)(\b[a-z][a-z0-9+.-]*://)[^\s/?#@"'<>]+@)re",
          {Kind::KeepPrefix, "<credentials>@"}, {kScheme});
    s.add(key_value_pattern("license|license[_-]?key"), {Kind::KeepPrefix, "<license>"},
          {kLicense, Reach::Whitespace, Starts::AtWords, {"license"}});
    s.add(key_value_pattern("password|passwd"), {Kind::KeepPrefix, "<password>"},
          {kPassw, Reach::Whitespace, Starts::AtWords, {"passw"}});
    s.add(key_value_pattern("api[_-]?key"), {Kind::KeepPrefix, "<api-key>"},
          {kApi, Reach::Whitespace, Starts::AtWords, {"api"}});
    s.add(key_value_pattern("token|access[_-]?token|refresh[_-]?token"),
          {Kind::KeepPrefix, "<token>"},
          {kToken, Reach::Whitespace, Starts::AtWords, {"token", "access", "refresh"}});
    s.add(key_value_pattern("secret|client[_-]?secret"), {Kind::KeepPrefix, "<secret>"},
          {kSecret, Reach::Whitespace, Starts::AtWords, {"secret", "client"}});
    s.seal();
    return s;
  }();
  return set;
}

const RuleSet& identifier_set() {
  static const RuleSet set = [] {
    RuleSet s;
    // The listed identifier rules.
    s.add(R"re((?i)((?:\buser\b|\busername\b)\s*[:=]\s*['"]?)([^\s,'"\]})>]+))re",
          {Kind::KeepPrefixPseudonym, "user"},
          {kUser, Reach::Whitespace, Starts::AtWords, {"user"}});
    s.add(
        R"re((?i)(/home/|/Users/|\\Users\\|/Users\\|:\\Users\\|:/Users/)([^/\\\s"'()\[\]{}<>,]+))re",
        {Kind::KeepPrefixPseudonym, "user"},
        {kHome | kUser, Reach::Line, Starts::AtWords, {"home", "users"}, Follows::Anything});
    s.add(R"re((?i)((?:\bhostname|\bhost)\s*[:=]\s*['"]?)([^\s,'"\]})>]+))re",
          {Kind::KeepPrefixPseudonym, "host"},
          {kHost, Reach::Whitespace, Starts::AtWords, {"host"}});
    s.add(R"re((?i)((?:\bssid|\bwifi[_-]?ssid)\s*[:=]\s*['"]?)([^\s,'"\]})>]+))re",
          {Kind::KeepPrefixPseudonym, "ssid"},
          {kSsid, Reach::Whitespace, Starts::AtWords, {"ssid", "wifi"}});
    s.add(R"re(\b(?:25[0-5]|2[0-4]\d|1?\d?\d)(?:\.(?:25[0-5]|2[0-4]\d|1?\d?\d)){3}\b)re",
          {Kind::ReplaceMatch, "<ipv4>"}, {kDottedDigits, Reach::Line, Starts::AtNumbers});
    s.add(R"re((?i)\b[0-9a-f]{2}(?::[0-9a-f]{2}){5}\b)re", {Kind::ReplaceMatch, "<mac>"},
          {kSixGroups});
    // Ours: quoted and glued keys, quoted values, IPv6 (full, or compressed with "::", with a
    // zone and an embedded IPv4 address already replaced).
    s.add(key_value_pattern("user|username"), {Kind::KeepPrefixPseudonym, "user"},
          {kUser, Reach::Whitespace, Starts::AtWords, {"user"}});
    s.add(key_value_pattern("host|hostname"), {Kind::KeepPrefixPseudonym, "host"},
          {kHost, Reach::Whitespace, Starts::AtWords, {"host"}});
    s.add(key_value_pattern("ssid|wifi[_-]?ssid"), {Kind::KeepPrefixPseudonym, "ssid"},
          {kSsid, Reach::Whitespace, Starts::AtWords, {"ssid", "wifi"}});
    s.add(
        R"re((?i)(?<![\w:])(?:(?:[0-9a-f]{1,4}:){7}[0-9a-f]{1,4}|(?:[0-9a-f]{1,4}:){1,7}:(?:[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,5})?|::[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,6})(?:%[\w.-]+)?(?::<ipv4>)?(?![\w:]))re",
        {Kind::ReplaceMatch, "<ipv6>"}, {kIpv6Shape, Reach::Line, Starts::AtRuns});
    s.seal();
    return s;
  }();
  return set;
}

}  // namespace internal

std::span<const RedactionRule> secret_rules() { return internal::secret_set().rules; }
std::span<const RedactionRule> identifier_rules() { return internal::identifier_set().rules; }

std::string pseudonym(std::string_view label, std::string_view value) {
  base::Sha256 digest;
  digest.update(kPseudonymSalt);
  digest.update(label);
  digest.update(std::string_view(":"));
  digest.update(value);
  const auto d = digest.finish();
  return fmt::format("<{}:{}>", label, base::hex_lower(std::span(d).first(3)));
}

std::string hash_identifier(std::string_view value) {
  base::Sha256 digest;
  digest.update(kPseudonymSalt);
  digest.update(value);
  const auto d = digest.finish();
  return base::hex_lower(d);
}

}  // namespace ovix::doctor
