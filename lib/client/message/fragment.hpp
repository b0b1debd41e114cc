#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"

namespace ovix::client {

/// Most fragments of one stream message (tracked by a 64-bit mask).
inline constexpr std::size_t kMaxFragments = 64;
/// Data bytes of every fragment but the last.
inline constexpr std::size_t kFragmentDataSize = 1024;

/// Failure of the fragmenter; shown by its variant name.
enum class FragmentError : std::uint8_t {
  BufferTooSmall = 0,
  TooManyFragments = 1,
  EncodeFailed = 2
};
std::string_view to_string(FragmentError error) noexcept;

/// Head of every STREAM_FRAGMENT payload, each field a varint, in this order.
struct FragmentHeader {
  std::uint16_t stream_id = 0;
  std::uint64_t timestamp = 0;  ///< with `stream_id`, names the message
  std::uint32_t total_len = 0;
  std::uint32_t offset = 0;  ///< fragment_index * 1024
  std::uint16_t fragment_index = 0;
  std::uint16_t total_fragments = 0;
};

/// One whole stream message, as the reassembler delivers it.
struct StreamMessage {
  std::vector<std::uint8_t> data;
  std::uint64_t timestamp = 0;
  std::uint16_t stream_id = 0;
};

/// Encodes fragment `index` of `message` as one STREAM_FRAGMENT frame into `out` (1500 bytes
/// suffice) and returns its length. Sequence number: `base_seq + index` (wrapping).
Result<std::size_t, FragmentError> build_fragment_frame(
    std::size_t fragment_size, std::uint32_t session_id, std::uint32_t base_seq,
    std::uint16_t node_id, std::uint16_t stream_id, std::uint64_t timestamp,
    std::span<const std::uint8_t> message, std::size_t index, std::span<std::uint8_t> out);

/// Cuts `message` into encoded STREAM_FRAGMENT frames, in index order.
Result<std::vector<std::vector<std::uint8_t>>, FragmentError> fragment_message(
    std::size_t fragment_size, std::uint32_t session_id, std::uint32_t base_seq,
    std::uint16_t node_id, std::uint16_t stream_id, std::uint64_t timestamp,
    std::span<const std::uint8_t> message);

/// Turns received STREAM_DATA and STREAM_FRAGMENT frames into whole messages. Owned and used
/// by one task; no locks. A message is delivered whole or not at all.
class Reassembler {
 public:
  using Clock = std::chrono::steady_clock;

  /// `timeout`: age after which an incomplete message is dropped by `expire_groups`.
  explicit Reassembler(std::chrono::nanoseconds timeout = std::chrono::seconds(5));

  /// Handles one received datagram (a whole encoded frame, already CRC-checked by the
  /// caller). Returns the message it completes, if any.
  std::optional<StreamMessage> process_frame(std::span<const std::uint8_t> datagram);

  /// Drops the groups older than the time-out, as of `now`.
  void expire_groups(Clock::time_point now = Clock::now());

  std::size_t group_count() const { return groups_.size(); }

 private:
  struct Group {
    std::vector<std::vector<std::uint8_t>> slots;
    std::uint64_t mask = 0;
    std::uint16_t received = 0;
    std::uint16_t total_fragments = 0;
    std::uint32_t total_len = 0;
    Clock::time_point created;
  };
  struct Key {
    std::uint16_t stream_id;
    std::uint64_t timestamp;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::uint64_t>()(k.timestamp * 0x9E3779B97F4A7C15ull ^ k.stream_id);
    }
  };

  std::chrono::nanoseconds timeout_;
  std::unordered_map<Key, Group, KeyHash> groups_;
};

}  // namespace ovix::client
