/*
 * Builds the suggested command line in two passes over the arguments. The first resolves the
 * subcommand path, whose table row picks the retry rule; the second quotes the words again with
 * the serial number added. A path without a row falls back to the device listing.
 */
#include "commands/common/retry_command.hpp"

#include "commands/common/command_table.hpp"

namespace ovix::cli {

std::string sn_retry_command(const args::Command& root, const std::vector<std::string>& argv,
                             std::string_view sn) {
  // The command path, found as the shell finds it (selectors and global flags skipped).
  std::string path;
  const args::Command* cmd = &root;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--json" || a == "--jsonl" || a == "-V" || a == "--version" || a == "--long") continue;
    if (a == "--sn" || a == "--handedness" || a == "--type" || a == "--address" ||
        a == "--timeout") {
      // Skips the option's value too, so that in "--sn get sub" the word "get" is not taken for a
      // command.
      ++i;
      continue;
    }
    if (a.starts_with("--sn=") || a.starts_with("--handedness=") || a.starts_with("--type=") ||
        a.starts_with("--address=") || a.starts_with("--timeout=")) {
      continue;
    }
    if (a.starts_with("-")) break;
    const args::Command* sub = cmd->find_subcommand(a);
    if (sub == nullptr) break;
    path += (path.empty() ? "" : " ") + sub->name;
    cmd = sub;
  }
  const CommandRow* row = command_row_of(path);
  if (row == nullptr || row->retry != RetryRule::SameCommandWithSn) {
    return "ovix device list --sn " + posix_shell_word(sn);
  }
  std::vector<std::string> words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  // Words after "--" are no longer read as options, so "get sensor.gain -- x" gets its selector at
  // index 2.
  std::size_t at = words.size();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--") {
      at = i;
      break;
    }
  }
  words.insert(words.begin() + static_cast<long>(at), {"--sn", std::string(sn)});
  std::string out = "ovix";
  for (const std::string& w : words) out += " " + posix_shell_word(w);
  return out;
}

}  // namespace ovix::cli
