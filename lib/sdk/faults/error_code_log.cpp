/*
 * Carries error-code lines from the calling threads to a size-limited file on disk. A caller
 * formats its line, sends the same text to the ordinary log and offers the line to a bounded
 * queue. One detached thread, started lazily under the mutex of a process-wide state, takes
 * messages in order and appends them under a file lock. A flush request travels through the same
 * queue, so its answer comes after the lines accepted before it. The terminal sentences and the
 * active-code summary bypass the queue and go to the ordinary log alone.
 */
#include "sdk/faults/error_code_log.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log/log.hpp"
#include "base/text/debug_text.hpp"
#include "base/thread_name.hpp"
#include "platform/file.hpp"
#include "sdk/logs/log_dir.hpp"
#include "sdk/logs/sdk_logger.hpp"

namespace ovix::sdk {
namespace {

namespace channel = base::channel;

struct Writer {
  std::mutex mutex;
  // Tells "not tried yet" from "tried": `started` without a `sender` means that the thread could
  // not be created.
  bool started = false;
  std::optional<channel::QueueSender<ErrorCodeWriterMessage>> sender;
};

Writer& writer() {
  // Never destroyed: the writer thread may still run while the process exits.
  static Writer* instance = new Writer;
  return *instance;
}

// The process's sender, starting the writer on first use; none when it could not be started.
std::optional<channel::QueueSender<ErrorCodeWriterMessage>> writer_sender(bool start) {
  auto& w = writer();
  std::lock_guard lock(w.mutex);
  if (!w.started && start) {
    // Set before the attempt, so later lines do not retry a start that failed.
    w.started = true;
    auto [tx, rx] = channel::make_queue<ErrorCodeWriterMessage>(kErrorCodeQueueCapacity);
    try {
      std::thread thread([rx = std::move(rx)]() mutable {
        base::name_this_thread("ovix-error-history");
        run_error_code_writer(std::move(rx), kErrorCodeLogLimit);
      });
      thread.detach();
      // Stored only once the thread exists, so no line is queued without a reader. As this sender
      // is never destroyed, the loop in the thread does not see its queue close.
      w.sender = std::move(tx);
      // The process's shut-down (`flush_sdk_log`) waits for the lines queued before it.
      set_error_code_log_flush(&flush_error_code_log);
    } catch (const std::system_error&) {
      // No writer for this process: every line is dropped from now on.
    }
  }
  // Returned as a copy, so callers send without holding the mutex.
  return w.sender;
}

}  // namespace

std::filesystem::path error_code_log_path() { return sdk_log_dir() / "error_codes.log"; }

// `tm_year` counts from 1900 and `tm_mon` from 0, so 126 and 10 print as 2026-11. Escaping keeps a
// message with line breaks on one line.
std::string error_code_file_line(const std::tm& t, Level level, std::string_view message) {
  return fmt::format("[{:04}-{:02}-{:02}T{:02}:{:02}:{:02} {:<5} ovix_sdk] {}\n", t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                     base::log::level_label(level), base::escape_controls(message));
}

void append_error_code_line(const std::filesystem::path& log, std::string_view line,
                            std::uint64_t limit) {
  // Not checked: without the folder the opens below fail, and the line is lost.
  std::error_code ec;
  if (log.has_parent_path()) std::filesystem::create_directories(log.parent_path(), ec);
  // Neither file is ever reached through a symbolic link.
  auto lock = platform::open_for_append(log.string() + ".lock");
  // The lock sits on a file of its own because the log is renamed: a lock on the log would move
  // away with the old file. Each call opens the lock file anew, so threads of one process exclude
  // each other too.
  bool locked = false;
  if (lock) {
    int rc;
    // A signal can interrupt the wait, which is no reason to go on without the lock.
    do {
      rc = ::flock(lock->fd(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    locked = rc == 0;
  }
  // Measured under the lock; otherwise two processes could both see a full file, and the second
  // would move the fresh one over the older generation. With `lstat` a link is not a regular file
  // and is not renamed.
  struct stat st {};
  if (::lstat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) + line.size() > limit) {
    // The rename replaces an existing ".1", so at most one older generation remains.
    const std::string older = log.string() + ".1";
    ::rename(log.c_str(), older.c_str());
  }
  // Opened after the rename, so the line starts a new file instead of following the old one.
  if (auto file = platform::open_for_append(log)) (void)file->write_all(line);
  if (locked) ::flock(lock->fd(), LOCK_UN);
}

void run_error_code_writer(channel::QueueReceiver<ErrorCodeWriterMessage> receiver,
                           std::uint64_t limit) {
  for (;;) {
    auto message = receiver.recv();
    if (!message) return;  // every sender is gone
    if (auto* line = std::get_if<QueuedErrorCodeLine>(&*message)) {
      append_error_code_line(line->log, line->text, limit);
    } else {
      // Every line queued before the request is in the file.
      std::get<channel::FlushRequest>(*message).done();
    }
  }
}

void write_error_code_line(bool file_only, Level level, std::string_view message) {
  const std::string_view target = file_only ? kErrorCodesFileOnlyTarget : kErrorCodesTarget;
  // For the ordinary log only: `error_code_file_line` gets the raw message and does its own
  // escaping.
  const std::string escaped = base::escape_controls(message);
  OVIX_LOG(level, target, "{}", escaped);
  // Taken in the caller, so a line that waits in the queue keeps the time of its event.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  auto sender = writer_sender(true);
  if (!sender) return;
  // The directory of this moment: one set since the writer started moves the lines from now on.
  (void)sender->try_send(
      QueuedErrorCodeLine{error_code_log_path(), error_code_file_line(local, level, message)});
}

void write_error_code_lines(std::span<const CodeLine> lines) {
  for (const auto& line : lines) write_error_code_line(line.file_only, line.level, line.message);
}

void emit_terminal_only(std::span<const std::pair<Level, std::string>> entries) {
  for (const auto& [level, message] : entries) {
    const auto n = static_cast<unsigned>(level);
    if (n < 1 || n > 4) continue;
    const std::string escaped = base::escape_controls(message);
    OVIX_LOG(level, kErrorCodesTerminalTarget, "{}", escaped);
  }
}

void flush_error_code_log(std::chrono::milliseconds timeout) noexcept {
  std::optional<channel::QueueSender<ErrorCodeWriterMessage>> sender;
  // An exception that left this `noexcept` function would end the process.
  try {
    // A flush must not start a writer just to wait for it.
    sender = writer_sender(false);
  } catch (const std::exception&) {
    return;  // a lock that failed: nothing is waited for
  }
  if (!sender) return;
  (void)channel::await_flush(timeout, [&sender](channel::FlushRequest request) {
    // The request queues behind the lines already accepted. A full queue and a closed one are
    // reported apart, since only the first can still make room.
    auto sent = sender->try_send(ErrorCodeWriterMessage{std::move(request)});
    if (sent) return channel::FlushOffer::Queued;
    return sent.error().code == channel::ChannelErrc::Full ? channel::FlushOffer::Full
                                                           : channel::FlushOffer::Closed;
  });
}

void log_hand_code_events(std::string_view device_name, std::span<const CodeEvent> events) {
  write_error_code_lines(hand_code_event_lines(device_name, events));
  const auto sentences =
      code_sentences(kHandCodes, device_name, hand_sentence_events(events),
                     [](std::uint8_t id) { return hand_component_log_label(id); });
  emit_terminal_only(sentences);
}

void log_active_code_summary(const CodeDevice& device, std::string_view device_name,
                             std::span<const CodePair> pairs) {
  // Without a summary nothing is logged.
  if (auto summary = summarize_active_codes(device, device_name, pairs)) {
    const std::string escaped = base::escape_controls(summary->second);
    OVIX_LOG(summary->first, kErrorCodesTarget, "{}", escaped);
  }
}

}  // namespace ovix::sdk
