/*
 * Plain records that describe one archive, plus the tables that drive their JSON form. A
 * BundleManifest holds the owner, an optional user section and a list of devices, and each device
 * nests its profiles, tactile data and bags, so one codec call on the root walks the whole tree.
 * The structs carry the values, the record tables bind members to keys and set their order, and
 * the trait specialisations decide how absent values are written and which members the array form
 * may end before. A new member therefore needs an entry in its record table, and a new record a
 * table and a specialisation.
 */
#pragma once

// `manifest.json` of a user-data bundle: what the archive holds for one SDK user, with the
// SHA-256 digest of every archived file. Keys are camelCase; the writer leaves out every
// optional key whose value is absent, and the reader takes a missing key or null as absent.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/schema/fields.hpp"

namespace ovix::core::documents {

/// Whether an artefact is in the archive.
enum class ArtifactState : std::uint8_t { Present, Missing, Skipped };
// These texts are the JSON form and match by case: "present" is read, "Present" is refused as an
// unknown variant. The reader also takes a map with one key, so {"skipped":null} gives Skipped.
OVIX_ENUM_NAMED(ArtifactState, (Present, "present"), (Missing, "missing"), (Skipped, "skipped"));

/// Why an artefact is not in the archive.
enum class ArtifactReason : std::uint8_t {
  ParamMissing,
  FileMissing,
  NotSdkManaged,
  IncompletePair,
  NoCompleteRun,
  InvalidBagContract,
  LegacyIkIgnored,
  DefaultUserIkDisabled,
};
// Changing a text here changes the stored format: a manifest that holds the former text would then
// fail to decode with an unknown variant error.
OVIX_ENUM_NAMED(ArtifactReason, (ParamMissing, "param_missing"), (FileMissing, "file_missing"),
                (NotSdkManaged, "not_sdk_managed"), (IncompletePair, "incomplete_pair"),
                (NoCompleteRun, "no_complete_run"), (InvalidBagContract, "invalid_bag_contract"),
                (LegacyIkIgnored, "legacy_ik_ignored"),
                (DefaultUserIkDisabled, "default_user_ik_disabled"));

struct OwnerMeta {
  std::string sdk_user_id;
  std::string display_name;
  bool is_default = false;
};

// The state and the reason are separate members and nothing in the record ties them together, so a
// document with state "skipped" and reason "file_missing" decodes as it stands.
struct HandModelFileMeta {
  // The initialiser serves records built in code. Decoding still needs the key: {"path":"p"} fails
  // with a missing `state`.
  ArtifactState state = ArtifactState::Present;
  std::optional<ArtifactReason> reason;
  std::optional<std::string> path;
  std::optional<std::string> sha256;
};

struct UserHandModelsMeta {
  HandModelFileMeta left;
  HandModelFileMeta right;
};

struct UserMeta {
  UserHandModelsMeta hand_models;
};

struct ComponentFileMeta {
  ArtifactState state = ArtifactState::Present;
  std::optional<ArtifactReason> reason;
  std::optional<std::string> filename;
  std::optional<std::string> sha256;
};

struct IkMeta {
  std::optional<std::string> active_profile;
  bool custom_override_ignored = false;
  /// By profile name, in byte order; a repeated name keeps its last value.
  std::map<std::string, ComponentFileMeta> profiles;
};

// One state covers the model as a whole, while each of the three digests can be absent by itself.
struct ModelMeta {
  ArtifactState state = ArtifactState::Present;
  std::optional<ArtifactReason> reason;
  std::optional<std::string> safetensors_sha256;
  std::optional<std::string> npz_sha256;
  std::optional<std::string> json_sha256;
};

struct TactileParamsMeta {
  /// Written as null when not finite, so it reads back absent.
  std::optional<double> sensitivity;
};

struct RunMeta {
  ArtifactState state = ArtifactState::Present;
  std::optional<ArtifactReason> reason;
  std::string name;
  std::optional<std::string> source_user_id;
};

struct TactileMeta {
  // A fixed pair: decoding [24] fails with length 1, [24,31,1] with trailing characters, and 70000
  // because it does not fit a u16.
  std::array<std::uint16_t, 2> shape{};
  // Carried as its own number beside the shape, for example 744 for 24 by 31. The reader does not
  // derive it: a document without the key is refused.
  std::uint32_t pixels = 0;
  ModelMeta model;
  TactileParamsMeta params;
  std::vector<RunMeta> runs;
};

struct BagMeta {
  std::string path;
  std::string sha256;
  std::uint32_t frames = 0;
};

struct DeviceManifest {
  std::string device_sn;
  /// Absent also when the array form ends before it.
  std::optional<IkMeta> ik;
  TactileMeta tactile;
  std::vector<BagMeta> bags;
};

struct BundleManifest {
  std::string kind;
  std::uint32_t manifest_version = 0;
  std::string created_at;
  OwnerMeta owner;
  /// Absent also when the array form ends before it.
  std::optional<UserMeta> user;
  std::vector<DeviceManifest> devices;
};

// Field lists with the document's camelCase keys (templates, as OVIX_FIELDS makes them).
#define OVIX_INTERNAL_BUNDLE_RECORD(Type, ...)                            \
  template <class OvixRecordSelf = Type>                                  \
  constexpr auto ovix_record(::ovix::core::TypeTag<Type>) {               \
    return ::ovix::core::make_record<OvixRecordSelf>(#Type, __VA_ARGS__); \
  }                                                                       \
  static_assert(true)

// The order of the entries is both the key order of the written text and the order of elements in
// the array form, so ["u1","Alice",true] fills this record. Moving an entry changes both.
OVIX_INTERNAL_BUNDLE_RECORD(OwnerMeta, field("sdkUserId", &OwnerMeta::sdk_user_id),
                            field("displayName", &OwnerMeta::display_name),
                            field("isDefault", &OwnerMeta::is_default));
OVIX_INTERNAL_BUNDLE_RECORD(HandModelFileMeta, field("state", &HandModelFileMeta::state),
                            field("reason", &HandModelFileMeta::reason),
                            field("path", &HandModelFileMeta::path),
                            field("sha256", &HandModelFileMeta::sha256));
OVIX_INTERNAL_BUNDLE_RECORD(UserHandModelsMeta, field("left", &UserHandModelsMeta::left),
                            field("right", &UserHandModelsMeta::right));
OVIX_INTERNAL_BUNDLE_RECORD(UserMeta, field("handModels", &UserMeta::hand_models));
OVIX_INTERNAL_BUNDLE_RECORD(ComponentFileMeta, field("state", &ComponentFileMeta::state),
                            field("reason", &ComponentFileMeta::reason),
                            field("filename", &ComponentFileMeta::filename),
                            field("sha256", &ComponentFileMeta::sha256));
OVIX_INTERNAL_BUNDLE_RECORD(IkMeta, field("activeProfile", &IkMeta::active_profile),
                            field("customOverrideIgnored", &IkMeta::custom_override_ignored),
                            field("profiles", &IkMeta::profiles));
OVIX_INTERNAL_BUNDLE_RECORD(ModelMeta, field("state", &ModelMeta::state),
                            field("reason", &ModelMeta::reason),
                            field("safetensorsSha256", &ModelMeta::safetensors_sha256),
                            field("npzSha256", &ModelMeta::npz_sha256),
                            field("jsonSha256", &ModelMeta::json_sha256));
OVIX_INTERNAL_BUNDLE_RECORD(TactileParamsMeta,
                            field("sensitivity", &TactileParamsMeta::sensitivity));
OVIX_INTERNAL_BUNDLE_RECORD(RunMeta, field("state", &RunMeta::state),
                            field("reason", &RunMeta::reason), field("name", &RunMeta::name),
                            field("sourceUserId", &RunMeta::source_user_id));
OVIX_INTERNAL_BUNDLE_RECORD(TactileMeta, field("shape", &TactileMeta::shape),
                            field("pixels", &TactileMeta::pixels),
                            field("model", &TactileMeta::model),
                            field("params", &TactileMeta::params),
                            field("runs", &TactileMeta::runs));
OVIX_INTERNAL_BUNDLE_RECORD(BagMeta, field("path", &BagMeta::path),
                            field("sha256", &BagMeta::sha256), field("frames", &BagMeta::frames));
OVIX_INTERNAL_BUNDLE_RECORD(DeviceManifest, field("deviceSn", &DeviceManifest::device_sn),
                            field("ik", &DeviceManifest::ik),
                            field("tactile", &DeviceManifest::tactile),
                            field("bags", &DeviceManifest::bags));
// `user` stands before `devices`, so an array form without a user section still needs a null in
// fifth place to reach the device list.
OVIX_INTERNAL_BUNDLE_RECORD(BundleManifest, field("kind", &BundleManifest::kind),
                            field("manifestVersion", &BundleManifest::manifest_version),
                            field("createdAt", &BundleManifest::created_at),
                            field("owner", &BundleManifest::owner),
                            field("user", &BundleManifest::user),
                            field("devices", &BundleManifest::devices));

#undef OVIX_INTERNAL_BUNDLE_RECORD

namespace internal {
// Lets the array reader fill `user` with null when the elements run out. Four given elements then
// count as five, and the error for the missing `devices` says length 5.
inline constexpr FieldNote kBundleManifestDefaults[] = {{"user", "", "null"}};
inline constexpr FieldNote kDeviceManifestDefaults[] = {{"ik", "", "null"}};
}  // namespace internal

}  // namespace ovix::core::documents

namespace ovix::core {

/// Every record of the bundle manifest leaves absent optional keys out when written.
struct BundleRecordTraits : DefaultTypeTraits {
  // What counts is whether the optional holds a value. A NaN sensitivity is held, so its key stays
  // and is written as null, while an empty optional loses its key.
  static constexpr bool json_omits_absent = true;
};

// The specialisations stand in ovix::core because a template can be specialised only from its own
// or an enclosing namespace. They must come before the first use that would instantiate the
// general template for the same type.
template <>
struct TypeTraits<documents::OwnerMeta> : BundleRecordTraits {};
template <>
struct TypeTraits<documents::HandModelFileMeta> : BundleRecordTraits {};
template <>
struct TypeTraits<documents::UserHandModelsMeta> : BundleRecordTraits {};
template <>
struct TypeTraits<documents::UserMeta> : BundleRecordTraits {};
template <>
struct TypeTraits<documents::ComponentFileMeta> : BundleRecordTraits {};
template <>
struct TypeTraits<documents::IkMeta> : BundleRecordTraits {};
template <>
struct TypeTraits<documents::ModelMeta> : BundleRecordTraits {};
template <>
struct TypeTraits<documents::TactileParamsMeta> : BundleRecordTraits {};
template <>
struct TypeTraits<documents::RunMeta> : BundleRecordTraits {};
template <>
struct TypeTraits<documents::TactileMeta> : BundleRecordTraits {};
template <>
struct TypeTraits<documents::BagMeta> : BundleRecordTraits {};

template <>
struct TypeTraits<documents::DeviceManifest> : BundleRecordTraits {
  // The span points at the constexpr array above, which has static storage, so it stays valid for
  // the whole run and owns nothing.
  static constexpr std::span<const FieldNote> field_notes =
      documents::internal::kDeviceManifestDefaults;
};

template <>
struct TypeTraits<documents::BundleManifest> : BundleRecordTraits {
  static constexpr std::span<const FieldNote> field_notes =
      documents::internal::kBundleManifestDefaults;
};

}  // namespace ovix::core
