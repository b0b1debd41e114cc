#pragma once

// A program run on a pseudo-terminal of its own, as a user at a terminal runs it: what the
// terminal received, keys typed on its keyboard, its exit status.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovix::test {

struct TerminalRun {
  pid_t pid = -1;
  int parent = -1;
  std::string raw;  ///< everything the terminal received so far

  /// Starts `program` with `args` and exactly `env` on a terminal of `rows` × `columns`.
  TerminalRun(const std::filesystem::path& program, const std::vector<std::string>& args,
              const std::map<std::string, std::optional<std::string>>& env,
              unsigned short rows = 40, unsigned short columns = 120);
  /// Kills the program when it still runs.
  ~TerminalRun();
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  /// Reads until `raw` matches `until` (true) or the terminal closes or `limit` passes (false).
  bool read(const std::function<bool(const std::string&)>& until, std::chrono::milliseconds limit);
  /// Reads until `raw` holds `text` after position `from`.
  bool read_until(std::string_view text, std::chrono::milliseconds limit, std::size_t from = 0);
  /// Types `bytes` on the terminal's keyboard.
  void type(std::string_view bytes);
  /// The exit status once the program has ended, 128 + the signal's number when a signal ended
  /// it (an interrupt re-raised: 130); -1 while it still runs after `limit`.
  int wait(std::chrono::milliseconds limit);
};

}  // namespace ovix::test
