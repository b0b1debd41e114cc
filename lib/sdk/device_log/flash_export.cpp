/*
 * Copies a device's flash log into a JSON Lines file whose final name holds an empty placeholder
 * until the whole log is written. `export_flash_log` picks the device protocol, reserves the name
 * and hands an `OutputFile` to `Exporter`. With head and chunk, `read_snapshot` drives the
 * transfer and `ChunkFrames` cuts the byte stream into frames; with record windows, `Exporter`
 * does both itself. Either way the decoded records pass through `OutputFile::write`, a replaced
 * snapshot starts the file again through `start`, and `commit` comes last.
 */
#include "sdk/device_log/flash_export.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/log/log.hpp"
#include "base/write_all.hpp"
#include "platform/atomic_write.hpp"
#include "sdk/log_targets.hpp"
#include "sdk/logs/utc_time.hpp"
#include "sdk/storage/sanitize.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;
using Kind = FlashExportError::Kind;
using Millis = std::chrono::milliseconds;

constexpr std::uint16_t kWindow = 1024;
constexpr const char* kBusyText =
    "another flash-log export is running on this device; retry once it finishes";
// Thirty pauses of 100 ms sit between 31 reads of the record state, about three seconds in all.
constexpr int kReadinessWaits = 30;
// Counted anew for each window: 30 pauses of 20 ms, then the next not-ready answer ends the export
// as `Busy`.
constexpr int kNotReadyWindowWaits = 30;
// Eight bytes of timestamp and two of payload length, both little-endian.
constexpr std::size_t kFrameHeader = 10;

FlashExportError sdk_error(SdkError error) { return {Kind::Sdk, std::move(error), {}}; }
FlashExportError io_text_error(std::string text) {
  return {Kind::Io, std::nullopt, std::move(text)};
}
FlashExportError error_of(Kind kind) {
  return {kind, std::nullopt, kind == Kind::Busy ? kBusyText : std::string()};
}

// Little-endian: the loop starts at the highest byte and shifts the others in below it, so E8 03
// followed by six zeros gives 1000. The caller must have checked that eight bytes are there from
// `at` on.
std::uint64_t u64_at(ByteView b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

// The output being written: the reserved name and its temporary sibling. Unless committed, both
// go when the object ends, so that a failed export leaves nothing that reads as an empty log.
class OutputFile {
 public:
  OutputFile(fs::path reserved, fs::path temp)
      : reserved_(std::move(reserved)), temp_(std::move(temp)) {}
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) {
      ::unlink(temp_.c_str());
      ::unlink(reserved_.c_str());
    }
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  /// Creates the temporary file, or empties it when open already.
  Result<void, FlashExportError> start() {
    if (fd_ >= 0) {
      // A restarted snapshot writes from the beginning. Truncating alone would keep the old file
      // position, and the next write would leave a gap of zero bytes before it.
      if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return io_failure();
      return {};
    }
    // Without O_EXCL, a leftover file of this name is emptied and reused; O_NOFOLLOW refuses a
    // symbolic link in its place.
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) return io_failure();
    return {};
  }

  Result<void, FlashExportError> write(std::string_view text) {
    if (const std::error_code ec = base::write_all(fd_, text)) {
      return fail(
          io_text_error(fmt::format("failed to write {}: {}", temp_.string(), ec.message())));
    }
    return {};
  }

  Result<fs::path, FlashExportError> commit() {
    // A bare file name has an empty parent path, which cannot be opened.
    const fs::path dir = reserved_.parent_path().empty() ? fs::path(".") : reserved_.parent_path();
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return fail(io_error("failed to open " + dir.string(), errno));
    const std::string from = temp_.filename().string();
    const std::string to = reserved_.filename().string();
    const auto failure = platform::commit_temporary_file(
        fd_, dir_fd, from.c_str(), dir_fd, to.c_str(), platform::Overwrite::ReplaceExisting);
    ::close(dir_fd);
    // A failure to sync the folder does not fail the export; any other step does, and the
    // destructor then removes both names.
    if (failure && failure->step != platform::CommitFailure::Step::SyncDir) {
      return fail(
          io_error(fmt::format("failed to move {} over {}", temp_.string(), reserved_.string()),
                   failure->error));
    }
    // From here the reserved name is the finished log. Without this flag the destructor would
    // delete it.
    committed_ = true;
    return reserved_;
  }

 private:
  static FlashExportError io_error(const std::string& what, int error) {
    return io_text_error(fmt::format("{}: {}", what, std::strerror(error)));
  }
  // Reads `errno`, so it must be called directly after the system call that failed.
  tl::unexpected<FlashExportError> io_failure() const {
    return fail(io_error("failed to create " + temp_.string(), errno));
  }

  fs::path reserved_;
  fs::path temp_;
  int fd_ = -1;
  bool committed_ = false;
};

// The head-and-chunk protocol's chunks: a stream of log frames, a frame cut at a chunk's end
// finished by the next chunk, written as lines as they complete.
class ChunkFrames final : public SnapshotSink {
 public:
  explicit ChunkFrames(OutputFile& out) : out_(out) {}

  Result<void, FlashExportError> start(const SnapshotHead&) override {
    // A partial frame of the earlier snapshot must go too, or the first bytes of the new one would
    // be taken for its remainder.
    buffer_.clear();
    return out_.start();
  }
  Result<void, FlashExportError> data(ByteView bytes) override {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return drain_frames();
  }

  // The flag outlives `start`, so the warning comes once per export even when the snapshot
  // restarts.
  void no_echo() override {
    if (warned_no_echo_) return;
    warned_no_echo_ = true;
    OVIX_LOG_WARN(kDeviceTarget,
                  "flash_log/chunk answered without the request echo; this device's firmware "
                  "predates it, so a concurrent export of the same device cannot be detected on "
                  "this path");
  }
  void foreign_resend(const ChunkWindow& asked, const ChunkWindow& got, int resend,
                      int max) override {
    OVIX_LOG_WARN(kDeviceTarget,
                  "flash_log/chunk answered offset {} while we asked for {}; resending ({}/{})",
                  got.offset, asked.offset, resend, max);
  }
  void foreign_gave_up(const ChunkWindow& asked, const ChunkWindow& got) override {
    OVIX_LOG_ERROR(kDeviceTarget,
                   "flash_log/chunk kept answering a foreign request (asked sid={} off={} "
                   "len={}, got sid={} off={} len={}); another export is running on this "
                   "device",
                   asked.sid, asked.offset, asked.length, got.sid, got.offset, got.length);
  }
  void bad_length(const ChunkWindow& asked, std::size_t got, std::uint32_t byte_count) override {
    if (got != 0) return;  // more than asked is refused without a word
    OVIX_LOG_ERROR(kDeviceTarget,
                   "flash_log/chunk returned OK with an empty payload at offset {} "
                   "(byte_count={}); aborting export",
                   asked.offset, byte_count);
  }
  void unknown_status(std::uint8_t status) override {
    OVIX_LOG_ERROR(kDeviceTarget, "unknown flash_log/chunk status byte: 0x{:02x}", status);
  }

 private:
  // Writes every complete frame of `buffer_` and keeps a partial one.
  Result<void, FlashExportError> drain_frames();

  OutputFile& out_;
  Bytes buffer_;
  bool warned_no_echo_ = false;
};

// Walks the buffer by header and length, then drops what was consumed in one go. With 400-byte
// frames and a first chunk of 1024 bytes, two frames are written and 224 bytes stay for the next
// call.
Result<void, FlashExportError> ChunkFrames::drain_frames() {
  std::size_t at = 0;
  // `at` moves only over frames that are fully there, so it cannot pass the buffer's end and the
  // subtraction cannot wrap.
  while (buffer_.size() - at >= kFrameHeader) {
    const ByteView rest(buffer_.data() + at, buffer_.size() - at);
    const std::size_t length = static_cast<std::size_t>(rest[8] | (rest[9] << 8));
    if (rest.size() - kFrameHeader < length) break;  // the rest comes with the next chunk
    const std::uint64_t timestamp = u64_at(rest, 0);
    // A payload that does not decode is skipped with a warning. Its length is known, so the next
    // frame is still found; the record-window path fails the export instead.
    if (auto record = decode_flash_log_payload(rest.subspan(kFrameHeader, length))) {
      // The decoder sees the payload alone, and the time stands in the frame header.
      record->timestamp_ms = timestamp;
      if (auto ok = out_.write(flash_log_json_line(*record)); !ok) return ok;
    } else {
      OVIX_LOG_WARN(kDeviceTarget,
                    "skipping bad flash-log frame at ts={}: malformed head/chunk payload",
                    timestamp);
    }
    at += kFrameHeader + length;
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
  return {};
}

class Exporter {
 public:
  Exporter(FlashLogDevice& device, const FlashExportOptions& options, OutputFile& out)
      : device_(device), options_(options), out_(out) {}

  Result<void, FlashExportError> head_and_chunk();
  Result<void, FlashExportError> record_window(std::string_view state_path,
                                               std::string_view window_path);

 private:
  void sleep(Millis pause) const {
    if (options_.sleep) {
      options_.sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
  Result<Bytes, FlashExportError> get(std::string_view path) {
    auto reply = device_.get_raw(path);
    if (!reply) return fail(sdk_error(reply.error()));
    return std::move(*reply);
  }
  Result<void, FlashExportError> set(std::string_view path, const Bytes& payload) {
    auto done = device_.set_raw(path, payload);
    if (!done) return fail(sdk_error(done.error()));
    return {};
  }

  FlashLogDevice& device_;
  const FlashExportOptions& options_;
  OutputFile& out_;
};

Result<void, FlashExportError> Exporter::head_and_chunk() {
  SnapshotAccess access;
  access.get = [this](std::string_view path) { return device_.get_raw(path); };
  access.set = [this](std::string_view path, ByteView payload) {
    return device_.set_raw(path, payload);
  };
  SnapshotProtocol protocol;
  protocol.head_path = "flash_log.head";
  protocol.request_path = "flash_log.chunk_req";
  protocol.chunk_path = "flash_log.chunk";
  protocol.window = kWindow;
  // A device without the chunk protocol has no head; the table is asked before each head.
  protocol.head_offered = [this] { return device_.has_resource("flash_log.head"); };
  protocol.busy_text = kBusyText;
  ChunkFrames frames(out_);
  SnapshotCounters counters;
  return read_snapshot(access, protocol, frames, counters);
}

Result<void, FlashExportError> Exporter::record_window(std::string_view state_path,
                                                       std::string_view window_path) {
  // Each turn is one attempt at a whole snapshot. When the device drops the snapshot, the output
  // is emptied, the state is read again for the snapshot id, and reading resumes at offset 0.
  for (std::uint32_t restarts = 0;; ++restarts) {
    if (auto ok = out_.start(); !ok) return ok;

    RecordState state;
    for (int waits = 0;; ++waits) {
      auto bytes = get(state_path);
      if (!bytes) return fail(bytes.error());
      const auto parsed = parse_record_state(*bytes);
      if (!parsed) return fail(error_of(Kind::Malformed));
      state = *parsed;
      if (state.kind != RecordState::Kind::NotReady) break;
      if (waits == kReadinessWaits) {
        return fail(sdk_error(
            SdkError::internal("flash log storage is not ready after the readiness retry budget")));
      }
      sleep(Millis(100));
    }
    if (state.kind == RecordState::Kind::NotSupported) {
      return fail(error_of(Kind::Unsupported));
    }
    if (state.kind == RecordState::Kind::DeviceError) {
      return fail(error_of(Kind::DeviceError));
    }

    std::uint64_t offset = 0;
    bool restart = false;
    while (!restart) {
      // The cast loses nothing: `offset` is held to `kSnapshotMaxBytes` before the next window is
      // asked.
      const ChunkWindow asked{state.snapshot, static_cast<std::uint32_t>(offset), kWindow};
      int foreign = 0;
      int not_ready = 0;
      // A retry sets the request again and does not just read again, because another client may
      // have set its own in between.
      for (;;) {
        if (auto ok = set(window_path, encode_window_request(asked.sid, asked.offset, kWindow));
            !ok) {
          return ok;
        }
        auto bytes = get(window_path);
        if (!bytes) return fail(bytes.error());
        const auto reply = parse_window_reply(*bytes);
        if (!reply) return fail(error_of(Kind::Malformed));
        // The echo is checked before the status. A status that answers another client's window
        // says nothing about ours, so it must not end or restart this export.
        if (reply->echo != asked) {
          if (++foreign > kSnapshotForeignResends) return fail(error_of(Kind::Busy));
          continue;
        }
        using W = WindowReply::Kind;
        if (reply->kind == W::NotReady) {
          if (++not_ready > kNotReadyWindowWaits) return fail(error_of(Kind::Busy));
          sleep(Millis(20));
          continue;
        }
        if (reply->kind == W::OffsetOutOfRange) {
          return fail(error_of(Kind::OffsetOutOfRange));
        }
        if (reply->kind == W::DeviceError) return fail(error_of(Kind::DeviceError));
        if (reply->kind == W::SnapshotInvalidated) {
          if (restarts >= kSnapshotMaxRestarts) {
            return fail(error_of(Kind::SnapshotRetryExhausted));
          }
          // Leaves the retry loop, then ends the window loop, and the outer loop counts the
          // restart.
          restart = true;
          break;
        }
        offset += reply->data.size();
        // Bounds a device that keeps sending data without ever marking a last window. Exactly
        // `kSnapshotMaxBytes` still passes.
        if (offset > kSnapshotMaxBytes) return fail(error_of(Kind::Malformed));
        ByteView data = reply->data;
        // A window must hold whole frames, so nothing is carried over as in `ChunkFrames`: a cut
        // header, a cut payload or a zero length refuses the reply.
        while (!data.empty()) {
          if (data.size() < kFrameHeader) return fail(error_of(Kind::Malformed));
          const std::size_t length = static_cast<std::size_t>(data[8] | (data[9] << 8));
          if (length == 0 || data.size() - kFrameHeader < length) {
            return fail(error_of(Kind::Malformed));
          }
          auto record = decode_flash_log_payload(data.subspan(kFrameHeader, length));
          if (!record) return fail(error_of(Kind::Malformed));
          record->timestamp_ms = u64_at(data, 0);
          if (auto ok = out_.write(flash_log_json_line(*record)); !ok) return ok;
          data = data.subspan(kFrameHeader + length);
        }
        // Tested after the frames are written, because the last window can carry data too.
        if (reply->last) return {};
        break;
      }
    }
  }
}

}  // namespace

Result<fs::path, HomeDirError> flash_log_dir() {
  return ovix_data_root().map([](fs::path root) { return root / "logs"; });
}

Result<fs::path, std::string> reserve_flash_log_file(const fs::path& dir, std::string_view a,
                                                     std::string_view b) {
  constexpr int kCandidates = 1000;
  for (int i = 1; i <= kCandidates; ++i) {
    const std::string name = i == 1 ? fmt::format("flash_{}_{}.jsonl", a, b)
                                    : fmt::format("flash_{}_{}-{}.jsonl", a, b, i);
    const fs::path path = dir / name;
    // O_EXCL makes the check and the creation one step, so two exports started in the same second
    // cannot take the same name. The empty file is the reservation.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // Only a taken name is worth another try; a missing folder, say, would fail for all the
    // candidates.
    if (errno != EEXIST) return fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  }
  return fail(fmt::format("flash_{}_{}: all {} candidate file names are taken", a, b, kCandidates));
}

Result<fs::path, FlashExportError> export_flash_log(FlashLogDevice& device,
                                                    const FlashExportOptions& options) {
  // The protocol: both record-window resources, or neither (head and chunk).
  const auto pick = [&](std::string_view dotted, std::string_view slashed) -> std::string_view {
    // The dotted name wins when both exist. The view returned points into the literals passed
    // below, so it stays valid.
    if (device.has_resource(dotted)) return dotted;
    if (device.has_resource(slashed)) return slashed;
    return {};
  };
  const std::string_view state_path = pick("log.record_state", "log/record_state");
  const std::string_view window_path = pick("log.read_record_window", "log/read_record_window");
  // Half of the record-window pair is refused before a folder or file is made.
  if (state_path.empty() != window_path.empty()) {
    return fail(error_of(Kind::Unsupported));
  }

  fs::path dir;
  if (options.directory) {
    dir = *options.directory;
  } else {
    auto home_logs = flash_log_dir();
    if (!home_logs) {
      return fail(io_text_error("cannot resolve home directory for the default export dir"));
    }
    dir = *home_logs;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return fail(io_text_error(fmt::format("failed to create {}: {}", dir.string(), ec.message())));
  }
  const auto now = options.now.value_or(std::chrono::system_clock::now());
  // "%Y-%m-%d_%H%M%S" in UTC.
  std::string stamp = format_utc_timestamp(now);  // "YYYY-MM-DDTHH:MM:SS"
  // Position 10 is the T between date and time: "2026-12-26T19:42:05" becomes "2026-12-26_194205".
  stamp[10] = '_';
  std::erase(stamp, ':');
  auto reserved = reserve_flash_log_file(dir, file_safe_name(device.device_name()), stamp);
  if (!reserved) return fail(io_text_error(reserved.error()));
  fs::path temp = *reserved;
  // Only the last extension is replaced, so "x.jsonl" gives "x.jsonl.tmp" in the same folder,
  // which the final rename relies on.
  temp.replace_extension("jsonl.tmp");

  OutputFile out(*reserved, temp);
  Exporter exporter(device, options, out);
  auto done = state_path.empty() ? exporter.head_and_chunk()
                                 : exporter.record_window(state_path, window_path);
  if (!done) return fail(done.error());
  return out.commit();
}

}  // namespace ovix::sdk
