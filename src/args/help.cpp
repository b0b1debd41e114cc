#include "args/help.hpp"

#include <algorithm>
#include <string>

namespace ovix::cli::args {
namespace {

bool is_help_flag(const Arg& a) { return a.id == kHelpId; }

bool has_long_help(const Command& cmd) {
  if (!cmd.long_about.empty()) return true;
  return std::any_of(cmd.args.begin(), cmd.args.end(),
                     [](const Arg& a) { return !a.hidden && !a.long_help.empty(); });
}

std::string command_path(const CommandChain& chain) {
  std::string out;
  for (const Command* c : chain) {
    if (!out.empty()) out += ' ';
    out += c->name;
  }
  return out;
}

/// Splits `text` into lines of at most `width` columns at blanks; explicit line breaks stay.
std::vector<std::string> wrap(const std::string& text, std::size_t width) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    const std::string para =
        text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    std::string line;
    std::size_t pos = 0;
    while (pos < para.size()) {
      std::size_t sp = para.find(' ', pos);
      if (sp == std::string::npos) sp = para.size();
      const std::string word = para.substr(pos, sp - pos);
      pos = sp + 1;
      if (word.empty()) continue;
      if (line.empty()) {
        line = word;
      } else if (display_width(line) + 1 + display_width(word) > width) {
        lines.push_back(line);
        line = word;
      } else {
        line += ' ';
        line += word;
      }
    }
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

/// `text` with each line wider than `width` wrapped at blanks, its continuation lines indented
/// as the line was; lines that fit are kept as they are (their blanks too).
std::string wrap_paragraphs(const std::string& text, std::size_t width) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    const std::string line =
        text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (display_width(line) <= width) {
      out += line;
    } else {
      const std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
      const std::string lead(indent, ' ');
      const std::vector<std::string> lines =
          wrap(line.substr(indent), width > indent + 20 ? width - indent : 20);
      for (std::size_t i = 0; i < lines.size(); ++i) out += (i > 0 ? "\n" : "") + lead + lines[i];
    }
    if (nl == std::string::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

/// The option column of `a`: "-y, --yes", "    --sn <SN>", "<PATH>".
StyledText arg_spec(const Arg& a) {
  StyledText s;
  if (a.is_positional()) {
    s.push(Style::Placeholder, a.display_name());
    return s;
  }
  if (a.short_name != 0) {
    s.push(Style::Literal, std::string("-") + a.short_name);
    if (!a.long_name.empty()) s.plain(", ");
  } else {
    s.plain("    ");
  }
  if (!a.long_name.empty()) s.push(Style::Literal, "--" + a.long_name);
  if (a.kind == Arg::Kind::Option) s.plain(" ").push(Style::Placeholder, "<" + a.value_name + ">");
  return s;
}

std::string arg_help_text(const Arg& a, const Command& cmd, bool long_form) {
  std::string text;
  if (is_help_flag(a)) {
    if (has_long_help(cmd)) {
      text = long_form ? "Print help (see a summary with '-h')"
                       : "Print help (see more with '--help')";
    } else {
      text = a.help;
    }
  } else {
    text = long_form && !a.long_help.empty() ? a.long_help : a.help;
  }
  std::string extra;
  if (a.default_value) extra += "[default: " + *a.default_value + "]";
  if (!a.possible_values.empty()) {
    if (!extra.empty()) extra += ' ';
    extra += "[possible values: ";
    for (std::size_t i = 0; i < a.possible_values.size(); ++i) {
      if (i > 0) extra += ", ";
      extra += a.possible_values[i];
    }
    extra += ']';
  }
  if (!extra.empty()) {
    if (long_form && !a.long_help.empty()) {
      text += "\n\n" + extra;
    } else {
      text += text.empty() ? extra : " " + extra;
    }
  }
  return text;
}

struct Row {
  StyledText spec;
  std::string help;
};

void write_rows(StyledText& out, const std::vector<Row>& rows, bool next_line,
                std::size_t help_width) {
  std::size_t longest = 0;
  for (const Row& r : rows) longest = std::max(longest, display_width(r.spec.str()));
  // Too narrow a terminal for a column of help beside the names: each help under its name.
  if (help_width < 2 + longest + 2 + 20) next_line = true;
  bool first = true;
  for (const Row& r : rows) {
    if (next_line) {
      if (!first) out.plain("\n");
      out.plain("  ").append(r.spec).plain("\n");
      if (!r.help.empty()) {
        for (const std::string& line : wrap(r.help, help_width > 30 ? help_width - 10 : 20)) {
          out.plain(line.empty() ? "" : "          " + line).plain("\n");
        }
      }
    } else {
      const std::size_t col = 2 + longest + 2;
      out.plain("  ").append(r.spec);
      if (!r.help.empty()) {
        out.plain(std::string(longest - display_width(r.spec.str()) + 2, ' '));
        const std::size_t width = help_width > col + 20 ? help_width - col : 20;
        const std::vector<std::string> lines = wrap(r.help, width);
        for (std::size_t i = 0; i < lines.size(); ++i) {
          if (i > 0) out.plain("\n").plain(lines[i].empty() ? "" : std::string(col, ' '));
          out.plain(lines[i]);
        }
      }
      out.plain("\n");
    }
    first = false;
  }
}

}  // namespace

StyledText usage_line(const CommandChain& chain) {
  StyledText u;
  const Command& cmd = *chain.back();
  u.push(Style::Literal, command_path(chain));
  const bool options = std::any_of(cmd.args.begin(), cmd.args.end(), [](const Arg& a) {
    return !a.is_positional() && !a.hidden && !is_help_flag(a) && !a.required;
  });
  if (options) u.plain(" ").push(Style::Placeholder, "[OPTIONS]");
  for (const Arg& a : cmd.args) {
    if (!a.is_positional() && a.required && !a.hidden) {
      u.plain(" ").push(Style::Literal, "--" + a.long_name);
      if (a.takes_value()) u.plain(" ").push(Style::Placeholder, "<" + a.value_name + ">");
    }
  }
  for (const Arg& a : cmd.args) {
    if (a.is_positional() && !a.hidden) u.plain(" ").push(Style::Placeholder, a.display_name());
  }
  if (!cmd.visible_subcommand_names().empty()) {
    u.plain(" ").push(Style::Placeholder, cmd.subcommand_required ? "<COMMAND>" : "[COMMAND]");
  }
  return u;
}

std::size_t help_width(unsigned terminal_columns) {
  if (terminal_columns == 0) return kHelpWidth;
  return std::min<std::size_t>(terminal_columns, kHelpWidth);
}

StyledText render_help(const CommandChain& chain, bool long_form, std::size_t width) {
  const Command& cmd = *chain.back();
  const bool use_long = long_form && has_long_help(cmd);
  StyledText out;
  const std::string& about = use_long && !cmd.long_about.empty() ? cmd.long_about : cmd.about;
  if (!about.empty()) out.plain(wrap_paragraphs(about, width)).plain("\n\n");
  out.push(Style::Heading, "Usage:").plain(" ").append(usage_line(chain)).plain("\n");

  std::vector<Row> commands;
  for (const Command& sub : cmd.subcommands) {
    if (sub.hidden) continue;
    Row r;
    r.spec.push(Style::Literal, sub.name);
    r.help = sub.about;
    commands.push_back(std::move(r));
  }
  if (!commands.empty()) {
    out.plain("\n").push(Style::Heading, "Commands:").plain("\n");
    write_rows(out, commands, false, width);
  }

  // Sections: positionals, then options without a heading, then each heading in order of first
  // appearance.
  std::vector<std::string> headings;
  for (const Arg& a : cmd.args) {
    if (a.hidden || a.heading.empty()) continue;
    if (std::find(headings.begin(), headings.end(), a.heading) == headings.end()) {
      headings.push_back(a.heading);
    }
  }
  auto section = [&](const std::string& title, auto&& pick) {
    std::vector<Row> rows;
    for (const Arg& a : cmd.args) {
      if (a.hidden || !pick(a)) continue;
      rows.push_back({arg_spec(a), arg_help_text(a, cmd, use_long)});
    }
    if (rows.empty()) return;
    out.plain("\n").push(Style::Heading, title + ":").plain("\n");
    write_rows(out, rows, use_long, width);
  };
  section("Arguments", [](const Arg& a) { return a.is_positional() && a.heading.empty(); });
  section("Options", [](const Arg& a) { return !a.is_positional() && a.heading.empty(); });
  for (const std::string& h : headings) {
    section(h, [&h](const Arg& a) { return a.heading == h; });
  }

  const std::string& after =
      use_long && !cmd.after_long_help.empty() ? cmd.after_long_help : cmd.after_help;
  if (!after.empty()) out.plain("\n").plain(wrap_paragraphs(after, width)).plain("\n");
  return out;
}

}  // namespace ovix::cli::args
