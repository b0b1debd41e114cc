#pragma once

// Temporary files and folders claimed by exclusive creation under a fixed prefix and six
// random letters or digits, beside whatever they will later be renamed onto; and the sweep of
// those that killed writers left behind. A writer holds a lock (flock(2)) on each entry it owns
// for as long as it uses it, and the kernel lets go of it when the writer ends in any way: a
// sweep removes only entries that no one holds, whatever process id their names carry (an id
// tells nothing in another PID namespace, nor once it has been given to another process). The
// names still carry the writer's id, so that leftovers of earlier versions are recognised.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.hpp"
#include "platform/file.hpp"

namespace ovix::platform {

/// The temporary folder: the one TMPDIR names when this process can make entries in it (a
/// folder it may write and search), else "/tmp". An unset or empty TMPDIR, one that names
/// nothing, a file, or a folder this process cannot write (its rights, a read-only mount) are
/// alike: "/tmp".
std::filesystem::path temp_folder();

/// Six random letters (either case) or digits.
std::string random_suffix();

/// A new file created exclusively (never through a link) in an existing folder.
struct TempFile {
  File file;
  std::filesystem::path path;
};

/// Creates `dir` / (`prefix` + six random letters or digits) exclusively for writing (mode
/// 0644 before the umask), trying another name on a clash, and holds it (see
/// `hold_entry_at`) for as long as `file` stays open. Other errors are returned.
Result<TempFile, std::error_code> create_temp_file(const std::filesystem::path& dir,
                                                   std::string_view prefix) noexcept;
/// The same with `suffix` after the random characters.
Result<TempFile, std::error_code> create_temp_file(const std::filesystem::path& dir,
                                                   std::string_view prefix,
                                                   std::string_view suffix) noexcept;

/// Creates the folder `dir` / (`prefix` + six random letters or digits) exclusively (mode
/// 0700), trying another name on a clash, and returns its path.
Result<std::filesystem::path, std::error_code> create_temp_dir(const std::filesystem::path& dir,
                                                               std::string_view prefix) noexcept;

/// The calling process's id in decimal, as temporary names carry it.
std::string writer_pid_text();

/// The process id written in decimal as the whole of `digits` (no sign, no leading zero);
/// none for anything else.
std::optional<pid_t> pid_from_text(std::string_view digits) noexcept;

/// Creates `dir` / (`prefix` + six random letters or digits + "." + the calling process's id +
/// `end`) as `create_temp_file` does (held), after removing the entries of that form that no
/// writer holds in `dir`: a temporary that the next writer of the same kind sweeps when its own
/// writer was killed.
Result<TempFile, std::error_code> create_swept_temp_file(const std::filesystem::path& dir,
                                                         std::string_view prefix,
                                                         std::string_view end) noexcept;

/// A held temporary folder: `held` keeps sweeps off it for as long as it stays open.
struct HeldTempDir {
  File held;
  /// Its name in the folder it was made in (`create_swept_temp_dir_at`), or its path below the
  /// folder's (`create_swept_temp_dir`).
  std::filesystem::path path;
};

/// How a sweep removes one stale entry `name` of the folder `dir`.
using RemoveEntry = std::function<void(int dir, const char* name)>;

/// Creates the folder (`prefix` + six random letters or digits + "." + the calling process's
/// id) in the folder `dir` (a descriptor), mode 0700, held (see `create_held_dir_at`), after
/// removing the folders of that form that no writer holds there: a scratch folder that the next
/// writer of the same kind sweeps when its own writer was killed. `remove` (by default
/// `remove_entry_at`) removes each such folder, while the sweep holds it: a writer whose folder
/// holds work that a killed writer left half done finishes it there.
Result<HeldTempDir, std::error_code> create_swept_temp_dir_at(
    int dir, std::string_view prefix, const RemoveEntry& remove = {}) noexcept;
/// The same in the folder at `dir`.
Result<HeldTempDir, std::error_code> create_swept_temp_dir(const std::filesystem::path& dir,
                                                           std::string_view prefix) noexcept;

/// A scratch folder of `create_swept_temp_dir`'s: held for as long as the object lives, and
/// removed with everything in it when it goes, unless released (then it stays, no longer held).
/// Move-only.
class ScratchFolder {
 public:
  ScratchFolder() noexcept = default;
  explicit ScratchFolder(HeldTempDir dir) noexcept : dir_(std::move(dir)) {}
  ScratchFolder(ScratchFolder&& other) noexcept : dir_(std::move(other.dir_)) {
    other.dir_.path.clear();
  }
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder();

  /// Empty once moved from or released.
  const std::filesystem::path& path() const noexcept { return dir_.path; }
  /// Keeps the folder where it is (a caller renamed it into place).
  void release() noexcept;

 private:
  HeldTempDir dir_;
};

/// A new scratch folder in the folder `dir`, named and swept as `create_swept_temp_dir` does.
Result<ScratchFolder, std::error_code> make_scratch_folder(const std::filesystem::path& dir,
                                                           std::string_view prefix) noexcept;

/// The writer's process id that `name` carries when it has the form `create_swept_temp_file`
/// gives with `prefix` and `end`; none for any other name.
std::optional<pid_t> swept_temp_file_writer(std::string_view name, std::string_view prefix,
                                            std::string_view end) noexcept;

/// Whether no process `pid` exists any more. A process of another user still exists.
bool process_is_gone(pid_t pid) noexcept;

/// Takes the lock that tells sweeps the entry `name` of `dir` is in use, through `fd` (open on
/// that entry: the file a writer writes through, or a folder opened read-only), waiting for a
/// sweep that holds it meanwhile. False when the lock cannot be taken or when the name no
/// longer names `fd`'s entry (a sweep removed it between its creation and the lock): the
/// writer then makes its entry again. The lock lasts until every descriptor of that open goes;
/// it is a shared one, so that the writer can also hold its entry through a second open. On a
/// file system without these locks nothing is held, and the sweeps there remove nothing.
bool hold_entry_at(int dir, const char* name, int fd) noexcept;

/// Opens the file `name` of `dir` as openat(2) does with `flags` and `mode`, and holds it (see
/// `hold_entry_at`) until the descriptor closes. A file that a sweep removed between its making
/// and the lock is made again, a few times; -1 with errno set when it cannot be opened (EAGAIN
/// when it was swept each time).
int open_held_at(int dir, const char* name, int flags, mode_t mode) noexcept;

/// Holds the existing file `name` of `dir` (not followed when a link) through a descriptor of
/// its own that only reads, for as long as the returned file stays open: for a file that
/// another writer (a library, a descriptor already closed) made. Not open when the file cannot
/// be opened or held.
File hold_file_at(int dir, const char* name) noexcept;

/// Whether some open of the entry `name` of `dir` holds its lock (in this process or another).
/// A missing entry and a symbolic link are not held.
bool entry_is_held(int dir, const char* name) noexcept;

/// Creates the folder `name` in `dir` (mode `mode` before the umask) and returns it open and
/// held (see `hold_entry_at`), so that no sweep ever removes it while the descriptor is open.
/// An existing name fails with EEXIST, as mkdir(2) does.
Result<File, std::error_code> create_held_dir_at(int dir, const std::string& name,
                                                 mode_t mode) noexcept;

/// The writer's process id that a temporary name carries, or none when `name` is not a
/// temporary name of the form the caller looks for.
using WriterOfName = std::function<std::optional<pid_t>(std::string_view name)>;

/// The entry whose lock also keeps `name` (a file a library writes beside the entry that its
/// writer holds), or none when `name` goes by its own lock alone.
using OwnerOfName = std::function<std::optional<std::string>(std::string_view name)>;

/// Names of the entries of the folder `dir` (a descriptor, left open), "." and ".." left out;
/// none when it cannot be read.
std::vector<std::string> entry_names(int dir);

/// Removes `name` in the folder `dir`: a file or link by itself, a folder with everything
/// below it (links inside are removed, never followed). Errors are ignored.
void remove_entry_at(int dir, const char* name) noexcept;

/// Removes what ended writers left in the folder `dir` (a descriptor): every entry whose name
/// `writer_of` recognises as a temporary one, and every entry `also(dir, name)` declares stale
/// (for a caller's own age rule; may be empty), that no one holds (nor, with `owner_of`, the
/// entry it goes with), each with `remove` (by default `remove_entry_at`) while the sweep holds
/// its lock. The process id the name carries plays no part. Entries that cannot be opened or
/// removed stay, silently: the caller's own write never depends on this.
void remove_dead_writers_entries(int dir, const WriterOfName& writer_of,
                                 const std::function<bool(int dir, const char* name)>& also = {},
                                 const RemoveEntry& remove = {}, const OwnerOfName& owner_of = {});
/// The same in the folder at `dir`; a folder that cannot be opened is left alone.
void remove_dead_writers_entries(const std::filesystem::path& dir, const WriterOfName& writer_of,
                                 const OwnerOfName& owner_of = {});

}  // namespace ovix::platform
