#pragma once

// The topic subscription command's waits over a typed subscription: the three-way wait for the
// next message (Ctrl+C, the wait's time limit, the next message, tried from a random start),
// the two-way wait after an elapsed limit (Ctrl+C before the liveness probe), and the texts the
// command ends with. The waits work on undecoded payloads; `sub_wait_step` and `sub_wait_next`
// only decode, and are defined in sub_wait_impl.hpp for the files that wait on a typed
// subscription.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "base/result.hpp"
#include "sdk/error.hpp"
#include "sdk/subscription_hub/subscription.hpp"

namespace ovix::sdk {

/// The command's one Ctrl+C wait, shared by every wait state of the command. Its listener is
/// started by the first wait that polls it and stays registered for the rest of the command,
/// so a Ctrl+C that comes while a message is being printed is seen by the next wait. It
/// completes once: with success after a Ctrl+C, or with the error of the registration.
class InterruptSource {
 public:
  using ListenerResult = Result<void, std::error_code>;
  using Listener = std::function<asio::awaitable<ListenerResult>()>;

  explicit InterruptSource(Listener listener);
  /// Stops a listener still waiting.
  ~InterruptSource();
  InterruptSource(const InterruptSource&) = delete;
  InterruptSource& operator=(const InterruptSource&) = delete;

  /// Starts the listener on `executor` unless it was started already.
  void start(const asio::any_io_executor& executor);
  /// The listener's result once it has completed.
  std::optional<ListenerResult> result() const;
  /// Completes once the listener has completed (at once when it had already).
  asio::awaitable<void> completed() const;
  /// Calls `callback` once the listener has completed (at once, on this thread, when it had
  /// already), from the listener's thread, unless `owner` is gone by then. It must be quick
  /// and may not block. Callbacks of owners that are gone are dropped at the next call.
  void on_completed(std::weak_ptr<void> owner, std::function<void()> callback);

  struct Shared;

 private:
  Listener listener_;
  std::shared_ptr<Shared> shared_;
};

/// The interrupt source completed: the listener's result (an error when registering for Ctrl+C
/// failed, which the command reports as an internal error).
struct SubWaitInterrupted {
  InterruptSource::ListenerResult listener;
};
/// The wait's time limit has passed.
struct SubWaitDeadlineElapsed {};
/// The message source completed: the decoded message, or why receiving ended ("Stream
/// closed", "Device disconnected", or the decoding failure).
template <class T>
struct SubWaitReceived {
  Result<T, SdkError> value;
};
/// Every source had completed before the step: a state used past its outcome.
struct SubWaitAllBranchesDisabled {};

template <class T>
using SubWaitEvent = std::variant<SubWaitInterrupted, SubWaitDeadlineElapsed, SubWaitReceived<T>,
                                  SubWaitAllBranchesDisabled>;

class SubWaitWakeups;

/// Bits of `SubWaitState::disabled`.
inline constexpr std::uint8_t kInterruptBranch = 1;
inline constexpr std::uint8_t kDeadlineBranch = 2;
inline constexpr std::uint8_t kMessageBranch = 4;

/// The state of one wait, built afresh for every wait: no source completed, the time limit not
/// started (it counts from the wait's first step), the receive not started. Only the interrupt
/// source is shared between waits. `limit`: none waits without a time limit. This part knows
/// nothing of the message type: the waiting works on undecoded payloads.
class SubWaitCore {
 public:
  SubWaitCore(InterruptSource& interrupt, std::optional<std::chrono::nanoseconds> limit,
              MessageChannel& channel)
      : interrupt(&interrupt), limit(limit), channel(&channel) {}

  /// Sources that have completed in this state (`kInterruptBranch`, ...); never polled again.
  std::uint8_t disabled = 0;
  InterruptSource* interrupt;
  std::optional<std::chrono::nanoseconds> limit;
  /// The instant the time limit ends, once the time-limit source was first polled (the far
  /// future when it cannot be represented; none without a limit).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool deadline_started = false;
  MessageChannel* channel;
  bool receive_started = false;
  /// A message that a suspended wait took from the channel (undecoded), delivered by the next
  /// step.
  std::optional<Result<HubMessage, SdkError>> taken;
  /// The command's wake-ups, shared by its waits (none: a suspended wait sets up its own).
  SubWaitWakeups* wakeups = nullptr;
};

/// What wakes a suspended wait, made once per command and shared by all its waits, so that a
/// wait is one receive on the channel and nothing else: the command's Ctrl+C wait and a
/// time-limit alarm that live as long as the command end the pending receive (taking nothing)
/// when their source may have completed, and the woken wait steps again. The alarm is armed
/// once per time limit, not once per wait: it sleeps until the deadline of the wait in
/// progress, or one limit ahead when no deadline is pending (no later wait can end sooner),
/// and a wait publishes its deadline by a store. A wake only asks the wait to step again: the
/// step alone decides the outcome.
class SubWaitWakeups {
 public:
  /// `channel` and `interrupt` must outlive this object; `limit` as in `SubWaitCore`.
  SubWaitWakeups(InterruptSource& interrupt, MessageChannel& channel,
                 std::optional<std::chrono::nanoseconds> limit);
  /// Stops the alarm and the Ctrl+C callback; neither touches the channel afterwards.
  ~SubWaitWakeups();
  SubWaitWakeups(const SubWaitWakeups&) = delete;
  SubWaitWakeups& operator=(const SubWaitWakeups&) = delete;

  /// Starts the alarm (on a strand of `executor`) and the Ctrl+C callback, unless started.
  void start(const asio::any_io_executor& executor);
  /// A wait's step is about to poll its sources: a wake from before is spent.
  void clear();
  /// The deadline of the wait in progress (none: no time limit).
  void publish(std::optional<std::chrono::steady_clock::time_point> deadline);
  /// The suspended wait: the next message (or why receiving ended), or none when woken.
  asio::awaitable<std::optional<Result<HubMessage, SdkError>>> receive();

  struct Shared;

 private:
  MessageChannel* channel_;
  std::shared_ptr<Shared> shared_;
  InterruptSource* interrupt_;
  bool started_ = false;
};

/// `SubWaitCore` over a typed subscription, which decodes what the wait receives.
template <class T>
class SubWaitState : public SubWaitCore {
 public:
  SubWaitState(InterruptSource& interrupt, std::optional<std::chrono::nanoseconds> limit,
               Subscription<T>& subscription)
      : SubWaitCore(interrupt, limit, subscription), subscription(&subscription) {}

  Subscription<T>* subscription;
};

/// The outcome of a wait before its message is decoded: `SubWaitEvent`'s alternatives with the
/// received payload (or why receiving ended) in place of the value.
using UntypedSubWaitEvent = std::variant<SubWaitInterrupted, SubWaitDeadlineElapsed,
                                         Result<HubMessage, SdkError>, SubWaitAllBranchesDisabled>;

/// One step of the wait, without waiting: none when no source is ready (nothing taken), else
/// the outcome of the first ready source in the order that starts at an index drawn anew from
/// 0, 1, 2 (0 Ctrl+C, 1 time limit, 2 message). A message that the suspended wait took (it
/// completed first) is delivered before the others are tried, so that no message is lost. Also
/// none, with every source untouched, when the thread's cooperative budget is spent
/// (`sub_wait_next` then yields before stepping again). The interrupt listener is started on
/// `executor` by its first poll.
std::optional<UntypedSubWaitEvent> sub_wait_step_untyped(SubWaitCore& state,
                                                         const asio::any_io_executor& executor);
/// The three-way wait after a step that gave nothing: suspends until one of the sources may
/// have progressed (or yields once, when the budget is spent), then steps again, until a source
/// completes. A message is taken from the channel only by the outcome that delivers it. The
/// suspension is one receive, ended by the state's wake-ups (of its own when the state has
/// none). Run on the caller's executor.
asio::awaitable<UntypedSubWaitEvent> sub_wait_resume_untyped(SubWaitCore& state);

/// `sub_wait_step_untyped` with the message decoded as a T.
template <class T>
std::optional<SubWaitEvent<T>> sub_wait_step(SubWaitState<T>& state,
                                             const asio::any_io_executor& executor);

/// The three-way wait: steps until a source completes, suspending between steps until one of
/// them may have progressed (`sub_wait_resume_untyped`), the message decoded as a T. Run on the
/// caller's executor.
template <class T>
asio::awaitable<SubWaitEvent<T>> sub_wait_next(SubWaitState<T>& state);

/// The liveness probe answered: true when the device is online.
struct ProbeAnswered {
  bool online;
};
using TimeoutWaitEvent =
    std::variant<SubWaitInterrupted, ProbeAnswered, SubWaitAllBranchesDisabled>;

/// The state of the wait after an elapsed time limit: bit 0 the interrupt source, bit 1 the
/// probe. `probe` is the command's liveness probe, started by this wait.
class TimeoutWaitState {
 public:
  TimeoutWaitState(InterruptSource& interrupt, std::function<asio::awaitable<bool>()> probe)
      : interrupt(&interrupt), probe(std::move(probe)) {}

  std::uint8_t disabled = 0;
  InterruptSource* interrupt;
  std::function<asio::awaitable<bool>()> probe;
};

/// The two-way wait after an elapsed time limit: Ctrl+C is always tried before the probe.
asio::awaitable<TimeoutWaitEvent> sub_wait_after_timeout(TimeoutWaitState& state);

/// The number of outcomes a task's steps may give in a row before a step yields once (so a
/// flood of ready messages does not hold a worker thread).
inline constexpr int kCooperativeBudget = 128;
/// The calling thread's budget is spent: the next step yields.
bool cooperative_budget_spent();
/// Takes one unit of the calling thread's budget (a step gave an outcome).
void consume_cooperative_budget();
/// Refills the calling thread's budget (the task has yielded or suspended).
void refill_cooperative_budget();

/// The command's end after a silent time limit: "no frame received within {}s; device is online
/// but silent" or "...; device may be offline", the limit in seconds in its shortest decimal
/// form ("5", "0.5").
std::string sub_silence_message(std::chrono::nanoseconds limit, bool online);
/// The command's end after a receive error: "stream ended after {} frames: {}", or with a
/// count "stream ended after {}/{} frames: {}".
std::string sub_stream_ended_message(std::uint64_t received, std::optional<std::uint64_t> count,
                                     std::string_view error);

}  // namespace ovix::sdk
