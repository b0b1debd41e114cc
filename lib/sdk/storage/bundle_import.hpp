#pragma once

// Reading a user-data bundle: extraction into a private staging folder with every archive
// name checked (nothing lands outside the folder; no links; per-entry and total size limits),
// verification of the manifest against the staged files (digests, bag checks, frame counts),
// and the installation of what it carries for the bundle's owner. Nothing of the user's
// storage changes before the whole bundle has been checked.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/documents/bundle_manifest.hpp"
#include "platform/file.hpp"
#include "sdk/error.hpp"
#include "sdk/storage/bundle_paths.hpp"
#include "sdk/storage/bundle_zip_walk.hpp"
#include "sdk/storage/user_registry.hpp"

namespace ovix::sdk {

using core::documents::BundleManifest;
using core::documents::DeviceManifest;

/// Largest entry extracted, and largest sum of all entries.
inline constexpr std::uint64_t kBundleEntryLimit = 67'108'864;
inline constexpr std::uint64_t kBundleTotalLimit = 2'147'483'648;
/// Newest manifest version read.
inline constexpr std::uint32_t kBundleManifestVersion = 3;

/// A staging folder and the descriptor that holds it against other imports' sweeps.
struct BundleStaging {
  std::filesystem::path path;
  platform::File held;
};

/// "<tmp>/ovix-user-data-<pid>-<32 hex digits>", created 0700 and exclusively (an existing
/// name is refused) and held for as long as `held` stays open, after removing the staging
/// folders there that no import holds; `Internal` "failed to create staging dir <dir>: <error>".
Result<BundleStaging, SdkError> create_bundle_staging_dir();

/// Extracts `bundle` into `staging` and checks the manifest and every staged file it lists.
Result<BundleManifest, SdkError> import_user_bundle(const std::filesystem::path& bundle,
                                                    const std::filesystem::path& staging,
                                                    const BundleStopped& stopped = {});

/// The staged files the installation needs are there and the run bags are complete.
Result<void, SdkError> check_staged_bundle(const BundleManifest& manifest,
                                           const std::filesystem::path& staging);

/// `InvalidData` "bundle missing <label>: <path>" unless a regular file, "<label> sha256
/// mismatch: <actual> != <expected>" unless the digest matches.
Result<void, SdkError> verify_staged_file(const std::filesystem::path& path,
                                          std::string_view expected, std::string_view label);

/// A bag of a run: its staged path and file name.
struct StagedBag {
  std::filesystem::path path;
  std::string file_name;
  friend bool operator==(const StagedBag&, const StagedBag&) = default;
};

/// The staged bags of `run_name` among the device's bags, which must be complete and have
/// distinct file names.
Result<std::vector<StagedBag>, SdkError> resolve_run_bags(const DeviceManifest& device,
                                                          const std::filesystem::path& staging,
                                                          std::string_view run_name);

/// Called after a hand model of a user was replaced.
using HandModelUpdated = std::function<void(std::string_view user_id, HandSide side)>;

void report_legacy_ik_profiles(const BundleManifest& manifest, std::vector<BundleArtifact>& report);

Result<void, SdkError> install_bundle_hand_models(const BundleManifest& manifest,
                                                  const UserInfo& target,
                                                  const std::filesystem::path& staging,
                                                  std::vector<BundleArtifact>& report,
                                                  const HandModelUpdated& updated = {});

Result<void, SdkError> install_bundle_tactile_model(const DeviceManifest& device,
                                                    std::string_view target_user_id,
                                                    const std::filesystem::path& staging,
                                                    std::vector<BundleArtifact>& report);

/// Each present run replaces the run folder of the same name: bags copied into a
/// ".<run>.partial.<id>" sibling, an existing folder moved to ".<run>.old.<id>", the new one
/// renamed in, the old one removed (or restored when the rename fails).
Result<void, SdkError> install_bundle_tactile_runs(const DeviceManifest& device,
                                                   std::string_view target_user_id,
                                                   const std::filesystem::path& staging,
                                                   std::vector<BundleArtifact>& report,
                                                   const BundleStopped& stopped = {});

void report_missing_bundle_items(const BundleManifest& manifest,
                                 std::vector<BundleArtifact>& report);

/// What the bundle holds, for inspection.
std::vector<BundleArtifact> list_bundle_artifacts(const BundleManifest& manifest);

struct BundleImportOutcome {
  UserInfo user;
  std::vector<std::string> device_sns;
  std::vector<BundleArtifact> report;
};

/// The whole import of `bundle` for its owner: staging, extraction and checks, the owner made
/// an SDK user when it is none, then hand models, per device the tactile model, sensitivity
/// and runs; the staging folder is removed in every case. The first failure ends it; items
/// installed before stay. A stop (`stopped`) ends it as a failure.
Result<BundleImportOutcome, SdkError> import_bundle_for_owner(const std::filesystem::path& bundle,
                                                              const HandModelUpdated& updated = {},
                                                              const BundleStopped& stopped = {});

/// The same into the storage of `target` (for a user that is not registered yet, the record
/// with its staged storage id), whatever owner the manifest names; the registry is not read.
Result<BundleImportOutcome, SdkError> import_bundle_into(const std::filesystem::path& bundle,
                                                         const UserInfo& target,
                                                         const BundleStopped& stopped = {});

struct BundleInspection {
  BundleManifest manifest;
  std::vector<BundleArtifact> report;
};

/// The checks of the import without installing; the staging folder is removed.
Result<BundleInspection, SdkError> inspect_user_bundle(const std::filesystem::path& bundle,
                                                       const BundleStopped& stopped = {});

}  // namespace ovix::sdk
