/*
 * Finds command words in raw arguments before a full parse, to replace old words by their present
 * form and to name the subcommands chosen. Both uses rest on one scan that steps over known global
 * options and gives up at anything it cannot place. The option tables here drive that scan, so an
 * option missing from them hides the words after it.
 */
#include "app/compat.hpp"

#include <array>
#include <string_view>

#include "args/parser.hpp"
#include "base/text/utf8.hpp"

namespace ovix::cli {
namespace {

constexpr std::array<std::string_view, 5> kGlobalFlags = {"--json", "--jsonl", "-V", "--version",
                                                          "--long"};
constexpr std::array<std::string_view, 5> kSelectors = {"--sn", "--handedness", "--type",
                                                        "--address", "--timeout"};

struct Alias {
  std::string_view word;
  std::array<std::string_view, 3> replacement;
  // How many replacement slots are used: "ping" fills two of three, and the empty third must not
  // become an argument.
  std::size_t count;
};
constexpr std::array<Alias, 2> kAliases = {{
    {"devices", {"device", "list", "--no-probe"}, 3},
    {"ping", {"device", "list", ""}, 2},
}};

}  // namespace

std::optional<std::size_t> find_command_word(const std::vector<std::string>& argv,
                                             std::size_t start) {
  std::size_t i = start;
  while (i < argv.size()) {
    const std::string& a = argv[i];
    if (!base::is_valid_utf8(a)) return std::nullopt;
    bool matched = false;
    for (const std::string_view f : kGlobalFlags) {
      if (a == f) {
        i += 1;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    for (const std::string_view s : kSelectors) {
      if (a == s) {
        // Steps over the value unseen, so in "--sn devices" the word is a serial value and no
        // command. With the value missing, the index passes the end and the loop stops.
        i += 2;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    for (const std::string_view s : kSelectors) {
      // The '=' must follow the name directly: "--snx=1" is not taken for "--sn".
      if (a.size() > s.size() && a.starts_with(s) && a[s.size()] == '=') {
        i += 1;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    // Whether an unlisted option takes the next word as its value is unknown here, so going on
    // could mistake a value for a command.
    if (a.starts_with("-")) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

Rewritten apply_command_aliases(std::vector<std::string> argv) {
  const std::optional<std::size_t> at = find_command_word(argv, 1);
  if (!at) return {std::move(argv), std::nullopt};
  for (const Alias& alias : kAliases) {
    if (argv[*at] != alias.word) continue;
    std::vector<std::string> out(argv.begin(), argv.begin() + static_cast<long>(*at));
    for (std::size_t k = 0; k < alias.count; ++k) out.emplace_back(alias.replacement[k]);
    // The + 1 drops the old word itself; options before and after it keep their places.
    out.insert(out.end(), argv.begin() + static_cast<long>(*at) + 1, argv.end());
    return {std::move(out), std::string(alias.word)};
  }
  return {std::move(argv), std::nullopt};
}

std::string command_path_of_args(const args::Command& root, const std::vector<std::string>& argv) {
  std::string path;
  const args::Command* cmd = &root;
  // Index 0 holds the program's name.
  std::size_t start = 1;
  while (true) {
    const std::optional<std::size_t> at = find_command_word(argv, start);
    if (!at) break;
    const args::Command* sub = cmd->find_subcommand(argv[*at]);
    if (sub == nullptr) break;
    if (!path.empty()) path += ' ';
    path += sub->name;
    cmd = sub;
    start = *at + 1;
  }
  return path;
}

}  // namespace ovix::cli
