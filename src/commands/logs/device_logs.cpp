/*
 * Exports a device's flash log into a target folder and turns the outcomes of the snapshot and
 * flash steps into one status per device. The export runs in a scratch folder inside the target:
 * the SDK reads the device through a session adapter that checks the stop predicate around each
 * raw request, and the finished file is then renamed into place. The status functions do no input
 * or output; they work on the errors and flags that the steps left behind.
 */
#include "commands/logs/device_logs.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/stop_gates.hpp"
#include "platform/temp_entry.hpp"
#include "sdk/device_log/flash_export.hpp"
#include "sdk/storage/sanitize.hpp"

namespace ovix::cli::logs {
namespace {

namespace fs = std::filesystem;

/// The device as the SDK's flash-log export reads it.
class FlashLogSession final : public sdk::FlashLogDevice {
 public:
  // Both arguments are kept by reference, so the device and the predicate must outlive the
  // session. In the export below the session is a local of the call that received them.
  FlashLogSession(const sdk::OvixDevice& device, const std::function<bool()>& stopped)
      : device_(device), stopped_(stopped) {}
  std::string device_name() const override { return device_.device_name(); }
  // Resource names arrive with dots and are looked up with slashes: "a.b" is searched for as
  // "a/b".
  bool has_resource(std::string_view path) const override {
    std::string wire(path);
    for (char& c : wire) {
      if (c == '.') c = '/';
    }
    return device_.find_resource(wire).has_value();
  }
  // A stopped command neither reads nor asks the device for anything more: the export ends,
  // its scratch files removed, and the session goes back at once.
  Result<sdk::Bytes, sdk::SdkError> get_raw(std::string_view path) override {
    // The return type of the lambda is spelled out because its two returns differ in type, an
    // error and a byte buffer, and could not be deduced.
    return base::unless_stopped(
        stopped_,
        [&]() -> Result<sdk::Bytes, sdk::SdkError> {
          auto got = device_.get_raw(path);
          if (!got) return fail(std::move(got.error()));
          return sdk::Bytes(got->begin(), got->end());
        },
        stopped_request_error);
  }
  Result<void, sdk::SdkError> set_raw(std::string_view path, sdk::ByteView payload) override {
    return base::unless_stopped(
        stopped_,
        [&] {
          return device_.set_raw(path,
                                 std::span<const std::uint8_t>(payload.data(), payload.size()));
        },
        stopped_request_error);
  }

 private:
  const sdk::OvixDevice& device_;
  const std::function<bool()>& stopped_;
};

}  // namespace

FlashOutcome export_device_flash_log(const sdk::OvixDevice& device, const fs::path& dir,
                                     const std::string& sn, const std::string& stamp,
                                     const std::function<bool()>& stopped) {
  FlashOutcome outcome;
  // Held while in use; a killed run's is swept by the next export into the same folder.
  auto scratch = platform::make_scratch_folder(dir, ".flash-");
  if (!scratch) {
    outcome.error = "failed to create flash scratch directory: " + scratch.error().message();
    return outcome;
  }
  FlashLogSession session(device, stopped);
  sdk::FlashExportOptions options;
  // The scratch folder lies inside `dir`, so the later rename moves the file up within the same
  // folder tree instead of copying it.
  options.directory = scratch->path();
  auto written = sdk::export_flash_log(session, options);
  if (!written) {
    // A device without a flash log sets the flag and leaves `error` empty; `device_step_status`
    // decides later whether that counts as a failure.
    if (written.error().kind == sdk::FlashExportError::Kind::Unsupported) {
      outcome.unsupported = true;
    } else {
      outcome.error = "flash log export failed: " + written.error().message();
    }
    return outcome;
  }
  // The serial number is the device's own text: one safe file-name component.
  const fs::path target = dir / fmt::format("{}_{}_flash.jsonl", sdk::file_safe_name(sn), stamp);
  std::error_code ec;
  // The rename has to come before `scratch` goes out of scope, since the folder is removed with
  // whatever it still holds. The overload with an error code reports a failure through `outcome`
  // rather than by an exception.
  fs::rename(*written, target, ec);
  if (ec) {
    outcome.error = "failed to rename flash log: " + ec.message();
    return outcome;
  }
  outcome.path = target;
  return outcome;
}

std::optional<std::string> combine_step_errors(const std::optional<std::string>& snapshot,
                                               const std::optional<std::string>& flash) {
  if (snapshot && flash) return fmt::format("snapshot: {}; flash: {}", *snapshot, *flash);
  if (snapshot) return snapshot;
  return flash;
}

DeviceStepStatus device_step_status(const std::optional<std::string>& snapshot_error,
                                    const std::optional<std::string>& flash_error,
                                    bool flash_unsupported, bool snapshot_written,
                                    bool all_devices) {
  DeviceStepStatus out;
  if (!snapshot_error && !flash_error && !flash_unsupported) {
    out.status = "ok";
    return out;
  }
  out.status = "failed";
  // Still none if the missing flash log is the only trouble; the branches below then fill in the
  // text.
  out.error = combine_step_errors(snapshot_error, flash_error);
  if (flash_unsupported) {
    if (all_devices) {
      // With all devices dumped, a missing flash log is "skipped" if no snapshot was written and
      // "failed" if one was, and a snapshot error already present is kept.
      if (!snapshot_written) out.status = "skipped";
      if (!out.error) out.error = std::string(kFlashUnsupportedText);
    } else {
      // For selected devices the missing flash log is what gets reported, in place of a snapshot
      // error.
      out.error = std::string(kFlashUnsupportedText);
    }
  }
  return out;
}

DeviceStepStatus no_device_logs_status(bool all_devices) {
  if (all_devices) return {"skipped", std::nullopt};
  return {"failed", std::string(kDeviceLogsUnsupportedText)};
}

}  // namespace ovix::cli::logs
