// The firmware package reader: a ZIP read entry by entry as data, never extracted by name.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <string>

#include "base/sha256.hpp"
#include "commands/upgrade/firmware_source.hpp"
#include "core/codec/json_text.hpp"

namespace ovix::cli {
namespace {

// Compares without regard to case for A to Z only; other bytes must be equal, whatever the locale.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

/// Reads entry `index` of an open archive: at most `cap` + 1 bytes; `too_big` when the
/// declared size or what came out passes `cap`.
struct EntryRead {
  // Holds a partial result when `failed` or `too_big` is set, so callers test both before using
  // it.
  std::string data;
  bool too_big = false;
  bool failed = false;
};
EntryRead read_entry(zip_t* archive, zip_uint64_t index, zip_uint64_t declared, std::uint64_t cap) {
  EntryRead out;
  // Refuses an entry by its declared size before opening or unpacking anything.
  if (declared > cap) {
    out.too_big = true;
    return out;
  }
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (file == nullptr) {
    out.failed = true;
    return out;
  }
  std::array<char, 65536> chunk{};
  while (out.data.size() <= cap) {
    // Leaves room for one byte past the cap, which tells a full entry from one that is too long.
    // With a cap of 10, an entry of 10 bytes ends with a read of 0, while one of 11 reaches size
    // 11 and stops the loop.
    const std::uint64_t room = cap + 1 - out.data.size();
    const zip_int64_t n =
        zip_fread(file, chunk.data(), std::min<std::uint64_t>(room, chunk.size()));
    if (n < 0) {
      out.failed = true;
      break;
    }
    if (n == 0) break;
    out.data.append(chunk.data(), static_cast<std::size_t>(n));
  }
  zip_fclose(file);
  // Catches an entry that unpacks to more than it declared.
  if (out.data.size() > cap) out.too_big = true;
  return out;
}

}  // namespace

// Hex digests match in either case: "AB12" equals "ab12".
bool same_digest(std::string_view a, std::string_view b) { return ascii_iequal(a, b); }

SourceResult<FirmwarePackage> read_firmware_package(const std::filesystem::path& path) {
  // Opened only to tell a file that cannot be opened from one that is not a ZIP, as the two get
  // different messages; libzip then opens the path itself.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("cannot open firmware package '{}'", path.string()));
  ::close(fd);
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr)
    return fail(fmt::format("'{}' is not a valid zip archive", path.string()));
  // Closes the archive on every return below; discarding drops any changes, and none are made.
  struct Closer {
    zip_t* a;
    ~Closer() { zip_discard(a); }
  } closer{archive};
  FirmwarePackage package;
  bool have_image = false;
  std::optional<std::string> manifest_text;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    // Without a name the entry cannot be classified, so the whole package is refused.
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0 ||
        (stat.valid & ZIP_STAT_NAME) == 0) {
      return fail(std::string("failed to read zip entry"));
    }
    const std::string name = stat.name;
    // An unknown size counts as 0 and passes the first check; the limit then rests on the bytes
    // actually read.
    const zip_uint64_t declared = (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0;
    // Names match by their ending, so "fw/app.bin" counts as an image. Entries that match neither
    // ending are skipped unread.
    if (name.ends_with(".bin")) {
      // Checked before reading, so a second image costs no unpacking.
      if (have_image) return fail(std::string("firmware package contains multiple .bin files"));
      EntryRead read =
          read_entry(archive, static_cast<zip_uint64_t>(i), declared, kMaxPackageImageBytes);
      if (read.too_big)
        return fail(fmt::format("'{}' in package exceeds maximum allowed size (16 MiB)", name));
      if (read.failed) return fail(fmt::format("failed to read '{}' from package", name));
      package.image_name = name;
      package.image = std::move(read.data);
      have_image = true;
    } else if (name.ends_with("manifest.json")) {
      EntryRead read =
          read_entry(archive, static_cast<zip_uint64_t>(i), declared, kMaxManifestBytes);
      if (read.too_big)
        return fail(std::string("manifest.json in package exceeds maximum allowed size (1 MiB)"));
      if (read.failed) return fail(std::string("failed to read manifest.json from package"));
      // Parsed before the text is moved away below.
      auto manifest = core::codec::from_json_text<Manifest>(read.data);
      if (!manifest)
        return fail(fmt::format("failed to parse manifest.json: {}", manifest.error().text()));
      package.manifest = std::move(*manifest);
      // Set only after a successful parse, so its presence later means that `package.manifest` is
      // filled.
      manifest_text = std::move(read.data);
    }
  }
  // Waits until the loop is over because image and manifest may come in either order.
  if (!have_image) return fail(std::string("firmware package has no .bin file"));
  if (!manifest_text) return fail(std::string("firmware package has no manifest.json"));
  // Must come before the comparison, which only makes sense for a SHA-256 value.
  if (!ascii_iequal(package.manifest.digest.algorithm, "sha256")) {
    return fail(fmt::format("unsupported manifest digest algorithm '{}' (expected sha256)",
                            package.manifest.digest.algorithm));
  }
  // Taken over the unpacked image, not over the ZIP file.
  const std::string actual = base::sha256_hex(package.image);
  if (!same_digest(actual, package.manifest.digest.value)) {
    return fail(fmt::format(
        "firmware bin digest mismatch: manifest declares {}, actual {} (corrupted package)",
        package.manifest.digest.value, actual));
  }
  // Reached only with one image whose digest matches the manifest.
  return package;
}

}  // namespace ovix::cli
