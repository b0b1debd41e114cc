#include "commands/logs/dump_staging.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/atomic_write.hpp"
#include "platform/temp_entry.hpp"

namespace ovix::cli::logs {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = ".dump-";
/// Left in a staging folder once its files are whole, right before they are moved out.
constexpr char kPublishing[] = ".publishing";

std::error_code sys(int error) { return {error, std::generic_category()}; }

/// Moves `name` of the folder `from` to the same name in the folder `to`, replacing a regular
/// file there and nothing else (EEXIST then). 0 or the system's error number.
int move_out(int from, const char* name, int to) noexcept {
  const int error =
      platform::rename_file_at(from, name, to, name, platform::Overwrite::KeepExisting);
  if (error != EEXIST) return error;
  struct stat st {};
  if (::fstatat(to, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EEXIST;
  return platform::rename_file_at(from, name, to, name, platform::Overwrite::ReplaceExisting);
}

/// Whether `name` is one of the files a dump makes.
bool dump_file_name(std::string_view name) {
  return !name.starts_with('.') &&
         (name.ends_with("_device.json") || name.ends_with("_flash.jsonl"));
}

/// How the next dump removes the staging folder `name` of `dir` that no writer holds: the
/// files of one of its own user's that has the mark are moved out first, so that they join
/// those its writer moved before it was killed. A name taken in the meantime is not replaced:
/// its writer never moved that file.
void finish_or_remove(int dir, const char* name) {
  {
    const platform::File folder(
        ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat own {};
    struct stat mark {};
    if (folder.is_open() && ::fstat(folder.fd(), &own) == 0 && own.st_uid == ::geteuid() &&
        ::fstatat(folder.fd(), kPublishing, &mark, AT_SYMLINK_NOFOLLOW) == 0) {
      for (const std::string& file : platform::entry_names(folder.fd())) {
        struct stat st {};
        if (!dump_file_name(file) ||
            ::fstatat(folder.fd(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
          continue;
        }
        (void)platform::rename_file_at(folder.fd(), file.c_str(), dir, file.c_str(),
                                       platform::Overwrite::KeepExisting);
      }
      (void)::fsync(dir);
    }
  }
  platform::remove_entry_at(dir, name);
}

/// Flushes the staged file `name` of `folder` to the disk.
int sync_staged(int folder, const char* name) noexcept {
  const platform::File file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.is_open()) return errno;
  return ::fsync(file.fd()) == 0 ? 0 : errno;
}

}  // namespace

Result<DumpStaging, std::error_code> DumpStaging::make(const fs::path& dir) {
  DumpStaging staging;
  staging.dir_ = platform::File(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!staging.dir_.is_open()) return fail(sys(errno));
  auto made = platform::create_swept_temp_dir_at(staging.dir_.fd(), kPrefix, &finish_or_remove);
  if (!made) return fail(made.error());
  staging.held_ = std::move(made->held);
  staging.name_ = made->path.string();
  staging.dir_path_ = dir;
  staging.path_ = dir / staging.name_;
  return staging;
}

void DumpStaging::sweep(const fs::path& dir) noexcept {
  const platform::File folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.is_open()) return;
  try {
    platform::remove_dead_writers_entries(
        folder.fd(),
        [](std::string_view name) { return platform::swept_temp_file_writer(name, kPrefix, ""); },
        {}, &finish_or_remove);
    // The flash log's scratch folders that dumps of earlier versions made beside their files.
    platform::remove_dead_writers_entries(folder.fd(), [](std::string_view name) {
      return platform::swept_temp_file_writer(name, ".flash-", "");
    });
  } catch (const std::bad_alloc&) {
    // Left for the next dump.
  }
}

DumpStaging::DumpStaging(DumpStaging&& other) noexcept
    : dir_(std::move(other.dir_)),
      held_(std::move(other.held_)),
      name_(std::exchange(other.name_, {})),
      dir_path_(std::move(other.dir_path_)),
      path_(std::move(other.path_)) {}

DumpStaging::~DumpStaging() {
  if (dir_.is_open() && !name_.empty()) platform::remove_entry_at(dir_.fd(), name_.c_str());
}

Result<std::vector<fs::path>, std::string> DumpStaging::publish(
    const std::vector<std::string>& names, const std::function<void()>& between) {
  const auto failed = [&](const std::string& name, int error) {
    return fail(fmt::format("failed to publish {}: {}", (dir_path_ / name).string(),
                            error == EEXIST ? "it is not a regular file" : std::strerror(error)));
  };
  if (names.empty()) return std::vector<fs::path>{};
  // The mark says that every file beside it is whole, also after a crash of the machine.
  for (const std::string& name : names) {
    if (const int error = sync_staged(held_.fd(), name.c_str())) return failed(name, error);
  }
  {
    const platform::File mark(::openat(held_.fd(), kPublishing,
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!mark.is_open()) return failed(names.front(), errno);
  }
  (void)::fsync(held_.fd());
  std::vector<fs::path> published;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (const int error = move_out(held_.fd(), names[i].c_str(), dir_.fd())) {
      // None of the files lands: those moved out go back first, then the mark goes.
      for (std::size_t k = 0; k < i; ++k) {
        (void)platform::rename_file_at(dir_.fd(), names[k].c_str(), held_.fd(), names[k].c_str(),
                                       platform::Overwrite::KeepExisting);
      }
      (void)::unlinkat(held_.fd(), kPublishing, 0);
      return failed(names[i], error);
    }
    published.push_back(dir_path_ / names[i]);
    if (between && i + 1 < names.size()) between();
  }
  (void)::fsync(dir_.fd());
  return published;
}

}  // namespace ovix::cli::logs
