#include "doctor/redaction.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

struct RuleSet {
  std::vector<std::string> patterns;
  std::vector<RedactionRule> rules;

  void add(std::string pattern, RedactionAction action) {
    patterns.push_back(std::move(pattern));
    actions.push_back(action);
  }
  void seal() {
    for (std::size_t i = 0; i < patterns.size(); ++i) rules.push_back({patterns[i], actions[i]});
  }
  std::vector<RedactionAction> actions;
};

const RuleSet& secret_set() {
  static const RuleSet set = [] {
    RuleSet s;
    // The listed secret rules.
    s.add(R"re(\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)re", {Kind::replace_match, "<jwt>"});
    s.add(R"re((?i)(\bbearer\s+)[A-Za-z0-9._~+/=-]{8,})re", {Kind::keep_prefix, "<bearer-token>"});
    s.add(R"re((?i)((?:\blicense\b|\blicense[_-]?key\b)\s*[:=]\s*['"]?)([^\s,'"\]})>]+))re",
          {Kind::keep_prefix, "<license>"});
    s.add(R"re((?i)((?:\bpassword\b|\bpasswd\b)\s*[:=]\s*['"]?)([^\s,'"\]})>]+))re",
          {Kind::keep_prefix, "<password>"});
    s.add(R"re((?i)((?:\bapi[_-]?key\b)\s*[:=]\s*['"]?)([^\s,'"\]})>]+))re",
          {Kind::keep_prefix, "<api-key>"});
    s.add(R"re((?i)((?:\btoken\b|\baccess[_-]?token\b|\brefresh[_-]?token\b)\s*[:=]\s*['"]?)([^\s,'"\]})>]+))re",
          {Kind::keep_prefix, "<token>"});
    s.add(R"re(\bAKIA[0-9A-Z]{16}\b)re", {Kind::replace_match, "<aws-key>"});
    // Ours: what the listed rules let through.
    s.add(R"re(-----BEGIN(?: [A-Z0-9]+)* PRIVATE KEY-----(?:[\s\S]*?-----END(?: [A-Z0-9]+)* PRIVATE KEY-----|[\s\S]*))re",
          {Kind::replace_match, "<private-key>"});
    s.add(R"re(\b(?:gh[pousr]_[A-Za-z0-9]{16,}|github_pat_[A-Za-z0-9_]{16,}))re",
          {Kind::replace_match, "<github-token>"});
    s.add(R"re((?i)(\bauthorization\b(?:\\?["'])?\s*[:=]\s*(?:\\?["'])?(?:token|basic)\s+)([^\s,'"\\]+))re",
          {Kind::keep_prefix, "<credentials>"});
    s.add(R"re((?i)(\b[a-z][a-z0-9+.-]*://)[^\s/?#@"'<>]+@)re", {Kind::keep_prefix, "<credentials>@"});
    s.add(key_value_pattern("license|license[_-]?key"), {Kind::keep_prefix, "<license>"});
    s.add(key_value_pattern("password|passwd"), {Kind::keep_prefix, "<password>"});
    s.add(key_value_pattern("api[_-]?key"), {Kind::keep_prefix, "<api-key>"});
    s.add(key_value_pattern("token|access[_-]?token|refresh[_-]?token"), {Kind::keep_prefix, "<token>"});
    s.add(key_value_pattern("secret|client[_-]?secret"), {Kind::keep_prefix, "<secret>"});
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
          {Kind::keep_prefix_pseudonym, "user"});
    s.add(R"re((?i)(/home/|/Users/|\\Users\\|/Users\\|:\\Users\\|:/Users/)([^/\\\s"'()\[\]{}<>,]+))re",
          {Kind::keep_prefix_pseudonym, "user"});
    s.add(R"re((?i)((?:\bhostname|\bhost)\s*[:=]\s*['"]?)([^\s,'"\]})>]+))re",
          {Kind::keep_prefix_pseudonym, "host"});
    s.add(R"re((?i)((?:\bssid|\bwifi[_-]?ssid)\s*[:=]\s*['"]?)([^\s,'"\]})>]+))re",
          {Kind::keep_prefix_pseudonym, "ssid"});
    s.add(R"re(\b(?:25[0-5]|2[0-4]\d|1?\d?\d)(?:\.(?:25[0-5]|2[0-4]\d|1?\d?\d)){3}\b)re",
          {Kind::replace_match, "<ipv4>"});
    s.add(R"re((?i)\b[0-9a-f]{2}(?::[0-9a-f]{2}){5}\b)re", {Kind::replace_match, "<mac>"});
    // Ours: quoted and glued keys, quoted values, IPv6 (full, or compressed with "::", with a
    // zone and an embedded IPv4 address already replaced).
    s.add(key_value_pattern("user|username"), {Kind::keep_prefix_pseudonym, "user"});
    s.add(key_value_pattern("host|hostname"), {Kind::keep_prefix_pseudonym, "host"});
    s.add(key_value_pattern("ssid|wifi[_-]?ssid"), {Kind::keep_prefix_pseudonym, "ssid"});
    s.add(R"re((?i)(?<![\w:])(?:(?:[0-9a-f]{1,4}:){7}[0-9a-f]{1,4}|(?:[0-9a-f]{1,4}:){1,7}:(?:[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,5})?|::[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,6})(?:%[\w.-]+)?(?::<ipv4>)?(?![\w:]))re",
          {Kind::replace_match, "<ipv6>"});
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

/// One rule over the whole text.
Result<std::string, RedactionError> apply(const pcre2_code* code, const RedactionAction& action,
                                          std::string_view text) {
  Matcher& m = matcher();
  if (!m.ready()) return fail(RedactionError{"out of memory for the pattern matcher"});
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::string out;
  std::size_t copied = 0, offset = 0;
  while (offset <= text.size()) {
    const int rc = pcre2_match(code, subject, text.size(), offset, PCRE2_NO_UTF_CHECK, m.data,
                               m.context);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) return fail(RedactionError{pcre2_message(rc)});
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
  return out;
}

Result<std::string, RedactionError> redact_valid(std::string_view text, bool pseudonymize) {
  auto secrets = try_redact_text(text, secret_rules());
  if (!secrets || !pseudonymize) return secrets;
  return try_redact_text(*secrets, identifier_rules());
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
