#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "base/channel/broadcast.hpp"
#include "base/channel/oneshot.hpp"
#include "base/channel/queue.hpp"
#include "base/recycler.hpp"
#include "base/result.hpp"
#include "client/error.hpp"

namespace ovix::client {

/// One whole stream message, shared by every subscriber of its stream.
using StreamBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
using StreamSender = base::channel::BroadcastSender<StreamBytes>;
using StreamReceiver = base::channel::BroadcastReceiver<StreamBytes>;

/// The buffers one sender of stream messages fills, message after message: those its
/// subscribers are done with come back to it. Sixteen kept cover the messages in flight at a
/// stream's pace; a buffer above 64 KiB (a rare long message) is freed rather than kept.
class StreamBuffers : public base::Recycler<std::vector<std::uint8_t>> {
 public:
  static constexpr std::size_t kKept = 16;
  static constexpr std::size_t kLargest = 64 * 1024;

  StreamBuffers() : Recycler(kKept, kLargest) {}
  /// `bytes`, copied into a buffer of this sender's, as a stream message.
  StreamBytes copy(std::span<const std::uint8_t> bytes) {
    auto buffer = take();
    buffer->assign(bytes.begin(), bytes.end());
    return share(std::move(buffer));
  }
};

/// What a plain send's result slot receives.
using SendOutcome = Result<void, ClientError>;

/// Counters of one connection's message layer, written by its actor and read by anyone.
struct MessageStats {
  std::atomic<std::uint64_t> requests{0};           ///< requests registered
  std::atomic<std::uint64_t> retransmissions{0};    ///< request frames sent again
  std::atomic<std::uint64_t> timeouts{0};           ///< retransmitted requests that timed out
  std::atomic<std::uint64_t> stream_crc_errors{0};  ///< stream frames dropped for a bad CRC
  /// Stream messages that their publishing thread handed to the actor instead of sending them
  /// itself: the stream table or the socket was taken, or the message needs fragments.
  std::atomic<std::uint64_t> publishes_handed_over{0};
};

/// The units of the actor's command channel.
struct MessageCommand {
  /// Send once; report only the send result.
  struct Send {
    std::vector<std::uint8_t> bytes;
    base::channel::OneshotSender<SendOutcome> result;
  };
  /// Send the request of the waiter `seq` (its requester could not send it itself); a failed
  /// send ends that waiter.
  struct SendWaiting {
    std::uint32_t seq = 0;
  };
  /// A datagram that a requester's thread read from the socket and that is not the reply
  /// of a blocking request: handled as if the receive loop had read it.
  struct Received {
    std::vector<std::uint8_t> datagram;
  };
  struct RegisterStream {
    std::uint16_t stream_id = 0;
    StreamSender sender;
  };
  struct UnregisterStream {
    std::uint16_t stream_id = 0;
  };
  struct Shutdown {};

  std::variant<Send, SendWaiting, Received, RegisterStream, UnregisterStream, Shutdown> kind;
};

using CommandSender = base::channel::QueueSender<MessageCommand>;
using CommandReceiver = base::channel::QueueReceiver<MessageCommand>;

}  // namespace ovix::client
