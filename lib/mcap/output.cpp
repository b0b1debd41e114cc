/*
 * Carries the writer's output calls through to an owned file and hands failures back as error
 * codes.
 */
#include "mcap/output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string_view>

namespace ovix::mcap {

Result<std::unique_ptr<FileOutput>, std::error_code> FileOutput::create(
    const std::filesystem::path& path, platform::ExistingFile existing) noexcept {
  auto file = platform::open_for_write(path, existing);
  if (!file) return fail(file.error());
  // `create` is noexcept, so a throwing `new` would end the program; the null result becomes an
  // error code instead.
  auto* output = new (std::nothrow) FileOutput(std::move(*file));
  if (output == nullptr) return fail(std::make_error_code(std::errc::not_enough_memory));
  return std::unique_ptr<FileOutput>(output);
}

std::error_code FileOutput::write(std::span<const std::uint8_t> bytes,
                                  std::size_t& written) noexcept {
  return file_.write_all({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, &written);
}

std::error_code FileOutput::truncate(std::uint64_t size) noexcept {
  const auto offset = static_cast<off_t>(size);
  // `ftruncate` leaves the file offset where it was. Without the seek, the next write would start
  // beyond the cut and leave a gap of zero bytes.
  if (::ftruncate(file_.fd(), offset) != 0 || ::lseek(file_.fd(), offset, SEEK_SET) < 0) {
    return {errno, std::generic_category()};
  }
  return {};
}

std::error_code FileOutput::sync() noexcept { return file_.sync(); }

Result<std::uint64_t, std::error_code> FileOutput::size() noexcept {
  struct stat st {};
  // Bytes still held in a writer's buffer are not part of this size.
  if (::fstat(file_.fd(), &st) != 0) return fail(std::error_code(errno, std::generic_category()));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace ovix::mcap
