#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace ovix::platform {

/// What a write does when the target exists already.
enum class Overwrite { ReplaceExisting, KeepExisting };

/// Where an atomic write goes: the target and the folder in which its temporary folder is
/// made (the target's parent, or "." for a bare file name).
struct AtomicTarget {
  std::filesystem::path path;
  std::filesystem::path temp_parent;
  Overwrite overwrite = Overwrite::ReplaceExisting;

  static AtomicTarget make(std::filesystem::path path, Overwrite overwrite);
};

/// How long a temporary file stays untouched before a later write takes it for what a killed
/// writer left behind.
inline constexpr std::chrono::hours kLeftoverAge{1};

/// Whether the entry `name` of the folder `dir` (a descriptor or AT_FDCWD) was last changed
/// before `limit`, not following a link; true when it is gone, false when it cannot be looked at.
bool changed_before(int dir, const char* name,
                    std::chrono::system_clock::time_point limit) noexcept;

/// Which last step of an atomic write failed, with the system's error number.
struct CommitFailure {
  enum class Step { SyncFile, CloseFile, Rename, SyncDir };
  Step step;
  int error;
};

/// Renames `from_name` in the folder `from_dir` onto `to_name` in the folder `to_dir` (descriptors
/// or AT_FDCWD). With `KeepExisting` an existing target fails with EEXIST, also on file systems
/// without a no-replace rename (a hard link is made and the old name removed there). Returns 0
/// or the system's error number.
int rename_file_at(int from_dir, const char* from_name, int to_dir, const char* to_name,
                   Overwrite overwrite) noexcept;

/// The last steps of every atomic write: flushes the written temporary file `fd` to the disk,
/// closes it (`fd` becomes -1 whatever happens), renames `from_name` in the folder `from_dir`
/// onto `to_name` in the folder `to_dir` (with `KeepExisting` an existing target fails the
/// rename), then flushes `to_dir` so that the rename is on the disk. Stops at the first failing
/// step; the caller removes the temporary file then, and decides what a failed folder flush
/// means for it.
std::optional<CommitFailure> commit_temporary_file(int& fd, int from_dir, const char* from_name,
                                                   int to_dir, const char* to_name,
                                                   Overwrite overwrite) noexcept;

/// Why an atomic write failed. `Internal`: the temporary folder, opening, flushing or the
/// rename; `Content`: producing or writing the content. The text is the carried failure's
/// own (the system's text, or the producer's message).
struct AtomicWriteError {
  enum class Kind { Internal, Content };
  Kind kind = Kind::Internal;
  std::error_code code;
  std::string text;

  const std::string& message() const { return text; }
};

/// Produces the content to write, or a message that fails the write as `Content`.
using ContentProducer = std::function<Result<std::string, std::string>()>;

/// Writes a file so that no reader ever sees it half-written: the content goes to
/// "tmpfile.tmp" inside a fresh folder ".atomicwrite" + six letters or digits + "." + the
/// writer's process id beside the target, is flushed to the disk (fsync), renamed onto the
/// target, and the target's folder is flushed too, so that the rename is on disk before this
/// returns. The temporary folder is held (a lock) while the write uses it. First it removes
/// the temporary folders that killed writes left in that folder: those no writer holds, named
/// with a writer's id or, older names without one, untouched for an hour. With `KeepExisting` an
/// existing target fails the write; a replaced regular file keeps its permission bits (a new
/// one gets 0666 less the umask). On every path the temporary folder is removed; a failed
/// write leaves the previous target untouched. If no free temporary name is found the write
/// fails with "too many temporary files exist".
Result<void, AtomicWriteError> write_file_atomically(const AtomicTarget& target,
                                                     const ContentProducer& produce);
Result<void, AtomicWriteError> write_file_atomically(const AtomicTarget& target,
                                                     std::string_view content);

}  // namespace ovix::platform
