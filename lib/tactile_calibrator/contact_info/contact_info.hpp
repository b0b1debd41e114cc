#pragma once

// `contact.json`: the manifest that binds a model directory's two data files together by size
// and SHA-256, with the input contract and provenance; and publication of a model directory.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "tactile_calibrator/contact_info/artifact.hpp"
#include "tactile_calibrator/error.hpp"

namespace ovix::tactile {

/// Highest `format_version` a reader accepts.
inline constexpr std::uint32_t kSupportedContactInfoVersion = 1;

struct ContactContract {
  std::uint64_t tactile_pixels = 0;
  std::uint64_t state_dim = 0;
  friend bool operator==(const ContactContract&, const ContactContract&) = default;
};

struct FileEntry {
  std::string sha256;  ///< 64 lowercase hexadecimal digits
  std::uint64_t bytes = 0;
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

/// Where a model came from; every value may be absent (written as null).
struct Provenance {
  std::optional<std::string> device_sn;
  std::optional<std::string> run_id;
  std::optional<std::string> trained_at;
  friend bool operator==(const Provenance&, const Provenance&) = default;
};

struct ContactInfo {
  std::uint32_t format_version = kSupportedContactInfoVersion;
  ContactContract contract;
  /// File name to entry, in ascending key order.
  std::map<std::string, FileEntry> entries;
  Provenance provenance;
  friend bool operator==(const ContactInfo&, const ContactInfo&) = default;
};

enum class ContactVerdict { Match, FingerprintMismatch, ContractMismatch };

std::string_view to_string(ContactVerdict verdict);

/// The verdict, and on `Match` the bytes of the two data files exactly as they were checked,
/// so that a loader parses what was verified and never reads a file a second time.
struct ContactVerification {
  ContactVerdict verdict = ContactVerdict::FingerprintMismatch;
  Bytes safetensors;
  Bytes npz;
};

/// Parses the text of a manifest. Unknown keys are ignored, a key given twice is an error,
/// `provenance` may be absent (all null). The error is the JSON reader's text with position.
Result<ContactInfo, std::string> parse_contact_info(std::string_view text);

/// The manifest as pretty JSON (two-space indent, members in their fixed order, every
/// provenance value written, null when absent), no final newline.
std::string serialize_contact_info(const ContactInfo& info);

/// The manifest of `directory`: absent when there is no `contact.json`; `ModelParse` when it
/// cannot be inspected, read or parsed; `Unsupported` for a format version above 1.
Result<std::optional<ContactInfo>, CalibratorError> read_contact_info(
    const std::filesystem::path& directory);

/// Checks the manifest against the directory's data files: the contract first (no file read),
/// then exactly two entries, then size and digest of `contact.safetensors` and `contact.npz`.
/// A failed read of a data file is returned as the error.
Result<ContactVerification, CalibratorError> verify_contact_info(
    const ContactInfo& info, const std::filesystem::path& directory);

/// Publishes a model into `directory` (created with its parents): the sentinel
/// `contact.json.tmp` first, then `contact.npz`, `contact.safetensors` and `contact.json`
/// (each written atomically), and last the sentinel is removed. A failure stops the sequence
/// and leaves the sentinel, so readers refuse the half-published directory.
Result<void, CalibratorError> publish_contact_model(const std::filesystem::path& directory,
                                                    std::span<const std::uint8_t> safetensors,
                                                    std::span<const std::uint8_t> npz,
                                                    const Provenance& provenance);

}  // namespace ovix::tactile
