/*
 * Runs a device's log as one coroutine: `start_device_log` checks access, gathers the inputs and
 * spawns `device_log_task`, which settles the frame kind, opens the stream and feeds frames one by
 * one to a `LogRun`. Blocking device and store calls go through `start_blocking_job` and are
 * awaited together with the cancellation token, so a stop takes effect while they are still
 * waiting. Absence stands for cancellation and an error for a failure, and the two are kept apart
 * up to the main loop. The `DeviceLogState` outlives a run: it holds the hub, the decoder slot and
 * the task record that start, stop and reset work on.
 */
#include "sdk/device_log/device_log_loader.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <utility>

#include "base/log/log.hpp"
#include "base/text/debug_text.hpp"
#include "base/text/utf8.hpp"
#include "base/time/local_date.hpp"
#include "client/manager/client_manager.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/device_log/device_log_frame.hpp"
#include "sdk/device_log/device_log_writer.hpp"
#include "sdk/log_targets.hpp"
#include "sdk/runtime/blocking_job.hpp"
#include "sdk/runtime/device_runtime.hpp"

namespace ovix::sdk {

namespace {

constexpr std::string_view kLogPath = "log";
constexpr std::string_view kLogFormatPath = "log_format";

using Bytes = std::vector<std::uint8_t>;
using ElfLookup = std::optional<Result<std::filesystem::path, std::string>>;

/// The firmware ELF within the time limit: none when cancelled, else the path or why not.
asio::awaitable<ElfLookup> fetch_elf_within(const DeviceLogInputs& in,
                                            const base::channel::CancellationToken& cancel) {
  using namespace asio::experimental::awaitable_operators;
  // Shared with the job by value, because the job may still be running after this coroutine has
  // returned and its locals are gone.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The job gets copies of the callable and both texts for the same reason: `in` belongs to the
  // task and may be destroyed first.
  auto job = start_blocking_job<ElfLookup>(
      [fetch = in.fetch_elf, type = in.type_code, version = in.firmware_version, stop] {
        return fetch(type, version, [stop] { return stop->load(); });
      });
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(in.elf_timeout);
  // On the loader's own strand (`BackgroundTask`), as the race of `device_log_task`.
  auto next = co_await (cancel.async_wait() || job.async_recv() ||
                        timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  // The index names one winner only. A cancellation that arrives together with a result or the
  // timeout still takes precedence, so a cancelled run does not go on to load a decoder.
  if (next.index() == 0 || cancel.is_cancelled()) {
    stop->store(true);
    co_return std::nullopt;
  }
  if (next.index() == 2) {
    stop->store(true);  // the download gives up at its next step; its result is dropped
    // A timeout is an error and not none: `load_decoder` then warns and the run continues, while
    // none would end it. A limit of 200 ms gives "no answer within 200ms".
    co_return Result<std::filesystem::path, std::string>(
        fail("no answer within " + duration_debug(in.elf_timeout)));
  }
  // The answer is unwrapped from the outside in: the receive itself, the job's own outcome, the
  // lookup's optional, and last the path or error text, which is passed on as it is.
  auto& received = std::get<1>(next);
  if (!received)
    co_return Result<std::filesystem::path, std::string>(
        fail(std::string("lookup ended without a result")));
  if (!*received) co_return Result<std::filesystem::path, std::string>(fail(received->error()));
  ElfLookup& lookup = **received;
  // The lookup stopped although this run was not cancelled. It is turned into an error so that the
  // caller cannot mistake it for a cancellation.
  if (!lookup)
    co_return Result<std::filesystem::path, std::string>(fail(std::string("lookup stopped")));
  co_return std::move(*lookup);
}

}  // namespace

std::filesystem::path device_log_file_for(const std::filesystem::path& dir, DeviceLogMode mode,
                                          std::chrono::system_clock::time_point now) {
  // The local calendar date as a count of days from 1970-01-01, so 1970-01-02 gives 1. Two times
  // on the same local day give the same file.
  const DayKey day =
      static_cast<DayKey>(std::chrono::sys_days{base::local_date(now)}.time_since_epoch().count());
  return device_log_file_path(
      dir, mode == DeviceLogMode::Version1 ? DeviceLogKind::Text : DeviceLogKind::Binary, day);
}

std::string device_type_code(std::string_view identity) {
  // Counts bytes, while the loop counts characters. "GBRD0042" gives "GBRD", "GBR" runs out in the
  // fourth round and gives "UNKN", and a two-byte letter followed by "ABC" gives a code of five
  // bytes.
  std::size_t taken = 0;
  for (int i = 0; i < 4; ++i) {
    if (taken >= identity.size()) return "UNKN";
    const base::Utf8Step step = base::next_utf8(identity.substr(taken));
    if (!step.valid) return "UNKN";
    taken += step.length;
  }
  return std::string(identity.substr(0, taken));
}

// `n & (n - 1)` clears the lowest set bit, which leaves zero when there was just one: 8 & 7 is 0,
// but 6 & 5 is 4. Zero would pass that test too, so it is excluded first.
bool is_power_of_two(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

DeviceLogInputs device_log_inputs_for(const OvixDevice& device,
                                      std::shared_ptr<DeviceLogState> state) {
  const std::shared_ptr<client::ClientManager>& connection = device.connection();
  DeviceLogInputs in;
  in.device_name = connection->alias();
  in.log_dir = state->log_dir();
  in.type_code = device_type_code(connection->serial_number());
  in.firmware_version =
      connection->firmware_version().empty() ? "0.0.0" : connection->firmware_version();
  // A "log_format" that is listed but lacks get access counts as not advertised, and the frames
  // are then taken as deferred.
  if (auto format = connection->find_resource_info(kLogFormatPath)) {
    in.log_format_advertised = (format->access & client::kAccessGet) != 0;
  }
  // A device reached through another process's share has its log written by that process,
  // which holds the device: the same records are not written a second time.
  const bool shared_by_another = connection->is_zenoh_backend() && !connection->uses_default_port();
  in.write_files = state->write_files() && !shared_by_another;
  // Moved only here, because the log directory and the write switch are read through `state`
  // above.
  in.state = std::move(state);
  // The callables hold the connection by shared pointer, so it stays alive for as long as the task
  // or one of its blocking jobs keeps them.
  in.read_log_format = [connection] { return connection->get_resource_raw(kLogFormatPath); };
  in.open_stream =
      [connection]() -> Result<std::shared_ptr<client::StreamReceiver>, client::ClientError> {
    auto stream = connection->subscribe_resource_raw(kLogPath);
    if (!stream) return fail(std::move(stream.error()));
    auto held = std::make_shared<client::RawStream>(std::move(*stream));
    // Points at the receiver but shares ownership of the whole `RawStream`, so the stream object
    // lives until the last holder of the receiver lets go.
    return std::shared_ptr<client::StreamReceiver>(held, &held->receiver());
  };
  in.fetch_elf = [](const std::string& type, const std::string& version,
                    const ElfCancelled& cancelled) -> ElfLookup {
    const ElfManager store;  // the run's store, made when the first frame needs it
    auto found = store.ensure_elf(type, version, cancelled);
    // Keeps the store's three outcomes apart: none when it was told to stop, an error reduced to
    // its text, or the path.
    if (!found) return std::nullopt;
    if (!*found) return Result<std::filesystem::path, std::string>(fail(found->error().message()));
    return Result<std::filesystem::path, std::string>(std::move(**found));
  };
  in.write_frame = send_device_log_frame;
  return in;
}

namespace {

/// The frames' kind from the advertised "log_format" (deferred formatting without it); none
/// when cancelled or the format cannot be used (one warning).
asio::awaitable<std::optional<DeviceLogMode>> read_log_mode(
    const DeviceLogInputs& in, const base::channel::CancellationToken& cancel) {
  const std::string& name = in.device_name;
  if (!in.log_format_advertised) co_return DeviceLogMode::Deferred;
  auto job = start_blocking_job<Result<Bytes, client::ClientError>>(in.read_log_format);
  // Three layers come back: none when cancelled, an error when the job itself gave no value, and
  // inside it the device's own answer, which may be an error as well.
  auto outcome = co_await await_job(job, cancel);
  if (!outcome) {
    OVIX_LOG_DEBUG(kDeviceTarget, "[{}] Log-format read cancelled", name);
    co_return std::nullopt;
  }
  if (!*outcome) {
    OVIX_LOG_WARN(kDeviceTarget, "[{}] Log-format reader failed: {}", name, outcome->error());
    co_return std::nullopt;
  }
  const auto& value = **outcome;
  if (!value) {
    OVIX_LOG_WARN(kDeviceTarget, "[{}] Cannot read advertised log format: {}", name,
                  value.error().message());
    co_return std::nullopt;
  }
  // Accepts exactly one byte of value 1; an empty value, {0} and {1, 1} are refused. The size is
  // tested first so that an empty value is not indexed.
  if (value->size() != 1 || (*value)[0] != 1) {
    OVIX_LOG_WARN(kDeviceTarget, "[{}] Unsupported device log format: {}", name,
                  "unsupported log_format resource");
    co_return std::nullopt;
  }
  co_return DeviceLogMode::Version1;
}

/// The raw "log" stream; none when cancelled or it cannot be opened (one warning).
asio::awaitable<std::shared_ptr<client::StreamReceiver>> open_log_stream(
    const DeviceLogInputs& in, const base::channel::CancellationToken& cancel) {
  const std::string& name = in.device_name;
  OVIX_LOG_DEBUG(kDeviceTarget, "[{}] Initializing log stream...", name);
  // Opening waits for the device: on a thread of its own, so no worker of the runtime blocks.
  auto opening =
      start_blocking_job<Result<std::shared_ptr<client::StreamReceiver>, client::ClientError>>(
          in.open_stream);
  auto opened = co_await await_job(opening, cancel);
  if (!opened) co_return nullptr;
  if (!*opened) {
    OVIX_LOG_WARN(kDeviceTarget, "[{}] Failed to load device log: {}", name, opened->error());
    co_return nullptr;
  }
  if (!**opened) {
    OVIX_LOG_WARN(kDeviceTarget, "[{}] Failed to load device log: {}", name,
                  (**opened).error().message());
    co_return nullptr;
  }
  OVIX_LOG_DEBUG(kDeviceTarget, "[{}] Log stream ready", name);
  // The three dereferences pass the cancellation layer, the job's outcome and the result of
  // opening, each checked above.
  co_return std::move(***opened);
}

/// One run of the loader over an open stream: each frame goes to the file writer, is decoded
/// when it can be, logged and published to the hub.
class LogRun {
 public:
  // Keeps a reference to `in`, so the inputs must outlive the run. The file path is fixed here
  // once: a run that goes on past midnight still passes the path of the day it started.
  LogRun(const DeviceLogInputs& in, DeviceLogMode mode) : in_(in), mode_(mode) {
    if (in.write_files) {
      file_ = device_log_file_for(in.log_dir, mode, std::chrono::system_clock::now());
    }
  }

  /// Handles one frame; false when the run is to end (cancelled while fetching the ELF).
  asio::awaitable<bool> on_frame(std::span<const std::uint8_t> bytes,
                                 const base::channel::CancellationToken& cancel) {
    // Malformed frames are counted too, so the number in the log is the frame's position among
    // those this run received.
    ++frames_;
    OVIX_LOG_DEBUG(kDeviceTarget, "[{}] Received raw log data: {} bytes (frame #{})", name(),
                   bytes.size(), frames_);
    if (mode_ == DeviceLogMode::Version1) {
      on_text_frame(bytes);
      co_return true;
    }
    // A frame that cannot be parsed costs only itself: it is not saved, and the result is still
    // true so that the loop goes on.
    auto frame = parse_deferred_log_frame(bytes);
    if (!frame) {
      OVIX_LOG_WARN(kDeviceTarget, "[{}] Failed to parse log frame ({} bytes): {}", name(),
                    bytes.size(), leading_bytes_text(bytes));
      co_return true;
    }
    OVIX_LOG_DEBUG(kDeviceTarget, "[{}] Parsed log frame: timestamp={}, data_len={}", name(),
                   frame->timestamp, frame->data.size());
    // Comes before the ELF lookup and the decoding, so the bytes are handed over even when the
    // lookup fails, times out or is cancelled.
    hand_to_writer(frame->timestamp, frame->data);
    // The first well-formed frame triggers the lookup. The main loop takes no further frame while
    // it waits, which can be as long as `elf_timeout`; the frame itself is decoded afterwards.
    if (!elf_attempted_) {
      elf_attempted_ = true;  // once per run, whatever the outcome
      if (!co_await load_decoder(cancel)) co_return false;
    }
    decode_and_publish(frame->timestamp, frame->data);
    co_return true;
  }

 private:
  const std::string& name() const { return in_.device_name; }

  void hand_to_writer(std::uint64_t timestamp, std::span<const std::uint8_t> bytes) {
    if (!file_) return;
    // The span points into the stream's payload, while the write is queued, so the writer gets its
    // own copy of the bytes.
    if (in_.write_frame(*file_, timestamp, Bytes(bytes.begin(), bytes.end()))) return;
    ++dropped_;
    // Thins out the warnings while the writer stays busy: 20 refused frames warn at 1, 2, 4, 8 and
    // 16.
    if (is_power_of_two(dropped_)) {
      OVIX_LOG_WARN(kDeviceTarget, "[{}] Device log file writer busy: {} frame(s) dropped so far",
                    name(), dropped_);
    }
  }

  void on_text_frame(std::span<const std::uint8_t> bytes) {
    auto entry = parse_log_frame_v1(bytes);
    if (!entry) {
      OVIX_LOG_WARN(kDeviceTarget, "[{}] Rejected malformed version-1 UTF-8 log frame", name());
      return;
    }
    // Saves the payload without the frame's header; the timestamp taken from that header travels
    // beside it.
    hand_to_writer(entry->timestamp, log_frame_v1_payload(bytes));
    OVIX_LOG_INFO(kDeviceLogEntryTarget, "[{}] [{}] {}", name(), entry->level,
                  base::escape_controls(entry->message));
    (void)publish_device_log_entry(in_.state->hub(), *entry);
  }

  /// The decoder from the firmware ELF, unless the device's slot holds one already; false when
  /// cancelled. A failed download or parse leaves the frames saved but not decoded.
  asio::awaitable<bool> load_decoder(const base::channel::CancellationToken& cancel) {
    const std::shared_ptr<DecoderSlot>& slot = in_.state->decoder_slot();
    {
      // Released before the fetch is awaited. A mutex held over a suspension would block other
      // users of the slot for that long and might be unlocked on a different thread.
      std::lock_guard lock(slot->mutex);
      if (slot->decoder != nullptr) co_return true;
    }
    auto elf = co_await fetch_elf_within(in_, cancel);
    // None can only mean cancelled here, since `fetch_elf_within` turns a timeout and a stopped
    // lookup into errors.
    if (!elf) co_return false;
    if (!*elf) {
      OVIX_LOG_WARN(kDeviceTarget,
                    "[{}] Failed to download ELF for {} v{}: {}. Logs saved but not decoded.",
                    name(), in_.type_code, in_.firmware_version, elf->error());
    } else if (auto decoder = in_.load_decoder(**elf); !decoder) {
      OVIX_LOG_WARN(kDeviceTarget, "[{}] Failed to parse ELF: {}. Logs saved but not decoded.",
                    name(), decoder.error());
    } else {
      {
        // The ELF has been parsed by now, outside the lock; only the exchange of the pointer needs
        // it.
        std::lock_guard lock(slot->mutex);
        slot->decoder = std::move(*decoder);
      }
      OVIX_LOG_INFO(kDeviceTarget, "[{}] ELF loaded, device log decoding enabled", name());
    }
    // Also reached after a warning: without a decoder the run carries on saving frames.
    co_return true;
  }

  void decode_and_publish(std::uint64_t timestamp, std::span<const std::uint8_t> data) {
    const std::shared_ptr<DecoderSlot>& slot = in_.state->decoder_slot();
    std::optional<Result<DeviceLogEntry, std::string>> decoded;
    {
      // The decoder is used under the slot's lock, and its result is carried out so that logging
      // and publishing happen unlocked.
      std::lock_guard lock(slot->mutex);
      if (slot->decoder) decoded.emplace(slot->decoder->decode(timestamp, data));
    }
    // No decoder was loaded. The frame has already gone to the writer, and there is no entry to
    // publish.
    if (!decoded) return;
    if (!*decoded) {
      OVIX_LOG_DEBUG(kDeviceTarget, "[{}] defmt decode error: {}", name(), decoded->error());
      return;
    }
    const DeviceLogEntry& entry = **decoded;
    OVIX_LOG_INFO(kDeviceLogEntryTarget, "[{}] [{}] {}", name(), base::escape_controls(entry.level),
                  base::escape_controls(entry.message));
    // The hub returns how many live receivers got the entry; zero means that it is there for
    // replay alone.
    const std::size_t receivers = publish_device_log_entry(in_.state->hub(), entry);
    if (receivers > 0) {
      OVIX_LOG_DEBUG(kDeviceTarget, "[{}] Broadcast log entry to {} receiver(s)", name(),
                     receivers);
    } else {
      OVIX_LOG_DEBUG(kDeviceTarget, "[{}] Stored log entry for replay (no live receivers)", name());
    }
  }

  const DeviceLogInputs& in_;
  const DeviceLogMode mode_;
  std::optional<std::filesystem::path> file_;
  // Refused frames in this run; a new run starts again from zero, and so do its warnings.
  std::uint64_t dropped_ = 0;
  bool elf_attempted_ = false;
  std::uint64_t frames_ = 0;
};

}  // namespace

// Both parameters are taken by value so that they live in the coroutine frame. The references to
// them below, in `name` and in `run`, then hold across each suspension.
asio::awaitable<void> device_log_task(DeviceLogInputs in, base::channel::CancellationToken cancel) {
  using namespace asio::experimental::awaitable_operators;
  const std::string& name = in.device_name;
  OVIX_LOG_DEBUG(kDeviceTarget, "[{}] Log loader task started", name);
  const std::optional<DeviceLogMode> mode = co_await read_log_mode(in, cancel);
  // Leaves without the closing debug line, which is logged only by a run that had its stream open.
  if (!mode) co_return;
  const std::shared_ptr<client::StreamReceiver> stream = co_await open_log_stream(in, cancel);
  if (!stream) co_return;

  LogRun run(in, *mode);
  OVIX_LOG_INFO(kDeviceTarget, "[{}] Device log load started (type={}, version={})", name,
                in.type_code, in.firmware_version);
  for (;;) {
    // On the loader's own strand (`BackgroundTask`).
    auto next = co_await (cancel.async_wait() || stream->async_recv());
    // Index 0 is the cancellation branch, index 1 a frame or a receive error.
    if (next.index() == 0) {
      OVIX_LOG_INFO(kDeviceTarget, "[{}] Device log subscription cancelled (restart or disconnect)",
                    name);
      break;
    }
    auto& item = std::get<1>(next);
    if (!item) {
      if (item.error().code == base::channel::ChannelErrc::Closed) {
        OVIX_LOG_INFO(kDeviceTarget, "[{}] Device log ended (disconnected)", name);
        break;
      }
      // Anything but a closed channel leaves the stream usable. After a lag the missed frames are
      // gone, the count goes into the message, and reading continues with what comes next.
      const std::string why = item.error().code == base::channel::ChannelErrc::Lagged
                                  ? client::ClientError::lagged(item.error().missed).message()
                                  : std::string(base::channel::to_string(item.error().code));
      OVIX_LOG_DEBUG(kDeviceTarget, "[{}] Log recv error: {}", name, why);
      continue;
    }
    // Owns the bytes for as long as `on_frame` is suspended, since the span passed to it only
    // points at them.
    const client::StreamBytes payload = std::move(*item);
    if (!co_await run.on_frame(std::span<const std::uint8_t>(*payload), cancel)) break;
  }
  OVIX_LOG_DEBUG(kDeviceTarget, "[{}] Log subscription task ended", name);
}

void start_device_log(const OvixDevice& device) {
  const std::shared_ptr<client::ClientManager>& connection = device.connection();
  const std::string& name = connection->alias();
  auto log = connection->find_resource_info(kLogPath);
  // Both the resource and its subscribe access are needed; a "log" that is listed without that
  // access is skipped, and no state is created for the device.
  if (!log || (log->access & client::kAccessSub) == 0) {
    OVIX_LOG_DEBUG(kDeviceTarget, "[{}] Device does not have /log topic, skipping log subscription",
                   name);
    return;
  }
  auto state = device_log_state(device.serial_number());
  // Tested before the record is taken below, because taking it is also how `stop_device_log` ends
  // a live run.
  if (state->task().running()) {
    OVIX_LOG_DEBUG(kDeviceTarget, "[{}] Log subscription task is still running, not restarting it",
                   name);
    return;
  }
  state->task().take();  // a finished run's record
  // Cleared before the new task is spawned, so that entries of the new run cannot be lost with
  // those of the old one.
  state->hub().clear_replay();
  OVIX_LOG_INFO(kDeviceTarget, "[{}] Loading device log", name);
  // Passes a copy of the state pointer, as the state is still needed below to record the new task.
  DeviceLogInputs inputs = device_log_inputs_for(device, state);
  OVIX_LOG_DEBUG(kDeviceTarget, "[{}] About to spawn log loader async task", name);
  // The lambda is mutable because it moves the inputs into the coroutine, so it can be run only
  // once.
  state->task().replace(BackgroundTask::spawn(
      device_task_runtime(*connection), name,
      [inputs = std::move(inputs)](base::channel::CancellationToken cancel) mutable {
        return device_log_task(std::move(inputs), std::move(cancel));
      }));
}

void stop_device_log(const std::string& device_key) {
  // Looks the state up without creating it, so stopping an unknown device does nothing.
  auto state = find_device_log_state(device_key);
  if (!state) return;
  state->task().take();
}

void reset_device_log_for_reconnect(const OvixDevice& device) {
  if (!find_device_log_state(device.serial_number())) return;
  // The stop must come before the reset: it finds the running task through the state recorded
  // under this serial number.
  stop_device_log(device.serial_number());
  reset_device_log_state(device.serial_number());
  OVIX_LOG_DEBUG(kDeviceTarget, "[{}] Reset log subscription state for reconnect",
                 device.device_name());
}

}  // namespace ovix::sdk
