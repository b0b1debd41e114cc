// The snapshot reader of snapshot_read.hpp: the head, then the windows in order, each exchange
// checked before its bytes go to the sink, and the error texts of the exports built on it.

#include "sdk/device_log/snapshot_read.hpp"

#include <algorithm>

#include "core/compact/compact.hpp"

namespace ovix::sdk {
namespace {

using Kind = SnapshotError::Kind;

// Status byte of a chunk reply, as the switch in read_window tells them apart. A value outside
// these four is reported to the sink and ends the read as Malformed.
constexpr std::uint8_t kStatusOk = 0x01;
constexpr std::uint8_t kStatusOffsetOutOfRange = 0xFD;
constexpr std::uint8_t kStatusSnapshotInvalidated = 0xFE;
constexpr std::uint8_t kStatusDeviceError = 0xFF;

// For the kinds that carry neither a wrapped SDK error nor a text of their own.
tl::unexpected<SnapshotError> failure(Kind kind) { return fail(SnapshotError{kind, {}, {}}); }

tl::unexpected<SnapshotError> sdk_failure(SdkError error) {
  return fail(SnapshotError{Kind::Sdk, std::move(error), {}});
}

// How a window's read ended: its bytes delivered, or the snapshot invalidated.
enum class Window { Delivered, Restart };

// Holds references only, so its four arguments must outlive it. The counters are added to and not
// reset here: the restart budget is whole only when the caller passes counters that start at zero.
class Reader {
 public:
  Reader(const SnapshotAccess& device, const SnapshotProtocol& protocol, SnapshotSink& sink,
         SnapshotCounters& counters)
      : device_(device), protocol_(protocol), sink_(sink), counters_(counters) {}

  // The loop is bounded by read_window, which counts invalidations and fails once the budget is
  // spent. The sink is started only after a head has passed its checks, so a refused head leaves
  // it untouched.
  Result<void, SnapshotError> run() {
    for (;;) {  // one pass per snapshot; an invalidation begins again with a new head
      auto head = read_head();
      if (!head) return fail(std::move(head.error()));
      if (auto started = sink_.start(*head); !started) return started;
      auto pass = read_windows(*head);
      if (!pass) return fail(std::move(pass.error()));
      if (*pass == Window::Delivered) return {};
    }
  }

 private:
  // A null flag means the read cannot be cancelled. The flag is polled between exchanges, so a GET
  // already under way is not cut short.
  bool cancelled() const { return protocol_.cancelled && protocol_.cancelled->load(); }

  // A reply as the chunk and head parsers take it.
  std::optional<Bytes> unwrap(Bytes reply) const {
    // Raw replies pass through unchanged. A reply that does not decode as a compact sequence gives
    // none, which both callers turn into Malformed.
    if (!protocol_.byte_sequences) return reply;
    auto bytes = core::compact_decode<std::vector<std::uint8_t>>(reply);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }

  Result<SnapshotHead, SnapshotError> read_head() {
    if (cancelled()) return failure(Kind::Cancelled);
    // A set head_offered has two effects: it is asked before the GET, and it makes a PathNotFound
    // from that GET mean Unsupported, since an offered head may still turn out to be missing.
    const bool may_be_missing = static_cast<bool>(protocol_.head_offered);
    if (may_be_missing && !protocol_.head_offered()) return failure(Kind::Unsupported);
    auto reply = device_.get(protocol_.head_path);
    if (!reply) {
      if (may_be_missing && reply.error().kind() == SdkError::Kind::PathNotFound) {
        return failure(Kind::Unsupported);
      }
      return sdk_failure(std::move(reply.error()));
    }
    const auto bytes = unwrap(std::move(*reply));
    const auto head = bytes ? parse_flash_head(*bytes) : std::nullopt;
    if (!head) return failure(Kind::Malformed);
    // Recorded before the size check, so the counters show the announced size even when it is
    // refused as too large.
    counters_.byte_count = head->total;
    // A device's announced size is checked before anything is read or reserved for it.
    if (head->total > kSnapshotMaxBytes) return failure(Kind::Malformed);
    // record_size is a divisor and must not be 0. With 70 bytes announced and records of 34, 2
    // bytes are left over and 68 are readable. A total below one record leaves 0 readable, and the
    // pass then ends as delivered without asking for a window.
    const std::uint32_t partial = head->total % protocol_.record_size;
    if (partial != 0) sink_.partial_record(head->total);
    return SnapshotHead{head->sid, head->total, head->total - partial};
  }

  Result<Window, SnapshotError> read_windows(const SnapshotHead& head) {
    for (std::uint32_t offset = 0; offset < head.readable;) {
      if (cancelled()) return failure(Kind::Cancelled);
      // The minimum is taken in 32 bits and cannot exceed the 16-bit window, so the cast loses
      // nothing. With 150 readable bytes and a window of 100, the lengths are 100 and then 50. The
      // window must be above 0 for the offset to advance.
      const auto length = static_cast<std::uint16_t>(
          std::min<std::uint32_t>(protocol_.window, head.readable - offset));
      auto read = read_window(ChunkWindow{head.sid, offset, length}, head.byte_count);
      if (!read) return fail(std::move(read.error()));
      // The offset is dropped with this pass, because bytes of an invalidated snapshot must not be
      // joined to those of the next one.
      if (!*read) return Window::Restart;
      // Advances by what was delivered, not by what was asked: if 60 of 100 bytes arrive from a
      // 150-byte snapshot, the next window is offset 60, length 90.
      offset += static_cast<std::uint32_t>(**read);
    }
    return Window::Delivered;
  }

  // One window, asked again while the device answers another one; the number of bytes
  // delivered, or none when the snapshot was invalidated.
  Result<std::optional<std::size_t>, SnapshotError> read_window(const ChunkWindow& asked,
                                                                std::uint32_t byte_count) {
    // Encoded once, since a resend asks for the same window.
    const Bytes request = encode_chunk_request(asked.sid, asked.offset, asked.length);
    // The foreign count starts anew for each window, while restarts are counted over the whole
    // read.
    for (int foreign = 0;;) {
      // The SET names the window that the following GET should answer, so a resend has to repeat
      // both, in this order.
      if (auto sent = device_.set(protocol_.request_path, request); !sent) {
        return sdk_failure(std::move(sent.error()));
      }
      auto got = device_.get(protocol_.chunk_path);
      if (!got) return sdk_failure(std::move(got.error()));
      ++counters_.round_trips;
      const auto bytes = unwrap(std::move(*got));
      const auto reply = bytes ? parse_chunk_reply(*bytes) : std::nullopt;
      if (!reply) return failure(Kind::Malformed);

      // An OK reply has its echo checked in both modes, since its bytes may belong to another
      // window. For other statuses the mode decides: 0xFE with a foreign echo is resent when the
      // echo comes first, and restarts the snapshot otherwise.
      if (protocol_.echo_before_status || reply->status == kStatusOk) {
        if (!reply->window) {
          sink_.no_echo();
        } else if (*reply->window != asked) {
          // Foreign replies 1 to 5 are each followed by a resend; the sixth ends the read as Busy.
          if (++foreign <= kSnapshotForeignResends) {
            sink_.foreign_resend(asked, *reply->window, foreign, kSnapshotForeignResends);
            continue;
          }
          sink_.foreign_gave_up(asked, *reply->window);
          return fail(SnapshotError{Kind::Busy, {}, std::string(protocol_.busy_text)});
        }
      }
      switch (reply->status) {
        case kStatusOk:
          break;
        case kStatusOffsetOutOfRange:
          return failure(Kind::OffsetOutOfRange);
        case kStatusDeviceError:
          return failure(Kind::DeviceError);
        case kStatusSnapshotInvalidated:
          // Invalidations 1 to 3 lead to a new head and the fourth fails, leaving the counter at
          // 4.
          if (++counters_.restarts > kSnapshotMaxRestarts) {
            return failure(Kind::SnapshotRetryExhausted);
          }
          sink_.restarting(counters_.restarts, kSnapshotMaxRestarts);
          return std::optional<std::size_t>();
        default:
          sink_.unknown_status(reply->status);
          return failure(Kind::Malformed);
      }

      const std::size_t size = reply->data.size();
      // Of 100 bytes asked, a reply of 60 is refused only with exact_windows, and one of 101 in
      // both modes. An empty reply must be refused in the lenient mode too, or the offset would
      // stand still and the same window be asked forever.
      const bool refused =
          protocol_.exact_windows ? size != asked.length : size == 0 || size > asked.length;
      if (refused) {
        sink_.bad_length(asked, size, byte_count);
        return failure(Kind::Malformed);
      }
      // The sink's own error is passed on as it is, and no further window is asked.
      if (auto taken = sink_.data(reply->data); !taken) return fail(std::move(taken.error()));
      return std::optional<std::size_t>(size);
    }
  }

  const SnapshotAccess& device_;
  const SnapshotProtocol& protocol_;
  SnapshotSink& sink_;
  SnapshotCounters& counters_;
};

}  // namespace

// An Sdk kind without a wrapped error still gives the bare prefix. The return after the switch
// covers a value that is no enumerator.
std::string SnapshotError::message() const {
  switch (kind) {
    case Kind::Sdk:
      return "sdk: " + (sdk ? sdk->message() : std::string());
    case Kind::SnapshotRetryExhausted:
      return "snapshot invalidated, exceeded retry budget";
    case Kind::OffsetOutOfRange:
      return "device returned offset out of range";
    case Kind::DeviceError:
      return "device returned generic device error";
    case Kind::Malformed:
      return "malformed head/chunk payload";
    case Kind::Busy:
      return text;
    case Kind::Cancelled:
      return "export cancelled";
    case Kind::Unsupported:
      return "device does not support flash log export";
    case Kind::Io:
      return "io: " + text;
  }
  return "malformed head/chunk payload";
}

// Unlike message(), this leaves out the text of Busy and Io; only a wrapped SDK error adds detail.
std::string SnapshotError::debug() const {
  switch (kind) {
    case Kind::Sdk:
      return "Sdk(" + (sdk ? sdk->debug() : std::string()) + ")";
    case Kind::SnapshotRetryExhausted:
      return "SnapshotRetryExhausted";
    case Kind::OffsetOutOfRange:
      return "OffsetOutOfRange";
    case Kind::DeviceError:
      return "DeviceError";
    case Kind::Malformed:
      return "Malformed";
    case Kind::Busy:
      return "Busy";
    case Kind::Cancelled:
      return "Cancelled";
    case Kind::Unsupported:
      return "Unsupported";
    case Kind::Io:
      return "Io";
  }
  return "Malformed";
}

Result<void, SnapshotError> read_snapshot(const SnapshotAccess& device,
                                          const SnapshotProtocol& protocol, SnapshotSink& sink,
                                          SnapshotCounters& counters) {
  return Reader(device, protocol, sink, counters).run();
}

}  // namespace ovix::sdk
