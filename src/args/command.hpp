#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovix::cli::args {

/// Checks one option value; returns the reason when the value is refused.
using Validator = std::function<std::optional<std::string>(const std::string& value)>;

/// One argument of a command: a flag, an option with a value, or a positional.
struct Arg {
  enum class Kind : unsigned char { Flag, Option, Positional };
  /// What a second occurrence does.
  enum class Repeat : unsigned char {
    Error,     ///< "cannot be used multiple times"
    Override,  ///< the last occurrence wins
    Append,    ///< every occurrence adds its values
  };

  std::string id;  ///< key in the matches
  Kind kind = Kind::Flag;
  std::string long_name;   ///< without the leading "--"; empty for positionals
  char short_name = 0;     ///< 0 when none
  std::string value_name;  ///< "PATH" for <PATH>; options and positionals
  std::string help;
  std::string long_help;  ///< shown by --help instead of `help` when set
  std::string heading;    ///< help section; empty: "Options" or "Arguments"
  bool required = false;
  bool global = false;                  ///< accepted at every depth below the defining command
  bool hidden = false;                  ///< parsed but not listed in help
  bool allow_negative_numbers = false;  ///< "-5" is taken as the value, not as an option
  bool comma_delimited = false;         ///< "a,b" gives two values
  Repeat repeat = Repeat::Error;
  std::optional<std::string> default_value;
  std::vector<std::string> possible_values;
  Validator validator;
  std::vector<std::string> conflicts_with;  ///< ids of arguments of the same command
  /// Ids of arguments of the same command that must be given whenever this one is.
  std::vector<std::string> requires_args;

  /// Depth of the command that defined a global argument; set on its propagated copies.
  int owner_depth = -1;

  static Arg flag(std::string id, std::string long_name, std::string help);
  static Arg option(std::string id, std::string long_name, std::string value_name,
                    std::string help);
  static Arg positional(std::string id, std::string value_name, std::string help);

  Arg& short_flag(char c) {
    short_name = c;
    return *this;
  }
  Arg& with_long_help(std::string text) {
    long_help = std::move(text);
    return *this;
  }
  Arg& under(std::string h) {
    heading = std::move(h);
    return *this;
  }
  Arg& make_required() {
    required = true;
    return *this;
  }
  Arg& make_global() {
    global = true;
    return *this;
  }
  Arg& negative_numbers() {
    allow_negative_numbers = true;
    return *this;
  }
  Arg& comma_values() {
    comma_delimited = true;
    return *this;
  }
  Arg& repeats(Repeat r) {
    repeat = r;
    return *this;
  }
  Arg& defaults_to(std::string v) {
    default_value = std::move(v);
    return *this;
  }
  Arg& values(std::vector<std::string> v) {
    possible_values = std::move(v);
    return *this;
  }
  Arg& validate(Validator v) {
    validator = std::move(v);
    return *this;
  }
  Arg& conflicts(std::vector<std::string> ids) {
    conflicts_with.insert(conflicts_with.end(), ids.begin(), ids.end());
    return *this;
  }

  Arg& requires_arg(std::string id) {
    requires_args.push_back(std::move(id));
    return *this;
  }

  bool takes_value() const { return kind != Kind::Flag; }
  bool is_positional() const { return kind == Kind::Positional; }
  /// "--sn <SN>", "-y" / "--yes" as the user writes it, "<PATH>" / "[ITEM]" for positionals:
  /// the name errors quote.
  std::string display_name() const;
};

/// One command of the tree: its arguments, subcommands and help texts.
struct Command {
  std::string name;
  std::string about;            ///< one line: the listing of the parent's help
  std::string long_about;       ///< top of the command's own help; `about` when empty
  std::string after_help;       ///< text below the options
  std::string after_long_help;  ///< below the options of --help; `after_help` when empty
  std::vector<Arg> args;
  std::vector<Command> subcommands;
  bool subcommand_required = false;
  /// With no argument at all after the command word, show the help instead of running.
  bool arg_required_else_help = false;
  bool hidden = false;

  explicit Command(std::string n = {}, std::string a = {})
      : name(std::move(n)), about(std::move(a)) {}

  Command& arg(Arg a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& subcommand(Command c) {
    subcommands.push_back(std::move(c));
    return *this;
  }

  const Command* find_subcommand(std::string_view word) const;
  Command* find_subcommand(std::string_view word);
  const Arg* find_arg(std::string_view id) const;
  Arg* find_arg(std::string_view id);
  const Arg* find_long(std::string_view long_name) const;
  const Arg* find_short(char c) const;
  /// Names of the subcommands that are not hidden, in declaration order.
  std::vector<std::string> visible_subcommand_names() const;
};

/// Copies every global argument into each descendant of the command that defines it (so that
/// help, completion and lookup see it at every depth) and adds the -h/--help flag to every
/// command. Call once on the finished root.
void finalize_tree(Command& root);

/// The id of the help flag that `finalize_tree` adds to every command.
inline constexpr std::string_view kHelpId = "help";

}  // namespace ovix::cli::args
