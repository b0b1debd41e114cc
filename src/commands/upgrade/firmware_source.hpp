#pragma once

// Where `upgrade` gets firmware: the firmware catalog (a JSON service), the download cache
// keyed by the package's SHA-256, the package reader (a ZIP with one image and a manifest) and
// local files given with --file. What it hands on is the path of an image that was checked in
// this run, plus the manifest where there is one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/result.hpp"
#include "core/documents/firmware_catalog.hpp"
#include "output/output_mode.hpp"

namespace ovix::cli {

/// Errors of this layer: the whole chain, outer text first, causes after ": ".
using SourceError = std::string;
template <class T>
using SourceResult = Result<T, SourceError>;

// The catalog's and the package's records, decoded and written by the core's document codecs.
using ManifestDigest = core::documents::ManifestDigest;
using Manifest = core::documents::Manifest;
using FirmwareInfo = core::documents::FirmwareInfo;

/// The device identity sent with every catalog request.
struct FirmwareQuery {
  std::string sn;
  std::optional<std::string> hw_version;
  friend bool operator==(const FirmwareQuery&, const FirmwareQuery&) = default;
};

struct FirmwarePackage {
  std::string image_name;
  std::string image;
  Manifest manifest;
};

enum class FirmwareFileKind : unsigned char { Package, RawImage, Unknown };
enum class SourceKind : unsigned char { Catalog, Verified, Unverified };

/// A temporary file deleted when the object ends. Move-only.
class OwnedTempFile {
 public:
  OwnedTempFile() = default;
  explicit OwnedTempFile(std::filesystem::path path) : path_(std::move(path)) {}
  OwnedTempFile(OwnedTempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  OwnedTempFile& operator=(OwnedTempFile&& other) noexcept;
  OwnedTempFile(const OwnedTempFile&) = delete;
  OwnedTempFile& operator=(const OwnedTempFile&) = delete;
  ~OwnedTempFile();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// A --file, loaded: the image to flash, the manifest (packages only), the kind, and for a
/// package the temporary image file it owns.
struct LocalFirmware {
  std::filesystem::path image_path;
  std::optional<Manifest> manifest;
  SourceKind kind = SourceKind::Unverified;
  OwnedTempFile temporary;
};

inline constexpr std::uint64_t kMaxPackageImageBytes = 16u * 1024 * 1024;
inline constexpr std::uint64_t kMaxManifestBytes = 1024u * 1024;
/// The largest catalog reply read.
inline constexpr std::size_t kMaxCatalogBody = 16u * 1024 * 1024;
/// Temporary files of a download older than this are left-overs of a run that died.
inline constexpr std::chrono::seconds kStaleDownloadAge{600};
inline constexpr std::string_view kUnverifiedWarning =
    "UNVERIFIED local file (no manifest, no digest/type/version check)";

/// The warning for a catalog base that is neither https nor loopback http; none otherwise.
std::optional<std::string> insecure_catalog_warning(std::string_view base);

/// The catalog's entries for `query`, newest first with its latest entry at the front.
SourceResult<std::vector<FirmwareInfo>> fetch_firmware_catalog(OutputMode mode,
                                                               const FirmwareQuery& query);
/// The catalog's latest entry, or the one whose version text is `to` exactly.
SourceResult<FirmwareInfo> select_firmware(const std::vector<FirmwareInfo>& entries,
                                           const std::optional<std::string>& to);

/// Why `ensure_firmware_image` gave no image.
struct ImageFailure {
  SourceError error;
  bool stopped = false;  ///< the command's stop ended the download (its request cancelled)
};

/// The verified image of `info` in the cache (downloaded when needed); its path. A failure
/// leaves no empty cache folder.
Result<std::filesystem::path, ImageFailure> ensure_firmware_image(OutputMode mode,
                                                                  const FirmwareInfo& info,
                                                                  bool plain_message);
/// The cache directory of a digest under the data root `root` (`~/.ovix`).
std::filesystem::path firmware_cache_dir(const std::filesystem::path& root,
                                         std::string_view sha256);

/// Reads a package (a ZIP): exactly one entry whose name ends in ".bin" (the image, at most
/// 16 MiB) and a "manifest.json" (at most 1 MiB), entries read as data with their sizes capped
/// before anything is reserved; the image's SHA-256 must be the manifest's.
SourceResult<FirmwarePackage> read_firmware_package(const std::filesystem::path& path);
SourceResult<std::uint64_t> check_firmware_path(const std::filesystem::path& path);
SourceResult<FirmwareFileKind> detect_firmware_file_kind(const std::filesystem::path& path);
SourceResult<LocalFirmware> load_local_firmware(const std::filesystem::path& path);

/// The first meaningful line of the English update description; none without one.
std::optional<std::string> release_notes_summary(const base::json::Value& release_notes);
/// The first three characters of `device_type` (the whole text when shorter).
std::string device_type_prefix(std::string_view device_type);
/// A size in binary units: "512 B", "1.50 KiB", "1.50 MiB".
std::string binary_size_text(std::uint64_t bytes);
/// SHA-256 of a whole file, lower-case hexadecimal.
SourceResult<std::string> file_sha256(const std::filesystem::path& path);
/// Whether two hexadecimal digests are equal ignoring ASCII case.
bool same_digest(std::string_view a, std::string_view b);

}  // namespace ovix::cli
