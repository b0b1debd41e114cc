#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel/broadcast.hpp"
#include "base/channel/oneshot.hpp"
#include "base/channel/queue.hpp"
#include "base/result.hpp"
#include "client/error.hpp"

namespace ovix::client {

/// One whole stream message, shared by every subscriber of its stream.
using StreamBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
using StreamSender = base::channel::BroadcastSender<StreamBytes>;
using StreamReceiver = base::channel::BroadcastReceiver<StreamBytes>;

/// What a request's reply slot receives: the raw reply datagram (only its header has been
/// looked at), or the error that ended the request.
using ReplyResult = Result<std::vector<std::uint8_t>, ClientError>;
/// What a plain send's result slot receives.
using SendOutcome = Result<void, ClientError>;

/// Counters of one connection's message layer, written by its actor and read by anyone.
struct MessageStats {
  std::atomic<std::uint64_t> requests{0};         ///< requests registered
  std::atomic<std::uint64_t> retransmissions{0};  ///< request frames sent again
  std::atomic<std::uint64_t> timeouts{0};         ///< retransmitted requests that timed out
  std::atomic<std::uint64_t> stream_crc_errors{0};  ///< stream frames dropped for a bad CRC
};

/// Which end of a request counts its time-out: the actor, when the request's retransmissions
/// run out, or the requester, when its own deadline passes first (the two fall due together).
/// Whichever comes first counts it; the other does not.
class TimeoutClaim {
 public:
  /// Runs `record` (which counts and logs the time-out) when neither end has claimed the
  /// time-out yet, and returns true. An end that finds the other one recording waits until it
  /// has, so that whatever it returns to its caller is seen after the count.
  template <class Record>
  bool record_once(Record&& record) {
    std::uint8_t expected = kOpen;
    if (state_.compare_exchange_strong(expected, kRecording, std::memory_order_acq_rel)) {
      record();
      state_.store(kRecorded, std::memory_order_release);
      return true;
    }
    while (state_.load(std::memory_order_acquire) == kRecording) std::this_thread::yield();
    return false;
  }

 private:
  static constexpr std::uint8_t kOpen = 0, kRecording = 1, kRecorded = 2;
  std::atomic<std::uint8_t> state_{kOpen};
};

/// The units of the actor's command channel.
struct MessageCommand {
  /// Register as pending, track for retransmission, send.
  struct Request {
    std::uint32_t seq = 0;
    std::vector<std::uint8_t> bytes;
    base::channel::OneshotSender<ReplyResult> reply;
    /// Shared with the requester when both may see the request time out; else none.
    std::shared_ptr<TimeoutClaim> timeout;
  };
  /// Send once; report only the send result.
  struct Send {
    std::vector<std::uint8_t> bytes;
    base::channel::OneshotSender<SendOutcome> result;
  };
  /// Send the request of the blocking waiter `seq` (its thread could not send it itself);
  /// a failed send ends that waiter.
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

  std::variant<Request, Send, SendWaiting, Received, RegisterStream, UnregisterStream, Shutdown>
      kind;
};

using CommandSender = base::channel::QueueSender<MessageCommand>;
using CommandReceiver = base::channel::QueueReceiver<MessageCommand>;

}  // namespace ovix::client
