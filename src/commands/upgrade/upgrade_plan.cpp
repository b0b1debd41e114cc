#include "commands/upgrade/upgrade_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cctype>
#include <limits>
#include <mutex>

#include "app/interrupt.hpp"
#include "base/semver.hpp"
#include "cli/progress.hpp"
#include "cli/session.hpp"
#include "client/manager/client_manager.hpp"
#include "commands/common/device_kind.hpp"
#include "commands/upgrade/device_identity.hpp"
#include "commands/upgrade/firmware_report.hpp"
#include "core/compact/compact.hpp"
#include "output/operation_log.hpp"
#include "output/stream.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/runtime/blocking_job.hpp"
#include "sdk/upgrade/upgrade_base.hpp"
#include "sdk/upgrade/upgrade_context.hpp"
#include "sdk/upgrade/upgrade_params.hpp"

namespace ovix::cli {
namespace {

using PlanClock = std::chrono::steady_clock;

constexpr std::string_view kWrongTypeHint =
    "; if this firmware targets a different device type, the device rejects it with a generic "
    "error — confirm the "
    "firmware matches the target device type";

bool below(std::string_view a, std::string_view b) {
  const auto order = base::compare_version_strings(a, b);
  return order && *order == std::strong_ordering::less;
}
bool above(std::string_view a, std::string_view b) {
  const auto order = base::compare_version_strings(a, b);
  return order && *order == std::strong_ordering::greater;
}
bool parses(const std::optional<std::string>& v) {
  return v && base::parse_version_loose(*v).has_value();
}

std::string strip_v(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return std::string(text);
}

std::uint16_t type_code_of(const sdk::OvixDevice& device) {
  return device.connection() ? device.connection()->device_type_code() : 0;
}

/// A session opened on a thread of its own, waited for until `deadline`: the session, or the
/// failure text (time-out, a failed thread, the connect error).
asio::awaitable<Result<DeviceSession, std::string>> open_until(const DeviceSelection& selection,
                                                               const TargetRef& target,
                                                               PlanClock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  using Opened = Result<DeviceSession, CliError>;
  if (PlanClock::now() >= deadline) {
    request_leave_quickly();
    co_return fail(std::string(kTimedOut));
  }
  const std::string label = next_upgrade_label();
  auto job = sdk::start_blocking_job<Opened>([selection, target, label]() -> Opened {
    return open_device_session(selection, target, label, true);
  });
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  // On the `upgrade` command's own strand.
  auto next = co_await (job.async_recv() || timer.async_wait(asio::use_awaitable));
  if (next.index() == 1) {
    request_leave_quickly();
    co_return fail(std::string(kTimedOut));
  }
  auto& received = std::get<0>(next);
  // The command's stop cancels the wait: no panic of the connect.
  if (!received && interrupted()) co_return fail(std::string("interrupted"));
  if (!received)
    co_return fail(
        fmt::format("device connect task panicked: {}", "the connect ended without a result"));
  if (!*received)
    co_return fail(fmt::format("device connect task panicked: {}", received->error()));
  Opened& opened = **received;
  if (!opened) co_return fail(opened.error().message);
  co_return std::move(*opened);
}

}  // namespace

void write_json(base::json::Writer& writer, const UpgradeRow& row) {
  writer.begin_object();
  writer.key("sn");
  writer.string(row.sn);
  writer.key("status");
  writer.string(row.status);
  base::json::write_or_null(writer, "firmware_before", row.firmware_before);
  write_text_if_present(writer, "firmware_git_hash_before", row.firmware_git_hash_before);
  base::json::write_or_null(writer, "firmware_expected", row.firmware_expected);
  base::json::write_or_null(writer, "firmware_after", row.firmware_after);
  write_text_if_present(writer, "firmware_git_hash_after", row.firmware_git_hash_after);
  base::json::write_or_null(writer, "duration_s", row.duration_s);
  base::json::write_or_null(writer, "note", row.note);
  base::json::write_or_null(writer, "error", row.error);
  writer.end_object();
}

UpgradeRow failed_row(std::string sn, std::string error, std::optional<std::string> before) {
  UpgradeRow row;
  row.sn = std::move(sn);
  row.status = "failed";
  row.firmware_before = std::move(before);
  row.error = std::move(error);
  return row;
}

UpgradeRow skipped_row(std::string sn, std::string note, std::optional<std::string> before) {
  UpgradeRow row;
  row.sn = std::move(sn);
  row.status = "skipped";
  row.firmware_before = std::move(before);
  row.note = std::move(note);
  return row;
}

UpgradeRow interrupted_row(std::string sn, std::string error, std::optional<std::string> before) {
  UpgradeRow row = failed_row(std::move(sn), std::move(error), std::move(before));
  row.status = "interrupted";
  return row;
}

std::optional<std::string> transition_threshold(std::uint16_t type_code, std::string_view target) {
  if (type_code == 1) return std::string("0.12.0");
  if (type_code == 2) {
    const auto version = base::parse_version_loose(target);
    if (version && version->pre.empty() && version->major < 98) return std::string("2.13.1");
  }
  return std::nullopt;
}

bool transition_required(std::uint16_t type_code, const std::optional<std::string>& current,
                         std::string_view target) {
  const auto threshold = transition_threshold(type_code, target);
  if (!threshold || !parses(current) || !base::parse_version_loose(target)) return false;
  return below(*current, *threshold) && above(target, *threshold);
}

bool transition_undeterminable(std::uint16_t type_code, const std::optional<std::string>& current,
                               std::string_view target) {
  const bool target_parses = base::parse_version_loose(target).has_value();
  if (type_code == 1) return !target_parses || (above(target, "0.12.0") && !parses(current));
  if (type_code == 2) {
    if (!target_parses) return true;
    const auto threshold = transition_threshold(type_code, target);
    return threshold && above(target, *threshold) && !parses(current);
  }
  return false;
}

std::optional<std::string> minimum_version_for(std::uint16_t type_code, std::string_view target) {
  auto threshold = transition_threshold(type_code, target);
  if (threshold && above(target, *threshold)) return threshold;
  return std::nullopt;
}

std::string next_upgrade_label() {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("cli-upgrade-{}", counter.fetch_add(1));
}

void record_upgrade_device(OperationContext* outcome, const DeviceSession& session) {
  if (outcome == nullptr) return;
  outcome->set_device(session.serial_number(), device_kind_name(type_code_of(session.device)));
}

SourceResult<FirmwareQuery> read_firmware_identity(const DeviceSession& session) {
  Result<HardwareVersionBytes, std::string> hardware = HardwareVersionBytes{};
  if (auto read = session.device.hardware_version(); !read) {
    hardware = fail(read.error().message());
  } else if (read->has_version) {
    hardware =
        HardwareVersionBytes(std::array<std::uint8_t, 3>{read->major, read->minor, read->patch});
  }
  auto identity = device_identity(session.device.serial_number(), hardware);
  if (!identity) return fail(identity.error().text());
  return FirmwareQuery{identity->serial_number, identity->hardware_version};
}

PlanOutcome plan_from_probe(const DeviceProbe& probe, const std::vector<FirmwareInfo>& catalog,
                            const std::optional<std::string>& to, bool force) {
  auto selected = select_firmware(catalog, to);
  if (!selected) return failed_row(probe.sn, std::move(selected.error()), probe.current_version);
  const auto& current = probe.current_version;
  if (!force && current && base::same_version(*current, selected->version)) {
    return skipped_row(probe.sn, fmt::format("already on {}", selected->version), current);
  }
  const bool downgrade = current && below(selected->version, *current);
  if (downgrade && !to && !force) {
    return skipped_row(probe.sn,
                       fmt::format("firmware {} is ahead of latest {} (use --force to downgrade)",
                                   *current, selected->version),
                       current);
  }
  if (transition_undeterminable(probe.device_type, current, selected->version)) {
    return failed_row(probe.sn, "cannot determine firmware version required for this upgrade",
                      current);
  }
  DevicePlan plan;
  if (transition_required(probe.device_type, current, selected->version)) {
    const std::string threshold = *transition_threshold(probe.device_type, selected->version);
    const auto it = std::find_if(catalog.begin(), catalog.end(), [&](const FirmwareInfo& e) {
      return base::same_version(e.version, threshold);
    });
    if (it == catalog.end() || !probe.sn.starts_with(it->device_type_code)) {
      return failed_row(probe.sn, "firmware unavailable for this device", current);
    }
    plan.push_back(
        UpgradeStep{probe.target, *it, current, threshold, std::nullopt, false, probe.query});
  }
  plan.push_back(UpgradeStep{probe.target, *selected, current, std::nullopt,
                             minimum_version_for(probe.device_type, selected->version), downgrade,
                             probe.query});
  return plan;
}

asio::awaitable<PlanOutcome> plan_device_upgrade(const FlashEnvironment& env,
                                                 const TargetRef& target,
                                                 const std::optional<std::string>& to, bool force) {
  // Before the device answers, the target's own text is all that names it.
  const std::string& sn = target.text;
  DeviceProbe probe;
  probe.target = target;
  {
    ProgressBar spinner = start_spinner_with_str(env.mode, "connecting...");
    auto opened = co_await open_until(env.selection, target, PlanClock::now() + kDeviceBudget);
    spinner.finish_and_clear();
    if (!opened) co_return failed_row(sn, std::move(opened.error()));
    DeviceSession& session = *opened;
    record_upgrade_device(env.outcome.get(), session);
    probe.sn = session.serial_number();
    probe.current_version = connected_firmware_version(session.device);
    probe.device_type = probe.current_version ? type_code_of(session.device) : 0;
    auto query = read_firmware_identity(session);
    close_device_session(session);
    if (!query) co_return failed_row(probe.sn, std::move(query.error()));
    probe.query = std::move(*query);
  }
  auto catalog = fetch_firmware_catalog(env.mode, probe.query);
  if (!catalog) co_return failed_row(probe.sn, std::move(catalog.error()), probe.current_version);
  co_return plan_from_probe(probe, *catalog, to, force);
}

asio::awaitable<UpgradeRow> run_device_plan(const FlashEnvironment& env, const DevicePlan& plan,
                                            bool force) {
  auto deadline = PlanClock::now() + kDeviceBudget;
  std::optional<std::string> before;
  std::uint64_t total = 0;
  UpgradeRow final_row;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const UpgradeStep& step = plan[i];
    const bool last = i + 1 == plan.size();
    const auto started = PlanClock::now();
    UpgradeRow row;
    if (interrupted()) {
      row =
          interrupted_row(step.query.sn, std::string(kStoppedBeforeUpgrade), step.current_version);
    } else if (auto image = ensure_firmware_image(env.mode, step.firmware,
                                                  step.transition_version.has_value());
               !image) {
      // A download the stop ended: this step never began. One that failed by itself failed,
      // whenever a stop came.
      row = image.error().stopped
                ? interrupted_row(step.query.sn, std::string(kStoppedBeforeUpgrade),
                                  step.current_version)
                : failed_row(step.query.sn, std::move(image.error().error), step.current_version);
    } else {
      deadline += PlanClock::now() - started;
      FlashSource source;
      source.kind = SourceKind::Catalog;
      source.image = *image;
      source.transition_version = step.transition_version;
      source.minimum_version = step.minimum_version;
      source.version = step.firmware.version;
      source.query = step.query;
      row = co_await flash_step(env, source, step.target, force, deadline);
    }
    if (i == 0) before = row.firmware_before;
    if (row.status == "ok") {
      total = row.duration_s ? (total > std::numeric_limits<std::uint64_t>::max() - *row.duration_s
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : total + *row.duration_s)
                             : total;
      final_row = std::move(row);
      continue;
    }
    if (row.status == "skipped" && !last) continue;
    if (row.status == "failed" && !last) row.error = "upgrade failed";
    if (row.status == "interrupted" && final_row.status == "ok") {
      row.note = fmt::format("the transition firmware {} was installed first",
                             plan[i - 1].firmware.version);
      // This step never began: the device runs what the step before read back.
      if (row.error == kStoppedBeforeUpgrade) {
        row.error = fmt::format("stopped before the upgrade to {} began", step.firmware.version);
        row.firmware_after = final_row.firmware_after;
        row.firmware_git_hash_after = final_row.firmware_git_hash_after;
      }
    }
    final_row = std::move(row);
    final_row.firmware_before = before;
    co_return final_row;
  }
  final_row.firmware_before = before;
  if (final_row.status == "ok") final_row.duration_s = total;
  co_return final_row;
}

UpgradeRow explain_flash_error(std::string sn, std::optional<std::string> before,
                               std::optional<std::string> expected, std::string error) {
  std::string lower = error;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view word :
       {"server error", "verification failed", "product", "does not match"}) {
    if (lower.find(word) != std::string::npos) {
      error += kWrongTypeHint;
      break;
    }
  }
  UpgradeRow row = failed_row(std::move(sn), std::move(error), std::move(before));
  row.firmware_expected = std::move(expected);
  return row;
}

sdk::ProgressCallback upgrade_progress_callback(std::string sn, std::shared_ptr<ProgressBar> bar,
                                                bool lines) {
  auto last = std::make_shared<std::atomic<int>>(-1);
  return [sn = std::move(sn), bar = std::move(bar), lines, last](const sdk::FeedbackEvent& e) {
    if (e.name != "upgrade") return;
    if (const auto percent = progress_byte(e, "percent")) bar->set_position(*percent);
    const auto state = progress_byte(e, "state");
    if (!state || *state > static_cast<std::uint8_t>(sdk::UpgradeState::Stabilising)) return;
    const std::string name(sdk::to_string(static_cast<sdk::UpgradeState>(*state)));
    bar->set_message(fmt::format("{}: {}", sn, name));
    if (lines && last->exchange(*state) != *state)
      write_to(Stream::Stdout, fmt::format("{}: {}\n", sn, name));
  };
}

namespace {

/// The version the device must run after the flash, checked against the source on the open
/// session: none when the source names none, else why the step may not flash. A catalog step
/// requires the identity its planning read; a verified package's device type must match the
/// serial number (a package that declares none gets `note`).
Result<std::optional<std::string>, std::string> expected_version(DeviceSession& session,
                                                                 const FlashSource& source,
                                                                 const std::string& sn,
                                                                 std::optional<std::string>& note) {
  if (source.kind == SourceKind::Catalog) {
    auto query = read_firmware_identity(session);
    if (!query) return fail(std::move(query.error()));
    if (*query != source.query)
      return fail(
          std::string("device identity changed since firmware selection; run upgrade again"));
    return std::optional<std::string>(source.version);
  }
  if (source.kind == SourceKind::Verified && source.manifest) {
    const std::string prefix = device_type_prefix(source.manifest->device_type);
    if (!prefix.empty() && !sn.starts_with(prefix)) {
      return fail(fmt::format("firmware device type '{}' does not match device SN '{}'",
                              source.manifest->device_type, sn));
    }
    if (prefix.empty()) note = std::string("type check skipped: package declares no device_type");
    return std::optional<std::string>(source.manifest->version);
  }
  return std::optional<std::string>();
}

/// The row that ends a step before it flashes, none to flash: "upgrade failed" when a catalog
/// step's device runs below its minimum version, or a version that cannot be read where a
/// transition is planned; skipped when it is past the transition already, or runs the expected
/// version and the flash is not forced.
std::optional<UpgradeRow> row_without_flash(const FlashSource& source, const std::string& sn,
                                            const std::optional<std::string>& current,
                                            const std::optional<std::string>& expected,
                                            bool force) {
  const bool differ = !(expected && current && base::same_version(*expected, *current));
  const bool current_parses = parses(current);
  const bool up_to_date = source.kind == SourceKind::Catalog && source.transition_version &&
                          current_parses && !below(*current, *source.transition_version);
  if (source.kind == SourceKind::Catalog && !up_to_date) {
    if ((source.minimum_version && (!current_parses || below(*current, *source.minimum_version))) ||
        (source.transition_version && !current_parses)) {
      return failed_row(sn, "upgrade failed", current);
    }
  }
  if (!up_to_date && (differ || force)) return std::nullopt;
  UpgradeRow row = skipped_row(
      sn, up_to_date ? std::string("up to date") : fmt::format("already on {}", *expected),
      current);
  row.firmware_expected = expected;
  return row;
}

}  // namespace

sdk::ProgressCallback noting_image_sent(sdk::ProgressCallback inner,
                                        std::shared_ptr<std::atomic<bool>> sent) {
  return [inner = std::move(inner), sent = std::move(sent)](const sdk::FeedbackEvent& e) {
    if (e.name == "upgrade") {
      const auto chunks = sdk::transfer_chunks(e);
      if (chunks && chunks->done + 1 >= chunks->count) sent->store(true);
    }
    if (inner) inner(e);
  };
}

namespace {

/// The upgrade action with `image`, its progress on `bar` (and in lines when `lines`), its
/// states in `state` and whether the whole image went out in `sent`, beside the stop until
/// `deadline`.
asio::awaitable<FirmwareActionEnd> upgrade_until(
    const FlashEnvironment& env, DeviceSession& session, const std::filesystem::path& image,
    const std::string& sn, std::shared_ptr<ProgressBar> bar, bool lines,
    std::shared_ptr<ActionState> state, std::shared_ptr<std::atomic<bool>> sent,
    PlanClock::time_point deadline) {
  sdk::ExecuteBuilder builder(session.device, "upgrade");
  builder.param_string("file_path", image.string());
  builder.on_progress(noting_state(
      noting_image_sent(upgrade_progress_callback(sn, std::move(bar), lines), std::move(sent)),
      state));
  if (env.rescan) builder.extra(*env.rescan);
  auto action = std::move(builder).run();
  auto until = firmware_action_until_stopped(std::move(action), deadline, std::move(state));
  FirmwareActionEnd end = co_await std::move(until);
  co_return end;
}

/// The error of a flash the stop cut short, after what its progress reported and whether the
/// whole image had been sent (`image_sent`).
std::string cut_short_text(const ActionState& progress, bool image_sent) {
  const int state = progress.state.load();
  // The first report comes just before the device is asked to take the image.
  if (state < 0) return std::string(kStoppedBeforeUpgrade);
  const std::string_view name = sdk::to_string(static_cast<sdk::UpgradeState>(state));
  std::string text = fmt::format(
      "stopped at \"{}\", before the upgrade finished; the device's firmware was not read back",
      name);
  if (progress.change_taken()) return text + " (it took the new image and may go on to install it)";
  // Its last chunk not yet answered: the device may have taken the image all the same.
  if (image_sent) return text + " (it was sent the whole new image and may go on to install it)";
  return text;
}

/// Whether the version read back after an install shows it happened: the expected version,
/// or, where none is expected (a raw image), a known version other than the one before. The
/// same version as before proves nothing: an image of that version, or none installed.
bool install_read_back(const std::optional<std::string>& before,
                       const std::optional<std::string>& after,
                       const std::optional<std::string>& expected) {
  if (!after) return false;
  if (expected) return base::same_version(*expected, *after);
  return before && !base::same_version(*before, *after);
}

/// The error of an install that no version read back confirms, after `end`.
std::string unconfirmed_install_text(sdk::InstallEnd end, const std::optional<std::string>& before,
                                     const std::optional<std::string>& after) {
  const std::string seen =
      !after ? std::string("its firmware version was not read back")
      : !before
          ? fmt::format("it reports firmware {} after the upgrade, its version before unknown",
                        *after)
          : fmt::format("it reports firmware {} after the upgrade, as before", *after);
  return fmt::format(
      "upgrade unconfirmed: {} while it processed the image, before it reported the install, "
      "and {}; the image may not be installed",
      sdk::install_end_text(end), seen);
}

/// The row of a flash that ran: "interrupted" when the stop cut it short (or failed it); failed
/// with its error (a time-out when no result came); else "ok" with the version read back after
/// the restart and the seconds since `started`, unless that version shows the image did not
/// take, or the restart was only inferred and the version shows no install. A flash that reported
/// itself done before the stop took its result is "ok" with no version read back.
UpgradeRow flashed_row(const FirmwareActionEnd& end, const ActionState& progress, bool image_sent,
                       const std::string& sn, const std::optional<std::string>& current,
                       const std::optional<std::string>& expected, PlanClock::time_point started) {
  if (end.stopped && (end.result ? !*end.result : !progress.done()))
    return interrupted_row(sn, cut_short_text(progress, image_sent), current);
  if (!end.result && !end.stopped) {
    request_leave_quickly();
    return explain_flash_error(sn, current, expected, std::string(kTimedOut));
  }
  if (end.result && !*end.result)
    return explain_flash_error(sn, current, expected, end.result->error().message());
  UpgradeRow row;
  row.sn = sn;
  row.status = "ok";
  row.firmware_before = current;
  row.firmware_expected = expected;
  const auto* outcome = end.result ? std::get_if<sdk::UpgradeOutcome>(&**end.result) : nullptr;
  if (outcome && outcome->firmware_version_after) {
    row.firmware_after = strip_v(*outcome->firmware_version_after);
  }
  if (!end.result)
    row.note = "the device reported the upgrade done; the stop came before its result";
  row.duration_s = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(PlanClock::now() - started).count());
  // The action's success says the image was sent; the version read back says whether the
  // device runs it. An unknown read-back proves nothing either way.
  if (expected && row.firmware_after && !base::same_version(*expected, *row.firmware_after)) {
    row.status = "failed";
    row.error = fmt::format(
        "the device reports firmware {} after the upgrade, expected {}; the new firmware "
        "did not take",
        *row.firmware_after, *expected);
    return row;
  }
  // When the device never reported the end of its install (the host inferred its restart),
  // only the version read back can show the install (`install_read_back`).
  if (outcome && outcome->install_end != sdk::InstallEnd::Reported &&
      !install_read_back(current, row.firmware_after, expected)) {
    row.status = "failed";
    row.error = unconfirmed_install_text(outcome->install_end, current, row.firmware_after);
  }
  return row;
}

}  // namespace

asio::awaitable<UpgradeRow> flash_step(const FlashEnvironment& env, const FlashSource& source,
                                       const TargetRef& target, bool force,
                                       PlanClock::time_point deadline) {
  std::optional<std::string> note;
  if (source.kind == SourceKind::Unverified) note = std::string(kUnverifiedWarning);
  ProgressBar spinner = start_spinner_with_str(env.mode, "connecting...");
  auto opened = co_await open_until(env.selection, target, deadline);
  spinner.finish_and_clear();
  if (!opened) {
    // A catalog step knows the serial number planning read; a local file only the target.
    const bool planned = source.kind == SourceKind::Catalog && !source.query.sn.empty();
    std::string name = planned ? source.query.sn : target.text;
    if (interrupted())
      co_return interrupted_row(std::move(name), std::string(kStoppedBeforeUpgrade));
    co_return failed_row(std::move(name), std::move(opened.error()));
  }
  DeviceSession& session = *opened;
  record_upgrade_device(env.outcome.get(), session);
  const std::string sn = session.serial_number();
  const std::optional<std::string> current = connected_firmware_version(session.device);
  const auto end_with = [&](std::string error) {
    close_device_session(session);
    if (interrupted()) return interrupted_row(sn, std::string(kStoppedBeforeUpgrade), current);
    return failed_row(sn, std::move(error), current);
  };
  if (auto shared = shared_zenoh_session_error(session)) co_return end_with(shared->message);
  auto expected = expected_version(session, source, sn, note);
  if (!expected) co_return end_with(std::move(expected.error()));
  if (auto row = row_without_flash(source, sn, current, *expected, force)) {
    close_device_session(session);
    co_return std::move(*row);
  }
  // A stop that came before the flash: it does not begin.
  if (interrupted()) co_return end_with(std::string(kStoppedBeforeUpgrade));

  const bool hidden = env.mode != OutputMode::Human;
  auto bar = std::make_shared<ProgressBar>(ProgressBar::bar(
      100, "{msg} [{bar:30.cyan}] {pos}%", fmt::format("{}: preparing", sn), hidden));
  const bool lines = env.mode == OutputMode::Human && bar->is_hidden();
  const auto started = PlanClock::now();
  if (started >= deadline) {
    bar->finish_and_clear();
    request_leave_quickly();
    co_return end_with(std::string(kTimedOut));
  }
  auto state = std::make_shared<ActionState>();
  auto sent = std::make_shared<std::atomic<bool>>(false);
  auto upgrading = upgrade_until(env, session, source.image, sn, bar, lines, state, sent, deadline);
  const FirmwareActionEnd end = co_await std::move(upgrading);
  bar->finish_and_clear();
  release_restarted_device(env.selection, session);
  UpgradeRow row = flashed_row(end, *state, sent->load(), sn, current, *expected, started);
  if (!row.note) row.note = note;
  co_return row;
}

}  // namespace ovix::cli
