#pragma once

// The documents the program reads and writes besides the message-schema types, and the list
// the generic codecs are instantiated for (documents_instances.cpp): JSON text decoding
// (`from_json_text`, `read_json_text`), declaration-order JSON writing (`to_json_text`,
// `write_json`) and the JSON value forms (`to_json_value`, `from_json_value`) of core/codec.

#include <vector>

#include "core/documents/bundle_manifest.hpp"
#include "core/documents/calibration_run.hpp"
#include "core/documents/capture_event.hpp"
#include "core/documents/escalation.hpp"
#include "core/documents/firmware_catalog.hpp"
#include "core/documents/firmware_manifest.hpp"
#include "core/documents/git_ref.hpp"
#include "core/documents/raw_format.hpp"
#include "core/documents/recording_manifest.hpp"
#include "core/documents/release.hpp"
#include "core/documents/skills_listing.hpp"
#include "core/documents/tactile_calibration.hpp"
#include "core/documents/update_state.hpp"

/// Every document type whose JSON codecs are instantiated; the records nested in them come
/// along.
// The table is laid out by hand: the formatter would wrap it as one expression.
// clang-format off
#define OVIX_DOCUMENT_TYPES(X)                                                              \
  X(::ovix::core::documents::LatestRelease) X(::ovix::core::documents::ReleaseAsset)         \
  X(::ovix::core::documents::ApiResponse) X(::ovix::core::documents::UpdateState)            \
  X(::ovix::core::documents::Manifest) X(::ovix::core::documents::ManifestDigest)            \
  X(::ovix::core::documents::PoseReadyPayload) X(::ovix::core::documents::PoseReviewPayload) \
  X(::ovix::core::documents::CalibrationResultData) X(::ovix::core::documents::RunManifest)  \
  X(::ovix::core::documents::FullRecording) X(::ovix::core::documents::Step)                 \
  X(::ovix::core::documents::Privacy) X(::ovix::core::documents::RecordingManifest)          \
  X(::ovix::core::documents::ManifestDevice) X(::ovix::core::documents::ManifestChannel)     \
  X(::ovix::core::documents::RecordingArtifact) X(::ovix::core::documents::PrivacyInfo)      \
  X(::ovix::core::documents::RecordingStatus) X(::ovix::core::documents::StopReason)         \
  X(::ovix::core::documents::Entry) X(std::vector<::ovix::core::documents::Entry>)           \
  X(::ovix::core::documents::BundleManifest) X(::ovix::core::documents::OwnerMeta)           \
  X(::ovix::core::documents::UserMeta) X(::ovix::core::documents::UserHandModelsMeta)        \
  X(::ovix::core::documents::HandModelFileMeta) X(::ovix::core::documents::DeviceManifest)   \
  X(::ovix::core::documents::IkMeta) X(::ovix::core::documents::ComponentFileMeta)           \
  X(::ovix::core::documents::TactileMeta) X(::ovix::core::documents::ModelMeta)              \
  X(::ovix::core::documents::TactileParamsMeta) X(::ovix::core::documents::RunMeta)          \
  X(::ovix::core::documents::BagMeta) X(::ovix::core::documents::ArtifactState)              \
  X(::ovix::core::documents::ArtifactReason) X(::ovix::core::documents::Ref)                 \
  X(::ovix::core::documents::RefObject) X(::ovix::core::documents::EscalationRecord)         \
  X(::ovix::core::documents::SeenCode) X(::ovix::core::documents::RawFormat)                 \
  X(::ovix::core::documents::RawField) X(::ovix::core::documents::FirmwareInfo)             \
  X(::ovix::core::documents::Latest) X(std::vector<::ovix::core::documents::FirmwareInfo>)
// clang-format on
