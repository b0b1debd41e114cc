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

// Removes the batches that writers killed before their rename left in `dir` under a temporary
// name, once untouched for an hour (a live writer renames or removes its own within moments).
// What cannot be removed stays: this write does not depend on it.
void remove_leftover_batches(const fs::path& dir) {
  const auto limit = std::chrono::system_clock::now() - platform::kLeftoverAge;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    const auto writer = temporary_sibling_writer(name);
    if (is_temporary_sibling_name(name) &&
        ((writer && *writer != ::getpid() && platform::process_is_gone(*writer)) ||
         platform::changed_before(AT_FDCWD, path.c_str(), limit))) {
      ::unlink(path.c_str());
    }
  }
}

// What this process remembers of a queue folder it writes to: when it last looked for
// leftovers there, and the last name it gave a file (its millisecond and suffix).
struct FolderMemo {
  std::chrono::steady_clock::time_point scanned;
  std::uint64_t named_ms = 0;
  int next_suffix = 0;
};

std::mutex& folder_memo_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// Under folder_memo_mutex().
FolderMemo* folder_memo(const fs::path& dir, bool& first) {
  static auto* memos = new std::map<std::string, FolderMemo, std::less<>>();
  auto it = memos->find(dir.native());
  first = it == memos->end();
  if (first) it = memos->emplace(dir.native(), FolderMemo{std::chrono::steady_clock::now()}).first;
  return &it->second;
}

// Whether this process should look for leftovers in `dir` now: at its first write there, then
// at most once a minute (a leftover goes only once an hour old, so looking at every write
// finds nothing more, and listing a large queue at every write is what it would cost).
bool leftover_scan_due(const fs::path& dir) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(folder_memo_mutex());
  bool first = false;
  FolderMemo* memo = folder_memo(dir, first);
  if (first) return true;
  constexpr auto kRescan =
      std::chrono::duration_cast<std::chrono::seconds>(platform::kLeftoverAge) / 60;
  if (now - memo->scanned < kRescan) return false;
  memo->scanned = now;
  return true;
}

// The first suffix worth trying for a file of `ms` in `dir`: the names up to the last one this
// process gave a file in that millisecond are taken, so a burst of writes does not try each of
// them again.
int first_free_suffix(const fs::path& dir, std::uint64_t ms) {
  std::lock_guard lock(folder_memo_mutex());
  bool first = false;
  const FolderMemo* memo = folder_memo(dir, first);
  return memo->named_ms == ms && memo->next_suffix <= kQueueNameSuffixes ? memo->next_suffix : 0;
}

void remember_name(const fs::path& dir, std::uint64_t ms, int suffix) {
  std::lock_guard lock(folder_memo_mutex());
  bool first = false;
  FolderMemo* memo = folder_memo(dir, first);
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
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  auto dir = fallback_queue_dir(ec ? fs::path("/tmp") : tmp, source);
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
  if (leftover_scan_due(dir)) remove_leftover_batches(dir);
  const int suffix = first_free_suffix(dir, ms);
  if (auto published = publish_unnamed(dir, *compressed, ms, suffix)) return std::move(*published);
  return detail::publish_queue_batch_named(dir, *compressed, ms, suffix);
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
// files, and the worker looks at all of them when it starts. 0, or the errno of a folder that
// cannot be opened; a failure while reading ends the listing with what it found before.
int read_queue_entries(const fs::path& dir, std::vector<QueueEntry>& out, bool with_sizes) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* folder = ::fdopendir(fd);
  if (folder == nullptr) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  for (;;) {
    const dirent* e = ::readdir(folder);
    if (e == nullptr) break;
    if (e->d_name[0] == '.') continue;  // ".", ".." and batches being written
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
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    OVIX_LOG_DEBUG(kTelemetryStoreTarget, "Telemetry: failed to remove queue file {}: {}",
                   path.string(), std::strerror(errno));
  }
}

std::size_t enforce_queue_size_limit(const fs::path& dir, std::uint64_t limit) {
  std::vector<QueueEntry> files;
  (void)read_queue_entries(dir, files, /*with_sizes=*/true);  // a folder not read: nothing removed
  std::uint64_t total = 0;
  for (const QueueEntry& f : files) total += f.size;
  if (total <= limit) return 0;
  std::sort(files.begin(), files.end(),
            [](const QueueEntry& a, const QueueEntry& b) { return a.name < b.name; });
  std::uint64_t excess = total - limit;
  std::size_t removed = 0;
  for (const auto& [name, size] : files) {
    if (excess == 0) break;
    std::error_code rm;
    if (!fs::remove(dir / name, rm) || rm) {
      OVIX_LOG_DEBUG(kTelemetryStoreTarget, "Telemetry: failed to remove queue file {}: {}",
                     (dir / name).string(), rm ? rm.message() : "not found");
      continue;
    }
    excess = size >= excess ? 0 : excess - size;
    ++removed;
  }
  return removed;
}

}  // namespace ovix::sdk
