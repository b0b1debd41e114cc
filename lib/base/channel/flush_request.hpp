#pragma once

// The flush barrier of a writer thread: a request that travels in the writer's queue behind the
// records queued before it, and that the writer answers once those records are written. Waiting
// for the answer is waiting until everything queued before the request is written.

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "base/channel/oneshot.hpp"

namespace ovix::base::channel {

class FlushRequest;
std::pair<FlushRequest, OneshotReceiver<bool>> make_flush_request();

/// The writer's side of one flush request. Move-only; dropped unanswered (a writer that ends,
/// a queue that refused it), it ends its waiter's wait at once.
class FlushRequest {
 public:
  FlushRequest(FlushRequest&&) noexcept = default;
  FlushRequest& operator=(FlushRequest&&) noexcept = default;
  FlushRequest(const FlushRequest&) = delete;
  FlushRequest& operator=(const FlushRequest&) = delete;

  /// Answers the waiter: `written` true once every record queued before the request is
  /// written, false when the writer could not write them all.
  void done(bool written = true) noexcept {
    try {
      (void)answer_.send(written);
    } catch (...) {
      // A lock that failed: the waiter's time runs out instead.
    }
  }

 private:
  friend std::pair<FlushRequest, OneshotReceiver<bool>> make_flush_request();
  explicit FlushRequest(OneshotSender<bool> answer) : answer_(std::move(answer)) {}

  OneshotSender<bool> answer_;
};

/// A new flush request, and the receiver of its answer: the writer's answer (true: written),
/// `Closed` once the request was dropped unanswered.
inline std::pair<FlushRequest, OneshotReceiver<bool>> make_flush_request() {
  auto [answer, answered] = make_oneshot<bool>();
  return {FlushRequest(std::move(answer)), std::move(answered)};
}

/// What a writer's queue did with an offered flush request.
enum class FlushOffer { Queued, Full, Closed };

/// How often `await_flush` offers a fresh request to a full queue.
inline constexpr std::chrono::milliseconds kFlushRetry{1};

/// Offers a fresh flush request to the writer through `offer` (called with a `FlushRequest`,
/// which it puts in the writer's queue, giving back what the queue did) and waits until the
/// writer answered it, `timeout` at most in all; a full queue is offered a fresh request every
/// `kFlushRetry` meanwhile. True once the writer answered that the records are written; false
/// when it answered that they are not, the time ran out, the queue was closed, or the request
/// was dropped unanswered. Never throws (a failure to make the
/// request, or one that `offer` throws, is false), so that a destructor may flush.
template <class Offer>
bool await_flush(std::chrono::milliseconds timeout, Offer&& offer) noexcept {
  using Clock = std::chrono::steady_clock;
  try {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto [request, answered] = make_flush_request();
      switch (offer(std::move(request))) {
        case FlushOffer::Queued: {
          // An answer already there counts, also once the time is up.
          auto got = answered.recv_for(std::max(deadline - Clock::now(), Clock::duration::zero()));
          return got.has_value() && *got;
        }
        case FlushOffer::Closed:
          return false;
        case FlushOffer::Full:
          if (Clock::now() >= deadline) return false;
          std::this_thread::sleep_for(kFlushRetry);
          break;
      }
    }
  } catch (...) {
    return false;
  }
}

}  // namespace ovix::base::channel
