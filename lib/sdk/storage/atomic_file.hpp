#pragma once

// Replacing a stored file whole, so that readers and crashes see the old or the new content.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ovix::sdk {

/// The whole content of a stored file, opened without following a link (a link at `path`
/// fails with ELOOP); the error is the system's error number (ENOENT for a missing file).
Result<std::string, int> read_file_no_links(const std::filesystem::path& path);

/// Which step of `replace_file_via` failed, with the system's error number.
struct ReplaceFailure {
  enum class Step { Create, Write, Sync, Rename };
  Step step;
  int error;
};

/// How `replace_file_via` creates its temporary file.
enum class TempCreate { Truncate, Exclusive };

/// First removes the temporary siblings in the target's folder that no writer holds; the
/// temporary is held from its creation until it is renamed or removed.
/// Then writes `bytes` to `temp` (created or truncated, or with `Exclusive` only when it does not
/// exist; never through a link), flushes it to the disk, renames it over `target` (same
/// folder) and flushes the folder (a failure of that last flush is ignored: the rename has
/// happened). On failure `temp` is removed (except when `Exclusive` found it existing).
std::optional<ReplaceFailure> replace_file_via(const std::filesystem::path& temp,
                                               const std::filesystem::path& target,
                                               std::string_view bytes,
                                               TempCreate create = TempCreate::Truncate);

/// As `replace_file_via`, inside the folder open as `dir_fd`: the temporary file `temp_name`
/// is created there with `mode` and renamed onto `target_name` (bare names, never followed
/// through a link); the folder is flushed after the rename.
std::optional<ReplaceFailure> replace_file_at(int dir_fd, const std::string& temp_name,
                                              const std::string& target_name,
                                              std::string_view bytes, TempCreate create,
                                              unsigned mode);

/// ".<file name>.<32 hex digits>.<writer's pid>.tmp" beside `target`.
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

/// Whether `name` (a bare file name) has the form `temporary_sibling` gives (or that form
/// without the pid, as earlier versions wrote it).
bool is_temporary_sibling_name(std::string_view name) noexcept;

/// The writer's pid that a temporary sibling's name carries; none for another name.
std::optional<pid_t> temporary_sibling_writer(std::string_view name) noexcept;

/// Removes the temporary siblings that no writer holds in `root` and in the folders below it,
/// `depth` levels deep (links are not followed): for trees whose folders a killed run wrote
/// into but no later run writes into again (a half-imported user's files).
void remove_dead_temporary_siblings_below(const std::filesystem::path& root, int depth);

/// `replace_file_via` through `temporary_sibling(target)`. Failure messages name `kind`
/// ("param file"):
///   "<kind> path has no file name: <path>" (empty, "/", a path ending in "." or ".."),
///   "failed to create temporary <kind> <tmp>: <error>",
///   "failed to write temporary <kind> <tmp>: <error>",
///   "failed to sync temporary <kind> <tmp>: <error>",
///   "failed to replace <kind> <target> with <tmp>: <error>".
Result<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                std::string_view bytes, std::string_view kind);

}  // namespace ovix::sdk
