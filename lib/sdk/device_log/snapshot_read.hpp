#pragma once

// The reading of a device snapshot over a head and chunk resources, for every export that reads
// one (the flash log's head-and-chunk protocol, the telemetry ring): the head names the snapshot
// and its size, each window is asked with a chunk request and answered by a chunk reply. The
// reader owns the checks and the bounded retries (a foreign answer is asked again up to five
// times, an invalidated snapshot is read again from a new head up to three times) and the error
// type of those exports; the caller owns the resource names, the window size, what the bytes
// mean and the words of its log.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sdk/device_log/flash_replies.hpp"
#include "sdk/error.hpp"

namespace ovix::sdk {

/// Largest snapshot read: a head announcing more is malformed (nothing is reserved for it).
inline constexpr std::uint32_t kSnapshotMaxBytes = 16u << 20;
/// Resends of a window whose reply answered another request; the next such reply is `Busy`.
inline constexpr int kSnapshotForeignResends = 5;
/// New heads after an invalidated snapshot; the next invalidation is `SnapshotRetryExhausted`.
inline constexpr std::uint32_t kSnapshotMaxRestarts = 3;

/// Why a snapshot read, or an export built on it, failed.
struct SnapshotError {
  enum class Kind : std::uint8_t {
    Sdk,
    SnapshotRetryExhausted,
    OffsetOutOfRange,
    DeviceError,
    Malformed,
    Busy,
    Cancelled,
    Unsupported,
    Io,
  };
  Kind kind = Kind::Malformed;
  std::optional<SdkError> sdk;  ///< for `Sdk`
  /// For `Io` what failed; for `Busy` the reader's own text (who may be reading meanwhile).
  std::string text;

  /// "sdk: {}", "snapshot invalidated, exceeded retry budget", "device returned offset out of
  /// range", "device returned generic device error", "malformed head/chunk payload", the busy
  /// text, "export cancelled", "device does not support flash log export", "io: {}".
  std::string message() const;
  /// The variant's name; `Sdk` adds the wrapped error's debug form in parentheses.
  std::string debug() const;
};

/// The device's resources as the reader uses them: raw GET and SET of byte payloads.
struct SnapshotAccess {
  std::function<Result<std::vector<std::uint8_t>, SdkError>(std::string_view path)> get;
  std::function<Result<void, SdkError>(std::string_view path,
                                       std::span<const std::uint8_t> payload)>
      set;
};

/// How one export's device serves its snapshot, and what the export expects of it.
struct SnapshotProtocol {
  std::string_view head_path;
  std::string_view request_path;
  std::string_view chunk_path;
  std::uint16_t window = 1024;  ///< the longest window asked
  /// Only whole records are read: the announced size rounded down to a multiple of this.
  std::uint32_t record_size = 1;
  /// The head and chunk replies come as compact byte sequences (length prefix, bytes).
  bool byte_sequences = false;
  /// Asked before each head when set: a head not offered, or one whose GET fails with
  /// PathNotFound, is `Unsupported` (else every failed GET is `Sdk`).
  std::function<bool()> head_offered;
  /// An OK reply must carry the whole window; else it may carry 1 to `length` bytes and the
  /// next window starts after them.
  bool exact_windows = false;
  /// A reply echoing another window is asked again whatever its status; else only a data
  /// reply's echo is checked and a status is taken as it comes.
  bool echo_before_status = false;
  /// Read before each head and before each window when set: a set flag is `Cancelled`.
  const std::atomic<bool>* cancelled = nullptr;
  std::string_view busy_text;  ///< the text of `Busy`
};

/// The snapshot a head names.
struct SnapshotHead {
  std::uint32_t sid = 0;
  std::uint32_t byte_count = 0;  ///< as announced
  std::uint32_t readable = 0;    ///< the whole records' bytes of `byte_count`, the bytes read
};

/// What the reader counted, as far as it got (also when it failed).
struct SnapshotCounters {
  std::uint32_t byte_count = 0;   ///< of the last head read
  std::uint32_t round_trips = 0;  ///< chunk exchanges whose GET answered, resends included
  std::uint32_t restarts = 0;     ///< invalidations by the device, the failing one included
};

/// The caller's side of a read: where the bytes go and its log. The log hooks say nothing
/// unless overridden.
class SnapshotSink {
 public:
  virtual ~SnapshotSink() = default;
  /// A (new) snapshot begins: whatever an earlier pass delivered is void.
  virtual Result<void, SnapshotError> start(const SnapshotHead& head) = 0;
  /// The next bytes of the snapshot; a failure ends the read with it.
  virtual Result<void, SnapshotError> data(ByteView bytes) = 0;

  /// The announced size is no multiple of the record size.
  virtual void partial_record(std::uint32_t /*byte_count*/) {}
  /// A data reply without the request echo (accepted: older firmware sends none).
  virtual void no_echo() {}
  /// A reply answered `got` instead of `asked`; resend `resend` of `max` follows.
  virtual void foreign_resend(const ChunkWindow& /*asked*/, const ChunkWindow& /*got*/,
                              int /*resend*/, int /*max*/) {}
  /// The replies kept answering another request; the read fails with `Busy`.
  virtual void foreign_gave_up(const ChunkWindow& /*asked*/, const ChunkWindow& /*got*/) {}
  /// An OK reply of `got` bytes for `asked`, which the protocol refuses; the read fails with
  /// `Malformed`.
  virtual void bad_length(const ChunkWindow& /*asked*/, std::size_t /*got*/,
                          std::uint32_t /*byte_count*/) {}
  /// A status byte the protocol does not know; the read fails with `Malformed`.
  virtual void unknown_status(std::uint8_t /*status*/) {}
  /// The device invalidated the snapshot; restart `restart` of `max` reads a new head.
  virtual void restarting(std::uint32_t /*restart*/, std::uint32_t /*max*/) {}
};

/// Reads the snapshot into `sink`, from the head to its last readable byte.
Result<void, SnapshotError> read_snapshot(const SnapshotAccess& device,
                                          const SnapshotProtocol& protocol, SnapshotSink& sink,
                                          SnapshotCounters& counters);

}  // namespace ovix::sdk
