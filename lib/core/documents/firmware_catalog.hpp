#pragma once

// Records of the firmware service's replies: one entry of its firmware list, and its answer
// naming the latest firmware. They arrive inside the reply envelope's `data`
// (`ApiResponse`, core/documents/release.hpp) and are decoded from that JSON value.

#include <cstdint>
#include <string>

#include "core/documents/firmware_manifest.hpp"
#include "core/schema/fields.hpp"

namespace ovix::core::documents {

/// One firmware package the service offers.
struct FirmwareInfo {
  std::string id;
  std::string device_type_code;
  std::string version;
  std::uint64_t file_size = 0;
  std::string sha256;
  Manifest manifest;
  std::string download_url;
  friend bool operator==(const FirmwareInfo&, const FirmwareInfo&) = default;
};
OVIX_FIELDS(FirmwareInfo, id, device_type_code, version, file_size, sha256, manifest, download_url);

/// The service's latest firmware, by its id.
struct Latest {
  std::string uuid;
};
OVIX_FIELDS(Latest, uuid);

}  // namespace ovix::core::documents
