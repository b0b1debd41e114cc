/*
 * Replaces a file's content by writing a temporary, flushing it and renaming it over the target.
 * write_file_atomically picks the temporary's name and hands it to replace_file_via;
 * replace_file_at does the same work relative to an open folder descriptor. Both start by sweeping
 * the folder for temporaries that no writer holds, which are recognised by the name form that
 * temporary_sibling builds and split_temporary_sibling parses, so the builder and the parser must
 * change together.
 */
#include "sdk/storage/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text/ascii.hpp"
#include "base/write_all.hpp"
#include "platform/atomic_write.hpp"
#include "platform/temp_entry.hpp"
#include "sdk/storage/ids.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTempEnd = ".tmp";
constexpr std::size_t kTempId = 32;

/// The id and pid fields of a temporary sibling's name: "." + at least one character + "." +
/// 32 hex digits (+ "." + the writer's pid) + ".tmp". `pid` is empty for a name without it.
bool split_temporary_sibling(std::string_view name, std::string_view& pid) noexcept {
  if (!name.starts_with('.') || !name.ends_with(kTempEnd)) return false;
  // For the bare name ".tmp" the count 4 - 1 - 4 wraps to the largest size_t, substr clamps it,
  // and the remaining "tmp" has no dot and is refused below.
  std::string_view rest = name.substr(1, name.size() - 1 - kTempEnd.size());
  pid = {};
  const auto is_id = [](std::string_view field) {
    return field.size() == kTempId &&
           std::all_of(field.begin(), field.end(), base::is_ascii_hex_digit);
  };
  // The fields are split off from the right because the file name may hold dots itself:
  // ".a.b.<id>.77.tmp" gives pid "77", then the id, and leaves "a.b".
  const auto last = rest.rfind('.');
  if (last == std::string_view::npos || last == 0) return false;
  // The form without a pid ends here, with `pid` still empty.
  if (is_id(rest.substr(last + 1))) return true;
  pid = rest.substr(last + 1);
  rest = rest.substr(0, last);
  const auto id = rest.rfind('.');
  // `pid` is already set when this refuses a name, so callers may read it only after a true
  // result.
  return id != std::string_view::npos && id != 0 && is_id(rest.substr(id + 1)) &&
         platform::pid_from_text(pid).has_value();
}

/// Removes the temporary siblings in `dir` that no writer holds.
void remove_dead_writers_siblings(const fs::path& dir) {
  platform::remove_dead_writers_entries(dir, temporary_sibling_writer);
}

}  // namespace

std::optional<ReplaceFailure> replace_file_via(const fs::path& temp, const fs::path& target,
                                               std::string_view bytes, TempCreate create) {
  using Step = ReplaceFailure::Step;
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  remove_dead_writers_siblings(dir);
  // With O_EXCL an existing `temp` makes the open fail, and the return below skips `discard`, so
  // that file is left alone.
  const int mode = create == TempCreate::Exclusive ? O_EXCL : O_TRUNC;
  int fd = platform::open_held_at(AT_FDCWD, temp.c_str(),
                                  O_WRONLY | O_CREAT | mode | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return ReplaceFailure{Step::Create, errno};
  // The error number comes in as an argument because close and unlink may overwrite errno.
  const auto discard = [&](Step step, int error) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return ReplaceFailure{step, error};
  };
  if (const std::error_code ec = base::write_all(fd, bytes)) {
    return discard(Step::Write, ec.value());
  }
  // The folder is opened before the rename, so a failure here still leaves the target untouched;
  // it is reported as a Sync failure.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return discard(Step::Sync, errno);
  const std::string from = temp.filename().string();
  const std::string to = target.filename().string();
  const auto failure = platform::commit_temporary_file(fd, dir_fd, from.c_str(), dir_fd, to.c_str(),
                                                       platform::Overwrite::ReplaceExisting);
  ::close(dir_fd);
  if (!failure || failure->step == platform::CommitFailure::Step::SyncDir) return std::nullopt;
  // A commit failure other than the rename is folded into Sync.
  return discard(failure->step == platform::CommitFailure::Step::Rename ? Step::Rename : Step::Sync,
                 failure->error);
}

std::optional<ReplaceFailure> replace_file_at(int dir_fd, const std::string& temp_name,
                                              const std::string& target_name,
                                              std::string_view bytes, TempCreate create,
                                              unsigned mode) {
  using Step = ReplaceFailure::Step;
  // `dir_fd` is borrowed: it stays open on return, and it is both the source and the destination
  // folder of the rename.
  platform::remove_dead_writers_entries(dir_fd, temporary_sibling_writer);
  const int exclusive = create == TempCreate::Exclusive ? O_EXCL : O_TRUNC;
  int fd = platform::open_held_at(dir_fd, temp_name.c_str(),
                                  O_WRONLY | O_CREAT | exclusive | O_CLOEXEC | O_NOFOLLOW,
                                  static_cast<mode_t>(mode));
  if (fd < 0) return ReplaceFailure{Step::Create, errno};
  const auto discard = [&](Step step, int error) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir_fd, temp_name.c_str(), 0);
    return ReplaceFailure{step, error};
  };
  if (const std::error_code ec = base::write_all(fd, bytes))
    return discard(Step::Write, ec.value());
  const auto failure =
      platform::commit_temporary_file(fd, dir_fd, temp_name.c_str(), dir_fd, target_name.c_str(),
                                      platform::Overwrite::ReplaceExisting);
  if (!failure || failure->step == platform::CommitFailure::Step::SyncDir) return std::nullopt;
  return discard(failure->step == platform::CommitFailure::Step::Rename ? Step::Rename : Step::Sync,
                 failure->error);
}

Result<std::string, int> read_file_no_links(const fs::path& path) {
  // O_NOFOLLOW covers the last part of the path; links among its parent folders are still
  // followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(errno);
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may change it.
      const int error = errno;
      ::close(fd);
      return fail(error);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

fs::path temporary_sibling(const fs::path& target) {
  // The temporary shares the target's folder because a rename cannot cross file systems.
  return target.parent_path() / ("." + target.filename().string() + "." + temporary_name_id() +
                                 "." + platform::writer_pid_text() + std::string(kTempEnd));
}

bool is_temporary_sibling_name(std::string_view name) noexcept {
  std::string_view pid;
  return split_temporary_sibling(name, pid);
}

// A name without a pid passes the split but gives none here, so none does not mean that
// is_temporary_sibling_name would refuse it.
std::optional<pid_t> temporary_sibling_writer(std::string_view name) noexcept {
  std::string_view pid;
  if (!split_temporary_sibling(name, pid)) return std::nullopt;
  return platform::pid_from_text(pid);
}

// Depth 0 cleans `root` alone and depth 1 its direct subfolders too. A folder that cannot be
// listed ends the walk at that level without an error.
void remove_dead_temporary_siblings_below(const fs::path& root, int depth) {
  remove_dead_writers_siblings(root);
  if (depth <= 0) return;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    // is_directory follows links, so the second test is what keeps the walk from leaving the tree
    // through a linked folder.
    if (it->is_directory(kind) && !it->is_symlink(kind)) {
      remove_dead_temporary_siblings_below(it->path(), depth - 1);
    }
  }
}

Result<void, std::string> write_file_atomically(const fs::path& target, std::string_view bytes,
                                                std::string_view kind) {
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") {
    return fail(fmt::format("{} path has no file name: {}", kind, target.string()));
  }
  const fs::path temp = temporary_sibling(target);
  const auto failure = replace_file_via(temp, target, bytes);
  if (!failure) return {};
  // The text comes from the stored number, since errno may have changed during the clean-up.
  const char* error = std::strerror(failure->error);
  switch (failure->step) {
    case ReplaceFailure::Step::Create:
      return fail(fmt::format("failed to create temporary {} {}: {}", kind, temp.string(), error));
    case ReplaceFailure::Step::Write:
      return fail(fmt::format("failed to write temporary {} {}: {}", kind, temp.string(), error));
    case ReplaceFailure::Step::Sync:
      return fail(fmt::format("failed to sync temporary {} {}: {}", kind, temp.string(), error));
    case ReplaceFailure::Step::Rename:
      return fail(fmt::format("failed to replace {} {} with {}: {}", kind, target.string(),
                              temp.string(), error));
  }
  return {};
}

}  // namespace ovix::sdk
