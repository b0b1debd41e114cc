#pragma once

// Where `logs dump` makes one device's files before they land in the output folder: a hidden
// folder of its own there (".dump-" + six letters or digits + "." + the writer's process id),
// held while its writer lives. The files are moved out of it under their own names together:
// once they are all whole a mark is left in the folder, then they are moved one by one. A
// writer killed in between (SIGKILL, a crash) leaves the folder, no longer held, with the mark
// and what it had not moved yet; the next dump into the same folder moves those too before
// it removes the folder (only a folder of its own user's, only files named as a dump names
// them, and none over a name taken meanwhile), and removes a folder without the mark with what
// is in it. So a device's files land together or not at all.

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "base/result.hpp"
#include "platform/file.hpp"

namespace ovix::cli::logs {

class DumpStaging {
 public:
  /// Finishes or removes what killed dumps left in the folder `dir` (see above), then makes
  /// the staging folder there.
  static Result<DumpStaging, std::error_code> make(const std::filesystem::path& dir);
  /// Only the first step of `make`: what killed dumps left in `dir` finished or removed (also
  /// the flash log's scratch folders that earlier versions made there).
  static void sweep(const std::filesystem::path& dir) noexcept;

  DumpStaging(DumpStaging&& other) noexcept;
  DumpStaging& operator=(DumpStaging&&) = delete;
  DumpStaging(const DumpStaging&) = delete;
  DumpStaging& operator=(const DumpStaging&) = delete;
  /// Removes the staging folder with whatever is still in it.
  ~DumpStaging();

  /// The staging folder, where the device's files are written under their final names.
  const std::filesystem::path& path() const noexcept { return path_; }

  /// Moves the staged files `names` (plain names in the staging folder) into the output folder,
  /// in that order, each under its own name: a regular file of that name there is replaced,
  /// anything else is not ("<path> is not a regular file"). `between` (none: nothing) runs
  /// after each move but the last. Gives the files' paths in the output folder, or the failure
  /// ("failed to publish <path>: <error>"), after which none of the files is there.
  Result<std::vector<std::filesystem::path>, std::string> publish(
      const std::vector<std::string>& names, const std::function<void()>& between = {});

 private:
  DumpStaging() = default;

  platform::File dir_;   ///< the output folder
  platform::File held_;  ///< the staging folder, held
  std::string name_;     ///< the staging folder's name in the output folder
  std::filesystem::path dir_path_;
  std::filesystem::path path_;
};

}  // namespace ovix::cli::logs
