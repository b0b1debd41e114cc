/*
 * Collects a user's hand models and tactile device data, packs them with a JSON manifest into a
 * zip and puts that zip at the target. export_user_bundle_to drives the steps: export_user_bundle
 * chooses and hashes the files, write_bundle_zip packs them into a temporary, and
 * publish_user_bundle renames it into place or stream_bundle sends it into a FIFO or device. The
 * plan carries paths and not contents, so the source files must stay unchanged until the zip is
 * closed, or the manifest's digests no longer match. Stops are asked for before and during the
 * packing, before publishing and while streaming.
 */
#include "sdk/storage/bundle_export.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "base/json/write.hpp"
#include "base/sha256.hpp"
#include "base/stop_gates.hpp"
#include "core/codec/json_write.hpp"
#include "core/documents/documents.hpp"
#include "platform/file.hpp"
#include "platform/output_stream.hpp"
#include "platform/temp_entry.hpp"
#include "sdk/storage/atomic_file.hpp"
#include "sdk/storage/ids.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/storage/paths.hpp"
#include "sdk/storage/tactile_bag_check.hpp"
#include "sdk/storage/timestamp.hpp"
#include "tactile_calibrator/loader.hpp"

namespace ovix::sdk {

namespace fs = std::filesystem;
namespace docs = core::documents;

namespace {

constexpr std::uint16_t kTactileRows = 24;
constexpr std::uint16_t kTactileCols = 31;
// Must equal rows times columns: 24 × 31 = 744.
constexpr std::uint32_t kTactilePixels = 744;
/// Largest bag read whole for its check.
constexpr std::uint64_t kBagReadLimit = 268'435'456;

/// A whole file of at most `limit` bytes; the error is the system's text.
Result<std::vector<std::uint8_t>, std::string> read_whole(const fs::path& path,
                                                          std::uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::string(std::strerror(errno)));
  std::vector<std::uint8_t> out;
  struct stat st {};
  // The size only serves to reserve memory. The limit is enforced in the loop, because the file
  // may grow or may not be a regular file with a known size.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) <= limit) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail(std::string(std::strerror(e)));
    }
    if (n == 0) break;
    // Checked before the append, so `out` never exceeds `limit`. A file of exactly `limit` bytes
    // is accepted; one byte more fails.
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return fail(fmt::format("file is larger than {} bytes", limit));
    }
    out.insert(out.end(), buffer, buffer + n);
  }
  ::close(fd);
  return out;
}

/// Entries of `dir` (nothing when it does not exist), by `take`; listing failures use the
/// `what` of the messages ("params", "models", "tactile").
template <class Take>
Result<void, SdkError> list_dir(const fs::path& dir, std::string_view what, Take take) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A missing folder counts as an empty one, while other errors, such as a lack of permission,
    // fail the listing.
    if (ec == std::errc::no_such_file_or_directory) return {};
    return fail(SdkError::internal(
        fmt::format("failed to read {} dir {}: {}", what, dir.string(), ec.message())));
  }
  // When increment fails, the iterator becomes the end iterator and the loop just stops. The check
  // after the loop is what tells a failed listing from a finished one.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    take(*it);
  }
  if (ec)
    return fail(SdkError::internal(fmt::format("failed to read {} entry: {}", what, ec.message())));
  return {};
}

// symlink_status does not follow links, so a link to a file is refused here. An entry whose status
// cannot be read is refused as well.
bool is_plain_file(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::regular;
}

bool is_plain_dir(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::directory;
}

// Unlike is_plain_file this follows links, so a model file that is reached through a link counts
// as existing.
bool regular_file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Joins the serial numbers found in three folders, so a device that left traces in just one of
// them is still considered. The set removes duplicates and sorts them, which also fixes the order
// of the devices in the manifest.
Result<std::set<std::string>, SdkError> candidate_devices(const fs::path& base) {
  std::set<std::string> found;
  auto params = list_dir(base / "params", "params", [&](const fs::directory_entry& e) {
    if (is_plain_file(e) && e.path().extension() == ".toml") found.insert(e.path().stem());
  });
  if (!params) return fail(std::move(params.error()));
  auto models = list_dir(base / "models", "models", [&](const fs::directory_entry& e) {
    std::error_code ec;
    if (!e.is_regular_file(ec)) return;
    const std::string name = e.path().filename().string();
    // The serial number is the text before the first "_hand": "ZH2J001_hand_left.bin" gives
    // "ZH2J001". A name without that part is passed over.
    const std::size_t at = name.find("_hand");
    if (at != std::string::npos) found.insert(name.substr(0, at));
  });
  if (!models) return fail(std::move(models.error()));
  auto tactile = list_dir(base / "tactile", "tactile", [&](const fs::directory_entry& e) {
    if (is_plain_dir(e)) found.insert(e.path().filename().string());
  });
  if (!tactile) return fail(std::move(tactile.error()));
  // Stray names are dropped here, before plan_device would load parameters and build paths from
  // them.
  std::erase_if(found, [](const std::string& sn) { return !is_valid_device_sn(sn); });
  return found;
}

struct RunCandidate {
  std::string name;
  fs::path dir;
  std::vector<fs::path> bags;  // sorted by path
};

/// The last complete run by name, if any.
Result<std::optional<RunCandidate>, SdkError> newest_complete_run(const fs::path& data_dir) {
  std::error_code ec;
  // A device without a calibration folder has no run, which is not an error.
  if (!fs::exists(data_dir, ec)) return std::optional<RunCandidate>{};
  std::vector<RunCandidate> runs;
  fs::directory_iterator it(data_dir, ec);
  if (ec) {
    return fail(SdkError::internal(
        fmt::format("failed to read tactile runs {}: {}", data_dir.string(), ec.message())));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!is_plain_dir(*it)) continue;
    RunCandidate run{it->path().filename().string(), it->path(), {}};
    // The inner listing shares `ec` with the outer loop. That works because an inner error returns
    // at once, so `ec` is clear again when the outer iterator moves on.
    fs::directory_iterator files(run.dir, ec);
    if (ec) {
      return fail(SdkError::internal(
          fmt::format("failed to read run dir {}: {}", run.dir.string(), ec.message())));
    }
    for (; files != fs::directory_iterator(); files.increment(ec)) {
      if (ec) break;
      if (is_plain_file(*files) && files->path().extension() == ".bag") {
        run.bags.push_back(files->path());
      }
    }
    if (ec) {
      return fail(SdkError::internal(
          fmt::format("failed to read run entry under {}: {}", run.dir.string(), ec.message())));
    }
    // Folder listings come in no fixed order; sorting gives the bags the same order in the
    // manifest and in the archive on each export.
    std::sort(run.bags.begin(), run.bags.end());
    std::vector<std::string> names;
    for (const auto& bag : run.bags) names.push_back(bag.filename().string());
    // Completeness is judged by the names alone; plan_tactile_run checks the contents later, and
    // only for the chosen run.
    if (is_complete_tactile_run(run.name, names)) runs.push_back(std::move(run));
  }
  if (ec) {
    return fail(SdkError::internal(
        fmt::format("failed to read tactile runs {}: {}", data_dir.string(), ec.message())));
  }
  if (runs.empty()) return std::optional<RunCandidate>{};
  // Names are compared as text, where "9" comes after "10", so the result is the newest run only
  // as long as run names sort in time order.
  auto last = std::max_element(runs.begin(), runs.end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; });
  return std::optional<RunCandidate>(std::move(*last));
}

// Filled step by step by the three plan functions below. Models and bags are kept apart so that
// export_user_bundle can place the bags of all devices behind the other files. While `carried` is
// false the caller drops the whole plan, its report included.
struct DevicePlan {
  docs::DeviceManifest manifest;
  std::vector<BundleFile> model_files;
  std::vector<BundleFile> bag_files;
  std::vector<BundleArtifact> report;
  bool carried = false;
};

/// The tactile contact model: all three files or nothing. True when it is carried.
Result<bool, SdkError> plan_contact_model(DevicePlan& plan, const UserInfo& user,
                                          const std::string& sn) {
  docs::DeviceManifest& device = plan.manifest;
  auto paths = tactile_model_paths(user.user_id, sn);
  if (!paths) return fail(std::move(paths.error()));
  const fs::path json = paths->dir / "contact.json";
  // An incomplete set is reported as missing and the export goes on, whereas a complete set that
  // does not load fails the whole export.
  if (!regular_file_exists(paths->safetensors) || !regular_file_exists(paths->npz) ||
      !regular_file_exists(json)) {
    device.tactile.model.state = ArtifactState::Missing;
    device.tactile.model.reason = ArtifactReason::IncompletePair;
    plan.report.push_back(BundleArtifact::make(sn, "tactile.model", ArtifactState::Missing,
                                               ArtifactReason::IncompletePair, std::nullopt));
    return false;
  }
  // A model the glove's handlers would refuse is not handed on as if it worked.
  if (auto loaded = tactile::load_contact_model(paths->dir); !loaded) {
    return fail(SdkError::invalid_data(fmt::format(
        "tactile contact model of device {} does not load: {}", sn, loaded.error().to_string())));
  }
  auto st = sha256_file_hex(paths->safetensors);
  if (!st) return fail(std::move(st.error()));
  auto npz = sha256_file_hex(paths->npz);
  if (!npz) return fail(std::move(npz.error()));
  auto js = sha256_file_hex(json);
  if (!js) return fail(std::move(js.error()));
  // The three digests stand in the order safetensors, npz, json, the same order in which the files
  // are added below.
  device.tactile.model = {ArtifactState::Present, std::nullopt, *st, *npz, *js};
  plan.model_files.push_back(
      {bundle_device_entry_path(sn, "tactile/contact.safetensors"), paths->safetensors});
  plan.model_files.push_back({bundle_device_entry_path(sn, "tactile/contact.npz"), paths->npz});
  plan.model_files.push_back({bundle_device_entry_path(sn, "tactile/contact.json"), json});
  plan.report.push_back(
      BundleArtifact::make(sn, "tactile.model", ArtifactState::Present, std::nullopt, paths->dir));
  return true;
}

/// The tactile sensitivity: any number, as a float.
void plan_sensitivity(DevicePlan& plan, const SdkParamStore& store, const std::string& sn,
                      bool model_present) {
  docs::DeviceManifest& device = plan.manifest;
  // An integer is accepted as well as a float, so a stored 2 becomes 2.0. A value of another type
  // is treated as if it were not set.
  if (auto node = store.lookup(kTactileSensitivityKey)) {
    if (auto i = node->as_integer()) {
      device.tactile.params.sensitivity = static_cast<double>(i->get());
    } else if (auto f = node->as_floating_point()) {
      device.tactile.params.sensitivity = f->get();
    }
  }
  // Missing is reported only when there is neither a number nor a contact model. With a model
  // alone the state is Present and the manifest's sensitivity stays empty.
  if (device.tactile.params.sensitivity || model_present) {
    plan.report.push_back(BundleArtifact::make(sn, "tactile.params", ArtifactState::Present,
                                               std::nullopt, std::nullopt));
  } else {
    plan.report.push_back(BundleArtifact::make(sn, "tactile.params", ArtifactState::Missing,
                                               ArtifactReason::ParamMissing, std::nullopt));
  }
}

/// The newest complete tactile run, when every bag passes the check. True when it is carried.
Result<bool, SdkError> plan_tactile_run(DevicePlan& plan, const UserInfo& user,
                                        const std::string& sn) {
  docs::DeviceManifest& device = plan.manifest;
  auto data_dir = tactile_calibration_data_dir(user.user_id, sn);
  if (!data_dir) return fail(std::move(data_dir.error()));
  auto run = newest_complete_run(*data_dir);
  if (!run) return fail(std::move(run.error()));
  // Having no complete run is an ordinary outcome: it is reported, and the device may still be
  // carried for its model or sensitivity.
  if (!*run) {
    plan.report.push_back(BundleArtifact::make(sn, "tactile.run", ArtifactState::Missing,
                                               std::nullopt, std::nullopt));
    return false;
  }
  // Collected in locals first, so a bag refused halfway leaves no part of the run in the plan.
  std::vector<docs::BagMeta> bags;
  std::vector<BundleFile> files;
  for (const auto& bag : (*run)->bags) {
    // The check and the digest both use this one copy of the bytes. It is freed at the end of each
    // round, so one bag at a time is held in memory.
    auto bytes = read_whole(bag, kBagReadLimit);
    if (!bytes) {
      return fail(
          SdkError::internal(fmt::format("failed to read {}: {}", bag.string(), bytes.error())));
    }
    auto frames = validate_tactile_bag(*bytes);
    // One refused bag drops the whole run, and no older run is tried instead. Two lines are
    // reported: Skipped with the folder and the reason, then Missing as the final state of the
    // artifact.
    if (!frames) {
      plan.report.push_back(BundleArtifact::make(sn, "tactile.run", ArtifactState::Skipped,
                                                 ArtifactReason::InvalidBagContract, (*run)->dir));
      plan.report.push_back(BundleArtifact::make(sn, "tactile.run", ArtifactState::Missing,
                                                 std::nullopt, std::nullopt));
      return false;
    }
    std::string entry = bundle_device_entry_path(
        sn, fmt::format("tactile-runs/{}/{}", (*run)->name, bag.filename().string()));
    // `entry` is copied into the manifest's list before the next line moves it away; swapping the
    // two lines would leave an empty path in the manifest.
    bags.push_back({entry, base::sha256_hex(*bytes), *frames});
    files.push_back({std::move(entry), bag});
  }
  device.bags = std::move(bags);
  plan.bag_files = std::move(files);
  device.tactile.runs.push_back({ArtifactState::Present, std::nullopt, (*run)->name, user.user_id});
  plan.report.push_back(
      BundleArtifact::make(sn, "tactile.run", ArtifactState::Present, std::nullopt, (*run)->dir));
  return true;
}

Result<DevicePlan, SdkError> plan_device(const UserInfo& user, const std::string& sn) {
  DevicePlan plan;
  // A parameter store that fails to load ends the whole export, not just this device's part.
  auto store = SdkParamStore::load(sn, core::kDeviceClassGlove, user.user_id);
  if (!store) return fail(std::move(store.error()));

  docs::DeviceManifest& device = plan.manifest;
  device.device_sn = sn;
  device.tactile.shape = {kTactileRows, kTactileCols};
  device.tactile.pixels = kTactilePixels;

  // The model has to be planned before the sensitivity, whose reported state depends on whether a
  // model is present.
  auto model_present = plan_contact_model(plan, user, sn);
  if (!model_present) return fail(std::move(model_present.error()));
  plan_sensitivity(plan, **store, sn, *model_present);
  auto run_added = plan_tactile_run(plan, user, sn);
  if (!run_added) return fail(std::move(run_added.error()));
  // Any one of the three parts is enough for the device to be included.
  plan.carried = device.tactile.params.sensitivity.has_value() || *model_present || *run_added;
  return plan;
}

std::string zip_text(zip_t* archive) { return zip_strerror(archive); }

// For errors of zip_open, which gives a bare code because there is no archive to ask. The text
// belongs to the zip_error_t, so it is copied into a string before zip_error_fini releases it.
std::string zip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

/// Deflate at the default level and the fixed time 1980-01-01 00:00:00 (DOS date 0x0021).
bool set_entry_form(zip_t* archive, zip_int64_t index) {
  // The date packs the years since 1980, the month from bit 5 and the day: 0 for the year, then 1
  // × 32 + 1 = 33, which is 0x21. The source files' own times therefore do not reach the archive.
  return zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) ==
             0 &&
         zip_file_set_dostime(archive, static_cast<zip_uint64_t>(index), 0x0000, 0x0021, 0) == 0;
}

}  // namespace

Result<std::string, SdkError> sha256_file_hex(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(SdkError::internal(
        fmt::format("failed to read {}: {}", path.string(), std::strerror(errno))));
  }
  base::Sha256 digest;
  // The file is hashed in pieces of 1 MiB, so memory use does not grow with its size.
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail(SdkError::internal(
          fmt::format("failed to read {}: {}", path.string(), std::strerror(e))));
    }
    if (n == 0) break;
    digest.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return base::hex_lower(digest.finish());
}

Result<BundleExportPlan, SdkError> export_user_bundle(const UserInfo& user) {
  BundleExportPlan plan;
  docs::UserMeta user_meta;
  for (HandSide side : {HandSide::Left, HandSide::Right}) {
    auto path = user_hand_model_path(user.user_id, side);
    if (!path) return fail(std::move(path.error()));
    // A reference into `user_meta`: the assignments to `meta` below fill in the matching side of
    // the manifest.
    docs::HandModelFileMeta& meta =
        side == HandSide::Left ? user_meta.hand_models.left : user_meta.hand_models.right;
    const std::string label(bundle_hand_model_label(side));
    if (regular_file_exists(*path)) {
      auto digest = sha256_file_hex(*path);
      if (!digest) return fail(std::move(digest.error()));
      // The manifest and the file list must name the same entry path, since that path is what
      // links a digest to its file in the archive.
      meta = {ArtifactState::Present, std::nullopt, bundle_hand_model_entry_path(side), *digest};
      plan.files.push_back({bundle_hand_model_entry_path(side), *path});
      plan.report.push_back(
          BundleArtifact::make(std::nullopt, label, ArtifactState::Present, std::nullopt, *path));
    } else {
      // A missing hand model is recorded and does not stop the export; only a bundle with no hand
      // model and no device is refused further down.
      meta = {ArtifactState::Missing, ArtifactReason::FileMissing, std::nullopt, std::nullopt};
      plan.report.push_back(BundleArtifact::make(std::nullopt, label, ArtifactState::Missing,
                                                 ArtifactReason::FileMissing, std::nullopt));
    }
  }

  auto base = user_base_dir(user.user_id);
  if (!base) return fail(std::move(base.error()));
  auto candidates = candidate_devices(*base);
  if (!candidates) return fail(std::move(candidates.error()));
  // Bags are held back until all devices are planned, so the archive holds the manifest, the hand
  // models, the device models and then the bags.
  std::vector<BundleFile> bag_files;
  for (const std::string& sn : *candidates) {
    auto device = plan_device(user, sn);
    if (!device) return fail(std::move(device.error()));
    // A device with nothing to carry leaves no trace, so its Missing lines do not reach the report
    // either.
    if (!device->carried) continue;
    plan.manifest.devices.push_back(std::move(device->manifest));
    plan.files.insert(plan.files.end(), device->model_files.begin(), device->model_files.end());
    bag_files.insert(bag_files.end(), device->bag_files.begin(), device->bag_files.end());
    plan.report.insert(plan.report.end(), device->report.begin(), device->report.end());
  }
  plan.files.insert(plan.files.end(), bag_files.begin(), bag_files.end());

  // This must come before `user_meta` is moved into the manifest below.
  if (user_meta.hand_models.left.state != ArtifactState::Present &&
      user_meta.hand_models.right.state != ArtifactState::Present &&
      plan.manifest.devices.empty()) {
    return fail(SdkError::internal(
        fmt::format("no calibration data found for user {}", user.display_name)));
  }
  plan.manifest.kind = "ovix_user_data";
  plan.manifest.manifest_version = 3;
  plan.manifest.created_at = rfc3339_utc_now();
  plan.manifest.owner = {user.user_id, user.display_name, user.is_default};
  plan.manifest.user = std::move(user_meta);
  return plan;
}

Result<void, SdkError> write_bundle_zip(const fs::path& archive, const BundleManifest& manifest,
                                        const std::vector<BundleFile>& files,
                                        const BundleStopped& stopped) {
  int code = 0;
  // ZIP_TRUNCATE ignores what an existing file at `archive` holds. Opening does not write the
  // archive yet; that happens in zip_close.
  zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (zip == nullptr) {
    return fail(SdkError::internal(
        fmt::format("failed to create {}: {}", archive.string(), zip_code_text(code))));
  }
  // libzip asks while it compresses at the close; a stop then discards its temporary file.
  if (stopped) {
    const auto asked = [](zip_t*, void* state) -> int {
      // A non-zero result makes libzip cancel the close. The state is the caller's `stopped`,
      // which outlives the archive because each path out of this function has closed or discarded
      // it.
      return base::stop_asked(*static_cast<const BundleStopped*>(state)) ? 1 : 0;
    };
    zip_register_cancel_callback_with_state(zip, asked, nullptr,
                                            const_cast<BundleStopped*>(&stopped));
  }
  // Frees the archive without writing it. Callers build their message from `zip` in the argument,
  // which is evaluated before the discard makes the handle invalid.
  auto abandon = [&](SdkError error) {
    zip_discard(zip);
    return fail(std::move(error));
  };

  // libzip reads every source when the archive is closed: the manifest text lives until then.
  const std::string text = core::codec::to_json_text(manifest, base::json::Style::Pretty);
  // The final 0 tells libzip not to free the buffer, which belongs to `text`.
  zip_source_t* source = zip_source_buffer(zip, text.data(), text.size(), 0);
  zip_int64_t index = source == nullptr ? -1 : zip_file_add(zip, "manifest.json", source, 0);
  if (index < 0) {
    // zip_file_add takes over the source only when it succeeds; after a failure it must be freed
    // here, and after a success it must not be.
    if (source != nullptr) zip_source_free(source);
    return abandon(
        SdkError::internal(fmt::format("failed to write manifest zip entry: {}", zip_text(zip))));
  }
  if (!set_entry_form(zip, index)) {
    return abandon(SdkError::internal(fmt::format("failed to write manifest: {}", zip_text(zip))));
  }

  // A source by name opens its file only while libzip reads it at the close, so an archive of
  // many files needs one descriptor at a time.
  for (const BundleFile& file : files) {
    // Offset 0 with length -1 stands for the whole file.
    zip_source_t* data = zip_source_file(zip, file.source.c_str(), 0, -1);
    if (data == nullptr) {
      return abandon(SdkError::internal(
          fmt::format("failed to read {}: {}", file.source.string(), zip_text(zip))));
    }
    // No overwrite flag is given, so a second file with the same entry name fails here and does
    // not replace the first.
    index = zip_file_add(zip, file.entry_name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(data);
      return abandon(SdkError::internal(
          fmt::format("failed to start zip entry {}: {}", file.entry_name, zip_text(zip))));
    }
    if (!set_entry_form(zip, index)) {
      return abandon(SdkError::internal(
          fmt::format("failed to write zip entry {}: {}", file.entry_name, zip_text(zip))));
    }
  }
  // Entries are compressed and written here.
  if (zip_close(zip) != 0) {
    // A cancelled close comes back as an ordinary failure, so the stop is asked for first to give
    // it its own error. The archive is still open after a failed close, which is why `abandon`
    // applies here too.
    if (base::stop_asked(stopped)) return abandon(bundle_stopped_error());
    return abandon(
        SdkError::internal(fmt::format("failed to finish bundle zip: {}", zip_text(zip))));
  }
  return {};
}

// Puts the finished file `written` in the place of `target`. It uses `written` up: the file is
// renamed on success, and its removal is attempted on failure, so callers need not clean it up.
Result<void, SdkError> publish_user_bundle(const fs::path& written, const fs::path& target) {
  std::error_code ec;
  auto remove_written = [&] {
    std::error_code ignored;
    fs::remove(written, ignored);
  };
  // The status is taken without following links, so a link at the target counts as existing but
  // not regular and is refused, as a folder is.
  const fs::file_status status = fs::symlink_status(target, ec);
  const bool exists = fs::exists(status);
  if (exists && status.type() != fs::file_type::regular) {
    remove_written();
    return fail(SdkError::internal(fmt::format(
        "failed to replace {}: export path exists and is not a file", target.string())));
  }
  if (!exists) {
    // With nothing to keep, one rename is enough. It needs both paths on the same file system,
    // which holds when `written` was made beside the target.
    fs::rename(written, target, ec);
    if (ec) {
      remove_written();
      return fail(SdkError::internal(fmt::format("failed to publish bundle {} -> {}: {}",
                                                 written.string(), target.string(), ec.message())));
    }
    return {};
  }
  std::string name = target.filename().string();
  if (name.empty()) name = "user_data.zip";
  // A bare name such as "a.zip" has no parent path, so its backup goes into the current folder.
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // For "/d/a.zip" the backup is "/d/.a.zip.<id>.old". It does not end in ".tmp", so it does not
  // have the form of a temporary sibling, which the sweeps look for.
  const fs::path backup = dir / fmt::format(".{}.{}.old", name, temporary_name_id());
  fs::rename(target, backup, ec);
  if (ec) {
    remove_written();
    return fail(SdkError::internal(fmt::format("failed to backup existing bundle {} -> {}: {}",
                                               target.string(), backup.string(), ec.message())));
  }
  fs::rename(written, target, ec);
  if (ec) {
    // A separate error code keeps the publish error in `ec` for the message. When the restore
    // fails too, the message names the backup path, where the previous bundle still is.
    std::error_code restore;
    fs::rename(backup, target, restore);
    remove_written();
    if (restore) {
      return fail(SdkError::internal(fmt::format(
          "failed to publish bundle {} -> {}: {}; failed to restore previous bundle {}: {}",
          written.string(), target.string(), ec.message(), backup.string(), restore.message())));
    }
    return fail(SdkError::internal(fmt::format("failed to publish bundle {} -> {}: {}",
                                               written.string(), target.string(), ec.message())));
  }
  // The new bundle is already in place, so a failure to remove the backup does not turn the export
  // into an error.
  fs::remove(backup, ec);
  return {};
}

namespace {

/// Writes the finished bundle `written` into the FIFO or device `target`; what went in is
/// told in `streamed`. A stop ends the stream with "stopped: <n> of <m> bytes went into
/// <target>".
Result<void, SdkError> stream_bundle(const fs::path& written, const fs::path& target,
                                     const BundleStopped& stopped,
                                     platform::StreamOutcome& streamed) {
  // `streamed` is not touched when this open fails, so the caller then sees the outcome as it
  // first made it.
  const platform::File archive(::open(written.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!archive.is_open()) {
    return fail(SdkError::internal(
        fmt::format("failed to read bundle {}: {}", written.string(), std::strerror(errno))));
  }
  streamed = platform::stream_into(archive.fd(), target, stopped);
  if (streamed.stopped || streamed.error)
    return fail(SdkError::internal(platform::stream_failure_text(streamed, target)));
  return {};
}

}  // namespace

Result<BundleExportOutcome, SdkError> export_user_bundle_to(std::string_view user_id,
                                                            const fs::path& target,
                                                            const BundleStopped& stopped,
                                                            platform::StreamOutcome* streamed) {
  auto user = find_sdk_user(user_id);
  if (!user) return fail(std::move(user.error()));
  auto plan = export_user_bundle(*user);
  if (!plan) return fail(std::move(plan.error()));
  // The comparison is exact, so ".ZIP" is refused. It also holds for a FIFO or device, whose path
  // must end in ".zip" as well.
  if (target.extension() != ".zip") return fail(SdkError::internal("export path must end in .zip"));
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      return fail(SdkError::internal(fmt::format("failed to create export dir {}: {}",
                                                 target.parent_path().string(), ec.message())));
    }
  }
  // The first point at which a stop is noticed: planning runs to its end, and the parent folders
  // may already have been created.
  if (base::stop_asked(stopped)) return fail(bundle_stopped_error());
  // A FIFO or a device is written into, never replaced: its archive is made in the temporary
  // folder (nothing goes beside a device's node).
  const bool stream = platform::output_place(target) == platform::OutputPlace::Stream;
  // For a plain target the temporary lies in the target's own folder, as the rename in
  // publish_user_bundle needs. For a stream only the bytes are copied, so another folder will do.
  const fs::path temp =
      temporary_sibling(stream ? platform::temp_folder() / target.filename() : target);
  if (auto written = write_bundle_zip(temp, plan->manifest, plan->files, stopped); !written) {
    fs::remove(temp, ec);
    return fail(std::move(written.error()));
  }
  // A stop before the publish leaves the target as it was.
  if (base::stop_asked(stopped)) {
    fs::remove(temp, ec);
    return fail(bundle_stopped_error());
  }
  if (stream) {
    platform::StreamOutcome outcome;
    auto sent = stream_bundle(temp, target, stopped, outcome);
    // The temporary goes whether or not the stream succeeded, and the outcome is handed over
    // before the error is looked at, so a caller also learns how much went in when the stream
    // failed or was stopped.
    fs::remove(temp, ec);
    if (streamed != nullptr) *streamed = outcome;
    if (!sent) return fail(std::move(sent.error()));
    return BundleExportOutcome{target.string(), std::move(plan->report)};
  }
  auto published = publish_user_bundle(temp, target);
  // Nothing is removed here because publish_user_bundle has already dealt with `temp`.
  if (!published) return fail(std::move(published.error()));
  return BundleExportOutcome{target.string(), std::move(plan->report)};
}

}  // namespace ovix::sdk
