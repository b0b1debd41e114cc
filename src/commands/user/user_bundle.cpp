#include "commands/user/user_bundle.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "app/change_gate.hpp"
#include "app/interrupt.hpp"
#include "base/order/listing_order.hpp"
#include "base/stop_gates.hpp"
#include "commands/common/timestamps.hpp"
#include "commands/user/bundle_file.hpp"
#include "commands/user/calibration_status.hpp"
#include "commands/user/user_names.hpp"
#include "commands/user/user_prompts.hpp"
#include "commands/user/user_report.hpp"
#include "commands/user/user_views.hpp"
#include "output/diagnostics.hpp"
#include "output/visible_text.hpp"
#include "platform/output_stream.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/storage/bundle_export.hpp"
#include "sdk/storage/bundle_import.hpp"
#include "sdk/storage/home_dir.hpp"
#include "sdk/storage/sanitize.hpp"

namespace ovix::cli::user {
namespace {

namespace fs = std::filesystem;

UserFailure from_bundle_file(const BundleFileFailure& f) {
  switch (f.kind) {
    case BundleFileFailure::Kind::Invalid:
      return UserFailure::make(UserFailureKind::BadBundle, f.message);
    case BundleFileFailure::Kind::Storage:
      // Told as the SDK's own copies tell it: the file system's failure, not the program's.
      return UserFailure::from_sdk(sdk::SdkError::storage(f.message));
    case BundleFileFailure::Kind::Unreadable:
    case BundleFileFailure::Kind::Local:
      break;
  }
  return UserFailure::make(UserFailureKind::Io, f.message);
}

std::string message_of(const sdk::SdkError& e) { return e.text().empty() ? e.message() : e.text(); }

/// The import lock: held from the name check to the creation of the user.
class ImportLock {
 public:
  static Result<ImportLock, UserFailure> take() {
    fs::path home = ".";
    if (auto h = sdk::resolve_home_dir()) home = *h;
    const fs::path path = home / ".ovix" / "sdk" / ".cli-user-import.lock";
    auto refuse = [&](const std::string& why) {
      return fail(UserFailure::make(
          UserFailureKind::Io,
          fmt::format("failed to lock user import names at {}: {}", path.string(), why)));
    };
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return refuse(ec.message());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return refuse(std::strerror(errno));
    ImportLock lock(fd);
    // Another import holds it for as long as it checks and registers its name, which may be
    // long when that process is stopped: the wait is said once, and a stop ends it.
    bool said = false;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return refuse(std::strerror(errno));
      if (interrupted()) return fail(UserFailure::interrupted("interrupted"));
      if (!said) {
        print_warning("another `ovix user import` is registering its user; waiting for it");
        said = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lock;
  }
  ImportLock(ImportLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ImportLock& operator=(ImportLock&&) = delete;
  ~ImportLock() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor lets the lock go
    fd_ = -1;
  }

 private:
  explicit ImportLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

std::string preview_text(const PreviewView& view) {
  std::string exported = view.created_at;
  if (auto ns = base::order::rfc3339_instant_ns(view.created_at)) {
    const auto t = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(static_cast<std::int64_t>(*ns))));
    exported = format_timestamp_with_zone(local_zoned_time(t));
  }
  return fmt::format("  Source user: {}\n  Bundle version: {}\n  Exported at: {}\nContents:\n{}",
                     visible_text(view.source_user),
                     view.bundle_version ? std::to_string(*view.bundle_version) : "unknown",
                     visible_text(exported), render_artifact_list(view.components));
}

Result<ExportView, UserFailure> export_flow(const UserExportArgs& args, bool interactive) {
  auto current = sdk::current_sdk_user();
  if (!current) return fail(UserFailure::from_sdk(current.error()));
  fs::path target = args.path;
  std::error_code ec;
  if (fs::is_directory(target, ec)) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    // The registry's text is outside input: it reaches the file name only as one safe component.
    target /= fmt::format("calib_bundle_{}_{}.zip", sdk::file_safe_name(current->display_name),
                          secs < 0 ? 0 : secs);
  } else if (target.extension().native() != ".zip") {
    return fail(UserFailure::make(
        UserFailureKind::BadExportPath,
        fmt::format("output path must end with .zip or be a directory: {}", args.path)));
  }
  const platform::OutputPlace place = platform::output_place(target);
  if (const auto refusal = platform::output_refusal(place)) {
    return fail(UserFailure::make(
        UserFailureKind::BadExportPath,
        fmt::format("cannot write the bundle to {}: {}", target.string(), *refusal)));
  }
  // A FIFO or a device is written into, and nothing there is overwritten.
  if (place != platform::OutputPlace::New && place != platform::OutputPlace::Stream &&
      !args.force) {
    return fail(UserFailure::make(
        UserFailureKind::ExportExists,
        fmt::format("file already exists, use --force to overwrite: {}", target.string())));
  }
  BundleSpinner spinner(interactive, "Exporting calibration data...");
  platform::StreamOutcome streamed;
  Result<sdk::BundleExportOutcome, sdk::SdkError> outcome = [&] {
    auto held = sdk::SdkManager::global().user_operation_lock();
    return sdk::export_user_bundle_to(current->user_id, target, interrupted, &streamed);
  }();
  // A stopped export published nothing: the target is as it was. One that published its bundle
  // (its last look at the stop was before the publish) made its change, and is reported.
  if (!outcome && interrupted()) {
    // A stream into a FIFO or a device cannot be taken back: what went in is said.
    if (streamed.stopped) print_warning(platform::stream_failure_text(streamed, target));
    return fail(UserFailure::interrupted("interrupted"));
  }
  if (outcome) mark_change_made();
  const CalibrationStatus status = user_calibration_status(*current);
  if (!outcome) {
    spinner.failed("Export failed");
    const sdk::SdkError& e = outcome.error();
    if (e.kind() == sdk::SdkError::Kind::Internal &&
        message_of(e).starts_with("no calibration data found for user ")) {
      const auto lines = incomplete_tactile_lines(status.tactile);
      if (!lines.empty()) {
        return fail(UserFailure::make(
            UserFailureKind::Io,
            fmt::format("user '{}' has no exportable calibration data; the tactile model files on "
                        "disk are incomplete and cannot be bundled:\n{}\nre-run the tactile "
                        "calibration for those devices with `ovix calib tactile`.",
                        current->display_name, fmt::join(lines, "\n"))));
      }
      return fail(UserFailure::make(
          UserFailureKind::Io,
          fmt::format("user '{}' has no calibration data to export; complete a calibration first.",
                      current->display_name)));
    }
    return fail(UserFailure::from_sdk(e));
  }
  spinner.success("Bundle written");
  ExportView view;
  view.path = outcome->path;
  view.name = current->display_name;
  const auto size = fs::file_size(target, ec);
  if (!ec) view.size_bytes = static_cast<std::uint64_t>(size);
  view.components = map_bundle_components(outcome->report);
  for (const TactileModelEntry& entry : status.tactile) {
    if (entry.present() && !entry.complete()) {
      upsert_component(view.components, incomplete_model_component(entry.sn, entry.missing_files),
                       true);
    }
  }
  return view;
}

/// Whether an SDK internal-error text names a problem of the bundle's content (a damaged or
/// incomplete bundle) rather than of the local storage. Each test is byte-wise; the texts keep
/// their blanks at both ends.
bool names_bundle_content(std::string_view t) {
  static constexpr std::string_view kPrefixes[] = {
      "invalid device serial number '",
      "invalid tactile contact.json:",
      "tactile contact.json does not validate staged artifacts:",
      "bag path is outside ",
      "bag path does not belong to glove ",
      "duplicate bag filename in run ",
      "staged hand model missing:",
      "staged tactile model file missing:"};
  for (std::string_view p : kPrefixes) {
    if (t.starts_with(p)) return true;
  }
  const auto contains = [t](std::string_view part) { return t.find(part) != t.npos; };
  return t == "bundle contains no devices" || t == "present tactile model has no contact.json" ||
         (t.starts_with("bundle manifest version ") && contains(" is newer than supported ")) ||
         (t.starts_with("present hand_model.") && t.ends_with(" missing path")) ||
         (t.starts_with("present tactile run ") &&
          (t.ends_with(" has no bag files") || contains(" is incomplete:")));
}

}  // namespace

UserFailure classify_import_failure(const sdk::SdkError& error) {
  const std::string text = message_of(error);
  if (error.kind() == sdk::SdkError::Kind::PathNotFound) {
    return UserFailure::make(UserFailureKind::ImportMissing, text);
  }
  if (error.kind() == sdk::SdkError::Kind::InvalidData) {
    return UserFailure::make(UserFailureKind::BadBundle, text);
  }
  if (error.kind() == sdk::SdkError::Kind::Internal && names_bundle_content(text)) {
    return UserFailure::make(UserFailureKind::BadBundle, text);
  }
  return UserFailure::from_sdk(error);
}

unsigned run_user_export(RunContext& context, const UserExportArgs& args, bool interactive) {
  auto view = export_flow(args, interactive);
  if (!view) return report_user_failure(context, view.error(), interactive, true);
  return report_user_view(context, *view, interactive, "Export Result", "Export completed");
}

namespace {

struct ImportOutcome {
  std::optional<PreviewView> preview;
  std::optional<ImportView> imported;
};

/// The failure of an import that a stop signal ended: nothing more is shown.
UserFailure import_stopped() { return UserFailure::interrupted("interrupted"); }

// The import looks for a stop after each step that may take long, where the stop wins over the
// step's outcome, and before each step that may not begin once the command is being stopped.
// Until the user exists, the working files' owners remove them as the flow returns.

/// What the import reads of the bundle before it installs anything.
struct BundleReading {
  BundleSummary summary;  ///< holds the private working copy that every later step reads
  sdk::BundleInspection inspection;
  std::map<std::string, std::set<std::string>> model_devices;
};

Result<BundleSummary, UserFailure> copy_bundle(const std::string& path) {
  auto summary = read_bundle_summary(path, interrupted);
  if (!summary) return fail(from_bundle_file(summary.error()));
  return std::move(*summary);
}

Result<sdk::BundleInspection, UserFailure> inspect_bundle(const fs::path& bundle) {
  Result<sdk::BundleInspection, sdk::SdkError> inspection = [&] {
    auto held = sdk::SdkManager::global().user_operation_lock();
    return sdk::inspect_user_bundle(bundle, interrupted);
  }();
  if (!inspection) return fail(classify_import_failure(inspection.error()));
  return std::move(*inspection);
}

/// The bundle at `path` copied, checked and its contact models listed.
Result<BundleReading, UserFailure> read_bundle(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return fail(UserFailure::make(UserFailureKind::ImportMissing,
                                  fmt::format("bundle not found: {}", path)));
  }
  auto summary = base::stop_wins(interrupted, copy_bundle(path), import_stopped);
  if (!summary) return fail(std::move(summary.error()));
  // Every later reading is of the private copy, which no other process changes.
  const fs::path& bundle = summary->working_copy.path();
  auto inspection = base::stop_wins(interrupted, inspect_bundle(bundle), import_stopped);
  if (!inspection) return fail(std::move(inspection.error()));
  auto model_devices = list_bundle_tactile_models(bundle);
  if (!model_devices) return fail(from_bundle_file(model_devices.error()));
  return BundleReading{std::move(*summary), std::move(*inspection), std::move(*model_devices)};
}

PreviewView preview_of(const BundleReading& reading) {
  PreviewView preview;
  preview.source_user = reading.inspection.manifest.owner.display_name;
  preview.created_at = reading.inspection.manifest.created_at;
  preview.bundle_version = reading.summary.manifest_version;
  for (const auto& device : reading.inspection.manifest.devices)
    preview.device_sns.push_back(device.device_sn);
  preview.components = map_bundle_components(reading.inspection.report);
  reconcile_model_components(preview.components, reading.model_devices);
  preview.preview_text = preview_text(preview);
  return preview;
}

/// The import lock, taken once no user is named `name` (ignoring case).
Result<ImportLock, UserFailure> lock_free_name(const std::string& name, const std::string& path) {
  auto lock = ImportLock::take();
  if (!lock) return fail(std::move(lock.error()));
  auto users = sdk::list_sdk_users();
  if (!users) return fail(UserFailure::from_sdk(users.error()));
  if (name_taken_ignoring_case(*users, name))
    return fail(import_name_taken_failure(*users, name, path));
  return std::move(*lock);
}

Result<sdk::StagedUser, UserFailure> stage_user(const std::string& name) {
  auto staged = sdk::stage_sdk_user(name);
  if (!staged) return fail(UserFailure::from_sdk(staged.error()));
  return std::move(*staged);
}

/// `bundle` rewritten into `rewritten` for the staged user named `name`.
Result<void, UserFailure> rewrite_owner(const fs::path& bundle, TempZipFile& rewritten,
                                        const sdk::StagedUser& staged, const std::string& name) {
  auto ok = rewrite_bundle_owner(bundle, rewritten, staged.user().user_id, name, interrupted);
  if (!ok) return fail(from_bundle_file(ok.error()));
  return {};
}

/// The rewritten bundle installed into the staged user's storage.
Result<sdk::BundleImportOutcome, UserFailure> install_staged(const fs::path& rewritten,
                                                             const sdk::StagedUser& staged) {
  auto held = sdk::SdkManager::global().user_operation_lock();
  sdk::UserInfo target = staged.user();
  target.user_id = staged.storage_id();
  auto outcome = sdk::import_bundle_into(rewritten, target, interrupted);
  if (!outcome) return fail(classify_import_failure(outcome.error()));
  return std::move(*outcome);
}

Result<sdk::UserInfo, UserFailure> register_user(sdk::StagedUser& staged, const std::string& name,
                                                 const std::string& path) {
  auto user = sdk::register_staged_user(staged);
  if (!user) {
    auto again = sdk::list_sdk_users();
    if (again && name_taken_ignoring_case(*again, name)) {
      return fail(import_name_taken_failure(*again, name, path));
    }
    return fail(UserFailure::from_sdk(user.error()));
  }
  return std::move(*user);
}

/// The bundle installed for the staged user, then the user registered under `name`, which may
/// have been taken meanwhile: it is looked at again under the import lock.
Result<sdk::BundleImportOutcome, UserFailure> install_and_register(
    const fs::path& bundle, sdk::StagedUser& staged, const std::string& name,
    const std::string& path, std::optional<TempZipFile>& rewritten) {
  auto temp = TempZipFile::create();
  if (!temp) return fail(UserFailure::make(UserFailureKind::Io, temp.error().message));
  rewritten.emplace(std::move(*temp));
  if (auto ok = base::stop_wins(interrupted, rewrite_owner(bundle, *rewritten, staged, name),
                                import_stopped);
      !ok)
    return fail(std::move(ok.error()));
  auto outcome =
      base::stop_wins(interrupted, install_staged(rewritten->path(), staged), import_stopped);
  if (!outcome) return outcome;
  auto lock = base::unless_stopped(
      interrupted, [&] { return lock_free_name(name, path); }, import_stopped);
  if (!lock) return fail(std::move(lock.error()));
  // The registration is the import's change: a stop before it leaves no user; once it has
  // begun the user is registered and reported.
  if (!begin_change()) return fail(import_stopped());
  auto user = register_user(staged, name, path);
  if (!user) return fail(std::move(user.error()));
  outcome->user = std::move(*user);
  return outcome;
}

Result<ImportOutcome, UserFailure> import_flow(const UserImportArgs& args, bool interactive) {
  auto current = sdk::current_sdk_user();
  if (!current) return fail(UserFailure::from_sdk(current.error()));
  auto reading = read_bundle(args.path);
  if (!reading) return fail(std::move(reading.error()));
  PreviewView preview = preview_of(*reading);
  if (args.preview) return ImportOutcome{std::move(preview), std::nullopt};

  const std::string name = args.as_user.value_or(preview.source_user);
  if (auto ok = check_user_name(name); !ok) return fail(std::move(ok.error()));
  // The name is looked at before the long work, so that a taken name fails at once; it is
  // looked at again when the user is registered.
  if (auto free = base::unless_stopped(
          interrupted, [&] { return lock_free_name(name, args.path); }, import_stopped);
      !free)
    return fail(std::move(free.error()));
  if (interactive) show_bundle_preview(preview.preview_text);

  // The user and its data are made under a folder of this process's own and registered last:
  // a stop, a failure or a kill before that leaves no user (the folder goes with `staged`, or
  // with the next registry writer once this process no longer holds it).
  auto staged = base::unless_stopped(
      interrupted, [&] { return stage_user(name); }, import_stopped);
  if (!staged) return fail(std::move(staged.error()));
  BundleSpinner spinner(interactive, "Importing calibration data...");
  std::optional<TempZipFile> rewritten;
  auto installed = install_and_register(reading->summary.working_copy.path(), *staged, name,
                                        args.path, rewritten);
  if (!installed) {
    spinner.failed("Import failed");
    return fail(std::move(installed.error()));
  }
  spinner.success("Calibration data installed");
  ImportView view;
  view.name = name;
  view.current_user = current_user_name_or(sdk::current_sdk_user(), current->display_name);
  view.components = map_bundle_components(installed->report);
  reconcile_model_components(view.components, reading->model_devices);
  return ImportOutcome{std::nullopt, std::move(view)};
}

}  // namespace

unsigned run_user_import(RunContext& context, const UserImportArgs& args, bool interactive) {
  auto outcome = import_flow(args, interactive);
  if (!outcome) return report_user_failure(context, outcome.error(), interactive, true);
  if (outcome->preview) {
    if (interactive) {
      show_bundle_preview(outcome->preview->preview_text);
      show_success_outro("Preview completed");
      return 0;
    }
    return report_user_view(context, *outcome->preview, false, "", "");
  }
  return report_user_view(context, *outcome->imported, interactive, "Import Result",
                          "Import completed");
}

}  // namespace ovix::cli::user
