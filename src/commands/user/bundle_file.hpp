#pragma once

// What `ovix user import` reads of a user-data bundle before installing it: a private working
// copy with the owner and manifest version, the tactile contact models listed per device, and
// a copy whose manifest names another owner. Sizes are counted on the bytes read or inflated,
// never on what the archive's headers announce.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/file.hpp"
#include "sdk/storage/bundle_import.hpp"
#include "sdk/storage/bundle_zip_walk.hpp"

namespace ovix::cli::user {

/// The largest bundle file copied (a file of exactly this size is accepted).
inline constexpr std::uint64_t kBundleFileLimit = 2'147'483'648;
/// The largest entry inflated (manifest.json included), the largest sum of all entries and the
/// most entries: those of the SDK's bundle import.
using sdk::kBundleEntryCountLimit;
inline constexpr std::uint64_t kBundleEntryBytesLimit = sdk::kBundleEntryLimit;
inline constexpr std::uint64_t kBundleTotalBytesLimit = sdk::kBundleTotalLimit;

struct BundleFileFailure {
  enum class Kind {
    Unreadable,  ///< the bundle file cannot be opened
    Invalid,     ///< limit exceeded, not a ZIP archive, damaged entry, missing or bad manifest
    Local,       ///< the working copy or the output cannot be created, copied, read or written
    Storage,     ///< the file system refused the bytes of a copy (full, over quota, failing)
  };
  Kind kind = Kind::Invalid;
  std::string message;
};

template <class T>
using BundleFileResult = Result<T, BundleFileFailure>;

/// A file ".tmp<6 random letters or digits>.<pid>.zip" in the system's temporary folder, created
/// new (never over an existing file), held against sweeps (a lock) for as long as the object
/// lives and removed when it goes; creating one first removes the copies there that no one
/// holds, and the temporary files libzip writes beside them (the copy's name + "." + six letters
/// or digits), which go with their copy.
class TempZipFile {
 public:
  static BundleFileResult<TempZipFile> create();
  TempZipFile(TempZipFile&& other) noexcept
      : path_(std::move(other.path_)), held_(std::move(other.held_)) {
    other.path_.clear();
  }
  TempZipFile& operator=(TempZipFile&&) = delete;
  TempZipFile(const TempZipFile&) = delete;
  ~TempZipFile();
  const std::filesystem::path& path() const { return path_; }
  /// Holds the files libzip is writing beside the copy (to rename one onto it at the end), so
  /// that the copy stays held once it is replaced. Called while libzip writes.
  void hold_rewrite_in_progress();
  /// Holds the file the copy's name leads to once libzip has replaced it.
  void hold_replaced();

 private:
  TempZipFile(std::filesystem::path path, platform::File held);
  std::filesystem::path path_;
  std::vector<platform::File> held_;
};

using sdk::ArchiveReader;

/// The archive at `path` opened by the seekable ZIP reader (its central directory).
BundleFileResult<ArchiveReader> open_bundle_zip(const std::filesystem::path& path);

struct BundleSummary {
  std::string owner_sdk_user_id;                  ///< owner.sdkUserId when a string, else empty
  std::optional<std::uint32_t> manifest_version;  ///< manifestVersion when an integer below 2^32
  TempZipFile working_copy;
};

/// Copies at most 2 GiB + 1 bytes of `path` into a working copy and reads its manifest. The
/// copy ends early, as a local failure, once `stopped` holds (the command is being stopped).
BundleFileResult<BundleSummary> read_bundle_summary(const std::filesystem::path& path,
                                                    const std::function<bool()>& stopped = {});

/// Per device serial the contact model files ("devices/<sn>/tactile/<file>") the archive names;
/// only the directory is read.
BundleFileResult<std::map<std::string, std::set<std::string>>> list_bundle_tactile_models(
    const std::filesystem::path& path);

/// Writes `destination` (replacing it): every entry of `source` in its order, the manifest's
/// owner set to `sdk_user_id`, `display_name` and `isDefault` (true for the empty id) and
/// written back as compact JSON with sorted keys; deflated, dated 1980-01-01 00:00:00, no
/// permission bits. One entry at a time is held in memory. Ends early, as a local failure,
/// once `stopped` holds; libzip's temporary file is then removed.
BundleFileResult<void> rewrite_bundle_owner(const std::filesystem::path& source,
                                            const std::filesystem::path& destination,
                                            const std::string& sdk_user_id,
                                            const std::string& display_name,
                                            const std::function<bool()>& stopped = {});
/// The same into a working copy, which stays held while libzip replaces it.
BundleFileResult<void> rewrite_bundle_owner(const std::filesystem::path& source,
                                            TempZipFile& destination,
                                            const std::string& sdk_user_id,
                                            const std::string& display_name,
                                            const std::function<bool()>& stopped = {});

}  // namespace ovix::cli::user
