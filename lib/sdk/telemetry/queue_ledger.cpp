/*
 * Stores a queue folder's running totals and its list of next files to remove in a fixed header
 * followed by text lines, and detects changes to the folder through its modification time.
 * Constructing a QueueLedger opens and locks the file, and the lock covers the reads and writes
 * made through that object until it is destroyed. read() passes the header through
 * decode_queue_ledger, and write() stores what encode_queue_ledger builds. write_plan() changes
 * the entry lines and the caller's state only, so a write() of that state must follow before a
 * later read() can find the new entries.
 */
#include "sdk/telemetry/queue_ledger.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

namespace ovix::sdk::detail {
namespace {

constexpr std::string_view kLedgerMagic = "OVIXQLG2";
// 8 bytes of magic, ten 8-byte numbers and the 8-byte checksum field: 8 + 80 + 8 = 96. The first
// entry line starts at this offset.
constexpr std::size_t kLedgerHeaderSize = 96;
constexpr std::size_t kLedgerCheckedSize = 88;  // magic and ten numbers
// What one read of the entries takes: more than the longest entry line.
constexpr std::size_t kPlanChunk = 16 * 1024;
static_assert(kPlanChunk > kQueueLedgerEntryLine);

// Shifting, rather than copying memory, fixes the byte order whatever the host's is: 96 becomes
// 0x60 and seven zero bytes.
void ledger_put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::uint64_t ledger_get_u64(std::string_view in, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) {
    // The unsigned cast keeps a byte of 0x80 or more from being sign-extended over the bytes
    // already gathered. The caller must ensure that eight bytes exist from `at`.
    v = (v << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
  }
  return v;
}

std::uint32_t ledger_crc(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// A name the ledger may hold: one that a queue file can have (no folder, no leading dot).
bool entry_name_ok(std::string_view name) {
  // A line end would split an entry line in two. A space is allowed, since the reader splits at
  // the first one, which follows the size. The explicit length 3 keeps the NUL in the searched
  // set.
  return !name.empty() && name.size() <= 255 && name.front() != '.' &&
         name.find_first_of(std::string_view("/\n\0", 3)) == std::string_view::npos;
}

bool pwrite_all(int fd, std::string_view bytes, off_t at) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, as retrying it could loop forever.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return true;
}

// Up to `size` bytes from `at`: fewer at the end of the file; none on a read error.
std::optional<std::string> pread_some(int fd, std::size_t size, off_t at) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out.data() + got, size - got, at + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

std::string encode_queue_ledger(const QueueLedgerState& state) {
  std::string out(kLedgerMagic);
  // The order here fixes the offsets that decode_queue_ledger reads: `bytes` at 8, `plan_next` at
  // 40, `folder.dev` at 56. A change to one needs the same change in the other.
  for (const std::uint64_t v :
       {state.bytes, state.written, static_cast<std::uint64_t>(state.counted_at),
        static_cast<std::uint64_t>(state.swept_at), state.plan_next, state.plan_end,
        state.folder.dev, state.folder.ino, static_cast<std::uint64_t>(state.folder.sec),
        state.folder.nsec}) {
    ledger_put_u64(out, v);
  }
  const std::uint32_t crc = ledger_crc(out);
  ledger_put_u64(out, crc);  // the CRC and four zero bytes
  return out;
}

std::optional<QueueLedgerState> decode_queue_ledger(std::string_view bytes) {
  if (bytes.size() != kLedgerHeaderSize || bytes.substr(0, kLedgerMagic.size()) != kLedgerMagic)
    return std::nullopt;
  // Compares all eight bytes, so a header whose last four are not zero is refused too.
  if (ledger_get_u64(bytes, kLedgerCheckedSize) != ledger_crc(bytes.substr(0, kLedgerCheckedSize)))
    return std::nullopt;
  QueueLedgerState state;
  state.bytes = ledger_get_u64(bytes, 8);
  state.written = ledger_get_u64(bytes, 16);
  state.counted_at = static_cast<std::int64_t>(ledger_get_u64(bytes, 24));
  state.swept_at = static_cast<std::int64_t>(ledger_get_u64(bytes, 32));
  state.plan_next = ledger_get_u64(bytes, 40);
  state.plan_end = ledger_get_u64(bytes, 48);
  state.folder.dev = ledger_get_u64(bytes, 56);
  state.folder.ino = ledger_get_u64(bytes, 64);
  state.folder.sec = static_cast<std::int64_t>(ledger_get_u64(bytes, 72));
  state.folder.nsec = ledger_get_u64(bytes, 80);
  // Entries are written right after the header and never more than the limit: offsets beyond
  // that are none to trust, and none to read through.
  if (state.plan_next < kLedgerHeaderSize || state.plan_next > state.plan_end ||
      state.plan_end - kLedgerHeaderSize > kQueueLedgerPlanText) {
    state.plan_next = state.plan_end = kLedgerHeaderSize;
  }
  return state;
}

namespace {

QueueFolderStamp stamp_of(const struct stat& st) {
  return QueueFolderStamp{
      static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
      static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace

QueueFolderStamp queue_folder_stamp(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return stamp_of(st);
}

QueueFolderStamp queue_folder_settle(const std::filesystem::path& dir,
                                     const QueueFolderStamp& settled) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  const QueueFolderStamp now = stamp_of(st);
  // Without this, each call would move an unchanged folder's time back by another step.
  if (settled.known() && now == settled) return now;
  // A nanosecond before: the file system keeps it at its own granularity, which is then a tick
  // before (a whole second or two on a coarse one).
  timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  // Borrows from the seconds when there are no nanoseconds to take: 100 s and 0 ns becomes 99 s
  // and 999,999,999 ns.
  if (times[1].tv_nsec > 0) {
    --times[1].tv_nsec;
  } else {
    --times[1].tv_sec;
    times[1].tv_nsec = 999'999'999;
  }
  if (::utimensat(AT_FDCWD, dir.c_str(), times, 0) != 0) return {};
  struct stat after {};
  if (::stat(dir.c_str(), &after) != 0) return {};
  // The stamp is read back because the file system may have rounded the time. If it is not
  // strictly earlier, or the path now leads to another folder, the result is unknown.
  const QueueFolderStamp stamp = stamp_of(after);
  const bool before = stamp.sec < now.sec || (stamp.sec == now.sec && stamp.nsec < now.nsec);
  if (stamp.dev != now.dev || stamp.ino != now.ino || !before) return {};
  return stamp;
}

std::filesystem::path queue_ledger_path(const std::filesystem::path& dir) {
  // A path ending in a slash has no filename: "a/queue/" would otherwise give "a/queue/.ledger",
  // inside the folder, instead of "a/queue.ledger".
  const std::filesystem::path folder = dir.has_filename() ? dir : dir.parent_path();
  std::filesystem::path ledger = folder;
  ledger += ".ledger";
  return ledger;
}

QueueLedger::QueueLedger(const std::filesystem::path& dir, bool create_dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::error_code ec;
    if (!create_dir || !std::filesystem::create_directories(dir, ec) || ec) return;
  }
  const std::filesystem::path path = queue_ledger_path(dir);
  // The file is opened before the lock is held, so it must not be truncated here: another holder
  // may be using its contents. O_CLOEXEC keeps a program started by exec from inheriting the
  // descriptor and the lock with it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  int locked = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    do {
      // Blocks until the lock is free. flock belongs to each open of the file, so a thread that
      // constructs a second ledger for the same folder while its first one lives waits on itself.
      locked = ::flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
  }
  if (locked != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

QueueLedger::~QueueLedger() {
  if (fd_ >= 0) ::close(fd_);  // lets the lock go
}

std::optional<QueueLedgerState> QueueLedger::read() const {
  if (fd_ < 0) return std::nullopt;
  // A newly created file yields an empty string, not a read error; the decoder then refuses it for
  // its length.
  const auto header = pread_some(fd_, kLedgerHeaderSize, 0);
  if (!header) return std::nullopt;
  return decode_queue_ledger(*header);
}

bool QueueLedger::write(const QueueLedgerState& state) const {
  return fd_ >= 0 && pwrite_all(fd_, encode_queue_ledger(state), 0);
}

// Entries "1000" and "1001" of size 7 make two 7-byte lines, so `plan_end` becomes 96 + 14 = 110.
// The text must stay within kQueueLedgerPlanText, or decoding treats the list as empty.
bool QueueLedger::write_plan(const std::vector<QueueLedgerEntry>& entries,
                             QueueLedgerState& state) const {
  std::string text;
  for (const QueueLedgerEntry& e : entries) {
    if (!entry_name_ok(e.name)) continue;
    text += std::to_string(e.size);
    text += ' ';
    text += e.name;
    text += '\n';
  }
  state.plan_next = kLedgerHeaderSize;
  state.plan_end = kLedgerHeaderSize + text.size();
  if (fd_ < 0 || !pwrite_all(fd_, text, static_cast<off_t>(kLedgerHeaderSize)) ||
      ::ftruncate(fd_, static_cast<off_t>(state.plan_end)) != 0) {
    // Leaves an empty list in the state, so a header written from it does not point at
    // half-written lines.
    state.plan_end = state.plan_next;
    return false;
  }
  return true;
}

std::optional<std::vector<QueueLedgerEntry>> QueueLedger::read_plan(const QueueLedgerState& state,
                                                                    std::size_t most) const {
  std::vector<QueueLedgerEntry> entries;
  if (fd_ < 0) return std::nullopt;
  std::uint64_t at = state.plan_next;
  while (entries.size() < most && at < state.plan_end) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(state.plan_end - at, kPlanChunk));
    const auto chunk = pread_some(fd_, want, static_cast<off_t>(at));
    // The file ends before `plan_end`, so the whole list is refused, including entries already
    // parsed.
    if (!chunk || chunk->empty()) return std::nullopt;
    std::string_view rest(*chunk);
    std::size_t used = 0;
    while (entries.size() < most) {
      const std::size_t end = rest.find('\n');
      if (end == std::string_view::npos) break;
      const std::string_view line = rest.substr(0, end);
      const std::size_t space = line.find(' ');
      if (space == std::string_view::npos) return std::nullopt;
      std::uint64_t size = 0;
      const auto [ptr, ec] = std::from_chars(line.data(), line.data() + space, size);
      // The number must fill everything before the space: "12x name", an empty size and a value
      // too large for 64 bits all fail.
      if (ec != std::errc() || ptr != line.data() + space || space == 0) return std::nullopt;
      const std::string_view name = line.substr(space + 1);
      if (!entry_name_ok(name)) return std::nullopt;
      used += end + 1;
      // `used` already includes this line, so `end` is where the next one starts and can serve as
      // a later `plan_next`. From offset 96, two 7-byte lines get 103 and 110.
      entries.push_back(QueueLedgerEntry{std::string(name), size, at + used});
      rest.remove_prefix(end + 1);
    }
    // A line cut at the chunk's end is read again with the next chunk. A chunk holds more than
    // the longest entry line: one without a whole line is no entry (or the file was cut).
    if (used == 0) {
      if (entries.size() >= most) break;
      return std::nullopt;
    }
    // Advances by whole lines only: with 100-byte lines, a 16,384-byte chunk yields 163 entries,
    // and its last 84 bytes are read again.
    at += used;
  }
  return entries;
}

}  // namespace ovix::sdk::detail
