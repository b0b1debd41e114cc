// The redaction engine: compiles the rule lists once (PCRE2, with JIT where the system has
// it), runs one rule over a text from the places its finder gives, and runs the lists piece by
// piece as the scanner cuts the text. Every failure of the engine is an error, never a text
// passed on unredacted.

#include "doctor/redaction.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "base/text/utf8.hpp"
#include "doctor/redaction_internal.hpp"

namespace ovix::doctor {
namespace internal {
namespace {

using Kind = RedactionActionKind;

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

/// A rule list with its compiled patterns.
struct Engine {
  const RuleSet& set;
  const Compiled& compiled;
};

Result<std::string, RedactionError> redact_valid(std::string_view text, bool pseudonymize) {
  std::string out;
  if (auto r = redact_valid_into(text, pseudonymize, out); !r) return fail(std::move(r.error()));
  return out;
}

}  // namespace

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

}  // namespace internal

Result<std::string, RedactionError> try_redact_text(std::string_view text,
                                                    std::span<const RedactionRule> rules) {
  if (!base::is_valid_utf8(text)) {
    return fail(RedactionError{"stream did not contain valid UTF-8"});
  }
  internal::Compiled scratch;
  const internal::Compiled& compiled = internal::compiled_for(rules, scratch);
  if (compiled.error) return fail(RedactionError{*compiled.error});
  std::string current(text);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    auto next = internal::apply(compiled.codes[i].get(), rules[i].action, current);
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
  return internal::redact_valid(text, pseudonymize);
}

std::string redact_log_text(std::string_view text, bool pseudonymize) {
  auto r = base::is_valid_utf8(text)
               ? internal::redact_valid(text, pseudonymize)
               : internal::redact_valid(base::decode_utf8_lossy(text), pseudonymize);
  return r ? std::move(*r) : std::string(kRedactionFailed);
}

}  // namespace ovix::doctor
