#pragma once
// The self-update of the program: the release's archive for this platform is downloaded beside
// the running executable (its size capped while it arrives, its SHA-256 checked against the
// digest the release publishes), the one program file is taken out of it, run once with
// `--version`, and renamed over the running executable. The old file is never moved aside:
// every failure before that rename leaves it byte for byte as it was, and the temporary files
// (created new, never over an existing file) are removed. A stop of the command
// (`interrupted()`) ends every wait (the download, the version check) at once, as interrupted,
// with the same guarantee. Each temporary is held (a lock) while the update uses it: what a
// killed update left is removed by the next one that writes the same kind of temporary there.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "commands/common/command_failure.hpp"
#include "commands/update/release_archive.hpp"
#include "core/documents/release.hpp"
#include "platform/file.hpp"

namespace ovix::cli::update {

/// How long the new program may take to answer `--version`.
inline constexpr std::chrono::seconds kVersionCheckLimit{30};

/// The downloaded archive beside the running executable: this prefix, six random characters,
/// "." and the writer's pid, ".zip".
inline constexpr std::string_view kArchivePrefix = ".ovix-update-";
/// The program taken out of it: this prefix, six random characters, "." and the writer's pid.
inline constexpr std::string_view kBinaryPrefix = ".ovix-update-binary-";

/// A file removed when its holder goes (unless released), and held against other updates'
/// sweeps for as long as the object lives once `hold` took it.
class OwnedFile {
 public:
  OwnedFile() = default;
  explicit OwnedFile(std::filesystem::path path) : path_(std::move(path)) {}
  OwnedFile(OwnedFile&& other) noexcept
      : path_(std::exchange(other.path_, {})), held_(std::move(other.held_)) {}
  OwnedFile& operator=(OwnedFile&& other) noexcept;
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  ~OwnedFile();
  const std::filesystem::path& path() const { return path_; }
  /// Gives the file up without removing it.
  void release() { path_.clear(); }
  /// Holds the file through a descriptor of its own that only reads (so that the program can
  /// still be run), before the one it was written through closes.
  void hold();

 private:
  std::filesystem::path path_;
  platform::File held_;
};

/// "ovix_" + version + "_x86_64-unknown-linux-gnu.zip".
std::string release_asset_name(std::string_view version);

/// The release's asset of `name`: "release {tag} has no asset named '{name}'" when none.
Result<core::documents::ReleaseAsset, CommandFailure> find_asset(
    const core::documents::LatestRelease& release, std::string_view name);
/// `find_asset` of this platform's archive.
Result<core::documents::ReleaseAsset, CommandFailure> find_release_asset(
    const core::documents::LatestRelease& release);

/// The real path of the running executable ("cannot locate current executable").
Result<std::filesystem::path, CommandFailure> current_executable();

/// Downloads `asset` into a new file `dir`/`prefix`<6 random>.<pid>`suffix` (after removing
/// those of that form that no update holds there) and checks its digest.
/// The digest is checked for form before anything is fetched: "release asset has no SHA-256
/// digest", "unsupported digest format: {digest}". Then "failed to download {url}", "download
/// from {url} failed" (over the declared size, or 256 MiB when that is 0 or larger),
/// "cannot reopen {path}", "failed to hash downloaded file", "sha256 mismatch: expected {},
/// got {} (corrupted download, please retry `ovix update`)". `progress` gets the declared
/// size first, then each chunk's bytes. Once the command is stopped (`interrupted()`, polled at
/// least every 50 ms while the request waits) the download ends as `interrupted_connect_error`,
/// its partial file removed.
using DownloadProgressSink =
    std::function<void(std::optional<std::uint64_t> length, std::uint64_t advanced)>;
Result<OwnedFile, CommandFailure> download_verified(const core::documents::ReleaseAsset& asset,
                                                    const std::filesystem::path& dir,
                                                    std::string_view prefix,
                                                    std::string_view suffix,
                                                    const DownloadProgressSink& progress);

/// `download_verified` into the running executable's folder (`kArchivePrefix` … ".zip";
/// "cannot write to {dir} (try re-running the install script or check permissions)").
Result<OwnedFile, CommandFailure> download_release_archive(
    const core::documents::ReleaseAsset& asset, const DownloadProgressSink& progress);

/// Takes the program out of the archive into `kBinaryPrefix`<6 random>.<pid> beside the running
/// executable, mode 0755 and synced. The archive must hold exactly one entry, a regular file
/// "ovix" at its root that is not empty and at most 256 MiB inflated: "{path} is not a valid
/// zip archive", "release archive must contain exactly one root-level regular file named
/// 'ovix'", "release archive contains an unsafe path", "release binary is empty", "release
/// binary exceeds maximum allowed size (256 MiB)", "failed to extract release binary".
Result<OwnedFile, CommandFailure> extract_release_binary(const std::filesystem::path& archive,
                                                         const std::filesystem::path& dir);

/// The version a program's `--version` output reports: the one semantic version among its
/// whitespace-separated pieces (one leading "v" dropped); none when there is none; the
/// failure "downloaded binary reports ambiguous versions" for two different ones.
Result<std::optional<std::string>, CommandFailure> reported_version(std::string_view output);

/// Runs the new program with `--version` (no access token in its environment, killed with its
/// group after `limit`), requires it to report `expected`, then renames it over `target` and
/// syncs the folder (a stop of the command meanwhile: `interrupted_connect_error`, the target
/// untouched): "failed to run downloaded binary", "downloaded binary did not answer
/// --version within {limit}s", "downloaded binary failed --version check (corrupted or wrong
/// platform)", "invalid expected release version", "downloaded binary reports version '{}',
/// expected '{}'", "failed to replace current executable".
Result<void, CommandFailure> verify_and_replace_executable(
    OwnedFile binary, std::string_view expected, const std::filesystem::path& target,
    std::chrono::milliseconds limit = kVersionCheckLimit);

}  // namespace ovix::cli::update
