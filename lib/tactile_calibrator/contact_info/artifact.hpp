#pragma once

// Bounded, type-checked reads of model artefacts, atomic writes beside the target and the
// SHA-256 digest that binds the artefacts to their manifest.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "tactile_calibrator/error.hpp"

namespace ovix::tactile {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kContactNpz = "contact.npz";
inline constexpr std::string_view kContactSafetensors = "contact.safetensors";
inline constexpr std::string_view kContactJson = "contact.json";
/// Present while a publication is under way; readers refuse the directory.
inline constexpr std::string_view kPublishSentinel = "contact.json.tmp";

/// Largest accepted `contact.json`.
inline constexpr std::uint64_t kManifestLimit = 65'536;
/// Largest accepted `contact.npz` or `contact.safetensors`.
inline constexpr std::uint64_t kDataFileLimit = 67'108'864;

struct ArtifactRef {
  std::uint64_t limit = 0;
  std::filesystem::path path;
};

/// The byte limit and path of one of the three canonical artefacts of `directory`. Any other
/// name is a programming error (crash).
ArtifactRef artifact_limit(const std::filesystem::path& directory, std::string_view name);

/// Reads a regular file of at most `limit` bytes: links, directories and special files are
/// refused before opening, the opened file is checked again (same file, still regular, not
/// above the limit), the buffer is reserved from the checked size and the read stops after
/// limit + 1 bytes. Failures are `ModelParse` "contact_info: ..." texts.
Result<Bytes, CalibratorError> read_artifact(const std::filesystem::path& path,
                                             std::uint64_t limit);

/// Writes `bytes` to ".{name}.write.{pid}.{counter}.tmp" beside `path` (created exclusively,
/// never through a link), flushes it to disk and renames it over `path`. A failure after the
/// create leaves the temporary file; it never carries a canonical name.
Result<void, CalibratorError> write_file_atomically(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes);

}  // namespace ovix::tactile
