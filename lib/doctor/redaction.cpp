#include "doctor/redaction.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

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
  return fmt::format(R"re((?i)((?<!<)(?:\\?["'])?\b(?:\w+_)?(?:{})\b(?:\\?["'])?\s*[:=]\s*(?:\\?["'])?){})re",
                     words, kValue);
}

// --- where a rule can match --------------------------------------------------------------
//
// Most log lines hold nothing any rule redacts. Each rule names what its every match needs
// (a key word, a literal, enough dots or colons between digits); a rule runs only over pieces
// of the text that hold it. The pieces are runs of whole lines: the text is cut after a line
// only where no match can reach over the cut. Only two kinds of match span lines: a key and
// its value with whitespace (line breaks included) between them, and a private key block. So
// a cut is made after a line unless a key word seen on it, or on a line before it followed
// only by lines of what may stand between a key and its value, could still reach its value
// below; or a private key block begun above has not surely ended. Every lookaround of the
// rules sees the line break before or after a cut as it sees the start or end of the text,
// and no replacement joins two words or makes a line break, so each piece is redacted as the
// whole text would be there.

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
};

/// How far a rule's matches reach.
enum class Reach : std::uint8_t {
  line,        ///< within one line
  whitespace,  ///< over line breaks, in the whitespace after its key word
  block,       ///< from a private key's first line to its last
};

struct RuleSet {
  std::vector<std::string> patterns;
  std::vector<RedactionAction> actions;
  std::vector<std::uint32_t> needs;  ///< a match needs one of these features
  std::vector<Reach> reaches;
  std::vector<RedactionRule> rules;

  void add(std::string pattern, RedactionAction action, std::uint32_t need,
           Reach reach = Reach::line) {
    patterns.push_back(std::move(pattern));
    actions.push_back(action);
    needs.push_back(need);
    reaches.push_back(reach);
  }
  void seal() {
    for (std::size_t i = 0; i < patterns.size(); ++i) rules.push_back({patterns[i], actions[i]});
  }
};

const RuleSet& secret_set() {
  static const RuleSet set = [] {
    RuleSet s;
    // The listed secret rules.
    s.add(R"re(\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)re", {Kind::replace_match, "<jwt>"}, kEyJ);
    s.add(R"re((?i)(\bbearer\s+)[A-Za-z0-9._~+/=-]{8,})re", {Kind::keep_prefix, "<bearer-token>"}, kBearer,
          Reach::whitespace);
    s.add(R"re((?i)((?:\blicense\b|\blicense[_-]?key\b)\s*[:=]\s*['"]?)([^\s,'"\]})>]+))re",
          {Kind::keep_prefix, "<license>"}, kLicense, Reach::whitespace);
    s.add(R"re((?i)((?:\bpassword\b|\bpasswd\b)\s*[:=]\s*['"]?)([^\s,'"\]})>]+))re",
          {Kind::keep_prefix, "<password>"}, kPassw, Reach::whitespace);
    s.add(R"re((?i)((?:\bapi[_-]?key\b)\s*[:=]\s*['"]?)([^\s,'"\]})>]+))re",
          {Kind::keep_prefix, "<api-key>"}, kApi, Reach::whitespace);
    s.add(R"re((?i)((?:\btoken\b|\baccess[_-]?token\b|\brefresh[_-]?token\b)\s*[:=]\s*['"]?)([^\s,'"\]})>]+))re",
          {Kind::keep_prefix, "<token>"}, kToken, Reach::whitespace);
    s.add(R"re(\bAKIA[0-9A-Z]{16}\b)re", {Kind::replace_match, "<aws-key>"}, kAkia);
    // Ours: what the listed rules let through.
    s.add(R"re(-----BEGIN(?: [A-Z0-9]+)* PRIVATE KEY-----(?:[\s\S]*?-----END(?: [A-Z0-9]+)* PRIVATE KEY-----|[\s\S]*))re",
          {Kind::replace_match, "<private-key>"}, kPemBegin, Reach::block);
    s.add(R"re(\b(?:gh[pousr]_[A-Za-z0-9]{16,}|github_pat_[A-Za-z0-9_]{16,}))re",
          {Kind::replace_match, "<github-token>"}, kGithubPrefix);
    s.add(R"re((?i)(\bauthorization\b(?:\\?["'])?\s*[:=]\s*(?:\\?["'])?(?:token|basic)\s+)([^\s,'"\\]+))re",
          {Kind::keep_prefix, "<credentials>"}, kAuthorization,
          Reach::whitespace);
    s.add(R"re((?i)(\b[a-z][a-z0-9+.-]*://)[^\s/?#@"'<>]+@)re", {Kind::keep_prefix, "<credentials>@"},
          kScheme);
    s.add(key_value_pattern("license|license[_-]?key"), {Kind::keep_prefix, "<license>"}, kLicense,
          Reach::whitespace);
    s.add(key_value_pattern("password|passwd"), {Kind::keep_prefix, "<password>"}, kPassw,
          Reach::whitespace);
    s.add(key_value_pattern("api[_-]?key"), {Kind::keep_prefix, "<api-key>"}, kApi,
          Reach::whitespace);
    s.add(key_value_pattern("token|access[_-]?token|refresh[_-]?token"), {Kind::keep_prefix, "<token>"},
          kToken, Reach::whitespace);
    s.add(key_value_pattern("secret|client[_-]?secret"), {Kind::keep_prefix, "<secret>"}, kSecret,
          Reach::whitespace);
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
          {Kind::keep_prefix_pseudonym, "user"}, kUser, Reach::whitespace);
    s.add(R"re((?i)(/home/|/Users/|\\Users\\|/Users\\|:\\Users\\|:/Users/)([^/\\\s"'()\[\]{}<>,]+))re",
          {Kind::keep_prefix_pseudonym, "user"}, kHome | kUser);
    s.add(R"re((?i)((?:\bhostname|\bhost)\s*[:=]\s*['"]?)([^\s,'"\]})>]+))re",
          {Kind::keep_prefix_pseudonym, "host"}, kHost, Reach::whitespace);
    s.add(R"re((?i)((?:\bssid|\bwifi[_-]?ssid)\s*[:=]\s*['"]?)([^\s,'"\]})>]+))re",
          {Kind::keep_prefix_pseudonym, "ssid"}, kSsid, Reach::whitespace);
    s.add(R"re(\b(?:25[0-5]|2[0-4]\d|1?\d?\d)(?:\.(?:25[0-5]|2[0-4]\d|1?\d?\d)){3}\b)re",
          {Kind::replace_match, "<ipv4>"}, kDottedDigits);
    s.add(R"re((?i)\b[0-9a-f]{2}(?::[0-9a-f]{2}){5}\b)re", {Kind::replace_match, "<mac>"},
          kSixGroups);
    // Ours: quoted and glued keys, quoted values, IPv6 (full, or compressed with "::", with a
    // zone and an embedded IPv4 address already replaced).
    s.add(key_value_pattern("user|username"), {Kind::keep_prefix_pseudonym, "user"}, kUser,
          Reach::whitespace);
    s.add(key_value_pattern("host|hostname"), {Kind::keep_prefix_pseudonym, "host"}, kHost,
          Reach::whitespace);
    s.add(key_value_pattern("ssid|wifi[_-]?ssid"), {Kind::keep_prefix_pseudonym, "ssid"}, kSsid,
          Reach::whitespace);
    s.add(R"re((?i)(?<![\w:])(?:(?:[0-9a-f]{1,4}:){7}[0-9a-f]{1,4}|(?:[0-9a-f]{1,4}:){1,7}:(?:[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,5})?|::[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,6})(?:%[\w.-]+)?(?::<ipv4>)?(?![\w:]))re",
          {Kind::replace_match, "<ipv6>"}, kIpv6Shape);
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
  std::optional<std::string> error;
};

Compiled compile(std::span<const RedactionRule> rules) {
  Compiled out;
  for (const auto& rule : rules) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    Code c(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rule.pattern.data()), rule.pattern.size(),
                         PCRE2_UTF | PCRE2_UCP, &code, &offset, nullptr));
    if (!c) {
      out.error = fmt::format("pattern {:?} at {}: {}", std::string(rule.pattern), offset,
                              pcre2_message(code));
      return out;
    }
    // Without JIT support the interpreter runs the same pattern.
    (void)pcre2_jit_compile(c.get(), PCRE2_JIT_COMPLETE);
    out.codes.push_back(std::move(c));
  }
  return out;
}

/// Compiled once for the built-in lists (thread-safe static initialisation); other lists
/// are compiled per call into `scratch`.
const Compiled& compiled_for(std::span<const RedactionRule> rules, Compiled& scratch) {
  if (rules.data() == secret_set().rules.data() && rules.size() == secret_set().rules.size()) {
    static const Compiled c = compile(secret_set().rules);
    return c;
  }
  if (rules.data() == identifier_set().rules.data() &&
      rules.size() == identifier_set().rules.size()) {
    static const Compiled c = compile(identifier_set().rules);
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

/// One rule over `text`, its output appended to `out`; whether it matched at all.
Result<bool, RedactionError> apply_into(const pcre2_code* code, const RedactionAction& action,
                                        std::string_view text, std::string& out) {
  Matcher& m = matcher();
  if (!m.ready()) return fail(RedactionError{"out of memory for the pattern matcher"});
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  bool matched = false;
  std::size_t copied = 0, offset = 0;
  while (offset <= text.size()) {
    const int rc = pcre2_match(code, subject, text.size(), offset, PCRE2_NO_UTF_CHECK, m.data,
                               m.context);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) return fail(RedactionError{pcre2_message(rc)});
    matched = true;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.data);
    const std::size_t start = ov[0], end = ov[1];
    auto group = [&](int n) -> std::string_view {
      if (rc <= n || ov[2 * n] == PCRE2_UNSET) return {};
      return text.substr(ov[2 * n], ov[2 * n + 1] - ov[2 * n]);
    };
    out.append(text, copied, start - copied);
    switch (action.kind) {
      case Kind::replace_match:
        out += action.text;
        break;
      case Kind::keep_prefix:
        out += group(1);
        out += action.text;
        break;
      case Kind::keep_prefix_pseudonym:
        out += group(1);
        out += pseudonym(action.text, group(2));
        break;
    }
    copied = end;
    if (end > start) {
      offset = end;
    } else {
      // An empty match: step over one whole character.
      if (start >= text.size()) break;
      const auto step = base::next_utf8(text.substr(start));
      offset = start + std::max<std::size_t>(1, step.length);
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
  auto matched = apply_into(code, action, text, out);
  if (!matched) return fail(std::move(matched.error()));
  return out;
}

// --- the scanner ---------------------------------------------------------------------------

/// Byte classes of the scanner.
enum ByteClass : std::uint8_t {
  kHexDigit = 1u << 0,
  kMayStandBetween = 1u << 1,  ///< may stand between a key word and its value (see below)
  kStartsWord = 1u << 2,       ///< may start a key word or literal
};

/// What may stand on a line between a key word above it and the value below it: whitespace
/// (every ASCII control character, to be safe), separators, quotes and the backslash that
/// escapes them, the letters of a scheme word ("token", "basic"), and any non-ASCII character
/// (Unicode spaces). A line holding anything else ends any such match on it.
constexpr bool may_stand_between(unsigned c) {
  return c < 0x20 || c == 0x7f || c >= 0x80 || c == ' ' || c == ':' || c == '=' || c == '"' ||
         c == '\'' || c == '\\' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr auto kClasses = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    std::uint8_t v = 0;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) v |= kHexDigit;
    if (may_stand_between(c)) v |= kMayStandBetween;
    for (const char s : std::string_view("bBlLpPaAtTsSuUhHeEg-:.\xc5\xe2")) {
      if (static_cast<unsigned char>(s) == c) v |= kStartsWord;
    }
    t[c] = v;
  }
  return t;
}();

/// `word` (lower case) at the start of `rest`, in any case.
bool starts_with_word(std::string_view rest, std::string_view word) {
  if (rest.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if ((static_cast<unsigned char>(rest[i]) | 0x20) != static_cast<unsigned char>(word[i])) {
      return false;
    }
  }
  return true;
}

struct Scan {
  std::uint32_t features = 0;
  bool only_between = true;  ///< every byte may stand between a key word and its value
};

/// The features of `text` (a line or several).
Scan scan(std::string_view text) {
  Scan out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  unsigned dotted = 0;
  // The colon-joined runs of hex digits: completed groups before the current run.
  unsigned groups = 0, run = 0;
  auto end_run = [&](unsigned c) {
    if (run > 0) {
      const unsigned chain = groups + 1;
      if (chain >= 6) out.features |= kSixGroups;
      if (chain >= 8) out.features |= kIpv6Shape;
      groups = c == ':' ? chain : 0;
    } else {
      groups = 0;
    }
    run = 0;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned c = p[i];
    const std::uint8_t cls = kClasses[c];
    if (!(cls & kMayStandBetween)) out.only_between = false;
    if (cls & kHexDigit) {
      ++run;
    } else {
      end_run(c);
    }
    if (!(cls & kStartsWord)) continue;
    const std::string_view rest(text.data() + i, n - i);
    switch (c | 0x20) {
      case 'b':
        if (starts_with_word(rest, "bearer")) out.features |= kBearer;
        break;
      case 'l':
        if (starts_with_word(rest, "license")) out.features |= kLicense;
        break;
      case 'p':
        if (starts_with_word(rest, "passw")) out.features |= kPassw;
        break;
      case 'a':
        if (starts_with_word(rest, "api")) out.features |= kApi;
        if (starts_with_word(rest, "authorization")) out.features |= kAuthorization;
        if (rest.starts_with("AKIA")) out.features |= kAkia;
        break;
      case 't':
        if (starts_with_word(rest, "token")) out.features |= kToken;
        break;
      case 's':
        if (starts_with_word(rest, "secret")) out.features |= kSecret;
        if (starts_with_word(rest, "ssid")) out.features |= kSsid;
        break;
      case 'u':
        if (starts_with_word(rest, "user")) out.features |= kUser;
        break;
      case 'h':
        if (starts_with_word(rest, "host")) out.features |= kHost;
        if (starts_with_word(rest, "home")) out.features |= kHome;
        break;
      case 'e':
        if (rest.starts_with("eyJ")) out.features |= kEyJ;
        break;
      case 'g':
        if (rest.size() >= 4 && rest[1] == 'h' && rest[3] == '_' &&
            std::string_view("pousr").find(rest[2]) != std::string_view::npos) {
          out.features |= kGithubPrefix;
        }
        if (rest.starts_with("github_pat_")) out.features |= kGithubPrefix;
        break;
      case '-':
        if (rest.starts_with("-----BEGIN")) out.features |= kPemBegin;
        break;
      case ':':
        if (rest.starts_with("://")) out.features |= kScheme;
        if (rest.starts_with("::")) out.features |= kIpv6Shape;
        break;
      case '.':
        if (i + 1 < n && ((p[i + 1] >= '0' && p[i + 1] <= '9') || p[i + 1] >= 0x80) &&
            ++dotted >= 3) {
          out.features |= kDottedDigits;
        }
        break;
      default:
        // U+017F and U+212A match "s" and "k" in any case: every key word may be there.
        if (rest.starts_with("\xc5\xbf") || rest.starts_with("\xe2\x84\xaa")) {
          out.features |= kAnyKeyWord;
        }
        break;
    }
  }
  end_run(0);
  return out;
}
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
    const Scan s = scan(line);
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
    reaching = (s.features & reaching_words) || (reaching && s.only_between);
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
Result<std::string, RedactionError> redact_valid(std::string_view text, bool pseudonymize) {
  Compiled scratch;
  const Engine engines[] = {{secret_set(), compiled_for(secret_rules(), scratch)},
                            {identifier_set(), compiled_for(identifier_rules(), scratch)}};
  const std::size_t used = pseudonymize ? 2 : 1;
  std::uint32_t reaching_words = 0, before_block = 0;
  bool block_seen = false;
  for (std::size_t e = 0; e < used; ++e) {
    if (engines[e].compiled.error) return fail(RedactionError{*engines[e].compiled.error});
    const RuleSet& set = engines[e].set;
    for (std::size_t i = 0; i < set.rules.size(); ++i) {
      if (set.reaches[i] == Reach::whitespace) reaching_words |= set.needs[i];
      if (set.reaches[i] == Reach::block) block_seen = true;
      if (!block_seen) before_block |= set.needs[i];
    }
  }

  std::string out;
  out.reserve(text.size() + text.size() / 16);
  std::string current, next;
  auto piece = [&](std::string_view part,
                   std::uint32_t features) -> Result<void, RedactionError> {
    std::string_view now = part;
    for (std::size_t e = 0; e < used && features; ++e) {
      const RuleSet& set = engines[e].set;
      for (std::size_t i = 0; i < set.rules.size(); ++i) {
        if (!(features & set.needs[i])) continue;
        next.clear();
        auto matched = apply_into(engines[e].compiled.codes[i].get(), set.actions[i], now, next);
        if (!matched) return fail(std::move(matched.error()));
        if (*matched) {
          current.swap(next);
          now = current;
          features = scan(now).features;
        }
      }
    }
    out += now;
    return {};
  };
  if (auto r = for_each_piece(text, reaching_words, before_block, piece); !r) {
    return fail(std::move(r.error()));
  }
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

Result<std::string, RedactionError> try_redact_log_text(std::string_view text,
                                                        bool pseudonymize) {
  if (!base::is_valid_utf8(text)) {
    return fail(RedactionError{"stream did not contain valid UTF-8"});
  }
  return redact_valid(text, pseudonymize);
}

std::string redact_log_text(std::string_view text, bool pseudonymize) {
  auto r = base::is_valid_utf8(text)
               ? redact_valid(text, pseudonymize)
               : redact_valid(base::decode_utf8_lossy(text), pseudonymize);
  return r ? std::move(*r) : std::string(kRedactionFailed);
}

Result<RedactedSizes, IoError> redact_file(const std::filesystem::path& source,
                                           const std::filesystem::path& destination,
                                           bool pseudonymize) {
  auto in = platform::open_for_read(source);
  if (!in) return fail(IoError::of(in.error()));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in->fd(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::of(std::error_code(errno, std::generic_category())));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  in->close();
  if (!base::is_valid_utf8(text)) {
    return fail(IoError::refusal(std::errc::illegal_byte_sequence,
                                 "stream did not contain valid UTF-8"));
  }
  auto redacted = redact_valid(text, pseudonymize);
  if (!redacted) return fail(IoError::refusal(std::errc::io_error, redacted.error().message));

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
  if (auto e = tmp->file.write_all(*redacted)) return discard(e);
  if (auto e = tmp->file.sync()) return discard(e);
  tmp->file.close();
  if (::rename(tmp->path.c_str(), destination.c_str()) != 0) {
    return discard(std::error_code(errno, std::generic_category()));
  }
  return RedactedSizes{text.size(), redacted->size()};
}

}  // namespace ovix::doctor
