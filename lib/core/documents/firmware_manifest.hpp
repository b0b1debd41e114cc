#pragma once

// `manifest.json` inside a firmware package.

#include <cstdint>
#include <span>
#include <string>

#include "base/json/value.hpp"
#include "core/schema/fields.hpp"

namespace ovix::core::documents {

/// The digest of the firmware image; the package check accepts only "sha256" (any case).
struct ManifestDigest {
  std::string value;
  std::string algorithm;
  friend bool operator==(const ManifestDigest&, const ManifestDigest&) = default;
};
OVIX_FIELDS(ManifestDigest, value, algorithm);

struct Manifest {
  std::string version;
  std::string device_type;
  ManifestDigest digest;
  /// Bytes of the image; 0 when absent.
  std::uint64_t size = 0;
  std::string release_date;
  /// Any JSON value; null when absent.
  base::json::Value release_notes;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};
OVIX_FIELDS(Manifest, version, device_type, digest, size, release_date, release_notes);

namespace internal {
inline constexpr FieldNote kManifestDefaults[] = {
    {"device_type", "", "\"\""},
    {"size", "", "0"},
    {"release_date", "", "\"\""},
    {"release_notes", "", "null"},
};
}  // namespace internal

}  // namespace ovix::core::documents

namespace ovix::core {

template <>
struct TypeTraits<documents::Manifest> : DefaultTypeTraits {
  static constexpr std::span<const FieldNote> field_notes = documents::internal::kManifestDefaults;
};

}  // namespace ovix::core
