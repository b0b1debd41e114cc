/*
 * Checks the single entry of an opened zip archive and streams its inflated bytes to the caller's
 * `write`. Count, name, file type and declared size are tested before the first read, the real
 * size during the copy. A failure can therefore follow pieces already written: the output is
 * complete only when std::nullopt comes back.
 */
#include "commands/update/release_archive.hpp"

#include <algorithm>
#include <array>
#include <memory>

namespace ovix::cli::update {
namespace {

constexpr std::string_view kOneFileMessage =
    "release archive must contain exactly one root-level regular file named 'ovix'";
constexpr std::string_view kTooLargeMessage =
    "release binary exceeds maximum allowed size (256 MiB)";

struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

ArchiveFailure plain(std::string_view message) { return {std::string(message), std::nullopt}; }

}  // namespace

bool unsafe_entry_path(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return true;
  if (name.size() >= 2 && name[1] == ':') return true;
  while (true) {
    const auto sep = name.find_first_of("/\\");
    // Whole path components are compared: "a/../b" is refused, "a..b" is not.
    if (name.substr(0, sep) == "..") return true;
    if (sep == std::string_view::npos) return false;
    name.remove_prefix(sep + 1);
  }
}

std::optional<ArchiveFailure> unpack_release_archive(
    zip_t* zip, const std::function<bool(std::string_view)>& write,
    const std::function<std::string()>& write_error, std::uint64_t limit) {
  if (zip_get_num_entries(zip, 0) != 1) return plain(kOneFileMessage);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip, 0, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0 ||
      st.name == nullptr) {
    return ArchiveFailure{"cannot read zip entry", zip_strerror(zip)};
  }
  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(zip, 0, 0));
  if (!entry) return ArchiveFailure{"cannot read zip entry", zip_strerror(zip)};
  const std::string_view name = st.name;
  if (unsafe_entry_path(name)) return plain("release archive contains an unsafe path");
  if (name != "ovix") return plain(kOneFileMessage);
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  // The upper 16 bits hold the Unix mode. A regular file, 0100644, leaves 0 under the mask; a
  // symbolic link, 0120777, leaves 020000 and a folder, 0040755, leaves 040000.
  if (zip_file_get_external_attributes(zip, 0, 0, &opsys, &attributes) == 0 &&
      opsys == ZIP_OPSYS_UNIX) {
    // The file type bits below the regular-file bit: links, folders, devices, sockets.
    if (((attributes >> 16) & 070000u) != 0) return plain(kOneFileMessage);
  }
  // An early refusal only: the declared size may be absent or wrong, so the loop counts again.
  if ((st.valid & ZIP_STAT_SIZE) != 0 && st.size > limit) return plain(kTooLargeMessage);

  std::array<char, 65536> buffer{};
  std::uint64_t total = 0;
  while (true) {
    // Asks for at most one byte past the limit. With a limit of 10 and 10 bytes copied, `want` is
    // 1: no byte means an exact fit, one more makes 11 and fails before it is written.
    const auto want = std::min<std::uint64_t>(buffer.size(), limit + 1 - total);
    const zip_int64_t n = zip_fread(entry.get(), buffer.data(), want);
    if (n < 0)
      return ArchiveFailure{"failed to extract release binary", zip_file_strerror(entry.get())};
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > limit) return plain(kTooLargeMessage);
    if (!write(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      return ArchiveFailure{"failed to extract release binary", write_error()};
    }
  }
  if (total == 0) return plain("release binary is empty");
  return std::nullopt;
}

}  // namespace ovix::cli::update
