/*
 * Unpacks a user-data bundle into a private temporary folder, checks it against its manifest, and
 * then either installs its contents into a user's storage or lists them. The two import functions
 * and the inspection share one path: a staging folder is made, the ZIP is extracted into it, the
 * manifest is parsed, and hashes and layout are verified. User storage is not written until that
 * path has succeeded for the whole bundle. The staging folder lives as long as its holder, so
 * installing has to finish before the holder goes. Installers append to one report as they
 * proceed, and the stop callback is polled between pieces of work.
 */
#include "sdk/storage/bundle_import.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <system_error>

#include "base/json/value.hpp"
#include "base/stop_gates.hpp"
#include "base/text/ascii.hpp"
#include "base/write_all.hpp"
#include "core/codec/json_text.hpp"
#include "core/documents/documents.hpp"
#include "platform/file.hpp"
#include "platform/temp_entry.hpp"
#include "sdk/storage/atomic_file.hpp"
#include "sdk/storage/bundle_export.hpp"
#include "sdk/storage/ids.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/storage/paths.hpp"
#include "sdk/storage/tactile_bag_check.hpp"
#include "tactile_calibrator/contact_info/contact_info.hpp"

namespace ovix::sdk {

namespace fs = std::filesystem;
namespace docs = core::documents;

namespace {

SdkError invalid(std::string text) { return SdkError::invalid_data(std::move(text)); }

/// The reader's last error, without the line break some of its texts end in.
std::string archive_text(archive* a, std::string_view fallback) {
  // libarchive gives null when no error text was set, which is when the fallback is used.
  const char* raw = archive_error_string(a);
  std::string text = raw != nullptr ? raw : std::string(fallback);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Shared by the limit on one entry and the limit on the total, so the text does not tell which of
// the two was reached.
SdkError size_limit() { return invalid("zip entry exceeds user data bundle size limits"); }

/// Whether `path` (absolute, lexically normal) lies inside `root`.
bool lies_inside(const fs::path& path, const fs::path& root) {
  // Compares whole path components rather than text. With the root /tmp/s1, the path /tmp/s10/x is
  // refused because "s10" differs from "s1", although the string starts the same way. A path equal
  // to the root counts as inside.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

/// Copies the current entry's data into `fd` (the file `target`, below `folder`), at most
/// `kBundleEntryLimit` bytes. A read fault is the bundle's; a write fault is the local storage's
/// (`Storage`: a full or failing file system is no fault of the program).
Result<std::uint64_t, SdkError> copy_entry(archive* a, int fd, const fs::path& target,
                                           const fs::path& folder, const BundleStopped& stopped) {
  std::uint64_t copied = 0;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    // Polled once per piece of up to 64 KiB, so a stop takes effect in the middle of a large entry
    // too.
    if (base::stop_asked(stopped)) return fail(bundle_stopped_error());
    const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n < 0) {
      return fail(
          invalid(fmt::format("failed to extract zip entry: {}", archive_text(a, "read failed"))));
    }
    // Zero marks the end of this entry's data; an entry without data returns here at once with a
    // count of 0.
    if (n == 0) return copied;
    copied += static_cast<std::uint64_t>(n);
    // Checked before the piece is written, so no more than the limit reaches the disk even when
    // the archive announced a smaller size or none.
    if (copied > kBundleEntryLimit) return fail(size_limit());
    if (const std::error_code ec =
            base::write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      return fail(SdkError::storage(platform::write_failure_text(target, folder, ec.value())));
    }
  }
}

Result<void, SdkError> create_dirs(const fs::path& dir) {
  // A folder that already exists is no error here, so entries sharing a parent can each ask for
  // it.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return fail(
        SdkError::internal(fmt::format("failed to create {}: {}", dir.string(), ec.message())));
  return {};
}

/// Extracts one entry of the open archive below `root` (canonical), the sizes counted into
/// `total`.
Result<void, SdkError> extract_entry(archive* a, archive_entry* entry, std::size_t index,
                                     const fs::path& root, std::uint64_t& total,
                                     const BundleStopped& stopped) {
  const char* raw = bundle_entry_name(entry);
  if (raw == nullptr) {
    return fail(invalid(fmt::format("failed to read zip entry {}: name is not text", index)));
  }
  const std::string name(raw);
  auto normalized = normalize_bundle_path(name);
  if (!normalized) return fail(std::move(normalized.error()));
  // An empty normalized path would name the staging root itself, which already exists, so there is
  // nothing to extract.
  if (normalized->empty()) return {};
  const std::string first = normalized->begin()->string();
  const auto type = archive_entry_filetype(entry);
  // A trailing slash marks a folder in ZIP names, so such an entry is treated as one even if its
  // type says regular file.
  const bool is_dir = type == AE_IFDIR || name.ends_with('/');
  // Three top-level names are accepted, and links and special files are refused, so extraction
  // creates nothing but plain files and folders. The first component is taken from the normalized
  // path, not from the raw name.
  if ((first != "manifest.json" && first != "devices" && first != "user") ||
      archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr ||
      (type != AE_IFREG && type != AE_IFDIR)) {
    return fail(invalid(fmt::format("unexpected zip entry: {}", name)));
  }
  // Checks the joined path once more, on its own terms: whatever the normalization let through,
  // the final target must still lie below the staging root.
  const fs::path target = (root / *normalized).lexically_normal();
  if (!lies_inside(target, root)) {
    return fail(invalid(fmt::format("zip entry escapes staging: {}", name)));
  }
  // Folders carry no data and add nothing to the total.
  if (is_dir) return create_dirs(target);
  // The sizes the archive announces are checked before anything is written.
  if (archive_entry_size_is_set(entry)) {
    // The entry limit is tested before the sum, so a huge announced size is turned away before it
    // is added to the total. An entry that announces no size skips this block and is held by the
    // counting in `copy_entry` and by the total below.
    const auto announced = archive_entry_size(entry);
    if (announced < 0 || static_cast<std::uint64_t>(announced) > kBundleEntryLimit ||
        total + static_cast<std::uint64_t>(announced) > kBundleTotalLimit) {
      return fail(size_limit());
    }
  }
  // A ZIP need not list its folders as entries of their own, so the parent is made on demand.
  if (auto made = create_dirs(target.parent_path()); !made) return made;
  // O_NOFOLLOW makes the open fail if the last component is a symbolic link. O_TRUNC means that a
  // later entry with the same path replaces the earlier one, while the bytes of both still count
  // towards the total.
  platform::File out(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd() < 0) {
    return fail(SdkError::internal(
        fmt::format("failed to create {}: {}", target.string(), std::strerror(errno))));
  }
  // The staging folder's parent is the folder it was made in (the temporary folder).
  auto copied = copy_entry(a, out.fd(), target, root.parent_path(), stopped);
  if (!copied) return fail(std::move(copied.error()));
  // Adds the bytes really copied, not the announced size, so entries without an announced size are
  // counted as well, once they are complete.
  total += *copied;
  if (total > kBundleTotalLimit) return fail(size_limit());
  return {};
}

/// Extracts every entry of the open archive below `root` (canonical).
Result<void, SdkError> extract_entries(archive* a, const fs::path& root,
                                       const BundleStopped& stopped) {
  // Lives here and is passed by reference through the callback, so the total runs across all
  // entries of this archive.
  std::uint64_t total = 0;
  return walk_bundle_zip(
      a,
      [&](archive_entry* entry, std::size_t index) {
        return extract_entry(a, entry, index, root, total, stopped);
      },
      [a](BundleZipFault fault, std::size_t index) {
        if (fault == BundleZipFault::TooManyEntries) return invalid(bundle_entry_count_text());
        const std::string why = archive_text(a, "unreadable entry");
        // A fault at the very first entry is reported against the bundle as a whole, a later one
        // against the entry by its index.
        if (index == 0) return invalid(fmt::format("failed to read bundle zip: {}", why));
        return invalid(fmt::format("failed to read zip entry {}: {}", index, why));
      });
}

Result<void, SdkError> extract_bundle(const fs::path& bundle, const fs::path& staging,
                                      const BundleStopped& stopped) {
  // Declared before the reader so that it is destroyed after it: libarchive reads through this
  // descriptor but does not own it.
  platform::File in{::open(bundle.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd() < 0) {
    if (errno == ENOENT) {
      return fail(SdkError::path_not_found(fmt::format("bundle not found: {}", bundle.string())));
    }
    return fail(SdkError::internal(
        fmt::format("failed to open {}: {}", bundle.string(), std::strerror(errno))));
  }
  ArchiveReader a(archive_read_new());
  // ZIP is the one format enabled, so an archive of another kind is not recognised even if
  // libarchive could read it.
  if (!a || archive_read_support_format_zip(a.get()) != ARCHIVE_OK ||
      archive_read_open_fd(a.get(), in.fd(), 1 << 16) != ARCHIVE_OK) {
    return fail(invalid(fmt::format(
        "failed to read bundle zip: {}",
        a ? archive_text(a.get(), "cannot open the archive") : "cannot open the archive")));
  }
  std::error_code ec;
  // The canonical root has no dot components, links or trailing separator. Normalizing a target
  // built on it therefore leaves the root part unchanged, which the component comparison in
  // `lies_inside` relies on.
  const fs::path root = fs::canonical(staging, ec);
  if (ec)
    return fail(
        SdkError::internal(fmt::format("failed to canonicalize staging: {}", ec.message())));
  return extract_entries(a.get(), root, stopped);
}

const docs::HandModelFileMeta& side_meta(const docs::UserMeta& user, HandSide side) {
  return side == HandSide::Left ? user.hand_models.left : user.hand_models.right;
}

// The order in which the two hand models are verified, installed and reported: left, then right.
constexpr HandSide kSides[] = {HandSide::Left, HandSide::Right};

// Meant for verdicts other than Match; the caller has already ruled that one out, and anything but
// ContractMismatch reads "Mismatch" here.
std::string verdict_text(tactile::ContactVerdict verdict) {
  return verdict == tactile::ContactVerdict::ContractMismatch ? "ContractMismatch" : "Mismatch";
}

// Called for a model the manifest marks as present. The files are first compared with the
// manifest's hashes and then with the model's own contact.json, so a file that matches the
// manifest can still fail for disagreeing with its contact info.
Result<void, SdkError> verify_tactile_model(const DeviceManifest& device, const fs::path& staging) {
  const docs::ModelMeta& model = device.tactile.model;
  const fs::path dir = staging / "devices" / device.device_sn / "tactile";
  if (!model.safetensors_sha256)
    return fail(invalid("present tactile model missing safetensors sha"));
  if (auto ok = verify_staged_file(dir / "contact.safetensors", *model.safetensors_sha256,
                                   "contact.safetensors");
      !ok) {
    return ok;
  }
  if (!model.npz_sha256) return fail(invalid("present tactile model missing npz sha"));
  if (auto ok = verify_staged_file(dir / "contact.npz", *model.npz_sha256, "contact.npz"); !ok) {
    return ok;
  }
  // The hash of contact.json is optional in the manifest, but the file is not: without a hash it
  // goes unhashed here, and its absence still ends the check below.
  if (model.json_sha256) {
    if (auto ok = verify_staged_file(dir / "contact.json", *model.json_sha256, "contact.json");
        !ok) {
      return ok;
    }
  }
  auto info = tactile::read_contact_info(dir);
  if (!info) {
    return fail(SdkError::internal(
        fmt::format("invalid tactile {}: {}", dir.string(), info.error().to_string())));
  }
  // The check above catches contact info that could not be read; this one catches info that is
  // simply not there.
  if (!*info) return fail(SdkError::internal("present tactile model has no contact.json"));
  auto verification = tactile::verify_contact_info(**info, dir);
  if (!verification) {
    return fail(SdkError::internal(
        fmt::format("invalid tactile {}: {}", dir.string(), verification.error().to_string())));
  }
  if (verification->verdict != tactile::ContactVerdict::Match) {
    return fail(
        SdkError::internal(fmt::format("tactile {} does not validate staged artifacts: {}",
                                       device.device_sn, verdict_text(verification->verdict))));
  }
  return {};
}

// Takes each bag through four steps: path, hash, contract, frame count. The hash comes first, so a
// damaged file is reported as a mismatch and its contents are not parsed.
Result<void, SdkError> verify_bags(const DeviceManifest& device, const fs::path& staging,
                                   const BundleStopped& stopped) {
  for (const docs::BagMeta& bag : device.bags) {
    if (base::stop_asked(stopped)) return fail(bundle_stopped_error());
    auto relative = normalize_bundle_path(bag.path);
    if (!relative) return fail(std::move(relative.error()));
    const fs::path staged = staging / *relative;
    if (auto ok = verify_staged_file(staged, bag.sha256, bag.path); !ok) return ok;
    // Staged files were capped at extraction.
    auto bytes = read_file_no_links(staged);
    if (!bytes) {
      return fail(SdkError::internal(
          fmt::format("failed to read {}: {}", staged.string(), std::strerror(bytes.error()))));
    }
    auto frames = validate_tactile_bag(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!frames) {
      return fail(
          invalid(fmt::format("bag {} failed contract check: {}", bag.path, frames.error())));
    }
    // The count found in the bag must equal the manifest's exactly: a valid bag of 500 frames
    // listed with 501 is refused.
    if (*frames != bag.frames) {
      return fail(invalid(
          fmt::format("bag {} frame count {} != manifest {}", bag.path, *frames, bag.frames)));
    }
  }
  return {};
}

// Runs the checks from cheap to costly: fields of the manifest first, for every device, and file
// contents after that. The names used to build paths are validated before they are joined to the
// staging folder.
Result<void, SdkError> verify_manifest(const BundleManifest& manifest, const fs::path& staging,
                                       const BundleStopped& stopped) {
  if (manifest.kind != "ovix_user_data") {
    return fail(invalid(fmt::format("not a Ovix user data bundle: {}", manifest.kind)));
  }
  // Refuses newer manifests but lets older ones through; the rules for those differ below.
  if (manifest.manifest_version > kBundleManifestVersion) {
    return fail(
        SdkError::internal(fmt::format("bundle manifest version {} is newer than supported {}",
                                       manifest.manifest_version, kBundleManifestVersion)));
  }
  // Newer versions were refused above, so whatever is not equal here is an older manifest.
  const bool v3 = manifest.manifest_version == kBundleManifestVersion;
  if (v3 && !manifest.user) return fail(invalid("v3 bundle missing user hand model section"));
  if (!is_valid_user_storage_id(manifest.owner.sdk_user_id)) {
    return fail(invalid(invalid_user_id_text(manifest.owner.sdk_user_id)));
  }
  // A bundle may come without devices as long as it carries at least one present hand model, left
  // or right.
  if (manifest.devices.empty()) {
    const bool hand_model =
        manifest.user && (manifest.user->hand_models.left.state == ArtifactState::Present ||
                          manifest.user->hand_models.right.state == ArtifactState::Present);
    if (!hand_model) return fail(SdkError::internal("bundle contains no devices"));
  }
  // Two sections with the same serial number would be installed into the same storage folder, the
  // second over the first, so a repeat is refused.
  std::set<std::string> seen;
  for (const DeviceManifest& device : manifest.devices) {
    // The serial number becomes a folder name, here below the staging folder and later in the
    // user's storage, so it must be a single path segment.
    if (auto ok = validate_path_segment(device.device_sn); !ok) return ok;
    if (!seen.insert(device.device_sn).second) {
      return fail(invalid(fmt::format("duplicate device in bundle: {}", device.device_sn)));
    }
    // Older manifests may list IK profiles. They are not installed, just reported as skipped, yet
    // their names still have to be valid segments.
    if (device.ik) {
      if (v3) {
        return fail(invalid(fmt::format("v3 bundle device {} must not contain legacy IK entries",
                                        device.device_sn)));
      }
      if (device.ik->active_profile) {
        if (auto ok = validate_path_segment(*device.ik->active_profile); !ok) return ok;
      }
      for (const auto& [profile, _] : device.ik->profiles) {
        if (auto ok = validate_path_segment(profile); !ok) return ok;
      }
    }
    // The two fields have to agree with the fixed layout: 24 rows by 31 columns make 744 pixels,
    // and any other shape or count is refused.
    if (device.tactile.shape != std::array<std::uint16_t, 2>{24, 31} ||
        device.tactile.pixels != 744) {
      return fail(invalid(
          fmt::format("bundle tactile contract for {} is not 24x31/744", device.device_sn)));
    }
  }
  // Hashing starts here. The plain fields of all devices have passed by now, so a bad field in the
  // last device costs no reading of large files.
  if (v3) {
    for (HandSide side : kSides) {
      const auto& meta = side_meta(*manifest.user, side);
      if (meta.state != ArtifactState::Present) continue;
      const std::string_view label = bundle_hand_model_label(side);
      if (!meta.path) return fail(invalid(fmt::format("present {} has no path", label)));
      // Returns the path to use below the staging folder once it fits this side; the path is
      // joined to the staging folder after this check has passed.
      auto path = check_bundle_hand_model_path(side, *meta.path);
      if (!path) return fail(std::move(path.error()));
      if (!meta.sha256) return fail(invalid(fmt::format("present {} has no sha256", label)));
      if (base::stop_asked(stopped)) return fail(bundle_stopped_error());
      if (auto ok = verify_staged_file(staging / *path, *meta.sha256, label); !ok) return ok;
    }
  }
  for (const DeviceManifest& device : manifest.devices) {
    if (base::stop_asked(stopped)) return fail(bundle_stopped_error());
    if (device.tactile.model.state == ArtifactState::Present) {
      if (auto ok = verify_tactile_model(device, staging); !ok) return ok;
    }
    if (auto ok = verify_bags(device, staging, stopped); !ok) return ok;
  }
  return {};
}

// Looks at the entry itself without following links, so a link to a regular file answers false. A
// missing path or a failed query answers false too.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

/// Removes a folder tree on every path out of a scope.
struct RemoveTree {
  // Empty until set, and while empty the destructor does nothing. A copy would delete the same
  // tree at its own end, so the holder has to stay where it was created.
  fs::path path;
  ~RemoveTree() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

// A present model counts as parameters even without a sensitivity value. So a device with a model
// and no sensitivity is reported as present, and one with neither as missing with the reason
// ParamMissing.
void add_params_line(const DeviceManifest& device, std::vector<BundleArtifact>& report) {
  if (device.tactile.params.sensitivity || device.tactile.model.state == ArtifactState::Present) {
    report.push_back(BundleArtifact::make(device.device_sn, "tactile.params",
                                          ArtifactState::Present, std::nullopt, std::nullopt));
  } else {
    report.push_back(BundleArtifact::make(device.device_sn, "tactile.params",
                                          ArtifactState::Missing, ArtifactReason::ParamMissing,
                                          std::nullopt));
  }
}

}  // namespace

namespace {

// Has to stay the same as the start of the name built in `create_bundle_staging_dir`; otherwise
// leftover folders are no longer recognised.
constexpr std::string_view kStagingPrefix = "ovix-user-data-";

/// The writer's pid in a staging folder's name ("ovix-user-data-" + the pid + "-" + 32 hex
/// digits); none for another name.
std::optional<pid_t> staging_writer(std::string_view name) {
  constexpr std::size_t kId = 32;
  // The 2 stands for at least one pid digit and the dash before the id. The prefix has 15
  // characters, so the shortest name accepted has 15 + 2 + 32 = 49.
  if (!name.starts_with(kStagingPrefix) || name.size() < kStagingPrefix.size() + 2 + kId) {
    return std::nullopt;
  }
  const std::string_view id = name.substr(name.size() - kId);
  if (name[name.size() - kId - 1] != '-' ||
      !std::all_of(id.begin(), id.end(), base::is_ascii_hex_digit)) {
    return std::nullopt;
  }
  // Takes what lies between the prefix and the last dash. For the pid 4242 the name has 15 + 4 + 1
  // + 32 = 52 characters, and the substring starts at 15 with length 52 - 32 - 1 - 15 = 4.
  return platform::pid_from_text(
      name.substr(kStagingPrefix.size(), name.size() - kId - 1 - kStagingPrefix.size()));
}

}  // namespace

// Makes a new folder under the temporary folder and returns its path together with the handle that
// holds it. The caller must keep the handle for as long as it uses the folder, and must remove the
// folder itself.
Result<BundleStaging, SdkError> create_bundle_staging_dir() {
  std::error_code ec;
  const fs::path base = platform::temp_folder();
  // Staging folders of imports that ended without removing theirs go first.
  platform::remove_dead_writers_entries(base, staging_writer);
  const std::string name = fmt::format("ovix-user-data-{}-{}", ::getpid(), temporary_name_id());
  fs::path dir = base / name;
  fs::create_directories(base, ec);
  // Refers to `dir` by reference, so it may be called only until `dir` is moved into the return
  // value.
  const auto failed = [&](const std::string& cause) {
    return fail(SdkError::internal(
        fmt::format("failed to create staging dir {}: {}", dir.string(), cause)));
  };
  if (ec) return failed(ec.message());
  platform::File parent(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.fd() < 0) return failed(std::strerror(errno));
  // Created relative to the opened parent and with mode 0700, so other users cannot look into the
  // unpacked data.
  auto held = platform::create_held_dir_at(parent.fd(), name, 0700);
  if (!held) return failed(held.error().message());
  return BundleStaging{std::move(dir), std::move(*held)};
}

// The hash is compared as text with lowercase hex digits, so an expected value in uppercase does
// not match. A path that is absent, a link or a folder is reported as missing before any attempt
// to read it.
Result<void, SdkError> verify_staged_file(const fs::path& path, std::string_view expected,
                                          std::string_view label) {
  if (!regular_file(path)) {
    return fail(invalid(fmt::format("bundle missing {}: {}", label, path.string())));
  }
  auto actual = sha256_file_hex(path);
  if (!actual) return fail(std::move(actual.error()));
  if (*actual != expected) {
    return fail(invalid(fmt::format("{} sha256 mismatch: {} != {}", label, *actual, expected)));
  }
  return {};
}

// Needs an existing staging folder and leaves the extracted files in it, on failure as well;
// removing them is the caller's part. The manifest is read after the whole archive is extracted,
// so its position in the ZIP does not matter, and a bundle without one fails at that read.
Result<BundleManifest, SdkError> import_user_bundle(const fs::path& bundle, const fs::path& staging,
                                                    const BundleStopped& stopped) {
  if (auto extracted = extract_bundle(bundle, staging, stopped); !extracted) {
    return fail(std::move(extracted.error()));
  }
  auto text = read_file_no_links(staging / "manifest.json");
  if (!text) {
    return fail(invalid(fmt::format("failed to read manifest: {}", std::strerror(text.error()))));
  }
  auto manifest = core::codec::from_json_text<BundleManifest>(*text);
  if (!manifest) {
    return fail(invalid(fmt::format("failed to parse manifest: {}", manifest.error().text())));
  }
  if (auto ok = verify_manifest(*manifest, staging, stopped); !ok)
    return fail(std::move(ok.error()));
  return std::move(*manifest);
}

// Picks the bags of one run out of the device's list by their paths, which must have exactly five
// parts: devices / serial number / tactile-runs / run / file name. Four parts give "no filename",
// six give "too deep". The result is not empty, holds no file name twice and forms a complete run.
Result<std::vector<StagedBag>, SdkError> resolve_run_bags(const DeviceManifest& device,
                                                          const fs::path& staging,
                                                          std::string_view run_name) {
  std::vector<StagedBag> bags;
  for (const docs::BagMeta& bag : device.bags) {
    auto relative = normalize_bundle_path(bag.path);
    if (!relative) return fail(std::move(relative.error()));
    std::vector<std::string> parts;
    for (const auto& part : *relative) parts.push_back(part.string());
    if (parts.empty() || parts[0] != "devices") {
      return fail(SdkError::internal(fmt::format("bag path is outside devices/: {}", bag.path)));
    }
    if (parts.size() < 2 || parts[1] != device.device_sn) {
      return fail(SdkError::internal(
          fmt::format("bag path does not belong to glove {}: {}", device.device_sn, bag.path)));
    }
    if (parts.size() < 3 || parts[2] != "tactile-runs") {
      return fail(
          SdkError::internal(fmt::format("bag path is outside {}: {}", "tactile-runs", bag.path)));
    }
    if (parts.size() < 4) {
      return fail(
          invalid(fmt::format("bag path does not belong to run {}: {}", run_name, bag.path)));
    }
    if (parts.size() < 5)
      return fail(invalid(fmt::format("bag path has no filename: {}", bag.path)));
    if (parts.size() > 5) return fail(invalid(fmt::format("bag path is too deep: {}", bag.path)));
    // Skipped only after the layout was checked, so a malformed path of another run of this device
    // fails this call too.
    if (parts[3] != run_name) continue;
    bags.push_back({staging / *relative, parts[4]});
  }
  if (bags.empty()) {
    return fail(
        SdkError::internal(fmt::format("present tactile run {} has no bag files", run_name)));
  }
  // The bags of a run end up in one folder, where equal file names would collide. As the depth is
  // fixed, a repeat means that the manifest lists the same path twice.
  std::set<std::string> names;
  std::vector<std::string> file_names;
  for (const auto& bag : bags) {
    if (!names.insert(bag.file_name).second) {
      return fail(SdkError::internal(
          fmt::format("duplicate bag filename in run {}: {}", run_name, bag.file_name)));
    }
    file_names.push_back(bag.file_name);
  }
  if (!is_complete_tactile_run(run_name, file_names)) {
    return fail(SdkError::internal(fmt::format(
        "present tactile run {} is incomplete: expected one bag per motion step (step1..step4)",
        run_name)));
  }
  return bags;
}

// Goes through everything the installers will need before the first of them runs. An incomplete
// run on the last device is thus found while user storage is still untouched, not after earlier
// devices have been installed.
Result<void, SdkError> check_staged_bundle(const BundleManifest& manifest,
                                           const fs::path& staging) {
  if (manifest.manifest_version == kBundleManifestVersion && manifest.user) {
    for (HandSide side : kSides) {
      const auto& meta = side_meta(*manifest.user, side);
      if (meta.state != ArtifactState::Present) continue;
      if (!meta.path) {
        return fail(SdkError::internal(
            fmt::format("present {} missing path", bundle_hand_model_label(side))));
      }
      auto path = check_bundle_hand_model_path(side, *meta.path);
      if (!path) return fail(std::move(path.error()));
      if (!regular_file(staging / *path)) {
        return fail(SdkError::internal(
            fmt::format("staged hand model missing: {}", (staging / *path).string())));
      }
    }
  }
  for (const DeviceManifest& device : manifest.devices) {
    if (auto ok = validate_device_sn(device.device_sn); !ok) return ok;
    if (device.tactile.model.state == ArtifactState::Present) {
      const fs::path dir = staging / "devices" / device.device_sn / "tactile";
      std::vector<std::string> names = {"contact.npz", "contact.safetensors"};
      // Looked for only when the manifest gives a hash for it, as the installer does not read
      // contact.json.
      if (device.tactile.model.json_sha256) names.push_back("contact.json");
      for (const auto& name : names) {
        if (!regular_file(dir / name)) {
          return fail(SdkError::internal(
              fmt::format("staged tactile model file missing: {}", (dir / name).string())));
        }
      }
    }
    for (const docs::RunMeta& run : device.tactile.runs) {
      if (run.state != ArtifactState::Present) continue;
      // The run name later becomes a folder name in the user's storage, so it must be a single
      // path segment.
      if (auto ok = validate_path_segment(run.name); !ok) return ok;
      auto bags = resolve_run_bags(device, staging, run.name);
      if (!bags) return fail(std::move(bags.error()));
    }
  }
  return {};
}

// Adds nothing for a verified bundle of the current version, because IK entries are refused there.
void report_legacy_ik_profiles(const BundleManifest& manifest,
                               std::vector<BundleArtifact>& report) {
  for (const DeviceManifest& device : manifest.devices) {
    if (!device.ik) continue;
    for (const auto& [profile, meta] : device.ik->profiles) {
      if (meta.state != ArtifactState::Present) continue;
      report.push_back(BundleArtifact::make(
          device.device_sn, "hand_model.legacy." + profile, ArtifactState::Skipped,
          ArtifactReason::LegacyIkIgnored,
          meta.filename ? std::optional<fs::path>(*meta.filename) : std::nullopt));
    }
  }
}

// Installs the present hand models of both sides in turn. A failure on the right side leaves an
// already written left model in place, with its report line and callback done.
Result<void, SdkError> install_bundle_hand_models(const BundleManifest& manifest,
                                                  const UserInfo& target, const fs::path& staging,
                                                  std::vector<BundleArtifact>& report,
                                                  const HandModelUpdated& updated) {
  if (!manifest.user) return {};
  // An empty user id is treated like the default user. Its hand models are not written but
  // reported as skipped, and the import goes on.
  const bool default_user = target.is_default || target.user_id.empty();
  for (HandSide side : kSides) {
    const auto& meta = side_meta(*manifest.user, side);
    if (meta.state != ArtifactState::Present) continue;
    const std::string label(bundle_hand_model_label(side));
    if (default_user) {
      report.push_back(BundleArtifact::make(std::nullopt, label, ArtifactState::Skipped,
                                            ArtifactReason::DefaultUserIkDisabled, std::nullopt));
      continue;
    }
    if (!meta.path) return fail(SdkError::internal(fmt::format("present {} missing path", label)));
    auto relative = check_bundle_hand_model_path(side, *meta.path);
    if (!relative) return fail(std::move(relative.error()));
    const fs::path staged = staging / *relative;
    auto content = read_file_no_links(staged);
    if (!content) {
      return fail(SdkError::internal(
          fmt::format("failed to read {}: {}", staged.string(), std::strerror(content.error()))));
    }
    auto written = write_user_hand_model(target.user_id, side, *content);
    if (!written) return fail(std::move(written.error()));
    // Called after the write has succeeded and before the other side is tried. The callback may be
    // empty, as it is when importing into a given user.
    if (updated) updated(target.user_id, side);
    report.push_back(
        BundleArtifact::make(std::nullopt, label, ArtifactState::Present, std::nullopt, *written));
  }
  return {};
}

// Does nothing unless the manifest marks the model as present. Both files are read into memory
// before publishing begins, so a file that cannot be read leaves the user's current model alone.
Result<void, SdkError> install_bundle_tactile_model(const DeviceManifest& device,
                                                    std::string_view target_user_id,
                                                    const fs::path& staging,
                                                    std::vector<BundleArtifact>& report) {
  if (device.tactile.model.state != ArtifactState::Present) return {};
  auto paths = tactile_model_paths(target_user_id, device.device_sn);
  if (!paths) return fail(std::move(paths.error()));
  const fs::path dir = staging / "devices" / device.device_sn / "tactile";
  auto weights = read_file_no_links(dir / "contact.safetensors");
  if (!weights) {
    return fail(SdkError::internal(
        fmt::format("failed to read staged tactile weights: {}", std::strerror(weights.error()))));
  }
  auto npz = read_file_no_links(dir / "contact.npz");
  if (!npz) {
    return fail(SdkError::internal(
        fmt::format("failed to read staged tactile calibration: {}", std::strerror(npz.error()))));
  }
  // The spans only view the strings, so `weights` and `npz` must stay alive until publishing
  // returns.
  auto bytes = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  // The two data files are what is handed over; the staged contact.json served for verification
  // and is not copied.
  auto published = tactile::publish_contact_model(paths->dir, bytes(*weights), bytes(*npz), {});
  if (!published) {
    return fail(SdkError::internal(
        fmt::format("failed to publish tactile model: {}", published.error().to_string())));
  }
  report.push_back(BundleArtifact::make(device.device_sn, "tactile.model", ArtifactState::Present,
                                        std::nullopt, paths->dir));
  return {};
}

// Builds each present run in a folder beside its target and renames it into place, so the target
// name does not show a half-copied run. Runs published before a stop or a failure stay.
Result<void, SdkError> install_bundle_tactile_runs(const DeviceManifest& device,
                                                   std::string_view target_user_id,
                                                   const fs::path& staging,
                                                   std::vector<BundleArtifact>& report,
                                                   const BundleStopped& stopped) {
  auto data_dir = tactile_calibration_data_dir(target_user_id, device.device_sn);
  if (!data_dir) return fail(std::move(data_dir.error()));
  // Done before looking at the runs, so the data folder exists afterwards even for a device
  // without a present run.
  if (auto made = create_dirs(*data_dir); !made) return made;
  for (const docs::RunMeta& run : device.tactile.runs) {
    if (run.state != ArtifactState::Present) continue;
    if (auto ok = validate_path_segment(run.name); !ok) return ok;
    auto bags = resolve_run_bags(device, staging, run.name);
    if (!bags) return fail(std::move(bags.error()));
    const fs::path target = *data_dir / run.name;
    // Beside the target and not in the temporary folder: a rename works only within one file
    // system.
    const fs::path partial = sibling_temp_dir(target, "partial");
    // A plain mkdir fails if the name is taken, so bags are not mixed into a folder that was
    // already there.
    if (::mkdir(partial.c_str(), 0755) != 0) {
      return fail(SdkError::internal(
          fmt::format("failed to create {}: {}", partial.string(), std::strerror(errno))));
    }
    std::error_code ec;
    for (const StagedBag& bag : *bags) {
      const fs::path to = partial / bag.file_name;
      if (base::stop_asked(stopped)) {
        std::error_code ignored;
        fs::remove_all(partial, ignored);
        return fail(bundle_stopped_error());
      }
      // Copied and not moved, because the staging folder may be on another file system. Without an
      // overwrite option an existing destination is an error.
      fs::copy_file(bag.path, to, ec);
      if (ec) {
        std::error_code ignored;
        fs::remove_all(partial, ignored);
        return fail(SdkError::internal(fmt::format("failed to copy run bag {} -> {}: {}",
                                                   bag.path.string(), to.string(), ec.message())));
      }
    }
    if (auto made = create_dirs(target.parent_path()); !made) return made;
    // Asks about the entry itself, so a dangling link under the run's name counts as existing and
    // is moved aside as well.
    if (fs::exists(fs::symlink_status(target, ec))) {
      const fs::path old = sibling_temp_dir(target, "old");
      // A folder cannot be renamed over one that has contents, so the previous run steps aside
      // first. From here until the next rename succeeds, the run is found under the "old" name
      // only.
      fs::rename(target, old, ec);
      if (ec) {
        std::error_code ignored;
        fs::remove_all(partial, ignored);
        return fail(SdkError::internal(
            fmt::format("failed to move aside {}: {}", target.string(), ec.message())));
      }
      fs::rename(partial, target, ec);
      if (ec) {
        // A separate error code keeps the cause of the failed publish in `ec`, so the message can
        // give both causes if restoring fails too.
        std::error_code restore;
        fs::rename(old, target, restore);
        std::error_code ignored;
        fs::remove_all(partial, ignored);
        // In this case the previous run still exists under the "old" name. It is left there, and
        // the message says where.
        if (restore) {
          return fail(SdkError::internal(fmt::format(
              "failed to publish {} -> {}: {}; AND failed to restore the previous directory "
              "(preserved at {}): {}",
              partial.string(), target.string(), ec.message(), old.string(), restore.message())));
        }
        return fail(SdkError::internal(fmt::format(
            "failed to publish {} -> {}: {}", partial.string(), target.string(), ec.message())));
      }
      // The new run is already in place, so a failure to delete the previous one does not fail the
      // import.
      std::error_code ignored;
      fs::remove_all(old, ignored);
    } else {
      fs::rename(partial, target, ec);
      if (ec) {
        std::error_code ignored;
        fs::remove_all(partial, ignored);
        return fail(SdkError::internal(fmt::format(
            "failed to publish {} -> {}: {}", partial.string(), target.string(), ec.message())));
      }
    }
    report.push_back(BundleArtifact::make(device.device_sn, "tactile.run", ArtifactState::Present,
                                          std::nullopt, target));
  }
  return {};
}

// Complements the installers, which report what they installed: this adds lines for what the
// manifest marks as missing, with the manifest's reason. A device that lists no runs at all still
// gets one "tactile.run" line, without a reason.
void report_missing_bundle_items(const BundleManifest& manifest,
                                 std::vector<BundleArtifact>& report) {
  if (manifest.user) {
    for (HandSide side : kSides) {
      const auto& meta = side_meta(*manifest.user, side);
      if (meta.state != ArtifactState::Missing) continue;
      report.push_back(BundleArtifact::make(std::nullopt,
                                            std::string(bundle_hand_model_label(side)),
                                            ArtifactState::Missing, meta.reason, std::nullopt));
    }
  }
  for (const DeviceManifest& device : manifest.devices) {
    if (device.tactile.model.state == ArtifactState::Missing) {
      report.push_back(BundleArtifact::make(device.device_sn, "tactile.model",
                                            ArtifactState::Missing, device.tactile.model.reason,
                                            std::nullopt));
    }
    for (const docs::RunMeta& run : device.tactile.runs) {
      if (run.state != ArtifactState::Missing) continue;
      report.push_back(BundleArtifact::make(device.device_sn, "tactile.run", ArtifactState::Missing,
                                            run.reason, std::nullopt));
    }
    if (device.tactile.runs.empty()) {
      report.push_back(BundleArtifact::make(device.device_sn, "tactile.run", ArtifactState::Missing,
                                            std::nullopt, std::nullopt));
    }
  }
}

// Lists what the manifest declares, with states and reasons as they stand there, for a bundle that
// is looked at and not installed.
std::vector<BundleArtifact> list_bundle_artifacts(const BundleManifest& manifest) {
  std::vector<BundleArtifact> report;
  // Hand models are listed for the current version and IK profiles for older ones; no report holds
  // both kinds.
  if (manifest.manifest_version >= kBundleManifestVersion) {
    if (manifest.user) {
      for (HandSide side : kSides) {
        const auto& meta = side_meta(*manifest.user, side);
        report.push_back(BundleArtifact::make(std::nullopt,
                                              std::string(bundle_hand_model_label(side)),
                                              meta.state, meta.reason, std::nullopt));
      }
    }
  } else {
    report_legacy_ik_profiles(manifest, report);
  }
  for (const DeviceManifest& device : manifest.devices) {
    report.push_back(BundleArtifact::make(device.device_sn, "tactile.model",
                                          device.tactile.model.state, device.tactile.model.reason,
                                          std::nullopt));
    add_params_line(device, report);
    // Nothing is installed here, so the run's name takes the place where an import reports the
    // target folder.
    for (const docs::RunMeta& run : device.tactile.runs) {
      report.push_back(BundleArtifact::make(device.device_sn, "tactile.run", run.state, run.reason,
                                            fs::path(run.name)));
    }
    if (device.tactile.runs.empty()) {
      report.push_back(BundleArtifact::make(device.device_sn, "tactile.run", ArtifactState::Missing,
                                            std::nullopt, std::nullopt));
    }
  }
  return report;
}

namespace {

/// A bundle extracted into its own staging folder and checked; the folder goes with it.
struct StagedBundle {
  // Has to stay ahead of `folder`: members are destroyed in reverse order, and swapping the two
  // would release the lock while the tree still exists.
  platform::File held;  ///< the folder's lock, let go once the folder is removed
  RemoveTree folder;
  BundleManifest manifest;
};

Result<std::unique_ptr<StagedBundle>, SdkError> stage_bundle(const fs::path& bundle,
                                                             const BundleStopped& stopped) {
  auto staging = create_bundle_staging_dir();
  if (!staging) return fail(std::move(staging.error()));
  // Kept on the heap so that returning it moves a pointer. Moving the struct itself would copy the
  // `folder` member, and the temporary's destructor would delete the tree still in use.
  auto staged = std::make_unique<StagedBundle>();
  // Set right after creation, so each failing return below removes the folder and whatever was
  // extracted so far.
  staged->folder.path = staging->path;
  staged->held = std::move(staging->held);
  auto manifest = import_user_bundle(bundle, staged->folder.path, stopped);
  if (!manifest) return fail(std::move(manifest.error()));
  if (auto ok = check_staged_bundle(*manifest, staged->folder.path); !ok)
    return fail(std::move(ok.error()));
  staged->manifest = std::move(*manifest);
  return staged;
}

/// Installs what the staged bundle carries for `target`: hand models, then per device the
/// tactile model, sensitivity and runs. The first failure ends it; items installed stay.
Result<BundleImportOutcome, SdkError> install_staged_bundle(const StagedBundle& staged,
                                                            const UserInfo& target,
                                                            const HandModelUpdated& updated,
                                                            const BundleStopped& stopped) {
  // Refers into `staged`, as does the staging path, so the bundle must outlive this call. On
  // failure the outcome is dropped with its report, and the caller gets the error alone.
  const BundleManifest& manifest = staged.manifest;
  const fs::path& staging = staged.folder.path;
  BundleImportOutcome outcome;
  outcome.user = target;
  report_legacy_ik_profiles(manifest, outcome.report);
  if (auto ok = install_bundle_hand_models(manifest, target, staging, outcome.report, updated);
      !ok) {
    return fail(std::move(ok.error()));
  }
  for (const DeviceManifest& device : manifest.devices) {
    // Polled between devices, and again between bags inside the run installer. Devices finished
    // before the stop remain installed.
    if (base::stop_asked(stopped)) return fail(bundle_stopped_error());
    if (auto ok = validate_path_segment(device.device_sn); !ok) return fail(std::move(ok.error()));
    // Recorded before anything is installed, so a device whose items are all missing is listed
    // too.
    outcome.device_sns.push_back(device.device_sn);
    if (auto ok = install_bundle_tactile_model(device, target.user_id, staging, outcome.report);
        !ok) {
      return fail(std::move(ok.error()));
    }
    add_params_line(device, outcome.report);
    if (auto ok =
            install_bundle_tactile_runs(device, target.user_id, staging, outcome.report, stopped);
        !ok) {
      return fail(std::move(ok.error()));
    }
    // Written after the model and the runs. When the bundle has no sensitivity, the store is not
    // opened and the user's current value stays.
    if (device.tactile.params.sensitivity) {
      auto store = SdkParamStore::load(device.device_sn, core::kDeviceClassGlove, target.user_id);
      if (!store) return fail(std::move(store.error()));
      std::vector<ParamEntry> entries;
      entries.emplace_back(
          std::string(kTactileSensitivityKey),
          std::make_unique<toml::value<double>>(*device.tactile.params.sensitivity));
      if (auto ok = (*store)->set_values(target.user_id, entries); !ok) {
        return fail(std::move(ok.error()));
      }
    }
  }
  // Comes after all devices, so the lines for missing items follow those for installed ones.
  report_missing_bundle_items(manifest, outcome.report);
  return outcome;
}

}  // namespace

Result<BundleImportOutcome, SdkError> import_bundle_for_owner(const fs::path& bundle,
                                                              const HandModelUpdated& updated,
                                                              const BundleStopped& stopped) {
  auto staged = stage_bundle(bundle, stopped);
  if (!staged) return fail(std::move(staged.error()));
  const BundleManifest& manifest = (*staged)->manifest;
  // The owner is looked up or set up after the bundle has passed all checks, so a bundle that
  // fails them does not get as far as touching the user registry.
  auto owner =
      ensure_bundle_owner(manifest.owner.sdk_user_id, manifest.owner.display_name, std::nullopt);
  if (!owner) return fail(std::move(owner.error()));
  return install_staged_bundle(**staged, *owner, updated, stopped);
}

// Installs into the given user whatever owner the manifest names, although that owner's id must
// still be well formed to pass verification. No callback is passed, so hand model updates are not
// announced.
Result<BundleImportOutcome, SdkError> import_bundle_into(const fs::path& bundle,
                                                         const UserInfo& target,
                                                         const BundleStopped& stopped) {
  auto staged = stage_bundle(bundle, stopped);
  if (!staged) return fail(std::move(staged.error()));
  return install_staged_bundle(**staged, target, {}, stopped);
}

// Extracts and verifies everything just as an import does, hashes included, so it costs about as
// much as one up to the install. The staging folder is gone when this returns.
Result<BundleInspection, SdkError> inspect_user_bundle(const fs::path& bundle,
                                                       const BundleStopped& stopped) {
  auto staged = stage_bundle(bundle, stopped);
  if (!staged) return fail(std::move(staged.error()));
  BundleInspection inspection;
  // The report is built before the manifest is moved out on the next line; the other way round it
  // would read an emptied manifest.
  inspection.report = list_bundle_artifacts((*staged)->manifest);
  inspection.manifest = std::move((*staged)->manifest);
  return inspection;
}

}  // namespace ovix::sdk
