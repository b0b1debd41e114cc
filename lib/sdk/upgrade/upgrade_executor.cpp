/*
 * Runs a firmware upgrade as a chain of coroutines: check the device's resources and chunk size,
 * take the upgrade lock, read the image, export telemetry, then erase, transfer, wait for
 * processing and reconnect. One context carries the device handle, the time budgets, the phase and
 * the progress sink from step to step. Its handle can be absent after a lost link or a restart, so
 * steps test it before use. Slow file and device reads run as blocking jobs that the coroutine
 * awaits. Telemetry, capability and version reads may fail without ending the run, while a failed
 * image read, erase, transfer or reconnect ends it with an error.
 */
#include "sdk/upgrade/upgrade_executor.hpp"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/log/log.hpp"
#include "core/compact/compact.hpp"
#include "core/device_class.hpp"
#include "core/schema/types.hpp"
#include "sdk/log_targets.hpp"
#include "sdk/runtime/blocking_job.hpp"
#include "sdk/upgrade/rollback_executor.hpp"
#include "sdk/upgrade/upgrade_base.hpp"
#include "sdk/upgrade/upgrade_joint.hpp"
#include "sdk/upgrade/upgrade_lock.hpp"
#include "sdk/upgrade/upgrade_params.hpp"
#include "sdk/upgrade/upgrade_reads.hpp"
#include "sdk/upgrade/upgrade_telemetry.hpp"
#include "sdk/upgrade/upgrade_waits.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Hands the wait's error code back as a value, so a timer cancelled because the job finished first
// does not throw into the coroutine.
constexpr auto kJobTimerToken = asio::experimental::as_tuple(asio::use_awaitable);
// Equals the default of chunk_size in the context; run_upgrade overwrites that field with the
// chunk size it has checked.
constexpr std::uint64_t kDefaultChunk = 1400;

/// Waits for `job` at most `limit`; none when the time ran out.
template <class T>
asio::awaitable<std::optional<JobResult<T>>> await_for(
    base::channel::OneshotReceiver<JobResult<T>>& job, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // On the action's strand (see `ExecuteBuilder::run`).
  auto next = co_await (job.async_recv() || timer.async_wait(kJobTimerToken));
  // Index 0 is the job and index 1 the timer. On a time-out only the wait is given up: the job
  // runs on, and the caller still owns the receiver and can await it again, as export_telemetry
  // does.
  if (next.index() != 0) co_return std::nullopt;
  auto& received = std::get<0>(next);
  // A receive that brings no result becomes an ordinary job error, so callers have one kind of
  // failure to handle besides the time-out.
  if (!received) co_return JobResult<T>(fail(std::string("background task failed")));
  co_return std::move(*received);
}

std::string export_outcome_text(const TelemetryExportOutcome& outcome) {
  if (const auto* s = std::get_if<TelemetryExportStats>(&outcome)) {
    return fmt::format("ring {} 字节 {} 帧, 重组 {} 个事件", s->byte_count, s->frames, s->events);
  }
  if (const auto* k = std::get_if<TelemetryExportSkipped>(&outcome)) return "跳过: " + k->reason;
  // Relies on the failed outcome being the only alternative left; another one added to the variant
  // would make std::get throw here.
  return "失败: " + std::get<TelemetryExportFailed>(outcome).error;
}

void log_export(const TelemetryExportOutcome& outcome) {
  if (const auto* s = std::get_if<TelemetryExportStats>(&outcome)) {
    OVIX_LOG_INFO(kUpgradeBaseTarget,
                  "[telemetry] 升级前导出完成: ring {} 字节 {} 帧, 重组 {} 个事件, 上报 {} 条, {} "
                  "次往返, 快照重来 {} 次, "
                  "耗时 {} ms",
                  s->byte_count, s->frames, s->events, s->reported, s->round_trips,
                  s->snapshot_retries, s->elapsed_ms);
    // Skipped frames do not turn the export into a failure. They get a line of their own, and only
    // when at least one of the two counters is not zero.
    if (s->malformed_frames != 0 || s->unimportant_frames != 0) {
      OVIX_LOG_WARN(kUpgradeBaseTarget, "[telemetry] 升级前导出跳过 {} 个坏帧, {} 个未标重要位的帧",
                    s->malformed_frames, s->unimportant_frames);
    }
  } else if (const auto* k = std::get_if<TelemetryExportSkipped>(&outcome)) {
    OVIX_LOG_DEBUG(kUpgradeBaseTarget, "[telemetry] 升级前导出跳过: {}", k->reason);
  } else {
    // A failed export still carries how far it got, so the frames and round trips up to the
    // failure are logged with the error.
    const auto& f = std::get<TelemetryExportFailed>(outcome);
    OVIX_LOG_WARN(kUpgradeBaseTarget,
                  "[telemetry] 升级前导出失败, 升级照常: {} (已拉 {} 帧, {} 次往返, {} ms)",
                  f.error, f.frames, f.round_trips, f.elapsed_ms);
  }
}

/// The telemetry export before the upgrade, bounded by 60 s; never fails the upgrade.
asio::awaitable<void> export_telemetry(const OvixDevice& device) {
  // Shared between this coroutine and the job's lambda, so the flag exists as long as either side
  // still uses it.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const UpgradeTelemetry steps = upgrade_telemetry();
  std::function<TelemetryExportOutcome()> body = [step = steps.export_before, device, cancel] {
    return step(device, cancel);
  };
  auto job = start_blocking_job<TelemetryExportOutcome>(std::move(body));
  auto outcome = co_await await_for(job, steps.export_limit);
  if (!outcome) {
    // Setting the flag only asks the step to stop. The receive below then waits for it to return,
    // so the export is no longer using the device when the upgrade goes on; how soon that happens
    // depends on the step reading the flag.
    cancel->store(true);
    auto late = co_await job.async_recv();
    // Three cases: no result was delivered, the job itself failed, or the step returned an
    // outcome. The last may even be a success that came just after the limit.
    const std::string last = !late    ? std::string("background task failed")
                             : !*late ? late->error()
                                      : export_outcome_text(**late);
    OVIX_LOG_WARN(kUpgradeBaseTarget,
                  "[telemetry] 升级前导出超过 {} s 未完成, 已取消并等它退出, 升级照常: {}",
                  std::chrono::duration_cast<std::chrono::seconds>(steps.export_limit).count(),
                  last);
    co_return;
  }
  // The outer optional already said that the job ended in time; this checks whether it ended with
  // an outcome or with an error of its own.
  if (!*outcome) {
    OVIX_LOG_WARN(kUpgradeBaseTarget, "[telemetry] 升级前导出线程异常退出, 升级照常: {}",
                  outcome->error());
    co_return;
  }
  log_export(**outcome);
}

/// Reads the whole firmware file on a thread of its own.
asio::awaitable<Result<std::vector<std::uint8_t>, SdkError>> read_firmware_file(
    const std::string& path) {
  // The path is copied into the lambda, which runs on another thread. Errors travel as plain
  // strings and become an SdkError only after the job has ended.
  std::function<Result<std::vector<std::uint8_t>, std::string>()> body =
      [path]() -> Result<std::vector<std::uint8_t>, std::string> {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return fail(ec.message());
    // Checked before any memory is reserved. The word "size" is a marker, not a message: the code
    // after the job compares against it to build the error that names the limit.
    if (size > kMaxFirmwareBytes) return fail(std::string("size"));
    // Binary mode keeps the image's bytes unchanged on platforms where text mode translates line
    // ends.
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(std::error_code(errno, std::generic_category()).message());
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The copy normally ends by reaching the end of the file, so only bad(), a real input failure,
    // counts as an error.
    if (in.bad()) return fail(std::string("read error"));
    return bytes;
  };
  auto job = start_blocking_job<Result<std::vector<std::uint8_t>, std::string>>(std::move(body));
  auto read = co_await job.async_recv();
  std::string why = "background task failed";
  // Three layers are unwrapped: a result was delivered, the job did not fail, and the file was
  // read. If one of the first two fails, the general text above stays in place.
  if (read && *read) {
    if (**read) co_return std::move(***read);
    why = (*read)->error();
  }
  if (why == "size")
    co_return fail(
        SdkError::internal(fmt::format("Firmware data exceeds {} bytes", kMaxFirmwareBytes)));
  co_return fail(
      SdkError::internal(fmt::format("Failed to read firmware file '{}': {}", path, why)));
}

}  // namespace

// Accepts a whole positive decimal number with at most one leading plus, which from_chars alone
// would refuse. "+2048" gives 2048, while a null pointer, an empty text, "0", "-5", "12k" and a
// number beyond 64 bits all give 1400. There is no upper bound here; upgrade_chunk_size applies
// it.
std::uint64_t zenoh_chunk_size(const char* value) noexcept {
  if (value == nullptr) return kDefaultChunk;
  std::string_view text(value);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end pointer has to be compared too: for "12k" from_chars reports success with 12 and stops
  // at the k.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n == 0)
    return kDefaultChunk;
  return n;
}

asio::awaitable<void> negotiate_upgrade_capability(UpgradeContext& context,
                                                   std::optional<std::uint8_t> device_class) {
  // The defaults of the device class are set first, so every early return below leaves usable
  // budgets. The other branch writes the same values the context starts with, and leaves
  // master_reconnect_timeout_ms alone.
  if (device_class == core::kDeviceClassHand2) {
    context.erase_reconnect_timeout_ms = 65000;
    context.max_poll_failures = 5;
    context.master_reconnect_timeout_ms = 30000;
  } else {
    context.erase_reconnect_timeout_ms = 15000;
    context.max_poll_failures = 3;
  }
  if (!context.device) {
    OVIX_LOG_INFO(kUpgradeBaseTarget, "No device handle, skipping capability negotiation");
    co_return;
  }
  std::function<std::optional<Result<std::vector<std::uint8_t>, SdkError>>()> body =
      [device = *context.device]() -> std::optional<Result<std::vector<std::uint8_t>, SdkError>> {
    // A missing resource gives an empty optional and a failed read gives an error inside it. Both
    // end in the same info line below, since the capability is optional.
    if (!device.find_resource("upgrade_capability")) return std::nullopt;
    return device.get_raw("upgrade_capability");
  };
  auto job = start_blocking_job<std::optional<Result<std::vector<std::uint8_t>, SdkError>>>(
      std::move(body));
  auto read = co_await job.async_recv();
  // Covers a failure of the job itself, which is logged as a warning, unlike a device that merely
  // offers no capability.
  if (!read || !*read) {
    OVIX_LOG_WARN(
        kUpgradeBaseTarget,
        "Capability negotiation blocking task join error: {}, using device-specific defaults",
        read ? read->error() : std::string("no result"));
    co_return;
  }
  const auto& value = **read;
  if (!value || !*value) {
    OVIX_LOG_INFO(kUpgradeBaseTarget,
                  "No upgrade_capability resource, using device-specific defaults");
    co_return;
  }
  auto version = core::compact_decode_with_rest<std::uint16_t>(**value);
  // Stays empty when either half fails to decode: the u32 is read from the bytes left over after
  // the u16 version.
  std::optional<std::uint32_t> polls;
  if (version) {
    if (auto decoded = core::compact_decode<std::uint32_t>(version->rest)) polls = *decoded;
  }
  if (!version || !polls) {
    OVIX_LOG_WARN(kUpgradeBaseTarget,
                  "Failed to deserialize upgrade_capability: {}, using device-specific defaults",
                  "the payload is no (u16, u32) pair");
    co_return;
  }
  // Keeps the device's number between 1 and 30: 0 becomes 1 and 500 becomes 30. It replaces the
  // class default of 3 or 5. The version is logged but decides nothing here.
  context.max_poll_failures = std::clamp<std::uint32_t>(*polls, 1, 30);
  OVIX_LOG_INFO(kUpgradeBaseTarget,
                "Negotiated upgrade capability: version={}, max_poll_failures={}", version->value,
                context.max_poll_failures);
}

// Fills the before or after field of the context, chosen by the flag. An absent handle, a failed
// job and a failed read all leave that field untouched and end in an info line, so the run goes
// on.
asio::awaitable<void> read_firmware_version(UpgradeContext& context, bool after) {
  const std::string_view when = after ? "after upgrade" : "before upgrade";
  std::optional<std::string> version;
  if (context.device) {
    std::function<std::optional<std::string>()> body =
        [device = *context.device]() -> std::optional<std::string> {
      auto text = device.get<std::string>("firmware_version");
      if (!text) return std::nullopt;
      return *text;
    };
    auto job = start_blocking_job<std::optional<std::string>>(std::move(body));
    auto read = co_await job.async_recv();
    // The value inside is itself an optional, so a device that did not answer leaves the version
    // empty here.
    if (read && *read) version = **read;
  }
  if (!version) {
    OVIX_LOG_INFO(kUpgradeBaseTarget,
                  "Firmware version {}: unavailable (resource missing or device not answering)",
                  when);
    co_return;
  }
  // Logged first, because the next statement moves the text into the context.
  OVIX_LOG_INFO(kUpgradeBaseTarget, "Firmware version {}: {}", when, *version);
  (after ? context.firmware_version_after : context.firmware_version_before) = std::move(version);
}

// Serves the case where the device finished without a reboot. A handle whose creation flag matches
// connect_flag is kept as it is; otherwise the connection is replaced by a new search.
asio::awaitable<Result<void, SdkError>> ensure_device_connection(UpgradeContext& context) {
  if (!context.device) co_return fail(SdkError::disconnected());
  if ((context.device->creation_flag() ? 1 : 0) == context.connect_flag)
    co_return Result<void, SdkError>{};
  // The record lets go of its own handle before the connection of that name is removed and the
  // search begins.
  context.device.reset();
  auto removal = remove_stale_connection(context.device_name);
  co_await std::move(removal);
  // The deadline is taken after the removal, so time spent removing the old connection does not
  // shorten the search.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(context.reboot_timeout_ms);
  auto search = find_device_again(context, deadline, 500);
  if (!co_await std::move(search)) co_return fail(SdkError::connection_timeout());
  co_return Result<void, SdkError>{};
}

namespace {

/// The chunk size of a device that has the upgrade resources: OVIX_ZENOH_CHUNK over Zenoh, else
/// the default; one that does not fit a request is refused.
Result<std::uint64_t, SdkError> upgrade_chunk_size(const OvixDevice& device) {
  // run_upgrade calls this before it takes the lock or reads the file, so a device lacking one of
  // these resources is turned away early, with the name of the first one missing.
  for (const char* name : {"upgrade_data", "upgrade_status", "upgrade_control"}) {
    if (!device.find_resource(name)) return fail(SdkError::path_not_found(name));
  }
  // The environment variable is read only for a Zenoh connection; other backends use 1400 whatever
  // it says.
  const bool zenoh = device.connection()->is_zenoh_backend();
  const std::uint64_t chunk =
      zenoh ? zenoh_chunk_size(std::getenv("OVIX_ZENOH_CHUNK")) : kDefaultChunk;
  // A chunk that is too large is refused and not quietly lowered, so a wrong setting becomes
  // visible before anything is sent.
  if (chunk > kZenohChunkLimit) {
    return fail(
        SdkError::invalid_config(fmt::format("OVIX_ZENOH_CHUNK={} does not fit one {}-byte request "
                                             "(at most {} firmware bytes per chunk)",
                                             chunk, kZenohRequestBytes, kZenohChunkLimit)));
  }
  return chunk;
}

/// The upgrade's context from the device and the run's parameters; a full-hand upgrade of a
/// second-generation hand (`joint`) takes its bitmap, self-upgrade and bundle type.
JointUpgradeContext upgrade_context_of_run(const ExecutorRun& run, bool joint) {
  const OvixDevice& device = run.device;
  JointUpgradeContext context = upgrade_context_for_device(device);
  // The pointer form of any_cast gives null when extra is empty or holds another type; the default
  // discovery options then stay in place.
  if (const auto* where = std::any_cast<client::DiscoveryOptions>(&run.extra))
    context.discovery = *where;
  const auto bitmap = optional_action_param<std::uint32_t>(run.parameters, "slave_bitmap", "u32");
  const auto upgrade_self = optional_action_param<bool>(run.parameters, "upgrade_self", "bool");
  const auto bundle_type =
      optional_action_param<std::uint16_t>(run.parameters, "device_type", "u16");
  // For other devices the three parameters are read but have no effect, and the context keeps its
  // defaults.
  if (joint) {
    const auto choice =
        choose_bundle_bitmap(bitmap, device.find_resource("full_hand_upgrade").has_value());
    context.slave_bitmap = choice.bitmap;
    OVIX_LOG_INFO(kUpgradeBaseTarget, "Full-hand upgrade: bitmap=0x{:08X} ({})", choice.bitmap,
                  choice.source);
    // An absent parameter keeps the default: the main board upgrades itself, and device_type stays
    // 0.
    if (upgrade_self) context.upgrade_self = *upgrade_self;
    if (bundle_type) context.device_type = *bundle_type;
  }
  return context;
}

/// The erase (with the session time-out stretched over it), the transfer, the device's
/// processing and its reboot or kept connection.
asio::awaitable<Result<void, SdkError>> erase_transfer_and_restart(
    JointUpgradeContext& context, const std::vector<std::uint8_t>& image, bool joint) {
  set_upgrade_phase(context, UpgradePhase::WaitingErase);
  if (!context.device) co_return fail(SdkError::disconnected());
  // Remembered because the longer time-out is meant for the erase alone.
  const std::uint32_t saved_count = context.device->connection()->session_timeout_count();
  // The erase budget in whole seconds plus 2, so 15000 ms gives 17 and 65000 ms gives 67. The
  // margin keeps the session's limit above the reconnect budget.
  context.device->connection()->set_session_timeout_count(
      static_cast<std::uint32_t>(context.erase_reconnect_timeout_ms / 1000 + 2));
  auto erased = co_await run_erase_phase(context, static_cast<std::uint32_t>(image.size()));
  // Restored before the result is looked at, so a failed erase puts the count back as well. The
  // handle is tested again because the erase may have lost it.
  if (context.device) context.device->connection()->set_session_timeout_count(saved_count);
  if (!erased) co_return fail(std::move(erased.error()));

  set_upgrade_phase(context, UpgradePhase::Transferring);
  auto sent = co_await transfer_firmware_data(context, image);
  if (!sent) co_return fail(std::move(sent.error()));
  set_upgrade_phase(context, UpgradePhase::WaitingDevice);
  // True means that a restart is to be waited for. The branch for a lost session leaves it true
  // and so goes straight to the reboot wait.
  Result<bool, SdkError> reboot = true;
  // A session gone after the image is enough by itself. A lost last answer counts only when the
  // handle is absent or its link is down; on a live link the device is asked about its processing
  // instead.
  if (*sent == TransferEnd::SessionGoneAfterImage ||
      (*sent == TransferEnd::LastAnswerLost &&
       (!context.device || context.device->connection()->backend_link_lost()))) {
    // The session went with the last chunk's answer: the device restarted, having taken the
    // image or not. It is looked for after its restart, and the version it runs then tells.
    OVIX_LOG_INFO(kUpgradeBaseTarget,
                  "Session lost after the whole image was sent; waiting for the device's restart");
    // Ends up in the UpgradeOutcome, where it tells the caller that the device's processing was
    // not seen to end.
    context.install_end = InstallEnd::LinkLost;
  } else {
    // The second argument says whether the answer to the last chunk is missing, so the wait knows
    // that the image was not fully acknowledged.
    reboot = co_await wait_device_processing(context, *sent == TransferEnd::LastAnswerLost);
  }
  // Only a joint run passes its error through with_failed_nodes, which takes the error over and
  // returns the one to report.
  if (!reboot && joint) {
    auto naming = with_failed_nodes(context, std::move(reboot.error()));
    SdkError named = co_await std::move(naming);
    co_return fail(std::move(named));
  }
  if (!reboot) co_return fail(std::move(reboot.error()));
  // False means that the device finished and kept running. Waiting for a restart would then wait
  // for something that is not coming, so only the existing connection is checked.
  if (*reboot) {
    set_upgrade_phase(context, UpgradePhase::WaitingReboot);
    if (auto back = co_await wait_for_reboot_and_reconnect(context); !back)
      co_return fail(std::move(back.error()));
  } else {
    OVIX_LOG_INFO(kUpgradeBaseTarget, "Device completed without reboot, skipping wait_reboot");
    if (auto kept = co_await ensure_device_connection(context); !kept)
      co_return fail(std::move(kept.error()));
  }
  co_return Result<void, SdkError>{};
}

/// `error`, a failure after an erase that lost the link and found the device Idle, with what
/// that left: the device's erase may not have finished before its restart, which its refusal of
/// the image (an invalid state) does not say. The version it runs now is read when it is
/// connected.
asio::awaitable<SdkError> with_erase_link_loss(const UpgradeContext& context, SdkError error) {
  // Without the flag the error goes back unchanged and keeps its kind.
  if (!context.erase_link_lost_idle) co_return error;
  std::string note =
      "; the link to the device was lost during the erase, and the device came back Idle, not "
      "Ready, its erase unconfirmed";
  if (context.device) {
    // The version is extra information on a run that has already failed, so the read gets a limit
    // of 2 seconds and its failure only changes the wording of the note.
    auto reading = read_on_thread<std::string>(*context.device, "firmware_version", 2s);
    const ThreadRead<std::string> version = co_await std::move(reading);
    note += version.value ? fmt::format("; it now runs firmware {}", *version.value)
                          : std::string("; its firmware version could not be read");
  }
  const std::string text =
      error.kind() == SdkError::Kind::Internal ? error.text() : error.message();
  // The result is an internal error whatever kind came in; the original survives only as the text
  // in front of the note.
  co_return SdkError::internal(text + note);
}

}  // namespace

// Everything that can fail without changing the firmware comes before the erase: resources, chunk
// size, lock, image and, for a joint run, the bundle target. A new check that needs no erased
// device belongs among them.
asio::awaitable<Result<UpgradeOutcome, SdkError>> run_upgrade(ExecutorRun& run) {
  const OvixDevice& device = run.device;
  const auto chunk = upgrade_chunk_size(device);
  if (!chunk) co_return fail(std::move(chunk.error()));
  // Held in a local until the coroutine returns, so it also covers the file read, the telemetry
  // export and the version read at the end.
  auto lock = acquire_upgrade_lock(device.device_name(), device.serial_number());
  if (!lock) co_return fail(std::move(lock.error()));

  const auto path = optional_action_param<std::string>(run.parameters, "file_path", "String");
  if (!path) co_return fail(SdkError::internal("Missing required parameter 'file_path' (String)"));
  auto image = co_await read_firmware_file(*path);
  if (!image) co_return fail(std::move(image.error()));
  // Placed after the image read, so a wrong path fails at once instead of after an export that may
  // use up its whole time limit.
  co_await export_telemetry(device);

  const std::uint16_t type_code = device.connection()->device_type_code();
  // Code 0 counts as unknown and gives no class. Otherwise the low byte is the class, so a code of
  // 0x0203 gives 0x03.
  const std::optional<std::uint8_t> device_class =
      type_code == 0 ? std::nullopt
                     : std::optional<std::uint8_t>(static_cast<std::uint8_t>(type_code));
  // An empty optional never equals a value, so a device of unknown class takes the plain path.
  const bool joint = device_class == core::kDeviceClassHand2;
  JointUpgradeContext context = upgrade_context_of_run(run, joint);

  co_await negotiate_upgrade_capability(context, device_class);
  // Replaces the default with the size checked at the start, before transfer_firmware_data uses
  // the context.
  context.chunk_size = *chunk;
  // Must be set before the first report, since reports to an empty sink go nowhere.
  context.progress = upgrade_feedback_sink(run.progress, "upgrade");
  start_clock(context);
  set_upgrade_phase(context, UpgradePhase::Preparing);
  report_progress(context, UpgradeState::Preparing, 0, "Preparing...");
  // Refused here, before the erase, so an empty file does not cost the device its firmware area.
  if (image->empty()) co_return fail(SdkError::internal("Firmware data is empty"));
  OVIX_LOG_INFO(kUpgradeBaseTarget, "Starting {}upgrade for {} ({}), firmware size: {} bytes",
                joint ? "joint " : "", context.device_name, context.serial_number, image->size());
  if (joint) {
    if (auto target = co_await prepare_bundle_target(context); !target)
      co_return fail(std::move(target.error()));
  }

  report_progress(context, UpgradeState::Preparing, 2,
                  fmt::format("Firmware size: {} bytes", image->size()));
  // Taken while the firmware to be replaced is still running; after the transfer this version
  // could no longer be read.
  co_await read_firmware_version(context, false);
  if (auto done = co_await erase_transfer_and_restart(context, *image, joint); !done) {
    // Adds the note about a link lost during the erase to whichever later step failed, and hands
    // other errors back as they are.
    auto said = with_erase_link_loss(context, std::move(done.error()));
    co_return fail(co_await std::move(said));
  }
  co_await read_firmware_version(context, true);
  set_upgrade_phase(context, UpgradePhase::Done);
  // Read once so that the report and the log agree: 83456 ms shows as "83.5s" in the message and
  // as 83456ms in the log.
  const std::uint64_t elapsed = elapsed_ms(context);
  report_progress(
      context, UpgradeState::Done, 100,
      fmt::format("Upgrade completed in {:.1f}s", static_cast<double>(elapsed) / 1000.0));
  OVIX_LOG_INFO(joint ? kUpgradeJointTarget : kUpgradeBaseTarget, "{} completed for {} in {}ms",
                joint ? "Joint upgrade" : "Upgrade", context.device_name, elapsed);
  co_return UpgradeOutcome{context.firmware_version_before, context.firmware_version_after,
                           context.install_end};
}

// Takes the run by value, so it lives in this coroutine's frame while run_upgrade works on it by
// reference.
asio::awaitable<Result<ActionOutcome, SdkError>> execute_upgrade(ExecutorRun run) {
  const std::string serial = run.device.serial_number();
  auto result = co_await run_upgrade(run);
  const bool failed = !result;
  // Runs after success and failure alike, once run_upgrade has returned and its locals, the lock
  // among them, are gone. The bool only gives the job a value to deliver.
  std::function<bool()> after = [serial, failed] {
    upgrade_telemetry().after_upgrade(serial, failed);
    return true;
  };
  // Awaited so that the follow-up has ended before the action reports its result, but its own
  // result is dropped and cannot change the upgrade's.
  auto job = start_blocking_job<bool>(std::move(after));
  (void)co_await job.async_recv();
  if (!result) co_return fail(std::move(result.error()));
  co_return ActionOutcome(std::move(*result));
}

}  // namespace ovix::sdk
