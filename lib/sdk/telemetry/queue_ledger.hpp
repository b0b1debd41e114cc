#pragma once

// The size ledger of a telemetry queue folder: what the queue's bytes add up to, kept as the
// queue is written and emptied, so that neither a write nor the size bound looks at every
// queue file. It is the file "<folder name>.ledger" beside the queue folder (every file in the
// folder is a queue file), locked with flock(2) by every process that reads or changes it, and
// it is only ever a cache of what the folder holds: a ledger that is missing, does not check,
// was counted too long ago, or finds the folder changed without it is counted afresh from the
// folder.
//
// Its first 96 bytes (little-endian): "OVIXQLG2", then the bytes, the writes, the time of the
// count, the time of the sweep, the offset of the next oldest-file entry, the end of the
// entries, and the folder's stamp (device, inode, modification time in seconds and
// nanoseconds) (each a u64), then a CRC-32 of the 88 bytes before it and four zero bytes.
// After them, the oldest files at the time of the count, oldest first, one "<size> <name>\n"
// line each: what the bound removes next, without listing the folder. A ledger of an earlier
// form ("OVIXQLG1") does not check and is counted afresh.
//
// The folder's stamp is how a run sees files created, removed or renamed in the folder by
// anyone who did not tell the ledger (a person, another program, an ovix without the ledger):
// each change made under the ledger is followed by a new stamp, and a stamp that is not the
// folder's any more means a change the ledger did not see. The stamp is a modification time
// that no later change can give the folder (queue_folder_settle), so a change in the same tick
// of a coarse clock as the ledger's own is seen too. Before it changes the folder a holder
// writes the stamp as unknown: one killed before it recorded the new stamp leaves a ledger
// that the next run counts. What a stamp cannot show is a queue file rewritten in place (its
// folder does not change); no writer of the queue does that, and the count at least once per
// `kQueueLedgerAge` catches it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovix::sdk::detail {

/// The ledger of the queue folder `dir`: `~/.ovix/telemetry/cli/queue.ledger` for the
/// program's queue.
std::filesystem::path queue_ledger_path(const std::filesystem::path& dir);

/// How long a count of the folder is trusted: after that the next bound check counts again,
/// which corrects what neither the ledger nor the folder's stamp can see (a queue file
/// rewritten in place, a change made at the very moment of one made under the ledger).
inline constexpr std::chrono::hours kQueueLedgerAge{1};

/// The queue files' bytes the oldest-file entries cover at most, and their most entries.
inline constexpr std::uint64_t kQueueLedgerPlanBytes = 2u << 20;
inline constexpr std::size_t kQueueLedgerPlanEntries = 16384;
/// The longest entry line (a u64 in decimal, a space, a name of 255 bytes, a line end), and
/// the most bytes of entries a ledger holds: a ledger that says it holds more has none.
inline constexpr std::size_t kQueueLedgerEntryLine = 20 + 1 + 255 + 1;
inline constexpr std::uint64_t kQueueLedgerPlanText =
    std::uint64_t{kQueueLedgerPlanEntries} * kQueueLedgerEntryLine;

/// What identifies the folder's entries as they were: the folder's device and inode and its
/// modification time. All zero: unknown (the folder must be counted).
struct QueueFolderStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t sec = 0;
  std::uint64_t nsec = 0;
  bool known() const noexcept { return dev != 0 || ino != 0 || sec != 0 || nsec != 0; }
  friend bool operator==(const QueueFolderStamp&, const QueueFolderStamp&) = default;
};

/// The stamp of the folder `dir` as it is now; unknown when it cannot be read.
QueueFolderStamp queue_folder_stamp(const std::filesystem::path& dir);

/// Gives the folder `dir` a stamp that no later change of it can match and returns it: its
/// modification time set just before the one it has (a change takes the time of the change,
/// which is never before the folder's last one, on a coarse clock's tick as well), unless the
/// folder's stamp is `settled` already. Unknown when the time cannot be set (a folder of
/// another user, a file system that does not keep it).
QueueFolderStamp queue_folder_settle(const std::filesystem::path& dir,
                                     const QueueFolderStamp& settled = {});

struct QueueLedgerState {
  /// At least the bytes of the queue files in the folder: what the last count found, plus
  /// every file written since, less every file removed through the ledger since.
  std::uint64_t bytes = 0;
  /// Bytes ever written into the queue (as told to the ledger; it only grows).
  std::uint64_t written = 0;
  /// Seconds since the epoch of the last count; 0: never counted (`bytes` means nothing).
  std::int64_t counted_at = 0;
  /// Seconds since the epoch of the last sweep of killed writers' batches; 0: never.
  std::int64_t swept_at = 0;
  /// Offset in the ledger of the next oldest-file entry, and the end of the entries.
  std::uint64_t plan_next = 0;
  std::uint64_t plan_end = 0;
  /// The folder's stamp after the last change made under the ledger; unknown when a change may
  /// have been made without it since (or the holder that made one was killed before it was
  /// recorded).
  QueueFolderStamp folder;
  friend bool operator==(const QueueLedgerState&, const QueueLedgerState&) = default;
};

/// One oldest-file entry: a queue file's name and its size when the folder was counted.
struct QueueLedgerEntry {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t end = 0;  ///< offset in the ledger after its line (as read; not written)
};

/// The header of a ledger holding `state`.
std::string encode_queue_ledger(const QueueLedgerState& state);
/// The state those bytes hold; none when they are not a ledger's (wrong length, magic or CRC).
/// Entry offsets outside the header's end and `kQueueLedgerPlanText` after it are no entries.
std::optional<QueueLedgerState> decode_queue_ledger(std::string_view bytes);

/// The ledger of one queue folder, open and locked (exclusively) for as long as the object
/// lives. Not copyable; the lock goes with the descriptor, also when the process dies.
class QueueLedger {
 public:
  /// Opens (creating, 0600) and locks the ledger of `dir`, waiting for other holders; with
  /// `create_dir` the folder and its parents are made first. Not `held()` when the folder is no
  /// folder (missing, without `create_dir`) or the ledger cannot be opened or locked (a link or
  /// no regular file in its place, say): the caller then works without it.
  QueueLedger(const std::filesystem::path& dir, bool create_dir);
  ~QueueLedger();
  QueueLedger(const QueueLedger&) = delete;
  QueueLedger& operator=(const QueueLedger&) = delete;

  bool held() const noexcept { return fd_ >= 0; }

  /// The state, or none when the ledger is new or its header does not check.
  std::optional<QueueLedgerState> read() const;
  /// Writes the header; false when that failed (the next reader then counts afresh).
  bool write(const QueueLedgerState& state) const;
  /// Writes `entries` as the oldest-file entries after the header and cuts what followed; sets
  /// `state.plan_next` and `state.plan_end` to them (the header itself is left to `write`).
  bool write_plan(const std::vector<QueueLedgerEntry>& entries, QueueLedgerState& state) const;
  /// The entries from `state.plan_next` on, at most `most` of them; none when what is stored
  /// there does not read as entries.
  std::optional<std::vector<QueueLedgerEntry>> read_plan(const QueueLedgerState& state,
                                                         std::size_t most) const;

 private:
  int fd_ = -1;
};

}  // namespace ovix::sdk::detail
