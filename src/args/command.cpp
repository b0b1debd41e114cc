/*
 * Builds arguments, finds them by id or by their spelling on the command line, and completes the
 * command tree before use. The lookups scan in declaration order and return pointers into the
 * command's own vectors, so adding an argument or subcommand afterwards can invalidate them. Until
 * `finalize_tree` has run, a lookup in a subcommand does not see the globals of its parents.
 */
#include "args/command.hpp"

namespace ovix::cli::args {

Arg Arg::flag(std::string id, std::string long_name, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.kind = Kind::Flag;
  a.long_name = std::move(long_name);
  a.help = std::move(help);
  return a;
}

Arg Arg::option(std::string id, std::string long_name, std::string value_name, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.kind = Kind::Option;
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

Arg Arg::positional(std::string id, std::string value_name, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.kind = Kind::Positional;
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

// The long form wins when both exist; an argument with only the short name 'y' gives "-y". An
// option "sn" with the value name "SN" gives "--sn <SN>".
std::string Arg::display_name() const {
  if (is_positional()) {
    return required ? "<" + value_name + ">" : "[" + value_name + "]";
  }
  std::string out = long_name.empty() ? std::string("-") + short_name : "--" + long_name;
  if (kind == Kind::Option) out += " <" + value_name + ">";
  return out;
}

const Command* Command::find_subcommand(std::string_view word) const {
  for (const Command& c : subcommands) {
    if (c.name == word) return &c;
  }
  return nullptr;
}

Command* Command::find_subcommand(std::string_view word) {
  for (Command& c : subcommands) {
    if (c.name == word) return &c;
  }
  return nullptr;
}

const Arg* Command::find_arg(std::string_view id) const {
  for (const Arg& a : args) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

Arg* Command::find_arg(std::string_view id) {
  for (Arg& a : args) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

const Arg* Command::find_long(std::string_view long_name) const {
  for (const Arg& a : args) {
    // The empty check keeps an empty search word from matching an option that has only a short
    // form.
    if (!a.is_positional() && !a.long_name.empty() && a.long_name == long_name) return &a;
  }
  return nullptr;
}

// `c` must not be 0, which marks an argument without a short name.
const Arg* Command::find_short(char c) const {
  for (const Arg& a : args) {
    if (!a.is_positional() && a.short_name == c) return &a;
  }
  return nullptr;
}

std::vector<std::string> Command::visible_subcommand_names() const {
  std::vector<std::string> out;
  for (const Command& c : subcommands) {
    if (!c.hidden) out.push_back(c.name);
  }
  return out;
}

namespace {

void finalize(Command& cmd, const std::vector<Arg>& inherited, int depth) {
  // Own arguments first, then the inherited globals (a command's own definition of an id wins),
  // then the help flag last, as help output lists it last.
  for (Arg& a : cmd.args) {
    // Inherited copies already carry a depth, so a global of the root keeps 0 however deep it is
    // copied.
    if (a.global && a.owner_depth < 0) a.owner_depth = depth;
  }
  for (const Arg& g : inherited) {
    if (cmd.find_arg(g.id) == nullptr) cmd.args.push_back(g);
  }
  if (cmd.find_arg(kHelpId) == nullptr) {
    cmd.args.push_back(Arg::flag(std::string(kHelpId), "help", "Print help").short_flag('h'));
  }
  // Collected after the merge, so globals pass through each level to the grandchildren. A command
  // that redefines an inherited id as non-global also ends its spread below that command.
  std::vector<Arg> globals;
  for (const Arg& a : cmd.args) {
    if (a.global) globals.push_back(a);
  }
  for (Command& sub : cmd.subcommands) finalize(sub, globals, depth + 1);
}

}  // namespace

void finalize_tree(Command& root) { finalize(root, {}, 0); }

}  // namespace ovix::cli::args
