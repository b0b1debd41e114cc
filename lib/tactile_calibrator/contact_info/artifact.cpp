/*
 * Reads and writes the contact_info artifacts as raw bytes, without interpreting them.
 * artifact_limit turns a known name into a size limit and a path, the two values that
 * read_artifact takes, while write_file_atomically replaces a file through a temporary one beside
 * it. Failures of reading and writing are returned as model parse errors whose text starts with
 * contact_info. The only shared state is the counter that keeps temporary names apart.
 */
#include "tactile_calibrator/contact_info/artifact.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/crash.hpp"
#include "base/text/utf8.hpp"
#include "platform/file.hpp"

namespace ovix::tactile {
namespace {

CalibratorError parse_error(std::string text) {
  return CalibratorError::model_parse(std::move(text));
}

std::string errno_text(int e) { return IoError::from_errno(e).text(); }

std::atomic<std::uint64_t> g_temp_counter{0};

}  // namespace

// The manifest has a limit of its own, and the two data files share another. Any other name is
// treated as a caller's mistake and goes to base::crash instead of an error result.
ArtifactRef artifact_limit(const std::filesystem::path& directory, std::string_view name) {
  if (name == kContactJson) return {kManifestLimit, directory / name};
  if (name == kContactNpz || name == kContactSafetensors) return {kDataFileLimit, directory / name};
  base::crash(
      "internal error: entered unreachable code: callers only use canonical artifact names");
}

// The size is held against the limit three times: by path, on the opened file, and by the bytes
// actually read, as a file can grow in between. limit must be below the largest 64-bit value, or
// limit + 1 wraps to 0 and nothing is read.
Result<Bytes, CalibratorError> read_artifact(const std::filesystem::path& path,
                                             std::uint64_t limit) {
  const std::string shown = path.string();
  struct stat link_st {};
  if (::lstat(path.c_str(), &link_st) != 0) {
    return fail(parse_error(fmt::format("contact_info: inspect {}: {}", shown, errno_text(errno))));
  }
  // Only regular files: a FIFO or device would block or never end.
  if (!S_ISREG(link_st.st_mode)) {
    return fail(parse_error(fmt::format(
        "contact_info: {} must be a regular file (symlinks and special files are rejected)",
        shown)));
  }
  if (static_cast<std::uint64_t>(link_st.st_size) > limit) {
    return fail(parse_error(fmt::format("contact_info: {} is {} bytes, above {}-byte limit", shown,
                                        link_st.st_size, limit)));
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // The path was a regular file a moment ago, so ELOOP means that a link has taken its place.
    if (errno == ELOOP) {
      return fail(parse_error(
          fmt::format("contact_info: {} changed to an unsafe file while opening", shown)));
    }
    return fail(parse_error(fmt::format("contact_info: open {}: {}", shown, errno_text(errno))));
  }
  platform::File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return fail(parse_error(fmt::format("contact_info: stat {}: {}", shown, errno_text(errno))));
  }
  // Repeats the checks on the descriptor, which stays with one file whatever happens to the path,
  // and compares device and inode with the file inspected first.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit ||
      st.st_dev != link_st.st_dev || st.st_ino != link_st.st_ino) {
    return fail(parse_error(
        fmt::format("contact_info: {} changed to an unsafe file while opening", shown)));
  }
  Bytes bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[65536];
  const std::uint64_t cap = limit + 1;
  while (bytes.size() < cap) {
    // Never asks for more than one byte past the limit. With a limit of 100000 the requests are at
    // most 65536 and then 34465 bytes.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, cap - bytes.size()));
    const ssize_t n = ::read(fd, chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(parse_error(fmt::format("contact_info: read {}: {}", shown, errno_text(errno))));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  // Reaching the extra byte is the proof of growth; a file of exactly limit bytes is accepted.
  if (bytes.size() > limit) {
    return fail(parse_error(
        fmt::format("contact_info: {} grew above {}-byte limit while reading", shown, limit)));
  }
  return bytes;
}

Result<void, CalibratorError> write_file_atomically(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes) {
  const std::filesystem::path parent = path.parent_path();
  // A bare file name is refused here; the current directory has to be written as ./name.
  if (parent.empty()) {
    return fail(parse_error(fmt::format("contact_info: {} has no parent", path.string())));
  }
  const std::string name = path.filename().string();
  // The name is empty when the path ends in a slash, such as out/.
  if (name.empty() || !base::is_valid_utf8(name)) {
    return fail(parse_error(fmt::format("contact_info: invalid file name {}", path.string())));
  }
  // Relaxed order is enough, because the number only has to be unique and guards no other data.
  const std::uint64_t counter = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  // For model.json in process 42 the first name is .model.json.write.42.0.tmp. The process id
  // separates processes and the counter separates calls, so simultaneous writes do not share a
  // temporary file.
  const std::filesystem::path temp =
      parent / fmt::format(".{}.write.{}.{}.tmp", name, ::getpid(), counter);
  int fd;
  do {
    // O_EXCL makes an existing file of that name an error instead of overwriting it.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return fail(
        parse_error(fmt::format("contact_info: create {}: {}", temp.string(), errno_text(errno))));
  }
  platform::File file(fd);
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (const std::error_code ec = file.write_all(view)) {
    return fail(parse_error(
        fmt::format("contact_info: write {}: {}", temp.string(), IoError::from_code(ec).text())));
  }
  // The content must be on disk before the rename, or a crash could leave the final name on
  // incomplete data.
  if (const std::error_code ec = file.sync()) {
    return fail(parse_error(
        fmt::format("contact_info: sync {}: {}", temp.string(), IoError::from_code(ec).text())));
  }
  file.close();
  // The first step that touches the target; each earlier failure leaves its former content in
  // place.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return fail(parse_error(fmt::format("contact_info: rename {} -> {}: {}", temp.string(),
                                        path.string(), errno_text(errno))));
  }
  return {};
}

}  // namespace ovix::tactile
