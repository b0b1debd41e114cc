/*
 * Appends framed device-log records to files from a background thread, so that callers do not wait
 * for the disk. A send stamps the record with the clock and pushes it on a bounded queue; the
 * thread pops records in order, keeps one file open at a time and writes each record as an encoded
 * frame. A flush goes through the same queue as a marker record, so reaching it means the earlier
 * records were dealt with. The free functions share one writer, published through an atomic
 * pointer so that a flush never starts it.
 */
#include "sdk/device_log/device_log_writer.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "base/channel/flush_request.hpp"
#include "base/log/log.hpp"
#include "base/thread_name.hpp"
#include "platform/file.hpp"
#include "sdk/logs/log_queue.hpp"

namespace ovix::sdk {
namespace {

/// A record to write, or a flush request (`flushed` set, nothing to write).
struct DeviceLogRecord {
  std::filesystem::path path;
  std::chrono::steady_clock::time_point queued;
  std::uint64_t value = 0;
  std::vector<std::uint8_t> payload;
  std::optional<base::channel::FlushRequest> flushed;
};

/// The process's writer once `send_device_log_frame` started it.
std::atomic<DeviceLogWriter*> g_process_writer{nullptr};

}  // namespace

std::filesystem::path device_log_file_path(const std::filesystem::path& directory,
                                           DeviceLogKind kind, DayKey day) {
  const char* prefix = kind == DeviceLogKind::Binary ? "device_" : "device_text_";
  return directory / (prefix + format_day(day) + ".bin");
}

std::optional<std::string> encode_device_log_frame(std::uint64_t value,
                                                   std::span<const std::uint8_t> payload,
                                                   std::string* error) {
  // The length field has 16 bits. Checking before any byte is built means an oversized payload
  // gives no partial frame.
  if (payload.size() > 0xFFFF) {
    if (error) *error = fmt::format("data length {} exceeds u16::MAX (65535)", payload.size());
    return std::nullopt;
  }
  std::string frame;
  frame.reserve(10 + payload.size());
  // Shifting out the lowest byte first gives little-endian order on any host: 0x0102 becomes 02 01
  // and six zero bytes.
  for (int i = 0; i < 8; ++i) frame.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  // A length of 300 (0x012C) goes out as 2C 01.
  frame.push_back(static_cast<char>(payload.size() & 0xFF));
  frame.push_back(static_cast<char>(payload.size() >> 8));
  frame.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return frame;
}

struct DeviceLogWriter::State {
  internal::LogQueue<DeviceLogRecord> queue{kDeviceLogQueueCapacity};
  Clock clock;
  std::thread thread;

  void run() {
    base::name_this_thread("ovix-devlog-writer");
    std::optional<std::filesystem::path> open_path;
    std::optional<std::filesystem::path> failed_path;
    // Read only while `failed_path` is set. It holds the failed record's queueing time, not the
    // time of the attempt.
    std::chrono::steady_clock::time_point failed_at;
    platform::File file;
    while (auto record = queue.pop_wait()) {
      // Must come before the path handling: a flush record has an empty path, which would
      // otherwise be opened as a file.
      if (record->flushed) {
        // Every record queued before the request is written.
        record->flushed->done();
        continue;
      }
      if (failed_path && record->path == *failed_path) {
        // Both times are queueing stamps, so a backlog does not shorten the pause: after a failure
        // stamped 0 s, a record stamped 29 s is dropped and one stamped 30 s tries again.
        if (record->queued - failed_at < kRetryAfter) continue;
        failed_path.reset();
      }
      if (!open_path || record->path != *open_path) {
        std::error_code ec;
        // `ec` is not read: if the folder cannot be made, the open below fails and gives the
        // warning.
        std::filesystem::create_directories(record->path.parent_path(), ec);
        auto opened = platform::open_for_append(record->path);
        if (!opened) {
          OVIX_LOG_WARN(kDeviceLogTarget, "Failed to open log file {}: {}", record->path.string(),
                        opened.error().message());
          // The previous file is given up too, so the next record for it opens it again.
          file.close();
          open_path.reset();
          failed_path = record->path;
          failed_at = record->queued;
          continue;
        }
        OVIX_LOG_DEBUG(kDeviceLogTarget, "Device log file opened: {}", record->path.string());
        file = std::move(*opened);
        open_path = record->path;
      }
      std::string error;
      auto frame = encode_device_log_frame(record->value, record->payload, &error);
      std::error_code ec;
      if (frame) ec = file.write_all(*frame);
      if (!frame || ec) {
        OVIX_LOG_WARN(kDeviceLogTarget, "Failed to write log frame to {}: {}",
                      record->path.string(), frame ? ec.message() : error);
      }
    }
  }
};

DeviceLogWriter::DeviceLogWriter(Clock clock) : state_(std::make_shared<State>()) {
  state_->clock = std::move(clock);
  try {
    state_->thread = std::thread([state = state_] { state->run(); });
  } catch (const std::exception& e) {
    // With no thread to pop records, closing the receiving end makes sends and flushes report
    // false.
    state_->queue.close_receiver();
    OVIX_LOG_WARN(
        kDeviceLogTarget,
        "Device log writer thread failed to start ({}); device logs will not be saved to file",
        e.what());
  }
}

DeviceLogWriter::~DeviceLogWriter() {
  // Must precede the join: `run` leaves its loop only when `pop_wait` returns nothing, which needs
  // the senders closed and the queue drained.
  state_->queue.close_senders();
  if (state_->thread.joinable()) state_->thread.join();
}

bool DeviceLogWriter::send(std::filesystem::path path, std::uint64_t value,
                           std::vector<std::uint8_t> payload) {
  using Push = internal::LogQueue<DeviceLogRecord>::Push;
  // The clock runs on the sending thread, so a custom one must be callable from every thread that
  // sends.
  return state_->queue.try_push(DeviceLogRecord{std::move(path), state_->clock(), value,
                                                std::move(payload)}) == Push::Queued;
}

bool DeviceLogWriter::flush(std::chrono::milliseconds timeout) noexcept {
  return base::channel::await_flush(timeout, [this](base::channel::FlushRequest request) {
    DeviceLogRecord record;
    record.flushed.emplace(std::move(request));
    return state_->queue.offer_flush(std::move(record));
  });
}

bool send_device_log_frame(std::filesystem::path path, std::uint64_t value,
                           std::vector<std::uint8_t> payload) {
  // Started on first use and kept for the process (its thread may still be writing at exit).
  static DeviceLogWriter* const writer = [] {
    auto* started = new DeviceLogWriter();
    // The release store pairs with the acquire load in `flush_device_log_frames`, so a thread that
    // sees the pointer also sees the finished writer.
    g_process_writer.store(started, std::memory_order_release);
    return started;
  }();
  return writer->send(std::move(path), value, std::move(payload));
}

void flush_device_log_frames(std::chrono::milliseconds timeout) noexcept {
  if (DeviceLogWriter* writer = g_process_writer.load(std::memory_order_acquire)) {
    (void)writer->flush(timeout);
  }
}

}  // namespace ovix::sdk
