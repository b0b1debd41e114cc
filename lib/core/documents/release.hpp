#pragma once

// Replies of outside web services: the code-hosting service's latest release with its
// downloadable files, and the firmware service's reply envelope. Their callers read the reply
// body up to a size cap and decode it with `from_json_text` (core/codec/json_text.hpp).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "core/schema/fields.hpp"

namespace ovix::core::documents {

/// One downloadable file of a release.
struct ReleaseAsset {
  std::string name;
  std::uint64_t size = 0;
  /// "sha256:<hex>" when the service gives one; null or absent for none.
  std::optional<std::string> digest;
  std::string browser_download_url;
};
OVIX_FIELDS(ReleaseAsset, name, size, digest, browser_download_url);

/// The newest release of a repository. Only `tag_name` and `html_url` are required; in the
/// array form the elements after them may be left out.
struct LatestRelease {
  std::string tag_name;
  std::string html_url;
  std::optional<std::string> body;
  bool draft = false;
  bool prerelease = false;
  std::vector<ReleaseAsset> assets;
};
OVIX_FIELDS(LatestRelease, tag_name, html_url, body, draft, prerelease, assets);

/// The firmware service's reply envelope; `data` is converted by the caller into the record
/// its request expects.
struct ApiResponse {
  std::int64_t code = 0;
  std::string msg;
  base::json::Value data;
};
OVIX_FIELDS(ApiResponse, code, msg, data);

namespace internal {
inline constexpr FieldNote kLatestReleaseDefaults[] = {
    {"body", "", "null"},
    {"draft", "", "false"},
    {"prerelease", "", "false"},
    {"assets", "", "[]"},
};
inline constexpr FieldNote kApiResponseDefaults[] = {
    {"msg", "", "\"\""},
    {"data", "", "null"},
};
}  // namespace internal

}  // namespace ovix::core::documents

namespace ovix::core {

template <>
struct TypeTraits<documents::LatestRelease> : DefaultTypeTraits {
  static constexpr std::span<const FieldNote> field_notes =
      documents::internal::kLatestReleaseDefaults;
};

template <>
struct TypeTraits<documents::ApiResponse> : DefaultTypeTraits {
  static constexpr std::span<const FieldNote> field_notes =
      documents::internal::kApiResponseDefaults;
};

}  // namespace ovix::core
