#include "doctor/zip_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "base/text/utf8.hpp"
#include "platform/file.hpp"
#include "platform/temp_entry.hpp"

namespace ovix::doctor {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = 64 * 1024;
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
        struct stat st{};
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

Result<ZipSummary, IoError> zip_directory(const fs::path& input, const fs::path& output,
                                          int level) {
  std::error_code ec;
  if (!fs::is_directory(input, ec)) {
    return fail(IoError::refusal(std::errc::no_such_file_or_directory,
                                 "zip input must be a directory"));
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
  if (platform::entry_kind(output) == platform::EntryKind::symlink) {
    return fail(IoError::refusal(std::errc::invalid_argument,
                                 "zip output must not be a symbolic link"));
  }

  auto tmp = platform::create_temp_file(parent, ".ovix-zip-");
  if (!tmp) return fail(IoError::of(tmp.error()));
  tmp->file.close();
  // Removes the temporary file on every failure below.
  struct Discard {
    fs::path path;
    bool armed = true;
    ~Discard() {
      if (armed) ::unlink(path.c_str());
    }
  } discard{tmp->path};

  auto files = collect_files(input);
  if (!files) return fail(files.error());

  int zip_code = 0;
  zip_t* archive = zip_open(tmp->path.c_str(), ZIP_TRUNCATE, &zip_code);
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

  std::uint64_t total = 0;
  for (const fs::path& file : *files) {
    const fs::path entry = file.lexically_relative(input);
    if (entry.empty()) {
      return abandon(IoError::refusal(std::errc::io_error, "prefix not found"));
    }
    bool safe = entry.is_relative() && !entry.has_root_name() && !entry.has_root_directory();
    for (const auto& part : entry) safe = safe && part != ".." && !part.empty();
    if (!safe) {
      return abandon(IoError::refusal(std::errc::invalid_argument,
                                      "archive path must be a safe relative path"));
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return abandon(sys(errno));
    struct stat st{};
    const int stat_rc = ::fstat(fd, &st);
    const int stat_errno = errno;
    ::close(fd);
    if (stat_rc != 0) return abandon(sys(stat_errno));
    if (!S_ISREG(st.st_mode)) return abandon(IoError::of(platform::FileErrc::not_regular_file));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size >= kLargeFile) {
      return abandon(IoError::refusal(std::errc::file_too_large,
                                      "Large file option has not been set"));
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
    if (!safe) {
      return abandon(IoError::refusal(std::errc::invalid_argument,
                                      "archive path must be a safe relative path"));
    }

    auto* data = new EntrySource{file, st.st_dev, st.st_ino, size};
    zip_error_init(&data->error);
    zip_source_t* source = zip_source_function(archive, &EntrySource::callback, data);
    if (!source) {
      delete data;
      return abandon(zip_failure(archive));
    }
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return abandon(zip_failure(archive));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE,
                                 static_cast<zip_uint32_t>(std::clamp(level, 0, 9))) != 0 ||
        zip_file_set_dostime(archive, i, kDosTime, kDosDate, 0) != 0) {
      return abandon(zip_failure(archive));
    }
    total += size;
  }

  if (files->empty()) {
    zip_discard(archive);
    auto f = platform::open_for_write(tmp->path, platform::ExistingFile::truncate);
    if (!f) return fail(IoError::of(f.error()));
    if (auto e = f->write_all(std::string_view(kEmptyArchive, sizeof kEmptyArchive))) {
      return fail(IoError::of(e));
    }
  } else if (zip_close(archive) != 0) {
    IoError error = zip_failure(archive);
    zip_discard(archive);
    return fail(std::move(error));
  }

  // The writer replaced the temporary file by its own finished one: flush that to the disk.
  const int fd = ::open(tmp->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(sys(errno));
  const int sync_rc = ::fsync(fd);
  const int sync_errno = errno;
  ::close(fd);
  if (sync_rc != 0) return fail(sys(sync_errno));
  if (::rename(tmp->path.c_str(), output.c_str()) != 0) return fail(sys(errno));
  discard.armed = false;

  ZipSummary summary{output, files->size(), total};
  const auto bytes = fs::file_size(output, ec);
  if (!ec) summary.bytes = bytes;
  return summary;
}

Result<ZipSummary, IoError> zip_directory_default(const fs::path& input, const fs::path& output) {
  return zip_directory(input, output, 6);
}

}  // namespace ovix::doctor
