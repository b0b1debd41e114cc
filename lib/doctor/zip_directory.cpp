#include "doctor/zip_directory.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/stop_gates.hpp"
#include "base/text/utf8.hpp"
#include "platform/file.hpp"
#include "platform/output_stream.hpp"
#include "platform/temp_entry.hpp"

namespace ovix::doctor {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = 64 * 1024;
/// The archive writer's deflate memory level (zlib's largest), so that its streams and ours
/// are the same bytes.
constexpr int kMemLevel = 9;
constexpr std::uint64_t kLargeFile = std::uint64_t{1} << 32;
/// 1980-01-01 00:00:00 as a DOS date and time.
constexpr zip_uint16_t kDosDate = 0x0021, kDosTime = 0;

IoError sys(int error) { return IoError::of(std::error_code(error, std::generic_category())); }

/// One entry's data: the file reopened (never through a link) when the writer asks for it,
/// checked to be the file that was listed, read in chunks of at most 64 KiB and never beyond
/// the size it had when listed (a log that grows meanwhile is cut there).
struct EntrySource {
  fs::path path;
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t size = 0;
  std::uint64_t done = 0;
  int fd = -1;
  zip_error_t error{};

  ~EntrySource() {
    if (fd >= 0) ::close(fd);
    zip_error_fini(&error);
  }

  zip_int64_t fail_with(int zip_code, int sys_code) {
    zip_error_set(&error, zip_code, sys_code);
    return -1;
  }

  zip_int64_t call(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN: {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return fail_with(ZIP_ER_OPEN, errno);
        struct stat st {};
        if (::fstat(fd, &st) != 0) return fail_with(ZIP_ER_READ, errno);
        if (!S_ISREG(st.st_mode) || st.st_dev != dev || st.st_ino != ino) {
          return fail_with(ZIP_ER_CHANGED, 0);
        }
        done = 0;
        return 0;
      }
      case ZIP_SOURCE_READ: {
        const std::uint64_t want = std::min<std::uint64_t>({len, kChunk, size - done});
        if (want == 0) return 0;
        for (;;) {
          const ssize_t n = ::read(fd, data, want);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return fail_with(ZIP_ER_READ, errno);
          if (n == 0) return fail_with(ZIP_ER_CHANGED, 0);  // shrank since it was listed
          done += static_cast<std::uint64_t>(n);
          return n;
        }
      }
      case ZIP_SOURCE_CLOSE:
        if (fd >= 0) ::close(fd);
        fd = -1;
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error);
        if (!st) return -1;
        zip_stat_init(st);
        st->size = size;
        st->mtime = 0;
        st->valid = ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error, data, len);
      case ZIP_SOURCE_FREE:
        delete this;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_READABLE;
      default:
        return fail_with(ZIP_ER_OPNOTSUPP, 0);
    }
  }

  static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<EntrySource*>(self)->call(data, len, cmd);
  }
};

/// The text the archive writer gives for its error `zip_code` (with the system's `sys_code`).
IoError zip_code_failure(int zip_code, int sys_code) {
  zip_error_t e;
  zip_error_init(&e);
  zip_error_set(&e, zip_code, sys_code);
  IoError error{sys_code > 0 ? std::error_code(sys_code, std::generic_category())
                             : std::make_error_code(std::errc::io_error),
                zip_error_strerror(&e)};
  zip_error_fini(&e);
  return error;
}

IoError packing_stopped() {
  return IoError::refusal(std::errc::operation_canceled, "packing stopped");
}

/// One entry's data deflated ahead of the writer, on a worker: a raw deflate stream at
/// `offset` in the worker's file, its length and the CRC-32 of the data.
struct Deflated {
  int fd = -1;  ///< the worker's file (not owned)
  std::uint64_t offset = 0;
  std::uint64_t compressed = 0;
  std::uint32_t crc = 0;
  std::optional<IoError> error;
};

/// A file without a name in `dir` for reading and writing (a named one, removed at once, where
/// the file system has no unnamed files).
int unnamed_file(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  auto tmp = platform::create_temp_file(dir, ".ovix-zip-part-");
  if (!tmp) {
    errno = tmp.error().value();
    return -1;
  }
  tmp->file.close();
  const int named = ::open(tmp->path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  const int saved = errno;
  ::unlink(tmp->path.c_str());
  errno = saved;
  return named;
}

/// A file that is to be an entry, as listed.
struct Listed {
  fs::path path;
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t size = 0;
};

/// Deflates `entry` as the archive writer would at `level` (the same raw stream: zlib's
/// deflate with a 32 KiB window and the writer's memory level) onto the end (`file_end`) of a
/// worker's `file`, reading it in chunks of at most 64 KiB, never beyond its listed size; the
/// errors the writer would give. `stopped` is asked before each chunk and ends the stream.
Deflated deflate_entry(const Listed& entry, int file, std::uint64_t& file_end, int level,
                       const PackStopped& stopped) {
  Deflated out;
  out.fd = file;
  out.offset = file_end;
  auto failed = [&](int zip_code, int sys_code) {
    out.error = zip_code_failure(zip_code, sys_code);
    return out;
  };
  const int in = ::open(entry.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return failed(ZIP_ER_OPEN, errno);
  const platform::File close_in(in);
  struct stat st {};
  if (::fstat(in, &st) != 0) return failed(ZIP_ER_READ, errno);
  if (!S_ISREG(st.st_mode) || st.st_dev != entry.dev || st.st_ino != entry.ino) {
    return failed(ZIP_ER_CHANGED, 0);
  }
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    return failed(ZIP_ER_MEMORY, 0);
  }
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end{&z};
  std::vector<unsigned char> input(kChunk), output(kChunk);
  uLong crc = crc32(0, nullptr, 0);
  std::uint64_t done = 0;
  for (;;) {
    if (base::stop_asked(stopped)) {
      out.error = packing_stopped();
      return out;
    }
    const std::uint64_t want = std::min<std::uint64_t>(kChunk, entry.size - done);
    ssize_t n = 0;
    if (want > 0) {
      n = ::read(in, input.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed(ZIP_ER_READ, errno);
      if (n == 0) return failed(ZIP_ER_CHANGED, 0);  // shrank since it was listed
      crc = crc32(crc, input.data(), static_cast<uInt>(n));
      done += static_cast<std::uint64_t>(n);
    }
    const int flush = done == entry.size ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = input.data();
    z.avail_in = static_cast<uInt>(n);
    int rc = Z_OK;
    do {
      z.next_out = output.data();
      z.avail_out = static_cast<uInt>(output.size());
      rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return failed(ZIP_ER_INTERNAL, 0);
      const std::size_t produced = output.size() - z.avail_out;
      for (std::size_t written = 0; written < produced;) {
        const ssize_t w = ::pwrite(file, output.data() + written, produced - written,
                                   static_cast<off_t>(file_end + written));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return failed(ZIP_ER_WRITE, errno);
        written += static_cast<std::size_t>(w);
      }
      out.compressed += produced;
      file_end += produced;
    } while (z.avail_out == 0);
    if (flush == Z_FINISH) break;
  }
  out.crc = static_cast<std::uint32_t>(crc);
  return out;
}

/// One entry's data for the writer: the deflated stream as it is, with its sizes and CRC, so
/// that the writer copies it instead of compressing.
struct DeflatedSource {
  int fd;
  std::uint64_t offset, size, compressed;
  std::uint32_t crc;
  int level;
  std::uint64_t done = 0;
  zip_error_t error{};

  ~DeflatedSource() { zip_error_fini(&error); }

  zip_int64_t fail_with(int zip_code, int sys_code) {
    zip_error_set(&error, zip_code, sys_code);
    return -1;
  }

  zip_int64_t call(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        done = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        const std::uint64_t want = std::min<std::uint64_t>(len, compressed - done);
        if (want == 0) return 0;
        for (;;) {
          const ssize_t n = ::pread(fd, data, want, static_cast<off_t>(offset + done));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return fail_with(ZIP_ER_READ, errno);
          if (n == 0) return fail_with(ZIP_ER_CHANGED, 0);
          done += static_cast<std::uint64_t>(n);
          return n;
        }
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error);
        if (!st) return -1;
        zip_stat_init(st);
        st->size = size;
        st->comp_size = compressed;
        st->comp_method = ZIP_CM_DEFLATE;
        st->encryption_method = ZIP_EM_NONE;
        st->crc = crc;
        st->mtime = 0;
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD |
                    ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_CRC;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
        // The level's flag bits, as the writer sets them when it deflates itself.
        auto* attributes = ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, data, len, &error);
        if (!attributes) return -1;
        attributes->valid |= ZIP_FILE_ATTRIBUTES_GENERAL_PURPOSE_BIT_FLAGS;
        attributes->general_purpose_bit_flags = level < 3 ? 4 : level > 7 ? 2 : 0;
        attributes->general_purpose_bit_mask = 0x0006;
        return 0;
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error, data, len);
      case ZIP_SOURCE_FREE:
        delete this;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_READABLE |
               zip_source_make_command_bitmap(ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
      default:
        return fail_with(ZIP_ER_OPNOTSUPP, 0);
    }
  }

  static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<DeflatedSource*>(self)->call(data, len, cmd);
  }
};

IoError zip_failure(zip_t* archive) {
  zip_error_t* e = zip_get_error(archive);
  const int sys_code = zip_error_code_system(e);
  return {sys_code > 0 && zip_error_system_type(e) == ZIP_ET_SYS
              ? std::error_code(sys_code, std::generic_category())
              : std::make_error_code(std::errc::io_error),
          zip_error_strerror(e)};
}

/// The 22 bytes of an archive without entries (the writer removes an empty archive instead of
/// writing one).
constexpr char kEmptyArchive[22] = {'P', 'K', 5, 6};

}  // namespace

Result<std::vector<fs::path>, IoError> collect_files(const fs::path& directory) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(directory, fs::directory_options::none, ec);
  if (ec) return fail(IoError::of(ec));
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(IoError::of(ec));
    const auto status = it->symlink_status(ec);
    if (ec) return fail(IoError::of(ec));
    if (fs::is_regular_file(status)) files.push_back(it->path());
    // Links are neither followed (the iterator does not enter them) nor stored.
  }
  if (ec) return fail(IoError::of(ec));
  std::sort(files.begin(), files.end());
  return files;
}

namespace {

/// The folder the archive is written in (made when missing), after the refusals of the input
/// and the output.
Result<fs::path, IoError> output_folder(const fs::path& input, const fs::path& output) {
  std::error_code ec;
  if (!fs::is_directory(input, ec)) {
    return fail(
        IoError::refusal(std::errc::no_such_file_or_directory, "zip input must be a directory"));
  }
  fs::path parent = output.parent_path();
  if (parent.empty()) parent = ".";
  fs::create_directories(parent, ec);
  if (ec) return fail(IoError::of(ec));
  const fs::path canonical_input = fs::canonical(input, ec);
  if (ec) return fail(IoError::of(ec));
  const fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) return fail(IoError::of(ec));
  if (platform::path_within(canonical_parent, canonical_input)) {
    return fail(IoError::refusal(std::errc::invalid_argument,
                                 "zip output must not be inside the input directory"));
  }
  switch (platform::output_place(output)) {
    case platform::OutputPlace::Link:
      return fail(
          IoError::refusal(std::errc::invalid_argument, "zip output must not be a symbolic link"));
    case platform::OutputPlace::Unwritable:
      return fail(IoError::refusal(std::errc::invalid_argument,
                                   "zip output must be a file, a FIFO or a device"));
    default:
      break;
  }
  return parent;
}

IoError unsafe_name() {
  return IoError::refusal(std::errc::invalid_argument, "archive path must be a safe relative path");
}

/// `file` as an entry: its name below `input` ("/"-separated, valid UTF-8), refused unless it
/// is a safe relative path, and its identity and size as they are now.
Result<Listed, IoError> list_entry(const fs::path& input, const fs::path& file) {
  const fs::path entry = file.lexically_relative(input);
  if (entry.empty()) return fail(IoError::refusal(std::errc::io_error, "prefix not found"));
  bool safe = entry.is_relative() && !entry.has_root_name() && !entry.has_root_directory();
  for (const auto& part : entry) safe = safe && part != ".." && !part.empty();
  if (!safe) return fail(unsafe_name());
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(sys(errno));
  struct stat st {};
  const int stat_rc = ::fstat(fd, &st);
  const int stat_errno = errno;
  ::close(fd);
  if (stat_rc != 0) return fail(sys(stat_errno));
  if (!S_ISREG(st.st_mode)) return fail(IoError::of(platform::FileErrc::NotRegularFile));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size >= kLargeFile) {
    return fail(IoError::refusal(std::errc::file_too_large, "Large file option has not been set"));
  }
  std::string name = base::decode_utf8_lossy(entry.generic_string());
  std::replace(name.begin(), name.end(), '\\', '/');
  // A backslash in a name separates folders for the other platform's readers: check again.
  for (std::size_t start = 0; safe && start <= name.size();) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = std::string_view(name).substr(start, end - start);
    safe = !part.empty() && part != "..";
    start = end + 1;
  }
  if (!safe) return fail(unsafe_name());
  return Listed{file, std::move(name), st.st_dev, st.st_ino, size};
}

/// The workers' files of deflated streams, closed when the object goes (after the archive
/// has been written or discarded, since its sources read them).
struct WorkerFiles {
  std::vector<int> fds;
  WorkerFiles() = default;
  WorkerFiles(const WorkerFiles&) = delete;
  WorkerFiles& operator=(const WorkerFiles&) = delete;
  ~WorkerFiles() {
    for (const int fd : fds) ::close(fd);
  }
};

/// The files' data deflated on workers, each into its own file without a name in `parent`
/// (one file per worker, however many entries: descriptors stay few); the archive is then
/// written in order from those streams. Empty files have no stream: they go to the writer as
/// they are.
Result<std::vector<std::optional<Deflated>>, IoError> deflate_ahead(
    const std::vector<Listed>& listed, const fs::path& parent, int level, WorkerFiles& parts,
    const PackStopped& stopped) {
  std::vector<std::optional<Deflated>> deflated(listed.size());
  std::vector<std::size_t> to_deflate;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (listed[i].size > 0) to_deflate.push_back(i);
  }
  const unsigned workers = static_cast<unsigned>(
      std::min<std::size_t>(to_deflate.size(), std::max(1u, std::thread::hardware_concurrency())));
  for (unsigned w = 0; w < workers; ++w) {
    const int fd = unnamed_file(parent);
    if (fd < 0) return fail(sys(errno));
    parts.fds.push_back(fd);
  }
  std::atomic<std::size_t> next{0};
  auto work = [&](int file) {
    std::uint64_t end = 0;
    for (std::size_t j; (j = next.fetch_add(1)) < to_deflate.size();) {
      const std::size_t i = to_deflate[j];
      deflated[i].emplace(deflate_entry(listed[i], file, end, level, stopped));
    }
  };
  if (workers <= 1) {
    if (workers == 1) work(parts.fds[0]);
    return deflated;
  }
  try {
    asio::thread_pool pool(workers);
    for (const int fd : parts.fds) asio::post(pool, [&, fd] { work(fd); });
    pool.join();
  } catch (const std::exception& e) {
    return fail(IoError::refusal(std::errc::resource_unavailable_try_again, e.what()));
  }
  return deflated;
}

/// Adds one entry to `archive`: its deflated stream as it is, or (an empty file) the file for
/// the writer to deflate at `level`; with the fixed time stamp.
Result<void, IoError> add_entry(zip_t* archive, const Listed& file,
                                const std::optional<Deflated>& deflated, int level) {
  zip_source_t* source = nullptr;
  if (deflated) {
    if (deflated->error) return fail(*deflated->error);
    auto* data = new DeflatedSource{deflated->fd,         deflated->offset, file.size,
                                    deflated->compressed, deflated->crc,    level};
    zip_error_init(&data->error);
    source = zip_source_function(archive, &DeflatedSource::callback, data);
    if (!source) {
      delete data;
      return fail(zip_failure(archive));
    }
  } else {
    auto* data = new EntrySource{file.path, file.dev, file.ino, file.size};
    zip_error_init(&data->error);
    source = zip_source_function(archive, &EntrySource::callback, data);
    if (!source) {
      delete data;
      return fail(zip_failure(archive));
    }
  }
  const zip_int64_t index = zip_file_add(archive, file.name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return fail(zip_failure(archive));
  }
  const auto i = static_cast<zip_uint64_t>(index);
  // A deflated stream keeps the method it has; the writer deflates the others itself.
  if ((!deflated && zip_set_file_compression(archive, i, ZIP_CM_DEFLATE,
                                             static_cast<zip_uint32_t>(level)) != 0) ||
      zip_file_set_dostime(archive, i, kDosTime, kDosDate, 0) != 0) {
    return fail(zip_failure(archive));
  }
  return {};
}

/// Writes `archive` into `path`, or, without entries, the empty archive there (the writer
/// removes an empty archive instead of writing one). The archive is finished either way.
Result<void, IoError> finish_archive(zip_t* archive, const fs::path& path, bool empty) {
  if (empty) {
    zip_discard(archive);
    auto f = platform::open_for_write(path, platform::ExistingFile::Truncate);
    if (!f) return fail(IoError::of(f.error()));
    if (auto e = f->write_all(std::string_view(kEmptyArchive, sizeof kEmptyArchive))) {
      return fail(IoError::of(e));
    }
  } else if (zip_close(archive) != 0) {
    IoError error = zip_failure(archive);
    zip_discard(archive);
    return fail(std::move(error));
  }
  return {};
}

constexpr std::string_view kFolderPrefix = ".ovix-zip-";
constexpr char kArchiveName[] = "archive.zip";

/// Flushes the finished archive `name` of `folder` to the disk. The writer replaced the file
/// made for it by its own finished one, so it is opened again.
Result<void, IoError> sync_archive(int folder, const char* name) {
  const platform::File file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.fd() < 0) return fail(sys(errno));
  if (::fsync(file.fd()) != 0) return fail(sys(errno));
  return {};
}

}  // namespace

PackedArchive::PackedArchive(PackedArchive&& other) noexcept
    : parent_(std::exchange(other.parent_, -1)),
      folder_(std::exchange(other.folder_, -1)),
      folder_name_(std::move(other.folder_name_)),
      output_name_(std::move(other.output_name_)),
      stream_(std::move(other.stream_)),
      summary_(std::move(other.summary_)) {
  other.folder_name_.clear();
}

PackedArchive::~PackedArchive() {
  if (parent_ >= 0 && !folder_name_.empty())
    platform::remove_entry_at(parent_, folder_name_.c_str());
  if (folder_ >= 0) ::close(folder_);
  if (parent_ >= 0) ::close(parent_);
}

Result<ZipSummary, IoError> PackedArchive::place(const PackStopped& stopped) {
  if (folder_ < 0 || parent_ < 0) return fail(sys(EBADF));
  if (!stream_.empty()) return stream_archive(stopped);
  if (::renameat(folder_, kArchiveName, parent_, output_name_.c_str()) != 0)
    return fail(sys(errno));
  // The rename has happened: a failed flush of the folder changes nothing of what it did.
  (void)::fsync(parent_);
  ::close(folder_);
  folder_ = -1;
  struct stat st {};
  if (::fstatat(parent_, output_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    summary_.bytes = static_cast<std::uint64_t>(st.st_size);
  return summary_;
}

Result<ZipSummary, IoError> PackedArchive::stream_archive(const PackStopped& stopped) {
  const platform::File archive(::openat(folder_, kArchiveName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (archive.fd() < 0) return fail(sys(errno));
  const platform::StreamOutcome streamed = platform::stream_into(archive.fd(), stream_, stopped);
  if (streamed.stopped) {
    return fail(IoError::refusal(std::errc::operation_canceled,
                                 platform::stream_failure_text(streamed, summary_.path)));
  }
  if (streamed.error)
    return fail(IoError{streamed.error, platform::stream_failure_text(streamed, summary_.path)});
  summary_.bytes = streamed.written;
  return summary_;
}

Result<PackedArchive, IoError> pack_directory(const fs::path& input, const fs::path& output,
                                              int level, const PackStopped& stopped) {
  auto parent = output_folder(input, output);
  if (!parent) return fail(std::move(parent.error()));
  const std::string output_name = output.filename().string();
  if (output_name.empty() || output_name == "." || output_name == "..") {
    return fail(IoError::refusal(std::errc::invalid_argument, "zip output must name a file"));
  }
  PackedArchive packed;
  // A FIFO or a device is written into: its folder (a device's is often /dev) gets nothing.
  if (platform::output_place(output) == platform::OutputPlace::Stream) {
    parent = platform::temp_folder();
    packed.stream_ = output;
  }
  packed.parent_ = ::open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (packed.parent_ < 0) return fail(sys(errno));
  // A held folder of its own, after the sweep of those that no writer holds there.
  auto folder = platform::create_swept_temp_dir_at(packed.parent_, kFolderPrefix);
  if (!folder) return fail(IoError::of(folder.error()));
  packed.folder_ = folder->held.release();
  packed.folder_name_ = folder->path.string();
  packed.output_name_ = output_name;
  const fs::path folder_path = *parent / packed.folder_name_;
  const fs::path archive_path = folder_path / kArchiveName;
  {
    // The writer keeps the mode of the file it replaces.
    const platform::File made(::openat(packed.folder_, kArchiveName,
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (made.fd() < 0) return fail(sys(errno));
  }

  auto files = collect_files(input);
  if (!files) return fail(files.error());

  int zip_code = 0;
  zip_t* archive = zip_open(archive_path.c_str(), ZIP_TRUNCATE, &zip_code);
  if (!archive) {
    zip_error_t e;
    zip_error_init_with_code(&e, zip_code);
    IoError error = IoError::refusal(std::errc::io_error, zip_error_strerror(&e));
    zip_error_fini(&e);
    return fail(std::move(error));
  }
  auto abandon = [&](IoError error) {
    zip_discard(archive);
    return fail(std::move(error));
  };
  // The writer asks while it writes the archive at its close; a stop then discards it.
  if (stopped) {
    const auto asked = [](zip_t*, void* state) -> int {
      return (*static_cast<const PackStopped*>(state))() ? 1 : 0;
    };
    zip_register_cancel_callback_with_state(archive, asked, nullptr,
                                            const_cast<PackStopped*>(&stopped));
  }

  std::uint64_t total = 0;
  std::vector<Listed> listed;
  listed.reserve(files->size());
  for (const fs::path& file : *files) {
    auto entry = list_entry(input, file);
    if (!entry) return abandon(std::move(entry.error()));
    total += entry->size;
    listed.push_back(std::move(*entry));
  }

  const int clamped = std::clamp(level, 0, 9);
  WorkerFiles parts;
  auto deflated = deflate_ahead(listed, folder_path, clamped, parts, stopped);
  if (!deflated) return abandon(std::move(deflated.error()));
  if (base::stop_asked(stopped)) return abandon(packing_stopped());
  for (std::size_t k = 0; k < listed.size(); ++k) {
    if (auto added = add_entry(archive, listed[k], (*deflated)[k], clamped); !added) {
      return abandon(std::move(added.error()));
    }
  }
  // A stop that came while the archive was finished or flushed wins over how that went.
  if (auto finished = base::stop_wins(
          stopped, finish_archive(archive, archive_path, files->empty()), packing_stopped);
      !finished) {
    return fail(std::move(finished.error()));
  }
  if (auto synced =
          base::stop_wins(stopped, sync_archive(packed.folder_, kArchiveName), packing_stopped);
      !synced) {
    return fail(std::move(synced.error()));
  }
  packed.summary_ = ZipSummary{output, files->size(), total};
  return packed;
}

Result<ZipSummary, IoError> zip_directory(const fs::path& input, const fs::path& output,
                                          int level) {
  auto packed = pack_directory(input, output, level, {});
  if (!packed) return fail(std::move(packed.error()));
  return packed->place();
}

Result<ZipSummary, IoError> zip_directory_default(const fs::path& input, const fs::path& output) {
  return zip_directory(input, output, 6);
}

}  // namespace ovix::doctor
