#include "doctor/redaction.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <emmintrin.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pcre2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/sha256.hpp"
#include "base/text/utf8.hpp"
#include "platform/file.hpp"
#include "platform/temp_entry.hpp"

namespace ovix::doctor {
namespace {

using Kind = RedactionActionKind;

// --- the rules ---------------------------------------------------------------------------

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

// --- where a rule can match --------------------------------------------------------------
//
// Most log lines hold nothing any rule redacts. Each rule names what its every match needs
// (a key word, a literal, enough dots or colons between digits); a rule runs only over pieces
// of the text that hold it, and (for most rules) its search is tried only where its matches
// can start. The pieces are runs of whole lines: the text is cut after a line only where no
// match can reach over the cut. Only two kinds of match span lines: a key and its value with
// whitespace (line breaks included) between them, and a private key block. So a cut is made
// after a line unless a key word on it is followed only by what may stand between a key and a
// line break before its value, or a key word above still reaches over lines holding only what
// may stand between a key and its value; or a private key block begun above has not surely
// ended. Every lookaround of the rules sees the line break before or after a cut as it sees
// the start or end of the text, and no replacement joins two words or makes a line break (each
// is "<...>"), so each piece is redacted as the whole text would be there.

/// What a piece of text holds (bits).
enum Feature : std::uint32_t {
  // Key words, in any case (also spelt with the two characters that fold to ASCII letters).
  kBearer = 1u << 0,
  kLicense = 1u << 1,
  kPassw = 1u << 2,
  kApi = 1u << 3,
  kToken = 1u << 4,
  kSecret = 1u << 5,
  kAuthorization = 1u << 6,
  kUser = 1u << 7,
  kHost = 1u << 8,
  kSsid = 1u << 9,
  kHome = 1u << 10,
  kAnyKeyWord = (1u << 11) - 1,
  // Literals, case as written.
  kEyJ = 1u << 11,           ///< "eyJ"
  kAkia = 1u << 12,          ///< "AKIA"
  kPemBegin = 1u << 13,      ///< "-----BEGIN"
  kGithubPrefix = 1u << 14,  ///< "gh" + one of "pousr" + "_", or "github_pat_"
  kScheme = 1u << 15,        ///< "://"
  // Shapes.
  kDottedDigits = 1u << 16,  ///< three dots, each before a digit (or a non-ASCII character)
  kSixGroups = 1u << 17,     ///< six runs of hex digits joined by single colons
  kIpv6Shape = 1u << 18,     ///< "::", or eight runs of hex digits joined by single colons
  kFoldsToAscii = 1u << 19,  ///< U+017F or U+212A
  kNonAscii = 1u << 20,      ///< a byte above 0x7f
};

/// How far a rule's matches reach.
enum class Reach : std::uint8_t {
  Line,        ///< within one Line
  Whitespace,  ///< over Line breaks, in the Whitespace after its key word
  Block,       ///< from a private key's first Line to its last
};

/// Where a rule's matches can start: anywhere, or only where the scanner below finds one.
enum class Starts : std::uint8_t {
  Anywhere,
  AtWords,    ///< at most two bytes before the run of word bytes holding one of `words`
  AtNumbers,  ///< IPv4: a number after no word character, with a dot right after it
  AtRuns,     ///< IPv6: a run of hex digits and colons holding "::" or seven colons
};

/// What a key rule's match needs right after its key word (on ASCII text, where it starts).
enum class Follows : std::uint8_t {
  Anything,   ///< not a key rule: tried wherever the word finder allows
  Separator,  ///< the rest of the key, a quote, whitespace, then ":" or "="
  Space,      ///< whitespace
};

/// What a rule's matches need and how far they reach.
struct Where {
  std::uint32_t needs;  ///< a match needs one of these features
  Reach reach = Reach::Line;
  Starts starts = Starts::Anywhere;
  std::array<std::string_view, 3> words{};  ///< lower case, for `Starts::AtWords`
  Follows follows = Follows::Separator;     ///< for `Starts::AtWords`
};

struct RuleSet {
  std::vector<std::string> patterns;
  std::vector<RedactionAction> actions;
  std::vector<Where> wheres;
  std::vector<RedactionRule> rules;

  void add(std::string pattern, RedactionAction action, Where where) {
    patterns.push_back(std::move(pattern));
    actions.push_back(action);
    wheres.push_back(where);
  }
  void seal() {
    for (std::size_t i = 0; i < patterns.size(); ++i) rules.push_back({patterns[i], actions[i]});
  }
};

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

// --- the engine --------------------------------------------------------------------------

/// Limits of one match: far above what any rule needs on sane text, low enough that a
/// pathological one ends in an error (which fails the redaction) instead of a hang.
constexpr std::uint32_t kMatchLimit = 50'000'000;
constexpr std::uint32_t kDepthLimit = 100'000;
constexpr std::size_t kJitStackMax = 8u << 20;

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) {
    return fmt::format("regular expression error {}", code);
  }
  return reinterpret_cast<const char*>(buffer);
}

/// A rule list's compiled patterns, or the first compile error.
struct Compiled {
  std::vector<Code> codes;
  std::vector<Code> anchored;  ///< the same patterns matching only at the start offset
  std::vector<bool> jit;       ///< both compiled to machine code
  std::optional<std::string> error;
};

Result<Code, std::string> compile_one(std::string_view pattern, std::uint32_t options) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  Code c(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                       PCRE2_UTF | PCRE2_UCP | options, &code, &offset, nullptr));
  if (!c) {
    return fail(
        fmt::format("pattern {:?} at {}: {}", std::string(pattern), offset, pcre2_message(code)));
  }
  return c;
}

/// Without JIT support the interpreter runs the same patterns. The anchored forms only when
/// `anchored` is set.
Compiled compile(std::span<const RedactionRule> rules, bool anchored = false) {
  Compiled out;
  for (const auto& rule : rules) {
    auto c = compile_one(rule.pattern, 0);
    if (!c) {
      out.error = std::move(c.error());
      return out;
    }
    bool jit = pcre2_jit_compile(c->get(), PCRE2_JIT_COMPLETE) == 0;
    if (anchored) {
      auto a = compile_one(rule.pattern, PCRE2_ANCHORED);
      if (!a) {
        out.error = std::move(a.error());
        return out;
      }
      jit = pcre2_jit_compile(a->get(), PCRE2_JIT_COMPLETE) == 0 && jit;
      out.anchored.push_back(std::move(*a));
    }
    out.codes.push_back(std::move(*c));
    out.jit.push_back(jit);
  }
  return out;
}

/// Compiled once for the built-in lists (thread-safe static initialisation); other lists
/// are compiled per call into `scratch`.
const Compiled& compiled_for(std::span<const RedactionRule> rules, Compiled& scratch) {
  if (rules.data() == secret_set().rules.data() && rules.size() == secret_set().rules.size()) {
    static const Compiled c = compile(secret_set().rules, true);
    return c;
  }
  if (rules.data() == identifier_set().rules.data() &&
      rules.size() == identifier_set().rules.size()) {
    static const Compiled c = compile(identifier_set().rules, true);
    return c;
  }
  scratch = compile(rules);
  return scratch;
}

/// Per-thread match state: match data, limits and a JIT stack.
struct Matcher {
  pcre2_match_data* data = pcre2_match_data_create(8, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);

  Matcher() {
    if (context) {
      pcre2_set_match_limit(context, kMatchLimit);
      pcre2_set_depth_limit(context, kDepthLimit);
      if (stack) pcre2_jit_stack_assign(context, nullptr, stack);
    }
  }
  ~Matcher() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;
  bool ready() const { return data && context; }
};

Matcher& matcher() {
  thread_local Matcher m;
  return m;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

/// Appends a match's replacement: `ov` and `rc` as `pcre2_match` left them.
void append_replacement(const RedactionAction& action, std::string_view text, const PCRE2_SIZE* ov,
                        int rc, std::string& out) {
  auto group = [&](int n) -> std::string_view {
    if (rc <= n || ov[2 * n] == PCRE2_UNSET) return {};
    return text.substr(ov[2 * n], ov[2 * n + 1] - ov[2 * n]);
  };
  switch (action.kind) {
    case Kind::ReplaceMatch:
      out += action.text;
      break;
    case Kind::KeepPrefix:
      out += group(1);
      out += action.text;
      break;
    case Kind::KeepPrefixPseudonym:
      out += group(1);
      out += pseudonym(action.text, group(2));
      break;
  }
}

/// Where the next match may start.
struct Start {
  std::size_t at;  ///< npos: no match can start any more
  bool anchored;   ///< only exactly at `at`; else anywhere from `at` on
};

/// Finds where matches of one rule may start, from an offset on.
struct StartFinder {
  virtual ~StartFinder() = default;
  virtual Start next(std::string_view text, std::size_t from) = 0;
};

/// A compiled rule: its pattern, the same anchored (when a finder gives exact starts), and
/// whether both run as machine code.
struct RuleCode {
  const pcre2_code* code;
  const pcre2_code* anchored = nullptr;
  bool jit = false;
};

/// One rule over `text`, its output appended to `out`; whether it matched at all. Without a
/// `starts` finder the search runs from every position.
Result<bool, RedactionError> apply_into(const RuleCode& rule, const RedactionAction& action,
                                        std::string_view text, std::string& out,
                                        StartFinder* starts = nullptr) {
  Matcher& m = matcher();
  if (!m.ready()) return fail(RedactionError{"out of memory for the pattern matcher"});
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  bool matched = false;
  std::size_t copied = 0, offset = 0;
  while (offset <= text.size()) {
    Start start{offset, false};
    if (starts) {
      start = starts->next(text, offset);
      if (start.at == std::string_view::npos) break;
    }
    const pcre2_code* code = start.anchored ? rule.anchored : rule.code;
    // The fast entry skips the checks already made: valid UTF-8, an offset at a character.
    const int rc = rule.jit
                       ? pcre2_jit_match(code, subject, text.size(), start.at, 0, m.data, m.context)
                       : pcre2_match(code, subject, text.size(), start.at, PCRE2_NO_UTF_CHECK,
                                     m.data, m.context);
    if (rc == PCRE2_ERROR_NOMATCH) {
      if (!start.anchored) break;
      offset = start.at + 1;  // the finder moves on to a character's first byte
      continue;
    }
    if (rc < 0) return fail(RedactionError{pcre2_message(rc)});
    matched = true;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.data);
    const std::size_t begin = ov[0], end = ov[1];
    out.append(text, copied, begin - copied);
    append_replacement(action, text, ov, rc, out);
    copied = end;
    if (end > begin) {
      offset = end;
    } else {
      // An empty match: step over one whole character.
      if (begin >= text.size()) break;
      const auto step = base::next_utf8(text.substr(begin));
      offset = begin + std::max<std::size_t>(1, step.length);
      out.append(text, copied, offset - copied);
      copied = offset;
    }
  }
  out.append(text, copied);
  return matched;
}

/// One rule over the whole text.
Result<std::string, RedactionError> apply(const pcre2_code* code, const RedactionAction& action,
                                          std::string_view text) {
  std::string out;
  auto matched = apply_into(RuleCode{code}, action, text, out);
  if (!matched) return fail(std::move(matched.error()));
  return out;
}

// --- the scanner ---------------------------------------------------------------------------

/// Byte classes of the scanner.
enum ByteClass : std::uint8_t {
  kHexDigit = 1u << 0,
  kMayStandBetween = 1u << 1,  ///< may stand between a key word and its value (see below)
  kWordByte = 1u << 2,      ///< an ASCII letter, digit or "_", or any byte of a non-ASCII character
  kMayFollowKey = 1u << 3,  ///< may stand between a key word and a line break before its value
};

/// What may stand on a line between a key word above it and the value below it: whitespace
/// (every ASCII control character, to be safe), separators, quotes and the backslash that
/// escapes them, the letters of a scheme word ("token", "basic"), and any non-ASCII character
/// (Unicode spaces). A line holding anything else ends any such match on it.
constexpr bool may_stand_between(unsigned c) {
  return c < 0x20 || c == 0x7f || c >= 0x80 || c == ' ' || c == ':' || c == '=' || c == '"' ||
         c == '\'' || c == '\\' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool is_hex(unsigned c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr auto kClasses = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    std::uint8_t v = 0;
    if (is_hex(c)) v |= kHexDigit;
    if (may_stand_between(c)) v |= kMayStandBetween;
    // The rest of a key ("_key", "-token", "name") and what may follow it.
    if (may_stand_between(c) || c == '_' || c == '-') v |= kMayFollowKey;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c >= 0x80) {
      v |= kWordByte;
    }
    t[c] = v;
  }
  return t;
}();

/// Pairs of bytes that may begin a key word, a literal or a dotted digit (one bit each).
constexpr auto kPairs = [] {
  std::array<std::uint64_t, 1024> bits{};
  auto set = [&](unsigned a, unsigned b) {
    bits[(a << 8 | b) >> 6] |= 1ull << ((a << 8 | b) & 63);
  };
  auto set_any_case = [&](char a, char b) {
    for (const unsigned x : {unsigned(a) & ~0x20u, unsigned(a) | 0x20u}) {
      for (const unsigned y : {unsigned(b) & ~0x20u, unsigned(b) | 0x20u}) set(x, y);
    }
  };
  for (const std::string_view w : {"be", "li", "pa", "ap", "au", "to", "se", "ss", "us", "ho"}) {
    set_any_case(w[0], w[1]);
  }
  for (const std::string_view w : {"ey", "AK", "--", "gh", "gi", "::", ":/"}) set(w[0], w[1]);
  set(0xc5, 0xbf);
  set(0xe2, 0x84);
  for (unsigned b = '0'; b <= '9'; ++b) set('.', b);
  for (unsigned b = 0x80; b < 0x100; ++b) set('.', b);
  return bits;
}();

/// `word` (lower case) at `p` (with `left` bytes), in any case.
template <std::size_t N>
bool word_at(const unsigned char* p, std::size_t left, const char (&word)[N]) {
  if (left < N - 1) return false;
  for (std::size_t i = 0; i < N - 1; ++i) {
    if ((p[i] | 0x20) != static_cast<unsigned char>(word[i])) return false;
  }
  return true;
}

/// `literal` at `p` (with `left` bytes), case as written.
template <std::size_t N>
bool literal_at(const unsigned char* p, std::size_t left, const char (&literal)[N]) {
  return left >= N - 1 && std::memcmp(p, literal, N - 1) == 0;
}

/// Whether every byte of `text` is of class `cls`.
bool all_of_class(std::string_view text, std::uint8_t cls) {
  for (const char c : text) {
    if (!(kClasses[static_cast<unsigned char>(c)] & cls)) return false;
  }
  return true;
}

/// The longest chain of runs of hex digits joined by single colons: the hex digits before a
/// colon, the whole stretches of hex digits between colons, the hex digits after the last.
unsigned longest_hex_chain(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  auto hex = [&](std::size_t i) { return (kClasses[p[i]] & kHexDigit) != 0; };
  unsigned longest = 0, groups = 0;  // runs of the chain up to the current colon
  std::size_t previous = std::string_view::npos;
  for (std::size_t at = 0; at < n;) {
    const void* found = std::memchr(p + at, ':', n - at);
    if (!found) break;
    const std::size_t c = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - p);
    bool joined = previous != std::string_view::npos && c > previous + 1;
    for (std::size_t i = previous + 1; joined && i < c; ++i) joined = hex(i);
    groups = joined ? groups + 1 : (c > 0 && hex(c - 1) ? 1 : 0);
    if (groups > 0 && c + 1 < n && hex(c + 1)) longest = std::max(longest, groups + 1);
    previous = c;
    at = c + 1;
  }
  return longest;
}

struct Scan {
  std::uint32_t features = 0;
  /// Where the last key word of `reaching` (or a character folding to ASCII) starts, or -1.
  std::ptrdiff_t last_key = -1;
  bool ascii = true;  ///< no byte above 0x7f
};

constexpr bool is_ascii_word(unsigned c) { return c < 0x80 && (kClasses[c] & kWordByte); }

/// Whether a key word of `length` bytes at `at` of an ASCII line may begin a key that a
/// separator follows: the rest of the key (letters, digits, "_", "-"), an escaped or plain
/// quote, whitespace, then ":" or "=", or the line's end before the separator (the key may
/// reach a later line). Every key rule's match needs that after its key word; a non-ASCII
/// character on the way may be a letter or a space, so it may.
bool separator_may_follow(const unsigned char* at, std::size_t left, std::size_t length) {
  std::size_t j = length;
  while (j < left && (is_ascii_word(at[j]) || at[j] == '-')) ++j;
  if (j < left && at[j] == '\\') ++j;
  if (j < left && (at[j] == '"' || at[j] == '\'')) ++j;
  while (j < left && (at[j] <= ' ' || at[j] == 0x7f)) ++j;
  return j == left || at[j] >= 0x80 || at[j] == ':' || at[j] == '=';
}

/// Whether whitespace (or the line's end) follows the word "bearer" at `at`, as its rule needs.
bool space_may_follow(const unsigned char* at, std::size_t left, std::size_t length) {
  return length == left || at[length] <= ' ' || at[length] >= 0x7f;
}

/// Whether an ASCII line holds four numbers of one to three digits joined by dots, as every
/// IPv4 match needs.
bool has_dotted_quad(std::string_view line) {
  unsigned digits = 0,
           joined = 0;  // digits of the current number; numbers before it, each with a dot
  for (const char ch : line) {
    if (ch >= '0' && ch <= '9') {
      if (++digits == 1 && joined >= 3) return true;
    } else if (ch == '.') {
      joined = digits == 0 ? 0 : (digits <= 3 && joined > 0 ? joined + 1 : 1);
      digits = 0;
    } else {
      digits = joined = 0;
    }
  }
  return false;
}

/// Whether an ASCII line holds a run of hex digits and colons that may be an IPv6 address: it
/// holds "::" or seven colons, and no ASCII word character stands right before or after it
/// (the rule's lookarounds; a colon cannot, the run being whole).
bool has_ipv6_run(std::string_view line) {
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  const std::size_t n = line.size();
  auto in_run = [&](std::size_t i) { return p[i] == ':' || (kClasses[p[i]] & kHexDigit); };
  for (std::size_t i = 0; i < n;) {
    const void* colon = std::memchr(p + i, ':', n - i);
    if (!colon) return false;
    std::size_t begin = static_cast<std::size_t>(static_cast<const unsigned char*>(colon) - p);
    while (begin > i && in_run(begin - 1)) --begin;
    std::size_t end = begin, colons = 0;
    bool double_colon = false;
    for (; end < n && in_run(end); ++end) {
      if (p[end] != ':') continue;
      ++colons;
      if (end > begin && p[end - 1] == ':') double_colon = true;
    }
    const bool word_before = begin > 0 && is_ascii_word(p[begin - 1]);
    const bool word_after = end < n && is_ascii_word(p[end]);
    if ((double_colon || colons >= 7) && !word_before && !word_after) return true;
    i = end;
  }
  return false;
}

/// Where in 16 bytes at `p` (17 readable) a pair of bytes may begin a key word, a literal or a
/// dotted digit, as `kPairs` has them (letters in any case, more than it: the scanner checks
/// each place), and where a non-ASCII byte stands: one bit per byte, and those bytes' bits.
struct BlockHits {
  unsigned candidates;
  unsigned high;
};

BlockHits block_hits(const unsigned char* p) {
  const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i v = _mm_or_si128(raw, case_bit), w = _mm_or_si128(next, case_bit);
  auto eq = [](__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
  const __m128i w_e = eq(w, 'e'), w_s = eq(w, 's'), w_o = eq(w, 'o'), w_i = eq(w, 'i');
  __m128i hit = _mm_and_si128(eq(v, 'b'), w_e);
  hit = _mm_or_si128(hit, _mm_and_si128(eq(v, 'l'), w_i));
  hit = _mm_or_si128(hit, _mm_and_si128(eq(v, 'p'), eq(w, 'a')));
  hit = _mm_or_si128(
      hit,
      _mm_and_si128(eq(v, 'a'), _mm_or_si128(_mm_or_si128(eq(w, 'p'), eq(w, 'u')), eq(w, 'k'))));
  hit = _mm_or_si128(hit, _mm_and_si128(_mm_or_si128(eq(v, 't'), eq(v, 'h')), w_o));
  hit = _mm_or_si128(hit, _mm_and_si128(eq(v, 's'), _mm_or_si128(w_e, w_s)));
  hit = _mm_or_si128(hit, _mm_and_si128(eq(v, 'u'), w_s));
  hit = _mm_or_si128(hit, _mm_and_si128(eq(v, 'e'), eq(w, 'y')));
  hit = _mm_or_si128(hit, _mm_and_si128(eq(v, 'g'), _mm_or_si128(eq(w, 'h'), w_i)));
  // Punctuation as written.
  hit = _mm_or_si128(hit, _mm_and_si128(eq(raw, '-'), eq(next, '-')));
  hit = _mm_or_si128(hit, _mm_and_si128(eq(raw, ':'), _mm_or_si128(eq(next, ':'), eq(next, '/'))));
  const __m128i digit_offset = _mm_sub_epi8(next, _mm_set1_epi8('0'));
  const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(digit_offset, _mm_set1_epi8(9)), digit_offset);
  const __m128i next_high = _mm_cmplt_epi8(next, _mm_setzero_si128());
  hit = _mm_or_si128(hit, _mm_and_si128(eq(raw, '.'), _mm_or_si128(digit, next_high)));
  const auto high = static_cast<unsigned>(_mm_movemask_epi8(raw));
  return {static_cast<unsigned>(_mm_movemask_epi8(hit)) | high, high};
}

/// Whether any of the `n` bytes at `p` is above 0x7f.
bool any_high(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  __m128i all = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16)
    all = _mm_or_si128(all, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
  unsigned tail = 0;
  for (; i < n; ++i) tail |= p[i];
  return _mm_movemask_epi8(all) != 0 || tail >= 0x80;
}

/// The features of `text` (a line or several); `reaching` are the key words whose last place
/// is kept. `readable` bytes from the text's start may be read (at least its size): the
/// scanner looks at 17 bytes at a time.
/// One body on purpose: the per-place switch is the inner loop of every redaction, and it shares
/// the line's ASCII verdict and dot count with the block walk below it.
Scan scan(std::string_view text, std::uint32_t reaching = 0, std::size_t readable = 0) {
  std::uint32_t features = 0;
  std::ptrdiff_t last_key = -1;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  readable = std::max(readable, n);
  const bool ascii = !any_high(p, n);
  // On an ASCII line a key word counts only where its rule's separator may follow it.
  auto key = [&](const unsigned char* at, std::size_t left, std::size_t length, std::uint32_t bit) {
    return !ascii || separator_may_follow(at, left, length) ? bit : 0u;
  };
  unsigned dotted = 0;
  // Every place checked begins a pair of bytes of the text: the last byte begins none.
  auto visit = [&](std::size_t i) {
    const unsigned c = p[i];
    const unsigned char* at = p + i;
    const std::size_t left = n - i;
    std::uint32_t here = 0;
    switch (c | 0x20) {
      case 'b':
        if (word_at(at, left, "bearer") && (!ascii || space_may_follow(at, left, 6)))
          here |= kBearer;
        break;
      case 'l':
        if (word_at(at, left, "license")) here |= key(at, left, 7, kLicense);
        break;
      case 'p':
        if (word_at(at, left, "passw")) here |= key(at, left, 5, kPassw);
        break;
      case 'a':
        if (word_at(at, left, "api")) here |= key(at, left, 3, kApi);
        if (word_at(at, left, "authorization")) here |= key(at, left, 13, kAuthorization);
        if (literal_at(at, left, "AKIA")) here |= kAkia;
        break;
      case 't':
        if (word_at(at, left, "token")) here |= key(at, left, 5, kToken);
        break;
      case 's':
        if (word_at(at, left, "secret")) here |= key(at, left, 6, kSecret);
        if (word_at(at, left, "ssid")) here |= key(at, left, 4, kSsid);
        break;
      case 'u':
        if (word_at(at, left, "user")) {
          here |= key(at, left, 4, kUser);
          // "/Users/" and its kin for the home folder rule.
          if (!ascii || (i > 0 && (p[i - 1] == '/' || p[i - 1] == '\\'))) here |= kHome;
        }
        break;
      case 'h':
        if (word_at(at, left, "host")) here |= key(at, left, 4, kHost);
        if (word_at(at, left, "home") && (!ascii || (i > 0 && p[i - 1] == '/'))) here |= kHome;
        break;
      case 'e':
        if (literal_at(at, left, "eyJ")) here |= kEyJ;
        break;
      case 'g':
        if (left >= 4 && at[0] == 'g' && at[1] == 'h' && at[3] == '_' &&
            (at[2] == 'p' || at[2] == 'o' || at[2] == 'u' || at[2] == 's' || at[2] == 'r')) {
          here |= kGithubPrefix;
        }
        if (literal_at(at, left, "github_pat_")) here |= kGithubPrefix;
        break;
      case '-':
        if (literal_at(at, left, "-----BEGIN")) here |= kPemBegin;
        break;
      case ':':
        if (literal_at(at, left, "://")) here |= kScheme;
        if (literal_at(at, left, "::")) here |= kIpv6Shape;
        break;
      case '.':
        if (++dotted >= 3) here |= kDottedDigits;
        break;
      default:
        // U+017F and U+212A match "s" and "k" in any case: every key word may be there.
        if (literal_at(at, left, "\xc5\xbf") || literal_at(at, left, "\xe2\x84\xaa")) {
          here |= kAnyKeyWord | kFoldsToAscii;
        }
        break;
    }
    features |= here;
    if (here & reaching) last_key = static_cast<std::ptrdiff_t>(i);
  };
  const std::size_t pairs = n == 0 ? 0 : n - 1;
  std::size_t k = 0;
  for (; k < pairs && k + 17 <= readable; k += 16) {
    unsigned hits = block_hits(p + k).candidates;
    if (pairs - k < 16) hits &= (1u << (pairs - k)) - 1;
    for (; hits; hits &= hits - 1) visit(k + static_cast<std::size_t>(__builtin_ctz(hits)));
  }
  for (std::size_t i = k; i < pairs; ++i) {
    const unsigned pair = unsigned{p[i]} << 8 | p[i + 1];
    if (kPairs[pair >> 6] >> (pair & 63) & 1) visit(i);
  }
  if ((features & kDottedDigits) && ascii && !has_dotted_quad(text)) features &= ~kDottedDigits;
  if (!ascii) features |= kNonAscii;
  const unsigned chain = longest_hex_chain(text);
  if (chain >= 6) features |= kSixGroups;
  if (chain >= 8) features |= kIpv6Shape;
  return {features, last_key, ascii};
}

// --- where a match can start ---------------------------------------------------------------

/// For rules of key words: every match starts at most two bytes (an escaped quote) before the
/// run of word bytes that holds one of its words, and at most at the word. Those positions are
/// tried one by one; in a long run the search runs from the first of them instead. The last
/// run walked back over is remembered, so no byte is walked twice.
struct WordStarts final : StartFinder {
  /// On ASCII text (`ascii`) a key rule's match starts only at a word boundary, that is at the
  /// run's first byte, or at an escaped or plain quote right before it, and only where what
  /// follows its word allows (`follows`); other places are not tried.
  WordStarts(const std::array<std::string_view, 3>& w, Follows follows, bool ascii)
      : words(w), follows_(follows), ascii_(ascii && follows != Follows::Anything) {
    // An unused word never matches: no byte with bit 0x20 set is 0. Every word has two
    // letters or more.
    for (std::size_t i = 0; i < words.size(); ++i) {
      firsts[i] = words[i].size() < 2 ? 0 : static_cast<unsigned char>(words[i][0]);
      seconds[i] = words[i].size() < 2 ? 0 : static_cast<unsigned char>(words[i][1]);
    }
  }

  Start next(std::string_view text, std::size_t from) override {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (;;) {
      if (!(have_range && from <= word_at)) {
        std::size_t k = from;
        for (;; ++k) {
          k = next_first_letter(p, k, n);
          if (k >= n) return {std::string_view::npos, false};
          const std::size_t length = holds_word(p + k, n - k);
          if (length && (!ascii_ || may_follow(p + k, n - k, length))) break;
        }
        std::size_t w = k;
        while (w > from && (kClasses[p[w - 1]] & kWordByte)) {
          if (have_run && w - 1 == run_checked) {
            w = std::max(run_start, from);
            break;
          }
          --w;
        }
        have_run = true;
        run_start = w;
        run_checked = k;
        have_range = true;
        word_at = k;
        range_start = w >= from + 2 ? w - 2 : from;
        if (k - w > kLongRun) {
          have_range = false;
          return {first_byte(p, range_start, k), false};
        }
      }
      if (!ascii_) return {first_byte(p, std::max(from, range_start), word_at), true};
      for (std::size_t q = std::max(from, range_start); q <= run_start; ++q) {
        if (q == run_start || p[q] == '\\' || p[q] == '"' || p[q] == '\'') return {q, true};
      }
      // Nothing left to try before this word: on to the next.
      have_range = false;
      from = word_at + 1;
    }
  }

 private:
  static constexpr std::size_t kLongRun = 64;

  /// The first position at or after `at` (and at most `limit`, a letter) that starts a
  /// character.
  static std::size_t first_byte(const unsigned char* p, std::size_t at, std::size_t limit) {
    while (at < limit && (p[at] & 0xc0) == 0x80) ++at;
    return at;
  }

  /// The first position at or after `k` holding the first two letters of a word, in either
  /// case (16 positions at a time), or `n`.
  std::size_t next_first_letter(const unsigned char* p, std::size_t k, std::size_t n) const {
    using Bytes = unsigned char __attribute__((vector_size(16)));
    for (; k + 17 <= n; k += 16) {
      Bytes v, w;
      std::memcpy(&v, p + k, sizeof v);
      std::memcpy(&w, p + k + 1, sizeof w);
      v |= 0x20;
      w |= 0x20;
      const auto hit = ((v == firsts[0]) & (w == seconds[0])) |
                       ((v == firsts[1]) & (w == seconds[1])) |
                       ((v == firsts[2]) & (w == seconds[2]));
      std::uint64_t halves[2];
      std::memcpy(halves, &hit, sizeof halves);
      if (halves[0] | halves[1]) break;
    }
    for (; k + 1 < n; ++k) {
      const unsigned char c = p[k] | 0x20, d = p[k + 1] | 0x20;
      for (std::size_t i = 0; i < firsts.size(); ++i) {
        if (c == firsts[i] && d == seconds[i]) return k;
      }
    }
    return n;
  }

  /// The length of the first of the words at `at`, or 0.
  std::size_t holds_word(const unsigned char* at, std::size_t left) const {
    for (const auto w : words) {
      if (w.size() < 2 || left < w.size() || (at[0] | 0x20) != static_cast<unsigned char>(w[0]) ||
          (at[1] | 0x20) != static_cast<unsigned char>(w[1])) {
        continue;
      }
      std::size_t i = 2;
      while (i < w.size() && (at[i] | 0x20) == static_cast<unsigned char>(w[i])) ++i;
      if (i == w.size()) return w.size();
    }
    return 0;
  }

  bool may_follow(const unsigned char* at, std::size_t left, std::size_t length) const {
    return follows_ == Follows::Space ? space_may_follow(at, left, length)
                                      : separator_may_follow(at, left, length);
  }

  std::array<std::string_view, 3> words;  ///< lower case
  Follows follows_;
  bool ascii_;
  std::array<unsigned char, 3> firsts{}, seconds{};  ///< their first two letters
  std::size_t run_start = 0, run_checked = 0;
  bool have_run = false;
  // The positions still to try before the word at `word_at`.
  std::size_t range_start = 0, word_at = 0;
  bool have_range = false;
};

/// For the IPv6 rule: a match starts only where a run of hex digits and colons starts (it
/// looks behind for neither a word character nor a colon), takes that run up to its end (or
/// up to a last colon before "<"), and is followed by no word character but a "%": so only
/// runs holding "::" or seven colons, and followed by no ASCII letter or "_", are tried.
struct RunStarts final : StartFinder {
  Start next(std::string_view text, std::size_t from) override {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    auto in_run = [&](std::size_t i) { return p[i] == ':' || (kClasses[p[i]] & kHexDigit); };
    std::size_t i = from;
    // Every run worth trying holds a colon.
    while (i < n) {
      const void* colon = std::memchr(p + i, ':', n - i);
      if (!colon) break;
      std::size_t begin = static_cast<std::size_t>(static_cast<const unsigned char*>(colon) - p);
      while (begin > i && in_run(begin - 1)) --begin;
      std::size_t end = begin, colons = 0;
      bool double_colon = false;
      for (; end < n && in_run(end); ++end) {
        if (p[end] != ':') continue;
        ++colons;
        if (end > begin && p[end - 1] == ':') double_colon = true;
      }
      const bool starts_run = begin == 0 || !in_run(begin - 1);
      const bool word_after = end < n && p[end] < 0x80 && (kClasses[p[end]] & kWordByte);
      if (starts_run && (double_colon || colons >= 7) && !word_after) return {begin, true};
      i = end;
    }
    return {std::string_view::npos, false};
  }
};

/// For the IPv4 rule: a match starts only at a digit (of any script) after no word character,
/// one to three digits before a dot. Digits of other scripts are non-ASCII characters here.
struct NumberStarts final : StartFinder {
  Start next(std::string_view text, std::size_t from) override {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    auto digit_length = [&](std::size_t i) -> std::size_t {
      if (p[i] >= '0' && p[i] <= '9') return 1;
      if (p[i] < 0xc0) return 0;
      std::size_t j = i + 1;
      while (j < n && (p[j] & 0xc0) == 0x80) ++j;
      return j - i;
    };
    for (std::size_t i = from; i < n; ++i) {
      if (!digit_length(i)) continue;
      if (i > 0 && p[i - 1] < 0x80 && (kClasses[p[i - 1]] & kWordByte)) continue;
      std::size_t j = i;
      for (int digits = 0; digits < 3 && j < n; ++digits) {
        const std::size_t len = digit_length(j);
        if (!len) break;
        j += len;
        if (j < n && p[j] == '.') return {i, true};
      }
    }
    return {std::string_view::npos, false};
  }
};

// --- the pieces -------------------------------------------------------------------------

/// Whether `line` holds, at or after `from`, the last line of a private key block:
/// "-----END", words of capitals and digits each after a space, the last two "PRIVATE" and
/// "KEY", then "-----".
bool has_key_end(std::string_view line, std::size_t from) {
  constexpr std::string_view kEnd = "-----END";
  auto capital_or_digit = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  for (auto at = line.find(kEnd, from); at != std::string_view::npos;
       at = line.find(kEnd, at + 1)) {
    std::size_t i = at + kEnd.size();
    std::string_view last, before_last;
    while (i < line.size() && line[i] == ' ') {
      const std::size_t word = i + 1;
      std::size_t j = word;
      while (j < line.size() && capital_or_digit(line[j])) ++j;
      if (j == word) break;
      before_last = last;
      last = line.substr(word, j - word);
      i = j;
    }
    if (before_last == "PRIVATE" && last == "KEY" && line.substr(i).starts_with("-----")) {
      return true;
    }
  }
  return false;
}

/// Cuts the text into runs of whole lines that no match reaches over (see "where a rule can
/// match") and calls `piece(text, features)` for each, in order. `reaching_words` are the key
/// words of the rules that reach over line breaks; `before_block` what the rules before the
/// private key rule need.
template <typename Piece>
Result<void, RedactionError> for_each_piece(std::string_view text, std::uint32_t reaching_words,
                                            std::uint32_t before_block, Piece&& piece) {
  std::size_t start = 0, at = 0;
  std::uint32_t features = 0;
  bool reaching = false;  // a key word above may still reach its value below
  bool in_block = false;  // a private key block above may not have ended
  while (at < text.size()) {
    const auto nl = text.find('\n', at);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line = text.substr(at, end - at);
    Scan s = scan(line, reaching_words, text.size() - at);
    // A line that no earlier rule can change (nothing else on it, no key above reaching it, no
    // private key block open) keeps its runs of hex digits and colons with their neighbours,
    // so the IPv6 rule needs one that may be an address.
    if (s.features == kIpv6Shape && s.ascii && !reaching && !in_block && !has_ipv6_run(line)) {
      s.features = 0;
    }
    // A block's last line ends it only when no rule before the block rule can have changed
    // that line.
    const bool untouched = !reaching && !(s.features & before_block);
    if (s.features & kPemBegin) {
      // The block's first line ends at the first "-----" after the last "-----BEGIN".
      const auto dashes = line.find('-', line.rfind("-----BEGIN") + 10);
      in_block = !(untouched && dashes != std::string_view::npos && has_key_end(line, dashes + 5));
    } else if (in_block) {
      in_block = !(untouched && has_key_end(line, 0));
    }
    // After a key word only what may follow a key before its value's line break, or a line
    // a key word above reaches over.
    const bool key_at_end =
        s.last_key >= 0 &&
        all_of_class(line.substr(static_cast<std::size_t>(s.last_key)), kMayFollowKey);
    reaching = key_at_end || (reaching && all_of_class(line, kMayStandBetween));
    features |= s.features;
    at = end;
    if (!reaching && !in_block) {
      if (auto r = piece(text.substr(start, end - start), features); !r) return r;
      start = end;
      features = 0;
    }
  }
  if (start < text.size()) return piece(text.substr(start), features);
  return {};
}

/// A rule list with its compiled patterns.
struct Engine {
  const RuleSet& set;
  const Compiled& compiled;
};

/// The secret rules, then (when `pseudonymize` is set) the identifier rules, each run only
/// over the pieces of valid UTF-8 `text` that hold what it needs: the same text as running
/// them in turn over the whole text.
Result<void, RedactionError> redact_valid_into(std::string_view text, bool pseudonymize,
                                               std::string& out) {
  Compiled scratch;
  const Engine engines[] = {{secret_set(), compiled_for(secret_rules(), scratch)},
                            {identifier_set(), compiled_for(identifier_rules(), scratch)}};
  const std::size_t used = pseudonymize ? 2 : 1;
  std::uint32_t reaching_words = 0, before_block = 0;
  bool block_seen = false;
  // What each rule's replacement may add (a pseudonym's digits add nothing).
  std::array<std::vector<std::uint32_t>, 2> adds;
  for (std::size_t e = 0; e < used; ++e) {
    if (engines[e].compiled.error) return fail(RedactionError{*engines[e].compiled.error});
    const RuleSet& set = engines[e].set;
    for (std::size_t i = 0; i < set.rules.size(); ++i) {
      const Where& where = set.wheres[i];
      if (where.reach == Reach::Whitespace) reaching_words |= where.needs;
      if (where.reach == Reach::Block) block_seen = true;
      if (!block_seen) before_block |= where.needs;
      const auto& action = set.actions[i];
      adds[e].push_back(action.kind == Kind::KeepPrefixPseudonym
                            ? scan(fmt::format("<{}:000000>", action.text)).features
                            : scan(action.text).features);
    }
  }

  out.clear();
  out.reserve(text.size() + text.size() / 16);
  std::string current, next;
  auto piece = [&](std::string_view part, std::uint32_t features) -> Result<void, RedactionError> {
    std::string_view now = part;
    for (std::size_t e = 0; e < used && features; ++e) {
      const RuleSet& set = engines[e].set;
      for (std::size_t i = 0; i < set.rules.size(); ++i) {
        const Where& where = set.wheres[i];
        if (!(features & where.needs)) continue;
        WordStarts words(where.words, where.follows, !(features & kNonAscii));
        NumberStarts numbers;
        RunStarts runs;
        StartFinder* starts = nullptr;
        switch (where.starts) {
          case Starts::Anywhere:
            break;
          case Starts::AtWords:
            // The finder compares ASCII letters only.
            if (!(features & kFoldsToAscii)) starts = &words;
            break;
          case Starts::AtNumbers:
            starts = &numbers;
            break;
          case Starts::AtRuns:
            starts = &runs;
            break;
        }
        const Compiled& compiled = engines[e].compiled;
        const RuleCode rule{compiled.codes[i].get(), compiled.anchored[i].get(), compiled.jit[i]};
        next.clear();
        auto matched = apply_into(rule, set.actions[i], now, next, starts);
        if (!matched) return fail(std::move(matched.error()));
        if (*matched) {
          current.swap(next);
          now = current;
          features |= adds[e][i];
        }
      }
    }
    out += now;
    return {};
  };
  return for_each_piece(text, reaching_words, before_block, piece);
}

Result<std::string, RedactionError> redact_valid(std::string_view text, bool pseudonymize) {
  std::string out;
  if (auto r = redact_valid_into(text, pseudonymize, out); !r) return fail(std::move(r.error()));
  return out;
}

}  // namespace

std::span<const RedactionRule> secret_rules() { return secret_set().rules; }
std::span<const RedactionRule> identifier_rules() { return identifier_set().rules; }

std::string pseudonym(std::string_view label, std::string_view value) {
  base::Sha256 digest;
  digest.update(kPseudonymSalt);
  digest.update(label);
  digest.update(std::string_view(":"));
  digest.update(value);
  const auto d = digest.finish();
  return fmt::format("<{}:{}>", label, hex(std::span(d).first(3)));
}

std::string hash_identifier(std::string_view value) {
  base::Sha256 digest;
  digest.update(kPseudonymSalt);
  digest.update(value);
  const auto d = digest.finish();
  return hex(d);
}

Result<std::string, RedactionError> try_redact_text(std::string_view text,
                                                    std::span<const RedactionRule> rules) {
  if (!base::is_valid_utf8(text)) {
    return fail(RedactionError{"stream did not contain valid UTF-8"});
  }
  Compiled scratch;
  const Compiled& compiled = compiled_for(rules, scratch);
  if (compiled.error) return fail(RedactionError{*compiled.error});
  std::string current(text);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    auto next = apply(compiled.codes[i].get(), rules[i].action, current);
    if (!next) return next;
    current = std::move(*next);
  }
  return current;
}

std::string redact_text(std::string_view text, std::span<const RedactionRule> rules) {
  auto r = try_redact_text(text, rules);
  return r ? std::move(*r) : std::string(kRedactionFailed);
}

Result<std::string, RedactionError> try_redact_log_text(std::string_view text, bool pseudonymize) {
  if (!base::is_valid_utf8(text)) {
    return fail(RedactionError{"stream did not contain valid UTF-8"});
  }
  return redact_valid(text, pseudonymize);
}

std::string redact_log_text(std::string_view text, bool pseudonymize) {
  auto r = base::is_valid_utf8(text) ? redact_valid(text, pseudonymize)
                                     : redact_valid(base::decode_utf8_lossy(text), pseudonymize);
  return r ? std::move(*r) : std::string(kRedactionFailed);
}

namespace {

/// The largest redaction buffer a thread keeps for its next file.
constexpr std::size_t kKeptRedactionBuffer = 64u << 20;

/// A file's bytes read for redaction: mapped where the system maps it (no copy and no memory of
/// this process's own), else read into a buffer. A mapped file must not shrink while it is read
/// (its pages would be gone): the export redacts its own staged copies, which nothing else
/// writes.
class SourceText {
 public:
  SourceText() = default;
  SourceText(const SourceText&) = delete;
  SourceText& operator=(const SourceText&) = delete;
  ~SourceText() {
    if (mapped_ != nullptr) ::munmap(mapped_, mapped_size_);
  }

  std::error_code load(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::error_code(errno, std::generic_category());
    const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
    if (S_ISREG(st.st_mode) && size > 0) {
      void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (at != MAP_FAILED) {
        ::madvise(at, size, MADV_SEQUENTIAL);
        mapped_ = at;
        mapped_size_ = size;
        return {};
      }
    }
    // Read straight into the text, sized once by the file's length (a file that grows
    // meanwhile is read on to its end).
    std::size_t length = 0;
    read_.resize(size + 1);
    for (;;) {
      if (length == read_.size()) read_.resize(read_.size() * 2);
      const ssize_t n = ::read(fd, read_.data() + length, read_.size() - length);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::error_code(errno, std::generic_category());
      }
      length += static_cast<std::size_t>(n);
    }
    read_.resize(length);
    return {};
  }

  std::string_view text() const {
    if (mapped_ != nullptr) return {static_cast<const char*>(mapped_), mapped_size_};
    return read_;
  }

 private:
  void* mapped_ = nullptr;
  std::size_t mapped_size_ = 0;
  std::string read_;
};

}  // namespace

Result<RedactedSizes, IoError> redact_file(const std::filesystem::path& source,
                                           const std::filesystem::path& destination,
                                           bool pseudonymize) {
  auto in = platform::open_for_read(source);
  if (!in) return fail(IoError::of(in.error()));
  SourceText source_text;
  if (const std::error_code e = source_text.load(in->fd())) return fail(IoError::of(e));
  in->close();
  const std::string_view text = source_text.text();
  if (!base::is_valid_utf8(text)) {
    return fail(
        IoError::refusal(std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8"));
  }
  // The redacted text is made in a buffer each thread keeps from file to file (an export
  // redacts many files of about the same size on the same workers): its pages are not taken
  // and given back for every file. A buffer grown past a large file's size is not kept.
  thread_local std::string redacted;
  struct Release {
    std::string& buffer;
    ~Release() {
      if (buffer.capacity() > kKeptRedactionBuffer) std::string().swap(buffer);
    }
  } release{redacted};
  if (auto r = redact_valid_into(text, pseudonymize, redacted); !r) {
    return fail(IoError::refusal(std::errc::io_error, r.error().message));
  }

  std::filesystem::path dir = destination.parent_path();
  std::error_code ec;
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(IoError::of(ec));
  } else {
    dir = ".";
  }
  auto tmp = platform::create_temp_file(dir, ".tmp");
  if (!tmp) return fail(IoError::of(tmp.error()));
  auto discard = [&](std::error_code error) {
    tmp->file.close();
    ::unlink(tmp->path.c_str());
    return fail(IoError::of(error));
  };
  if (auto e = tmp->file.write_all(redacted)) return discard(e);
  if (auto e = tmp->file.sync()) return discard(e);
  tmp->file.close();
  if (::rename(tmp->path.c_str(), destination.c_str()) != 0) {
    return discard(std::error_code(errno, std::generic_category()));
  }
  return RedactedSizes{text.size(), redacted.size()};
}

}  // namespace ovix::doctor
