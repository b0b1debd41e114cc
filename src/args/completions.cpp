/*
 * Turns a command tree into a completion script for one of five shells. `completion_script` picks
 * the generator by the shell's name, and each generator flattens the tree with `nodes_of` and
 * writes out the options, positionals and subcommands of the visible commands. The scripts share
 * one idea: work out which command the typed words select, then offer that command's candidates.
 * Inherited globals and the help flag appear below the root only if the tree went through
 * `finalize_tree` first.
 */
#include "args/completions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "base/text/split.hpp"

namespace ovix::cli::args {
namespace {

// `cmd` points into the tree given to `nodes_of`, so that tree must outlive the nodes and keep its
// vectors unchanged.
struct Node {
  const Command* cmd;
  std::vector<std::string> path;  // names from the root, root included
};

// Walks the tree with each parent before its children. `path` is taken by value, so a sibling
// starts from the parent's path and not from the previous sibling's. A hidden command is skipped
// together with everything below it.
void collect(const Command& cmd, std::vector<std::string> path, std::vector<Node>& out) {
  path.push_back(cmd.name);
  out.push_back({&cmd, path});
  for (const Command& sub : cmd.subcommands) {
    if (!sub.hidden) collect(sub, path, out);
  }
}

std::vector<Node> nodes_of(const Command& root) {
  std::vector<Node> out;
  collect(root, {}, out);
  return out;
}

/// A shell identifier for a command path: "ovix__device__set_ip".
std::string ident(const std::vector<std::string>& path) {
  std::string out;
  // Two underscores between words and one for a hyphen keep the command path "a b" (`a__b`) apart
  // from a single command "a-b" (`a_b`).
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += "__";
    for (const char c : path[i]) out += (c == '-' ? '_' : c);
  }
  return out;
}

std::vector<const Arg*> visible_options(const Command& cmd) {
  std::vector<const Arg*> out;
  for (const Arg& a : cmd.args) {
    if (!a.hidden && !a.is_positional()) out.push_back(&a);
  }
  return out;
}

/// First line of a help text, for the one-line descriptions of completion menus.
/// `text` with each character that has an entry in `replacements` replaced by its text.
std::string replaced_chars(std::string_view text,
                           std::initializer_list<std::pair<char, std::string_view>> replacements) {
  std::string out;
  out.reserve(text.size());
  // Text put in by a replacement is not scanned again. With entries for both the quote and the
  // backslash, the backslash added in front of a quote is therefore not doubled.
  for (const char c : text) {
    const auto* found = std::find_if(replacements.begin(), replacements.end(),
                                     [c](const auto& r) { return r.first == c; });
    if (found != replacements.end()) {
      out += found->second;
    } else {
      out += c;
    }
  }
  return out;
}

/// Text inside a single-quoted elvish or PowerShell word: each single quote doubled.
std::string single_quotes_doubled(std::string_view text) {
  return replaced_chars(text, {{'\'', "''"}});
}

// Descriptions are written into single lines of the scripts, where a newline would split the
// entry. Text without a newline is returned whole.
std::string first_line(const std::string& text) {
  const std::size_t nl = text.find('\n');
  return nl == std::string::npos ? text : text.substr(0, nl);
}

// ---- bash ----------------------------------------------------------------------------------

std::string bash(const Command& root) {
  const std::vector<Node> nodes = nodes_of(root);
  const std::string fn = "_" + ident({root.name});
  std::string s;
  s += fn + "() {\n";
  s += "    local i cur prev opts cmd\n";
  s += "    COMPREPLY=()\n";
  s += "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  s += "    prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  s += "    cmd=\"\"\n";
  s += "    opts=\"\"\n\n";
  // The slice ends before the word under the cursor, so a word still being typed does not select a
  // command.
  s += "    for i in \"${COMP_WORDS[@]:0:COMP_CWORD}\"; do\n";
  // The loop is a small state machine keyed by the current command and the next word. From `ovix`,
  // the word "device" matches `ovix,device` and sets `cmd` to `ovix__device`; "list" then leads to
  // `ovix__device__list`. Words without an entry, such as options, leave the state as it is.
  s += "        case \"${cmd},${i}\" in\n";
  // Bash passes the name of the completed command as `$1`; matching it against the still empty
  // `cmd` enters the root state.
  s += "            \",$1\")\n                cmd=\"" + ident({root.name}) +
       "\"\n                ;;\n";
  for (const Node& n : nodes) {
    for (const Command& sub : n.cmd->subcommands) {
      if (sub.hidden) continue;
      std::vector<std::string> child = n.path;
      child.push_back(sub.name);
      s += "            " + ident(n.path) + "," + sub.name + ")\n";
      s += "                cmd=\"" + ident(child) + "\"\n                ;;\n";
    }
  }
  s += "            *)\n                ;;\n        esac\n    done\n\n";
  s += "    case \"${cmd}\" in\n";
  for (const Node& n : nodes) {
    std::vector<std::string> words;
    for (const Arg* a : visible_options(*n.cmd)) {
      if (a->short_name != 0) words.push_back(std::string("-") + a->short_name);
      if (!a->long_name.empty()) words.push_back("--" + a->long_name);
    }
    for (const Arg& a : n.cmd->args) {
      if (a.hidden || !a.is_positional()) continue;
      // A positional without fixed values is offered as its placeholder, such as `<PATH>`, which
      // shows the user what is expected.
      if (a.possible_values.empty()) {
        words.push_back(a.display_name());
      } else {
        words.insert(words.end(), a.possible_values.begin(), a.possible_values.end());
      }
    }
    for (const Command& sub : n.cmd->subcommands) {
      if (!sub.hidden) words.push_back(sub.name);
    }
    s += "        " + ident(n.path) + ")\n";
    s += "            opts=\"" + base::join(words, " ") + "\"\n";
    // The path length equals the index of the first word after the command: for `ovix device` it
    // is 2. There, or on a word that begins with a dash, the whole list is offered and the
    // previous word is not looked at.
    s += "            if [[ ${cur} == -* || ${COMP_CWORD} -eq " + std::to_string(n.path.size()) +
         " ]] ; then\n";
    s += "                COMPREPLY=( $(compgen -W \"${opts}\" -- \"${cur}\") )\n";
    s += "                return 0\n            fi\n";
    // Further along, the previous word may be an option waiting for its value, so that option's
    // possible values or file names are offered and the function returns.
    s += "            case \"${prev}\" in\n";
    for (const Arg* a : visible_options(*n.cmd)) {
      if (!a->takes_value()) continue;
      std::vector<std::string> names;
      if (!a->long_name.empty()) names.push_back("--" + a->long_name);
      if (a->short_name != 0) names.push_back(std::string("-") + a->short_name);
      s += "                " + base::join(names, "|") + ")\n";
      if (a->possible_values.empty()) {
        s += "                    COMPREPLY=($(compgen -f \"${cur}\"))\n";
      } else {
        s += "                    COMPREPLY=($(compgen -W \"" +
             base::join(a->possible_values, " ") + "\" -- \"${cur}\"))\n";
      }
      s += "                    return 0\n                    ;;\n";
    }
    s += "                *)\n                    COMPREPLY=()\n                    ;;\n";
    s += "            esac\n";
    // Reached when the previous word is not an option with a value; it fills `COMPREPLY` again
    // after the default branch emptied it.
    s += "            COMPREPLY=( $(compgen -W \"${opts}\" -- \"${cur}\") )\n";
    s += "            return 0\n            ;;\n";
  }
  s += "    esac\n}\n\n";
  // `nosort` needs bash 4.4 or later and keeps the candidates in the order written here. Older
  // versions get the same registration without it.
  s += "if [[ \"${BASH_VERSINFO[0]}\" -eq 4 && \"${BASH_VERSINFO[1]}\" -ge 4 || "
       "\"${BASH_VERSINFO[0]}\" -gt 4 ]]; then\n";
  s += "    complete -F " + fn + " -o nosort -o bashdefault -o default " + root.name + "\n";
  s += "else\n";
  s += "    complete -F " + fn + " -o bashdefault -o default " + root.name + "\n";
  s += "fi\n";
  return s;
}

// ---- zsh -----------------------------------------------------------------------------------

/// Text inside a single-quoted zsh word, also safe inside an _arguments description.
std::string zsh_escape(std::string_view text) {
  // A single-quoted zsh word cannot contain a quote, so the replacement closes the word, adds an
  // escaped quote and opens it again. Brackets and colons are escaped because they delimit the
  // parts of an `_arguments` spec.
  return replaced_chars(
      text, {{'\'', "'\\''"}, {'[', "\\["}, {']', "\\]"}, {':', "\\:"}, {'\\', "\\\\"}});
}

// The values become a literal list such as `(bash zsh)`, split at spaces, so a value must not
// contain one. Without values, zsh's default completion takes over.
std::string zsh_action(const Arg& a) {
  if (a.possible_values.empty()) return "_default";
  return "(" + base::join(a.possible_values, " ") + ")";
}

std::string zsh(const Command& root) {
  const std::vector<Node> nodes = nodes_of(root);
  std::string s = "#compdef " + root.name + "\n\n";
  for (const Node& n : nodes) {
    const std::string fn = "_" + ident(n.path);
    s += fn + "() {\n";
    s += "    local context curcontext=\"$curcontext\" state line ret=1\n";
    s += "    typeset -A opt_args\n";
    s += "    _arguments -s -S -C \\\n";
    for (const Arg* a : visible_options(*n.cmd)) {
      const std::string help = zsh_escape(first_line(a->help));
      std::vector<std::string> forms;
      if (a->short_name != 0) forms.push_back(std::string("-") + a->short_name);
      if (!a->long_name.empty()) forms.push_back("--" + a->long_name);
      // Both `Override` and `Append` accept a second occurrence. The star tells `_arguments` to
      // keep offering such an option after it has been used once.
      const bool repeats = a->repeat != Arg::Repeat::Error;
      for (const std::string& f : forms) {
        std::string spec = repeats ? "*" : "";
        if (a->takes_value()) {
          // `=` allows the value after an equals sign or as the next word; `+` allows it right
          // behind the short letter or as the next word. An option "sn" with value name "SN" and
          // help "Serial" gives `--sn=[Serial]:SN:_default`.
          spec += f + (f.starts_with("--") ? "=" : "+") + "[" + help +
                  "]:" + zsh_escape(a->value_name) + ":" + zsh_action(*a);
        } else {
          spec += f + "[" + help + "]";
        }
        s += "        '" + spec + "' \\\n";
      }
    }
    for (const Arg& a : n.cmd->args) {
      if (a.hidden || !a.is_positional()) continue;
      // In an `_arguments` spec, one leading colon marks a required positional and two mark an
      // optional one.
      s += "        '" + std::string(a.required ? ":" : "::") + zsh_escape(a.value_name) + " -- " +
           zsh_escape(first_line(a.help)) + ":" + zsh_action(a) + "' \\\n";
    }
    const bool has_subs = !n.cmd->visible_subcommand_names().empty();
    if (has_subs) {
      // The action names the helper function written further down, after this command's own
      // function, under the same `has_subs` condition; the two names must stay equal.
      s += "        '" + std::string(n.cmd->subcommand_required ? ":" : "::") + "command:" + fn +
           "_commands' \\\n";
      // The two colons after the star narrow the word list to the remaining arguments, so the
      // child's function sees its own command name first. `->args` sets the state that the `case`
      // below tests.
      s += "        '*::arg:->args' \\\n";
    }
    s += "        && ret=0\n";
    if (has_subs) {
      s += "    case $state in\n        (args)\n            case $line[1] in\n";
      for (const Command& sub : n.cmd->subcommands) {
        if (sub.hidden) continue;
        std::vector<std::string> child = n.path;
        child.push_back(sub.name);
        // Hands over to the child's own function, so nested commands are completed by one function
        // calling the next.
        s += "                (" + sub.name + ") _" + ident(child) + " && ret=0 ;;\n";
      }
      s += "            esac\n            ;;\n    esac\n";
    }
    s += "    return ret\n}\n\n";
    if (has_subs) {
      s += fn + "_commands() {\n    local commands; commands=(\n";
      for (const Command& sub : n.cmd->subcommands) {
        if (sub.hidden) continue;
        s += "        '" + zsh_escape(sub.name) + ":" + zsh_escape(first_line(sub.about)) + "'\n";
      }
      s += "    )\n    _describe -t commands '" + zsh_escape(base::join(n.path, " ")) +
           " commands' commands \"$@\"\n}\n\n";
    }
  }
  // When zsh autoloads the file, its text runs as the function `_ovix` itself, so the first
  // completion has to be answered at once. When the file is sourced, the function is only
  // registered with `compdef`.
  s += "if [ \"$funcstack[1]\" = \"_" + ident({root.name}) + "\" ]; then\n";
  s += "    _" + ident({root.name}) + " \"$@\"\nelse\n";
  s += "    compdef _" + ident({root.name}) + " " + root.name + "\nfi\n";
  return s;
}

// ---- fish ----------------------------------------------------------------------------------

/// Text inside a single-quoted fish word.
std::string fish_escape(std::string_view text) {
  return replaced_chars(text, {{'\'', "\\'"}, {'\\', "\\\\"}});
}

// Fish needs no function of its own: each candidate becomes a separate `complete` line guarded by
// a condition on the words typed so far.
std::string fish(const Command& root) {
  const std::vector<Node> nodes = nodes_of(root);
  std::string s;
  // Each command's condition: the words seen so far select exactly this command.
  for (const Node& n : nodes) {
    std::string cond;
    if (n.path.size() == 1) {
      // True while no subcommand has been typed, which limits these lines to the root level.
      cond = "__fish_use_subcommand";
    } else {
      std::vector<std::string> parts;
      for (std::size_t i = 1; i < n.path.size(); ++i) {
        parts.push_back("__fish_seen_subcommand_from " + n.path[i]);
      }
      cond = base::join(parts, "; and ");
      const std::vector<std::string> subs = n.cmd->visible_subcommand_names();
      // Without this part, a parent's candidates would still be offered after one of its children
      // was chosen. For "device" with a child "list", the condition reads
      // `__fish_seen_subcommand_from device; and not __fish_seen_subcommand_from list`.
      if (!subs.empty()) cond += "; and not __fish_seen_subcommand_from " + base::join(subs, " ");
    }
    const std::string head = "complete -c " + root.name + " -n \"" + cond + "\"";
    for (const Arg* a : visible_options(*n.cmd)) {
      std::string line = head;
      if (a->short_name != 0) line += std::string(" -s ") + a->short_name;
      if (!a->long_name.empty()) line += " -l " + a->long_name;
      if (a->takes_value()) {
        // `-r` says that the option needs a value. `-f` is added only when the values are known,
        // so other options still complete file names.
        line += " -r";
        if (!a->possible_values.empty())
          line += " -f -a \"" + base::join(a->possible_values, " ") + "\"";
      }
      line += " -d '" + fish_escape(first_line(a->help)) + "'";
      s += line + "\n";
    }
    for (const Arg& a : n.cmd->args) {
      if (a.hidden || !a.is_positional() || a.possible_values.empty()) continue;
      s += head + " -f -a \"" + base::join(a.possible_values, " ") + "\"\n";
    }
    for (const Command& sub : n.cmd->subcommands) {
      if (sub.hidden) continue;
      s += head + " -f -a \"" + sub.name + "\" -d '" + fish_escape(first_line(sub.about)) + "'\n";
    }
  }
  return s;
}

// ---- elvish --------------------------------------------------------------------------------

std::string elvish(const Command& root) {
  const std::vector<Node> nodes = nodes_of(root);
  std::string s;
  s += "use builtin;\nuse str;\n\n";
  s += "set edit:completion:arg-completer[" + root.name + "] = {|@words|\n";
  s += "    fn spaces {|n|\n        builtin:repeat $n ' ' | str:join ''\n    }\n";
  // The description column is lined up by padding the text to 14 columns plus one space: `--json`
  // is six wide and gets nine spaces in all.
  s += "    fn cand {|text desc|\n        edit:complex-candidate $text &display=$text' '(spaces (- "
       "14 "
       "(wcswidth $text)))$desc\n    }\n";
  s += "    var command = '" + root.name + "'\n";
  // The range leaves out the program name and the word being typed. The loop stops at the first
  // option, so `ovix device --json` followed by a new word still selects `ovix;device`.
  s += "    for word $words[1..-1] {\n";
  s += "        if (str:has-prefix $word '-') {\n            break\n        }\n";
  s += "        set command = $command';'$word\n    }\n";
  s += "    var completions = [\n";
  for (const Node& n : nodes) {
    // The key must be joined with the same ";" as the one the script builds from the typed words,
    // or the lookup at the end finds no entry.
    s += "        &'" + single_quotes_doubled(base::join(n.path, ";")) + "'= {\n";
    for (const Arg* a : visible_options(*n.cmd)) {
      const std::string help = single_quotes_doubled(first_line(a->help));
      if (a->short_name != 0)
        s += "            cand -" + std::string(1, a->short_name) + " '" + help + "'\n";
      if (!a->long_name.empty()) s += "            cand --" + a->long_name + " '" + help + "'\n";
    }
    for (const Arg& a : n.cmd->args) {
      if (a.hidden || !a.is_positional()) continue;
      // The value serves as its own description, as possible values carry no help text.
      for (const std::string& v : a.possible_values)
        s += "            cand " + v + " '" + v + "'\n";
    }
    for (const Command& sub : n.cmd->subcommands) {
      if (sub.hidden) continue;
      s += "            cand " + sub.name + " '" + single_quotes_doubled(first_line(sub.about)) +
           "'\n";
    }
    s += "        }\n";
  }
  // Each map entry is a function, so only the candidates of the selected command are produced.
  s += "    ]\n    $completions[$command]\n}\n";
  return s;
}

// ---- PowerShell ----------------------------------------------------------------------------

std::string powershell(const Command& root) {
  const std::vector<Node> nodes = nodes_of(root);
  std::string s;
  s += "using namespace System.Management.Automation\n";
  s += "using namespace System.Management.Automation.Language\n\n";
  s += "Register-ArgumentCompleter -Native -CommandName '" + root.name + "' -ScriptBlock {\n";
  s += "    param($wordToComplete, $commandAst, $cursorPosition)\n\n";
  s += "    $commandElements = $commandAst.CommandElements\n";
  s += "    $command = @(\n        '" + root.name + "'\n";
  // Collects the command key up to the first element that is not a bare word, begins with a dash
  // or equals the word being completed. Completing `ovix device li` gives `ovix;device`, since
  // "li" is still unfinished.
  s += "        for ($i = 1; $i -lt $commandElements.Count; $i++) {\n";
  s += "            $element = $commandElements[$i]\n";
  s += "            if ($element -isnot [StringConstantExpressionAst] -or\n";
  s += "                $element.StringConstantType -ne [StringConstantType]::BareWord -or\n";
  s += "                $element.Value.StartsWith('-') -or\n";
  s += "                $element.Value -eq $wordToComplete) {\n";
  s += "                break\n            }\n            $element.Value\n        }) -join ';'\n\n";
  s += "    $completions = @(switch ($command) {\n";
  for (const Node& n : nodes) {
    s += "        '" + single_quotes_doubled(base::join(n.path, ";")) + "' {\n";
    // The text is passed twice, first as what gets inserted and then as the label in the list; the
    // help becomes the tooltip. Quotes are doubled here, so callers pass plain text.
    auto item = [&s](const std::string& text, const std::string& kind, const std::string& help) {
      s += "            [CompletionResult]::new('" + single_quotes_doubled(text) + "', '" +
           single_quotes_doubled(text) + "', [CompletionResultType]::" + kind + ", '" +
           single_quotes_doubled(help) + "')\n";
    };
    for (const Arg* a : visible_options(*n.cmd)) {
      const std::string help = first_line(a->help);
      if (a->short_name != 0) item(std::string("-") + a->short_name, "ParameterName", help);
      if (!a->long_name.empty()) item("--" + a->long_name, "ParameterName", help);
    }
    for (const Arg& a : n.cmd->args) {
      if (a.hidden || !a.is_positional()) continue;
      for (const std::string& v : a.possible_values) item(v, "ParameterValue", v);
    }
    for (const Command& sub : n.cmd->subcommands) {
      if (!sub.hidden) item(sub.name, "ParameterValue", first_line(sub.about));
    }
    // Leaves the `switch` after the matching block.
    s += "            break\n        }\n";
  }
  s += "    })\n\n";
  // The blocks above emit all candidates of a command, so the typed prefix is applied here,
  // followed by sorting on the label.
  s += "    $completions.Where{ $_.CompletionText -like \"$wordToComplete*\" } |\n";
  s += "        Sort-Object -Property ListItemText\n}\n";
  return s;
}

}  // namespace

// Names are matched exactly and in lower case: "Bash" gives `nullopt`, just as an unknown shell
// does, and the caller has to handle that.
std::optional<std::string> completion_script(std::string_view shell, const Command& root) {
  if (shell == "bash") return bash(root);
  if (shell == "zsh") return zsh(root);
  if (shell == "fish") return fish(root);
  if (shell == "elvish") return elvish(root);
  if (shell == "powershell") return powershell(root);
  return std::nullopt;
}

}  // namespace ovix::cli::args
