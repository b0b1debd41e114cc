#pragma once
// The check of a release archive and the copy of its one program file, over an archive libzip
// has opened: exactly one entry, a regular file "ovix" at the root (no link, device or folder,
// no path leaving the archive), not empty, at most 256 MiB counted on the bytes inflated
// (whatever the headers claim). Apart from the program's other layers, so that it can be
// fuzzed alone.
#include <zip.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ovix::cli::update {

/// The largest program file taken out of an archive (a file of exactly this size is taken).
inline constexpr std::uint64_t kMaxReleaseBinaryBytes = 268'435'456;

struct ArchiveFailure {
  std::string message;
  std::optional<std::string> cause;
};

/// Checks `zip` and hands the program's bytes to `write` in pieces (false: stop, with
/// "failed to extract release binary" and `write_error` as cause); the bytes copied.
/// Failures: "release archive must contain exactly one root-level regular file named 'ovix'",
/// "cannot read zip entry", "release archive contains an unsafe path", "release binary exceeds
/// maximum allowed size (256 MiB)", "failed to extract release binary", "release binary is
/// empty".
std::optional<ArchiveFailure> unpack_release_archive(
    zip_t* zip, const std::function<bool(std::string_view)>& write,
    const std::function<std::string()>& write_error, std::uint64_t limit = kMaxReleaseBinaryBytes);

/// Whether an entry name is absolute, names a drive, or climbs out through "..".
bool unsafe_entry_path(std::string_view name);

}  // namespace ovix::cli::update
