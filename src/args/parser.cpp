#include "args/parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "args/help.hpp"
#include "args/suggest.hpp"
#include "base/text/utf8.hpp"

namespace ovix::cli::args {
namespace {

StyledText quoted(Style style, std::string_view text) {
  StyledText t;
  t.plain("'").push(style, text).plain("'");
  return t;
}

std::string join_names(const std::vector<std::string>& names) {
  return fmt::format("{}", fmt::join(names, ", "));
}

class Parser {
 public:
  Parser(const Command& root, const std::vector<std::string>& argv, std::size_t help_width)
      : argv_(argv), help_width_(help_width) {
    chain_.push_back(&root);
    levels_.push_back(&root_matches_);
    after_.push_back(0);
  }

  Result<Matches, ParseError> run() {
    for (next_ = 1; next_ < argv_.size();) {
      const std::string& tok = argv_[next_++];
      ++after_.back();
      if (!base::is_valid_utf8(tok)) return fail(invalid_utf8());
      if (!trailing_ && tok == "--") {
        trailing_ = true;
        continue;
      }
      if (!trailing_ && tok.size() > 2 && tok.starts_with("--")) {
        if (auto e = long_option(tok)) return fail(std::move(*e));
      } else if (!trailing_ && tok.size() > 1 && tok[0] == '-') {
        if (auto e = short_options(tok)) return fail(std::move(*e));
      } else {
        if (auto e = word(tok)) return fail(std::move(*e));
      }
      if (help_) return fail(std::move(*help_));
    }
    if (auto e = validate()) return fail(std::move(*e));
    return std::move(root_matches_);
  }

 private:
  const Command& cmd() const { return *chain_.back(); }

  StyledText usage() const { return usage_line(chain_); }

  ParseError invalid_utf8() const {
    return make_error(ErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments",
                      usage());
  }

  std::optional<ParseError> show_help(bool long_form) {
    ParseError e;
    e.kind = ErrorKind::DisplayHelp;
    e.text = render_help(chain_, long_form, help_width_);
    help_ = std::move(e);
    return std::nullopt;
  }

  bool has_free_positional() const {
    std::size_t n = 0;
    for (const Arg& a : cmd().args) {
      if (a.is_positional()) ++n;
    }
    return positional_index_ < n;
  }

  ParseError unknown_argument(const std::string& tok, std::optional<std::string> suggestion) const {
    StyledText msg;
    msg.plain("unexpected argument ").append(quoted(Style::Invalid, tok)).plain(" found");
    std::vector<StyledText> tips;
    if (suggestion) {
      StyledText t;
      t.plain("a similar argument exists: ").append(quoted(Style::Valid, *suggestion));
      tips.push_back(std::move(t));
    } else if (tok.starts_with("-") && has_free_positional()) {
      StyledText t;
      t.plain("to pass ").append(quoted(Style::Invalid, tok)).plain(" as a value, use ");
      t.append(quoted(Style::Valid, "-- " + tok));
      tips.push_back(std::move(t));
    }
    ParseError e = make_error(ErrorKind::UnknownArgument, msg, tips, usage());
    e.invalid_arg = tok;
    e.suggested_arg = std::move(suggestion);
    return e;
  }

  std::optional<ParseError> long_option(const std::string& tok) {
    std::string name = tok.substr(2);
    std::optional<std::string> inline_value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "help" && !inline_value) return show_help(true);
    const Arg* arg = cmd().find_long(name);
    if (arg == nullptr) {
      std::vector<std::string> candidates;
      for (const Arg& a : cmd().args) {
        if (!a.is_positional() && !a.hidden && !a.long_name.empty())
          candidates.push_back(a.long_name);
      }
      const std::vector<std::string> similar = did_you_mean(name, candidates);
      std::optional<std::string> suggestion;
      if (!similar.empty()) suggestion = "--" + similar.front();
      return unknown_argument(inline_value ? "--" + name : tok, std::move(suggestion));
    }
    if (!arg->takes_value()) {
      if (inline_value) {
        StyledText msg;
        msg.plain("unexpected value ").append(quoted(Style::Invalid, *inline_value));
        msg.plain(" for ").append(quoted(Style::Literal, arg->display_name()));
        msg.plain(" found; no more were expected");
        ParseError e = make_error(ErrorKind::TooManyValues, msg, {}, usage());
        e.invalid_arg = "--" + name;
        return e;
      }
      return store(*arg, std::nullopt);
    }
    if (inline_value) return store(*arg, *inline_value);
    return take_value(*arg);
  }

  std::optional<ParseError> take_value(const Arg& arg) {
    if (next_ < argv_.size()) {
      const std::string& v = argv_[next_];
      const bool looks_like_option = v.size() > 1 && v[0] == '-';
      if (!looks_like_option || (arg.allow_negative_numbers && looks_like_negative_number(v))) {
        ++next_;
        ++after_.back();
        if (!base::is_valid_utf8(v)) return invalid_utf8();
        return store(arg, v);
      }
    }
    StyledText msg;
    msg.plain("a value is required for ").append(quoted(Style::Literal, arg.display_name()));
    msg.plain(" but none was supplied");
    if (!arg.possible_values.empty()) {
      msg.plain("\n  [possible values: ").push(Style::Valid, join_names(arg.possible_values));
      msg.plain("]");
    }
    ParseError e = make_error(ErrorKind::InvalidValue, msg, {}, {});
    e.invalid_arg = arg.display_name();
    return e;
  }

  std::optional<ParseError> short_options(const std::string& tok) {
    for (std::size_t i = 1; i < tok.size(); ++i) {
      const char c = tok[i];
      if (c == 'h') {
        return show_help(false);
      }
      const Arg* arg = cmd().find_short(c);
      if (arg == nullptr) {
        return unknown_argument(i == 1 && tok.size() > 2 && looks_like_negative_number(tok)
                                    ? tok
                                    : std::string("-") + c,
                                std::nullopt);
      }
      if (!arg->takes_value()) {
        if (auto e = store(*arg, std::nullopt)) return e;
        continue;
      }
      std::string rest = tok.substr(i + 1);
      if (!rest.empty() && rest[0] == '=') rest.erase(0, 1);
      if (!rest.empty() || (i + 1 < tok.size())) return store(*arg, rest);
      return take_value(*arg);
    }
    return std::nullopt;
  }

  std::optional<ParseError> word(const std::string& tok) {
    if (!trailing_ && positional_index_ == 0) {
      if (const Command* sub = cmd().find_subcommand(tok)) {
        levels_.push_back(&levels_.back()->set_subcommand(sub->name));
        chain_.push_back(sub);
        after_.push_back(0);
        positional_index_ = 0;
        return std::nullopt;
      }
    }
    std::size_t n = 0;
    for (const Arg& a : cmd().args) {
      if (!a.is_positional()) continue;
      if (n++ == positional_index_) {
        ++positional_index_;
        return store(a, tok);
      }
    }
    if (!trailing_ && !cmd().subcommands.empty()) {
      const std::vector<std::string> similar = did_you_mean(tok, cmd().visible_subcommand_names());
      StyledText msg;
      msg.plain("unrecognized subcommand ").append(quoted(Style::Invalid, tok));
      std::vector<StyledText> tips;
      if (!similar.empty()) {
        StyledText t;
        if (similar.size() == 1) {
          t.plain("a similar subcommand exists: ").append(quoted(Style::Valid, similar.front()));
        } else {
          t.plain("some similar subcommands exist: ");
          for (std::size_t i = 0; i < similar.size(); ++i) {
            if (i > 0) t.plain(", ");
            t.append(quoted(Style::Valid, similar[i]));
          }
        }
        tips.push_back(std::move(t));
      }
      ParseError e = make_error(ErrorKind::InvalidSubcommand, msg, tips, usage());
      e.invalid_arg = tok;
      e.suggested_subcommands = similar;
      return e;
    }
    return unknown_argument(tok, std::nullopt);
  }

  Matches& owner_of(const Arg& arg) {
    if (arg.global && arg.owner_depth >= 0 &&
        static_cast<std::size_t>(arg.owner_depth) < levels_.size()) {
      return *levels_[static_cast<std::size_t>(arg.owner_depth)];
    }
    return *levels_.back();
  }

  std::optional<ParseError> check_value(const Arg& arg, const std::string& v) const {
    if (!arg.possible_values.empty()) {
      bool ok = false;
      for (const std::string& p : arg.possible_values) ok = ok || p == v;
      if (!ok) {
        StyledText msg;
        msg.plain("invalid value ").append(quoted(Style::Invalid, v)).plain(" for ");
        msg.append(quoted(Style::Literal, arg.display_name()));
        msg.plain("\n  [possible values: ").push(Style::Valid, join_names(arg.possible_values));
        msg.plain("]");
        const std::vector<std::string> similar = did_you_mean(v, arg.possible_values);
        std::vector<StyledText> tips;
        if (!similar.empty()) {
          StyledText t;
          t.plain("a similar value exists: ").append(quoted(Style::Valid, similar.front()));
          tips.push_back(std::move(t));
        }
        ParseError e = make_error(ErrorKind::InvalidValue, msg, tips, {});
        e.invalid_arg = arg.is_positional() ? arg.display_name() : "--" + arg.long_name;
        if (!similar.empty()) e.suggested_value = similar.front();
        return e;
      }
    }
    if (arg.validator) {
      if (std::optional<std::string> reason = arg.validator(v)) {
        StyledText msg;
        msg.plain("invalid value ").append(quoted(Style::Invalid, v)).plain(" for ");
        msg.append(quoted(Style::Literal, arg.display_name())).plain(": ").plain(*reason);
        ParseError e = make_error(ErrorKind::ValueValidation, msg, {}, {});
        e.invalid_arg = arg.display_name();
        return e;
      }
    }
    return std::nullopt;
  }

  std::optional<ParseError> store(const Arg& arg, const std::optional<std::string>& value) {
    Matches::Entry& entry = owner_of(arg).entry(arg.id);
    if (entry.occurrences > 0) {
      if (arg.repeat == Arg::Repeat::Error) {
        StyledText msg;
        msg.plain("the argument ").append(quoted(Style::Literal, arg.display_name()));
        msg.plain(" cannot be used multiple times");
        ParseError e = make_error(ErrorKind::ArgumentConflict, msg, {}, usage());
        e.invalid_arg = arg.display_name();
        return e;
      }
      if (arg.repeat == Arg::Repeat::Override) entry.values.clear();
    }
    ++entry.occurrences;
    if (!value) return std::nullopt;
    std::vector<std::string> parts;
    if (arg.comma_delimited) {
      std::size_t start = 0;
      while (true) {
        const std::size_t comma = value->find(',', start);
        parts.push_back(value->substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      parts.push_back(*value);
    }
    for (std::string& p : parts) {
      if (auto e = check_value(arg, p)) return e;
      entry.values.push_back(std::move(p));
    }
    return std::nullopt;
  }

  std::optional<ParseError> validate() {
    const Command& leaf = cmd();
    if (leaf.arg_required_else_help && after_.back() == 0) {
      ParseError e;
      e.kind = ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand;
      e.text = render_help(chain_, false, help_width_);
      return e;
    }
    for (std::size_t depth = chain_.size(); depth-- > 0;) {
      const Command& c = *chain_[depth];
      Matches& m = *levels_[depth];
      const CommandChain chain(chain_.begin(), chain_.begin() + static_cast<long>(depth) + 1);
      if (c.subcommand_required && m.subcommand() == nullptr) {
        StyledText msg;
        std::string path;
        for (const Command* p : chain) path += (path.empty() ? "" : " ") + p->name;
        msg.append(quoted(Style::Invalid, path))
            .plain(" requires a subcommand but one was not provided");
        msg.plain("\n  [subcommands: ")
            .push(Style::Valid, join_names(c.visible_subcommand_names()));
        msg.plain("]");
        return make_error(ErrorKind::MissingSubcommand, msg, {}, usage_line(chain));
      }
      for (const Arg& a : c.args) {
        if (!m.given(a.id) || (a.global && a.owner_depth != static_cast<int>(depth))) continue;
        for (const std::string& other_id : a.conflicts_with) {
          const Arg* other = c.find_arg(other_id);
          if (other == nullptr || !m.given(other_id)) continue;
          StyledText msg;
          msg.plain("the argument ").append(quoted(Style::Literal, a.display_name()));
          msg.plain(" cannot be used with ").append(quoted(Style::Literal, other->display_name()));
          ParseError e = make_error(ErrorKind::ArgumentConflict, msg, {}, usage_line(chain));
          e.invalid_arg = a.display_name();
          return e;
        }
      }
      std::vector<const Arg*> missing;
      for (const Arg& a : c.args) {
        if (a.required && !m.given(a.id) &&
            !(a.global && a.owner_depth != static_cast<int>(depth))) {
          missing.push_back(&a);
        }
      }
      for (const Arg& a : c.args) {
        if (!m.given(a.id) || (a.global && a.owner_depth != static_cast<int>(depth))) continue;
        for (const std::string& needed_id : a.requires_args) {
          const Arg* needed = c.find_arg(needed_id);
          if (needed == nullptr || m.given(needed_id)) continue;
          if (std::find(missing.begin(), missing.end(), needed) == missing.end())
            missing.push_back(needed);
        }
      }
      if (!missing.empty()) {
        StyledText msg;
        msg.plain("the following required arguments were not provided:");
        for (const Arg* a : missing) {
          // A positional another argument requires is named as a required one.
          const std::string shown =
              a->is_positional() ? "<" + a->value_name + ">" : a->display_name();
          msg.plain("\n  ").push(Style::Valid, shown);
        }
        return make_error(ErrorKind::MissingRequiredArgument, msg, {}, usage_line(chain));
      }
      for (const Arg& a : c.args) {
        if (!a.default_value || (a.global && a.owner_depth != static_cast<int>(depth))) continue;
        Matches::Entry& entry = m.entry(a.id);
        if (entry.occurrences == 0 && entry.values.empty())
          entry.values.push_back(*a.default_value);
      }
    }
    return std::nullopt;
  }

  const std::vector<std::string>& argv_;
  std::size_t help_width_;
  Matches root_matches_;
  CommandChain chain_;
  std::vector<Matches*> levels_;
  std::vector<std::size_t> after_;  // arguments after each command word
  std::size_t next_ = 1;
  std::size_t positional_index_ = 0;
  bool trailing_ = false;
  std::optional<ParseError> help_;
};

}  // namespace

Result<Matches, ParseError> parse(const Command& root, const std::vector<std::string>& argv,
                                  std::size_t help_width) {
  return Parser(root, argv, help_width).run();
}

bool looks_like_negative_number(std::string_view text) noexcept {
  if (text.size() < 2 || text[0] != '-') return false;
  const std::string s(text);
  char* end = nullptr;
  std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() &&
         (std::isdigit(static_cast<unsigned char>(s[1])) || s[1] == '.');
}

}  // namespace ovix::cli::args
