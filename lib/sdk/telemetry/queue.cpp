#include "sdk/telemetry/queue.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/log/log.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "base/write_all.hpp"
#include "platform/atomic_write.hpp"
#include "platform/temp_entry.hpp"
#include "sdk/storage/atomic_file.hpp"
#include "sdk/storage/home_dir.hpp"
#include "sdk/telemetry/queue_ledger.hpp"
#include "sdk/telemetry/small_gzip.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;

void put_u64(std::string& out, std::uint64_t v) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(v >> (8 * i));
  out.append(bytes, sizeof bytes);
}

std::optional<std::uint64_t> take_u64(std::string_view& in) {
  if (in.size() < 8) return std::nullopt;
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  in.remove_prefix(8);
  return v;
}

std::optional<std::string> take_text(std::string_view& in) {
  const auto length = take_u64(in);
  if (!length || *length > in.size()) return std::nullopt;
  std::string text(in.substr(0, static_cast<std::size_t>(*length)));
  in.remove_prefix(static_cast<std::size_t>(*length));
  return text;
}

std::atomic<std::uint64_t>& folder_reads() {
  static std::atomic<std::uint64_t> reads{0};
  return reads;
}

// Removes the entry `name` of `dir` when it is a batch that a writer killed before its rename
// left under a temporary name: its writer is gone, or it is untouched since `limit` (a live
// writer renames or removes its own within moments). What cannot be removed stays: no write
// depends on it.
void remove_if_leftover(const fs::path& dir, const std::string& name,
                        std::chrono::system_clock::time_point limit) {
  if (!is_temporary_sibling_name(name)) return;
  const fs::path path = dir / name;
  const auto writer = temporary_sibling_writer(name);
  if ((writer && *writer != ::getpid() && platform::process_is_gone(*writer)) ||
      platform::changed_before(AT_FDCWD, path.c_str(), limit)) {
    ::unlink(path.c_str());
  }
}

std::chrono::system_clock::time_point leftover_limit() {
  return std::chrono::system_clock::now() - platform::kLeftoverAge;
}

// Removes the batches that killed writers left in `dir` (remove_if_leftover).
void remove_leftover_batches(const fs::path& dir) {
  const auto limit = leftover_limit();
  folder_reads().fetch_add(1, std::memory_order_relaxed);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    remove_if_leftover(dir, it->path().filename().string(), limit);
  }
}

// What this process remembers of a queue folder it writes to: the last name it gave a file
// (its millisecond and suffix).
struct FolderMemo {
  std::uint64_t named_ms = 0;
  int next_suffix = 0;
};

std::mutex& folder_memo_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// Under folder_memo_mutex().
FolderMemo* folder_memo(const fs::path& dir) {
  static auto* memos = new std::map<std::string, FolderMemo, std::less<>>();
  auto it = memos->find(dir.native());
  if (it == memos->end()) it = memos->emplace(dir.native(), FolderMemo{}).first;
  return &it->second;
}

// The first suffix worth trying for a file of `ms` in `dir`: the names up to the last one this
// process gave a file in that millisecond are taken, so a burst of writes does not try each of
// them again.
int first_free_suffix(const fs::path& dir, std::uint64_t ms) {
  std::lock_guard lock(folder_memo_mutex());
  const FolderMemo* memo = folder_memo(dir);
  return memo->named_ms == ms && memo->next_suffix <= kQueueNameSuffixes ? memo->next_suffix : 0;
}

void remember_name(const fs::path& dir, std::uint64_t ms, int suffix) {
  std::lock_guard lock(folder_memo_mutex());
  FolderMemo* memo = folder_memo(dir);
  memo->named_ms = ms;
  memo->next_suffix = suffix + 1;
}

fs::path queue_file_name(const fs::path& dir, std::uint64_t ms, int suffix) {
  return dir / (suffix == 0 ? fmt::format("{}", ms) : fmt::format("{}_{}", ms, suffix));
}

// The same name as text, made without splitting a path into its parts.
void queue_file_text(std::string& out, const fs::path& dir, std::uint64_t ms, int suffix) {
  out = dir.native();
  if (!out.empty() && out.back() != '/') out.push_back('/');
  if (suffix == 0) {
    fmt::format_to(std::back_inserter(out), "{}", ms);
  } else {
    fmt::format_to(std::back_inserter(out), "{}_{}", ms, suffix);
  }
}

std::atomic<bool>& descriptor_links_refused() {
  static std::atomic<bool> refused{false};
  return refused;
}

}  // namespace

int detail::link_unnamed_file(int fd, const char* path, detail::LinkWay way) {
  using detail::LinkWay;
  if (way == LinkWay::Best) {
    if (!descriptor_links_refused().load(std::memory_order_relaxed)) {
      if (::linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0) return 0;
      // A taken name is the answer; any other refusal says the system does not link this way.
      if (errno == EEXIST) return -1;
      descriptor_links_refused().store(true, std::memory_order_relaxed);
    }
    way = LinkWay::ProcLink;
  }
  if (way == LinkWay::Descriptor) return ::linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH);
  char self[32];
  *fmt::format_to_n(self, sizeof self - 1, "/proc/self/fd/{}", fd).out = '\0';
  return ::linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
}

namespace {

// Publishes the batch through a file without a name (O_TMPFILE), written whole and then linked
// onto the first free queue name; a link never replaces an existing file. None when the file
// system or the system cannot do it (no unnamed files, no /proc): the caller then writes
// under a temporary name instead.
std::optional<Result<fs::path, std::string>> publish_unnamed(const fs::path& dir,
                                                             std::string_view bytes,
                                                             std::uint64_t ms, int suffix) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(fmt::format("failed to create {}: {}", dir.string(), ec.message()));
    fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  }
  if (fd < 0) return std::nullopt;
  if (const std::error_code written = base::write_all(fd, bytes)) {
    ::close(fd);
    return fail(fmt::format("failed to write a batch in {}: {}", dir.string(), written.message()));
  }
  std::string path;
  for (; suffix <= kQueueNameSuffixes; ++suffix) {
    queue_file_text(path, dir, ms, suffix);
    if (detail::link_unnamed_file(fd, path.c_str(), detail::LinkWay::Best) == 0) {
      if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        return fail(fmt::format("failed to close {}: {}", path, std::strerror(error)));
      }
      remember_name(dir, ms, suffix);
      return fs::path(std::move(path));
    }
    if (errno != EEXIST) break;
  }
  ::close(fd);
  if (suffix > kQueueNameSuffixes) return fail(std::string("failed to create unique queue file"));
  return std::nullopt;
}

}  // namespace

Result<fs::path, std::string> detail::publish_queue_batch_named(const fs::path& dir,
                                                                std::string_view bytes,
                                                                std::uint64_t ms, int suffix) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("failed to create {}: {}", dir.string(), ec.message()));
  // Written whole under a temporary name of the same folder, then renamed onto a free queue
  // name, so that no reader ever finds a queue file half-written.
  const fs::path temp = temporary_sibling(dir / fmt::format("{}", ms));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return fail(fmt::format("failed to create {}: {}", temp.string(), std::strerror(errno)));
  const std::error_code written = base::write_all(fd, bytes);
  const int closed = ::close(fd);
  const int close_error = errno;
  auto discard = [&](std::string message) -> Result<fs::path, std::string> {
    ::unlink(temp.c_str());
    return fail(std::move(message));
  };
  if (written)
    return discard(fmt::format("failed to write {}: {}", temp.string(), written.message()));
  if (closed != 0) {
    return discard(
        fmt::format("failed to close {}: {}", temp.string(), std::strerror(close_error)));
  }
  for (; suffix <= kQueueNameSuffixes; ++suffix) {
    const fs::path path = queue_file_name(dir, ms, suffix);
    const int error = platform::rename_file_at(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(),
                                               platform::Overwrite::KeepExisting);
    if (error == 0) {
      remember_name(dir, ms, suffix);
      return path;
    }
    if (error != EEXIST) {
      return discard(fmt::format("failed to create {}: {}", path.string(), std::strerror(error)));
    }
  }
  return discard("failed to create unique queue file");
}

namespace {

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whether a time the ledger holds is `age` old or more by now (or lies ahead of now: the clock
// was set back, and the time tells nothing).
bool ledger_time_due(std::int64_t at, std::int64_t now, std::chrono::seconds age) {
  return at <= 0 || at > now || now - at >= age.count();
}

// Whether the folder is as the last change made under its ledger left it: false when anyone
// changed it without the ledger since (which only a count of the folder makes up for).
bool folder_as_left(const fs::path& dir, const detail::QueueLedgerState& state) {
  return state.folder.known() && detail::queue_folder_stamp(dir) == state.folder;
}

// The stamp the ledger keeps once its holder has changed the folder: a new one when the folder
// was as left before the change, else unknown (the next bound check counts).
detail::QueueFolderStamp stamp_after_change(const fs::path& dir, bool as_left) {
  return as_left ? detail::queue_folder_settle(dir) : detail::QueueFolderStamp{};
}

std::uint64_t now_millis() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

bool env_flag_enabled(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(std::string_view(value))) return false;
  const std::string_view v(value);
  return v == "1" || base::equals_ignore_ascii_case(v, "true");
}

bool is_valid_plat_source(std::string_view source) noexcept {
  return source == "sdk" || source == "studio" || source == "cli" || source == "app";
}

std::string serialize_event_batch(std::span<const TelemetryEvent> events) {
  std::size_t size = 8;
  for (const TelemetryEvent& e : events) {
    size += 32 + e.event.size() + e.distinct_id.size() + e.properties.size() + e.timestamp.size();
  }
  std::string out;
  out.reserve(size);
  put_u64(out, events.size());
  for (const TelemetryEvent& e : events) {
    for (const std::string* text : {&e.event, &e.distinct_id, &e.properties, &e.timestamp}) {
      put_u64(out, text->size());
      out += *text;
    }
  }
  return out;
}

std::optional<std::vector<TelemetryEvent>> parse_event_batch(std::string_view bytes) {
  const auto count = take_u64(bytes);
  // Each event needs at least 32 bytes: a count beyond that is a lie, refused before reserving.
  if (!count || *count > bytes.size() / 32) return std::nullopt;
  std::vector<TelemetryEvent> events;
  events.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    TelemetryEvent e;
    for (std::string* text : {&e.event, &e.distinct_id, &e.properties, &e.timestamp}) {
      auto t = take_text(bytes);
      if (!t || !base::is_valid_utf8(*t)) return std::nullopt;  // the texts are UTF-8
      *text = std::move(*t);
    }
    events.push_back(std::move(e));
  }
  if (!bytes.empty()) return std::nullopt;
  return events;
}

Result<fs::path, std::string> telemetry_queue_dir(std::string_view source) {
  if (auto root = ovix_data_root()) return *root / "telemetry" / std::string(source) / "queue";
  auto dir = fallback_queue_dir(platform::temp_folder(), source);
  if (dir) {
    OVIX_LOG_WARN(kTelemetryTarget, "Telemetry: HOME unavailable, using fallback: {}",
                  dir->string());
  }
  return dir;
}

Result<fs::path, std::string> fallback_queue_dir(const fs::path& temp_dir,
                                                 std::string_view source) {
  // A private folder of this user: another user could otherwise read or plant queue files.
  const fs::path top = temp_dir / fmt::format("ovix-telemetry-{}", ::getuid());
  if (::mkdir(top.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("failed to create {}: {}", top.string(), std::strerror(errno)));
  }
  struct stat st {};
  if (::lstat(top.c_str(), &st) != 0) {
    return fail(fmt::format("failed to inspect {}: {}", top.string(), std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return fail(fmt::format("refusing {}: not a directory of this user", top.string()));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(top.c_str(), 0700) != 0) {
    return fail(fmt::format("failed to make {} private: {}", top.string(), std::strerror(errno)));
  }
  return top / std::string(source) / "queue";
}

Result<fs::path, std::string> write_queue_file(const fs::path& dir,
                                               std::span<const TelemetryEvent> events) {
  return write_queue_file(dir, events, now_millis());
}

Result<fs::path, std::string> write_queue_file(const fs::path& dir,
                                               std::span<const TelemetryEvent> events,
                                               std::uint64_t ms) {
  auto compressed = gzip_level1(serialize_event_batch(events));
  if (!compressed) return fail(compressed.error());
  return detail::publish_queue_batch(dir, *compressed, ms);
}

Result<fs::path, std::string> detail::publish_queue_batch(const fs::path& dir,
                                                          std::string_view bytes,
                                                          std::uint64_t ms) {
  // The file is counted in the ledger before it appears, and the ledger is held until it has:
  // a count of the folder (which holds the ledger too) never misses a file the ledger was not
  // told of, and a writer killed in between leaves the ledger above the folder, never below.
  // Until the file is in, the ledger's stamp of the folder is unknown: a writer killed before
  // its file appeared leaves the ledger above the folder and the next check counts.
  const detail::QueueLedger ledger(dir, /*create_dir=*/true);
  std::optional<detail::QueueLedgerState> state;
  bool as_left = false;
  if (ledger.held()) {
    state = ledger.read().value_or(detail::QueueLedgerState{});
    as_left = folder_as_left(dir, *state);
    state->folder = {};
    const std::int64_t now = now_seconds();
    if (ledger_time_due(state->swept_at, now, platform::kLeftoverAge)) {
      // Once an hour is enough: a batch goes only once an hour old (or its writer gone), and a
      // sweep at every write would read through the whole folder each time.
      remove_leftover_batches(dir);
      state->swept_at = now;
    }
    state->bytes += bytes.size();
    state->written += bytes.size();
    if (!ledger.write(*state)) state.reset();
  }
  const int suffix = first_free_suffix(dir, ms);
  auto published = publish_unnamed(dir, bytes, ms, suffix);
  if (!published) published = detail::publish_queue_batch_named(dir, bytes, ms, suffix);
  if (state) {
    if (!*published) state->bytes -= std::min<std::uint64_t>(state->bytes, bytes.size());
    state->folder = stamp_after_change(dir, as_left);
    (void)ledger.write(*state);
  }
  return std::move(*published);
}

std::optional<std::string> gunzip(std::string_view data, std::size_t max_size) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buffer, sizeof buffer - z.avail_out);
    if (out.size() > max_size) {
      rc = Z_MEM_ERROR;
      break;
    }
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      rc = Z_BUF_ERROR;  // input ended before the stream did
      break;
    }
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

namespace {

// A queue file as its folder lists it: its name and, when asked for, its size in bytes.
struct QueueEntry {
  std::string name;
  std::uint64_t size = 0;
};

// The queue files of `dir` (regular files, not links, names without a leading dot, which a
// batch still being written has), in the folder's order, read through one descriptor of the
// folder with each entry looked at relative to it: a queue can hold many thousands of small
// files. The names with a leading dot that have the form of a temporary file go to
// `temporaries` when given. 0, or the errno of a folder that cannot be opened; a failure while
// reading ends the listing with what it found before.
int read_queue_entries(const fs::path& dir, std::vector<QueueEntry>& out, bool with_sizes,
                       std::vector<std::string>* temporaries = nullptr) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  folder_reads().fetch_add(1, std::memory_order_relaxed);
  DIR* folder = ::fdopendir(fd);
  if (folder == nullptr) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  for (;;) {
    const dirent* e = ::readdir(folder);
    if (e == nullptr) break;
    if (e->d_name[0] == '.') {  // ".", ".." and batches being written
      if (temporaries != nullptr && is_temporary_sibling_name(e->d_name))
        temporaries->emplace_back(e->d_name);
      continue;
    }
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    std::uint64_t size = 0;
    if (with_sizes || e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      size = static_cast<std::uint64_t>(st.st_size);
    }
    out.push_back(QueueEntry{e->d_name, size});
  }
  ::closedir(folder);  // closes `fd`
  return 0;
}

}  // namespace

Result<std::vector<fs::path>, std::string> queue_list_files(const fs::path& dir) {
  std::vector<QueueEntry> entries;
  if (const int error = read_queue_entries(dir, entries, /*with_sizes=*/false)) {
    if (error == ENOENT || error == ENOTDIR) return std::vector<fs::path>{};
    return fail(fmt::format("failed to list {}: {}", dir.string(), std::strerror(error)));
  }
  std::sort(entries.begin(), entries.end(),
            [](const QueueEntry& a, const QueueEntry& b) { return a.name < b.name; });
  std::vector<fs::path> files;
  files.reserve(entries.size());
  for (const QueueEntry& e : entries) files.push_back(dir / e.name);
  return files;
}

Result<std::vector<TelemetryEvent>, std::string> queue_read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(fmt::format("failed to open: {}", std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(std::string("not a regular file"));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kQueueFileReadLimit) {
    ::close(fd);
    return fail(fmt::format("file of {} bytes exceeds {}", st.st_size, kQueueFileReadLimit));
  }
  std::string compressed;
  compressed.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  int read_error = 0;
  while (got < compressed.size()) {
    const ssize_t n = ::read(fd, compressed.data() + got, compressed.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_error = errno;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (read_error != 0) return fail(fmt::format("failed to read: {}", std::strerror(read_error)));
  compressed.resize(got);
  auto plain = gunzip(compressed, kQueueFileReadLimit);
  if (!plain) return fail(std::string("not a complete gzip stream within the size bound"));
  auto events = parse_event_batch(*plain);
  if (!events) return fail(std::string("not an event batch"));
  return std::move(*events);
}

void queue_remove_file(const fs::path& path) {
  const fs::path dir = path.parent_path();
  const detail::QueueLedger ledger(dir, /*create_dir=*/false);
  // Read before the removal: whether the folder is as the ledger left it must be seen before
  // the removal changes it. A holder killed after the removal leaves the folder with another
  // stamp than the ledger's, which the next check counts.
  auto state = ledger.held() ? ledger.read() : std::nullopt;
  const bool as_left = state && folder_as_left(dir, *state);
  struct stat st {};
  const bool regular = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (::unlink(path.c_str()) != 0) {
    if (errno != ENOENT) {
      OVIX_LOG_DEBUG(kTelemetryStoreTarget, "Telemetry: failed to remove queue file {}: {}",
                     path.string(), std::strerror(errno));
    }
    return;
  }
  if (!state) return;
  if (regular) {
    state->bytes -= std::min<std::uint64_t>(state->bytes, static_cast<std::uint64_t>(st.st_size));
  }
  state->folder = stamp_after_change(dir, as_left);
  (void)ledger.write(*state);
}

namespace {

// Removes the queue file `name` of `dir` for the size bound; false (logged) when it stays.
bool remove_for_bound(const fs::path& dir, const std::string& name) {
  std::error_code rm;
  if (!fs::remove(dir / name, rm) || rm) {
    OVIX_LOG_DEBUG(kTelemetryStoreTarget, "Telemetry: failed to remove queue file {}: {}",
                   (dir / name).string(), rm ? rm.message() : "not found");
    return false;
  }
  return true;
}

// A count of the queue folder with the size bound applied: the oldest files removed until the
// bytes removed reach the excess over `limit`, and the oldest of those left, for the ledger.
struct CountedQueue {
  bool listed = false;  ///< false: the folder could not be read, nothing was removed
  bool quiet = false;   ///< the folder kept the stamp given while it was being listed
  std::size_t removed = 0;
  std::uint64_t left = 0;  ///< bytes of the queue files left
  std::vector<detail::QueueLedgerEntry> oldest;
};

// With `sweep`, the batches that killed writers left go too (remove_if_leftover). `stamp` is
// the folder's stamp before the listing: whether the folder still has it once listed says
// whether the listing is the folder's whole content (`quiet`).
CountedQueue count_and_trim(const fs::path& dir, std::uint64_t limit, bool sweep,
                            const detail::QueueFolderStamp& stamp = {}) {
  CountedQueue counted;
  std::vector<QueueEntry> files;
  std::vector<std::string> temporaries;
  if (read_queue_entries(dir, files, /*with_sizes=*/true, sweep ? &temporaries : nullptr) != 0)
    return counted;
  counted.listed = true;
  counted.quiet = stamp.known() && detail::queue_folder_stamp(dir) == stamp;
  const auto limit_of_leftovers = leftover_limit();
  for (const std::string& name : temporaries) remove_if_leftover(dir, name, limit_of_leftovers);
  std::uint64_t total = 0;
  for (const QueueEntry& f : files) total += f.size;
  std::sort(files.begin(), files.end(),
            [](const QueueEntry& a, const QueueEntry& b) { return a.name < b.name; });
  std::uint64_t excess = total > limit ? total - limit : 0;
  counted.left = total;
  std::size_t next = 0;
  for (; next < files.size() && excess > 0; ++next) {
    if (!remove_for_bound(dir, files[next].name)) continue;
    excess = files[next].size >= excess ? 0 : excess - files[next].size;
    counted.left -= files[next].size;
    ++counted.removed;
  }
  std::uint64_t covered = 0;
  for (; next < files.size() && covered < detail::kQueueLedgerPlanBytes &&
         counted.oldest.size() < detail::kQueueLedgerPlanEntries;
       ++next) {
    covered += files[next].size;
    counted.oldest.push_back(
        detail::QueueLedgerEntry{std::move(files[next].name), files[next].size});
  }
  return counted;
}

// The size bound from the ledger's oldest-file entries, while the ledger is above `limit`:
// each entry's file is removed (one that is gone already is passed over) until the ledger is
// within it. False when the entries run out first or no longer match the folder (a file of
// another size under the name), or more of them are walked than a ledger ever holds (one made
// by hand): the folder must then be counted. `state` follows every removal.
bool trim_by_ledger(const fs::path& dir, const detail::QueueLedger& ledger,
                    detail::QueueLedgerState& state, std::uint64_t limit, std::size_t& removed) {
  std::size_t walked = 0;
  while (state.bytes > limit) {
    const auto entries = ledger.read_plan(state, 64);
    if (!entries || entries->empty()) return false;
    for (const detail::QueueLedgerEntry& e : *entries) {
      if (state.bytes <= limit) break;
      if (++walked > detail::kQueueLedgerPlanEntries) return false;
      const fs::path path = dir / e.name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return false;
        state.plan_next = e.end;  // removed by another (who told the ledger, or a count will)
        continue;
      }
      if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != e.size) return false;
      state.plan_next = e.end;
      if (!remove_for_bound(dir, e.name)) continue;
      state.bytes -= std::min(state.bytes, e.size);
      ++removed;
    }
  }
  return true;
}

}  // namespace

std::size_t enforce_queue_size_limit(const fs::path& dir, std::uint64_t limit) {
  const detail::QueueLedger ledger(dir, /*create_dir=*/false);
  if (!ledger.held()) {
    return count_and_trim(dir, limit, /*sweep=*/false).removed;  // no folder, or no ledger
  }
  const std::int64_t now = now_seconds();
  auto state = ledger.read();
  std::size_t removed = 0;
  if (state && !ledger_time_due(state->counted_at, now, detail::kQueueLedgerAge) &&
      folder_as_left(dir, *state)) {
    if (state->bytes <= limit) return 0;
    // A holder killed among the removals leaves the folder with another stamp: it is counted.
    if (trim_by_ledger(dir, ledger, *state, limit, removed)) {
      state->folder = stamp_after_change(dir, /*as_left=*/true);
      (void)ledger.write(*state);
      return removed;
    }
  }
  // Counted afresh, under the ledger: no writer that tells the ledger adds a file meanwhile;
  // the folder's stamp, given before the listing, shows whether anyone else did. The folder is
  // read through once for it, and the killed writers' batches go with the same reading.
  const detail::QueueFolderStamp before =
      detail::queue_folder_settle(dir, state ? state->folder : detail::QueueFolderStamp{});
  CountedQueue counted = count_and_trim(dir, limit, /*sweep=*/true, before);
  removed += counted.removed;
  if (!counted.listed) return removed;  // the ledger stays as it was; the next check tries again
  detail::QueueLedgerState next = state.value_or(detail::QueueLedgerState{});
  next.bytes = counted.left;
  next.counted_at = now;
  next.swept_at = now;
  next.folder =
      counted.quiet ? detail::queue_folder_settle(dir, before) : detail::QueueFolderStamp{};
  if (!ledger.write_plan(counted.oldest, next)) next.plan_end = next.plan_next;
  (void)ledger.write(next);
  return removed;
}

std::uint64_t detail::queue_folder_reads() noexcept {
  return folder_reads().load(std::memory_order_relaxed);
}

}  // namespace ovix::sdk
