#pragma once

// The on-disk telemetry queue: one gzip-compressed file per written batch, named by the time
// in milliseconds, in `.ovix/telemetry/<platform source>/queue`, bounded to 64 MiB; its bytes
// are kept in a ledger beside the folder (queue_ledger.hpp), so that what a write or a bound
// check costs does not grow with the queue.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ovix::sdk {

inline constexpr std::string_view kTelemetryTarget = "ovix_sdk::telemetry";
inline constexpr std::string_view kTelemetryQueueTarget = "ovix_sdk::telemetry::queue";
inline constexpr std::string_view kTelemetryStoreTarget = "ovix_sdk::telemetry::store";
inline constexpr std::uint64_t kQueueSizeLimit = 67108864;  // 64 MiB

/// Whether the switch variable `name` is on: set to "1" or to "true" in any letter case.
bool env_flag_enabled(const char* name);

/// "sdk", "studio", "cli", "app".
bool is_valid_plat_source(std::string_view source) noexcept;

/// One captured event; the fields in their order on disk.
struct TelemetryEvent {
  std::string event;
  std::string distinct_id;
  std::string properties;  ///< compact JSON text
  std::string timestamp;   ///< RFC 3339 UTC
  friend bool operator==(const TelemetryEvent&, const TelemetryEvent&) = default;
};

/// The batch before compression: the event count (u64 little-endian), then per event its four
/// texts, each as a u64 length and the bytes.
std::string serialize_event_batch(std::span<const TelemetryEvent> events);

/// Reads a batch back; none when the bytes do not hold one exactly or a text is not UTF-8
/// (every length is checked against what is left before anything is reserved).
std::optional<std::vector<TelemetryEvent>> parse_event_batch(std::string_view bytes);

/// The queue directory of `source` (already validated): under the data root, else
/// `fallback_queue_dir` in the system's temporary directory (logged).
Result<std::filesystem::path, std::string> telemetry_queue_dir(std::string_view source);

/// `<temp_dir>/ovix-telemetry-<uid>/<source>/queue`: the top folder is created 0700 and
/// refused when it is a link, no folder, or belongs to another user.
Result<std::filesystem::path, std::string> fallback_queue_dir(const std::filesystem::path& temp_dir,
                                                              std::string_view source);

/// Suffixes a queue file's name may take after its millisecond: "<ms>_1" to "<ms>_99".
inline constexpr int kQueueNameSuffixes = 99;

/// Writes the events as one new queue file (gzip, level 1) named "<ms>" or "<ms>_1" to
/// "<ms>_99"; "failed to create unique queue file" when none is free. Returns the path. The
/// batch is written whole into a file without a name, which is then linked onto the first free
/// name (on a file system without such files: written under a temporary name of the folder,
/// ".<ms>.<hex>.tmp", and renamed), so a reader finds a queue file whole or not at all; a
/// failed write leaves nothing behind. Names this process gave files in the same millisecond
/// are not tried again. The file's bytes are added to the folder's size ledger
/// (queue_ledger.hpp), which is held from before the file appears until after. At most once an
/// hour by the ledger, a write first removes the temporary files that killed writers left in
/// the folder, once untouched for an hour.
Result<std::filesystem::path, std::string> write_queue_file(const std::filesystem::path& dir,
                                                            std::span<const TelemetryEvent> events);
/// The same at a given time in milliseconds.
Result<std::filesystem::path, std::string> write_queue_file(const std::filesystem::path& dir,
                                                            std::span<const TelemetryEvent> events,
                                                            std::uint64_t millis);

namespace detail {
/// The publication of a batch's file content `bytes` as a queue file of `ms`, counted in the
/// folder's ledger: what `write_queue_file` does once it has compressed the batch.
Result<std::filesystem::path, std::string> publish_queue_batch(const std::filesystem::path& dir,
                                                               std::string_view bytes,
                                                               std::uint64_t ms);

/// How many times this process has read through the entries of a queue folder (to list, count
/// or sweep it): the work that grows with the queue.
std::uint64_t queue_folder_reads() noexcept;

/// The publication under a temporary name, from the name "<ms>" + `suffix` on: what
/// `write_queue_file` does where the system has no files without a name.
Result<std::filesystem::path, std::string> publish_queue_batch_named(
    const std::filesystem::path& dir, std::string_view bytes, std::uint64_t ms, int suffix);

/// How a file opened without a name (O_TMPFILE) is given one: through its descriptor itself,
/// which newer kernels allow the process that opened it, or through its /proc/self/fd link;
/// `Best`: the descriptor while the system allows it, else the link.
enum class LinkWay { Descriptor, ProcLink, Best };
/// Links the unnamed file `fd` onto `path`, never over an existing file: 0, or -1 with errno.
int link_unnamed_file(int fd, const char* path, LinkWay way);
}  // namespace detail

/// Decompresses a queue file's content; none when it is no complete gzip stream or inflates
/// beyond `max_size`.
std::optional<std::string> gunzip(std::string_view data, std::size_t max_size);

/// Most bytes a queue file may hold, compressed or inflated: the queue's own bound.
inline constexpr std::size_t kQueueFileReadLimit = kQueueSizeLimit;

/// The queue files of `dir` in ascending path order (for the millisecond names, oldest
/// first): its regular files, links and subdirectories passed over, and names with a leading
/// dot (batches still being written). A missing directory is an empty queue; an error only
/// when the directory exists and cannot be listed.
Result<std::vector<std::filesystem::path>, std::string> queue_list_files(
    const std::filesystem::path& dir);

/// The events of one queue file: opened without following a link, a regular file of at most
/// `kQueueFileReadLimit` bytes, inflated within the same bound, then read as an event batch.
/// The error names what failed; the caller deletes such a file rather than retrying it.
Result<std::vector<TelemetryEvent>, std::string> queue_read_file(const std::filesystem::path& path);

/// Deletes one queue file and takes its bytes off the folder's ledger; a failure is logged at
/// debug level and otherwise ignored.
void queue_remove_file(const std::filesystem::path& path);

/// Removes the oldest files (by name) until the directory holds at most `limit` bytes of
/// regular files; names with a leading dot (batches being written) are no queue files and
/// neither count nor go. Returns the number of files removed. The bytes come from the
/// folder's ledger, so that a check costs the same however many files are queued: within the
/// bound only the folder's own stamp is looked at; past it the ledger's list of the oldest
/// files says what goes. The folder itself is read (every file's size) only when the ledger is
/// missing, does not check, was counted an hour ago or more, finds the folder changed without
/// it (files put in or taken out by hand, by another program, or by a holder killed amid its
/// change), or its list of the oldest files is used up, no longer matches or is longer than any
/// ledger holds; that count is the ledger's next state.
std::size_t enforce_queue_size_limit(const std::filesystem::path& dir,
                                     std::uint64_t limit = kQueueSizeLimit);

}  // namespace ovix::sdk
