#include "platform/temp_entry.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ovix::platform {
namespace {

/// Name clashes tried before giving up (each name is one of 62^6).
constexpr int kTempNameAttempts = 64;

}  // namespace

std::string random_suffix() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Without randomness the name still only has to be free; a clash just tries again.
    static unsigned counter = 0;
    const unsigned seed = static_cast<unsigned>(::getpid()) * 2654435761u + counter++;
    for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(seed >> (i * 5));
  }
  std::string out;
  for (const unsigned char b : bytes) out += kAlphabet[b % 62];
  return out;
}

Result<TempFile, std::error_code> create_temp_file(const std::filesystem::path& dir,
                                                   std::string_view prefix) noexcept {
  return create_temp_file(dir, prefix, {});
}

Result<TempFile, std::error_code> create_temp_file(const std::filesystem::path& dir,
                                                   std::string_view prefix,
                                                   std::string_view suffix) noexcept {
  try {
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
      std::filesystem::path path = dir / (std::string(prefix) + random_suffix() + std::string(suffix));
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0644);
      if (fd >= 0) return TempFile{File(fd), std::move(path)};
      if (errno != EEXIST) return fail(std::error_code(errno, std::generic_category()));
    }
    return fail(std::make_error_code(std::errc::file_exists));
  } catch (const std::bad_alloc&) {
    return fail(std::make_error_code(std::errc::not_enough_memory));
  }
}

Result<std::filesystem::path, std::error_code> create_temp_dir(const std::filesystem::path& dir,
                                                               std::string_view prefix) noexcept {
  try {
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
      std::filesystem::path path = dir / (std::string(prefix) + random_suffix());
      if (::mkdir(path.c_str(), 0700) == 0) return path;
      if (errno != EEXIST) return fail(std::error_code(errno, std::generic_category()));
    }
    return fail(std::make_error_code(std::errc::file_exists));
  } catch (const std::bad_alloc&) {
    return fail(std::make_error_code(std::errc::not_enough_memory));
  }
}

}  // namespace ovix::platform
