#pragma once

// Writing a user-data bundle: the plan gathered from one user's storage (hand models, and per
// device the tactile contact model, the sensitivity and the newest complete tactile run), the
// ZIP archive with `manifest.json` first, and publishing it over the target with a backup of
// the previous bundle. Every failure is `Internal`.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/documents/bundle_manifest.hpp"
#include "platform/output_stream.hpp"
#include "sdk/error.hpp"
#include "sdk/storage/bundle_paths.hpp"
#include "sdk/storage/user_registry.hpp"

namespace ovix::sdk {

using core::documents::BundleManifest;

/// One file to archive: its entry name and where it is read from.
struct BundleFile {
  std::string entry_name;
  std::filesystem::path source;
  friend bool operator==(const BundleFile&, const BundleFile&) = default;
};

struct BundleExportPlan {
  BundleManifest manifest;
  /// Hand models (left, right), then every device's tactile model files, then every device's
  /// bags; devices in ascending serial-number order.
  std::vector<BundleFile> files;
  std::vector<BundleArtifact> report;
};

/// The plan for `user`; reads the user's storage and writes nothing. "no calibration data
/// found for user <display name>" when there is neither a hand model nor a device to carry.
Result<BundleExportPlan, SdkError> export_user_bundle(const UserInfo& user);

/// Creates (or truncates) `archive` and writes `manifest.json` (pretty JSON) and `files`, each
/// deflated at the default level with the entry time 1980-01-01 00:00:00. Each file is open
/// only while it is read into the archive. A stop (`stopped`) while the entries are compressed
/// ends it with `bundle_stopped_error()`, the archive not written.
Result<void, SdkError> write_bundle_zip(const std::filesystem::path& archive,
                                        const BundleManifest& manifest,
                                        const std::vector<BundleFile>& files,
                                        const BundleStopped& stopped = {});

/// Moves `written` over `target`. An existing target is first renamed to
/// ".<name>.<32 hex digits>.old" beside it and restored when the move fails; the backup is
/// removed on success. A target that exists and is no regular file is left alone.
Result<void, SdkError> publish_user_bundle(const std::filesystem::path& written,
                                           const std::filesystem::path& target);

/// SHA-256 of a file's bytes as 64 lowercase hex digits, read in pieces; "failed to read
/// <path>: <error>".
Result<std::string, SdkError> sha256_file_hex(const std::filesystem::path& path);

struct BundleExportOutcome {
  std::string path;  ///< the target, as displayed
  std::vector<BundleArtifact> report;
};

/// The whole export of the user `user_id` to `target` (extension exactly ".zip", else "export
/// path must end in .zip"): plan, the target's folder created ("failed to create export dir
/// <dir>: <error>"), the archive written to ".<name>.<32 hex digits>.tmp" beside the target
/// (removed on failure) and published. A stop (`stopped`) before the publish leaves the target
/// as it was. A FIFO or a device at the target is written into instead (the archive made in the
/// temporary folder, `platform::temp_folder`): a stop then ends that stream, failing with
/// "stopped: <n> of <m> bytes went into <target>", and what went in stays. `streamed` (when
/// given) receives what the stream into a FIFO or a device did, once it was tried.
Result<BundleExportOutcome, SdkError> export_user_bundle_to(
    std::string_view user_id, const std::filesystem::path& target,
    const BundleStopped& stopped = {}, platform::StreamOutcome* streamed = nullptr);

}  // namespace ovix::sdk
