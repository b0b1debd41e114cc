#include "sdk/typed/sub_wait.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <limits>
#include <mutex>
#include <random>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel/watch.hpp"
#include "base/crash.hpp"
#include "base/strand.hpp"
#include "base/text/float.hpp"

namespace ovix::sdk {

struct InterruptSource::Shared {
  mutable std::mutex mutex;
  std::optional<ListenerResult> result;
  bool started = false;
  std::optional<asio::strand<asio::any_io_executor>> strand;
  asio::cancellation_signal cancel;  // used on the strand only
  base::channel::WatchSender<bool> done = base::channel::make_watch(false).first;
  /// Called once the result is in (guarded by `mutex`; emptied then).
  std::vector<std::pair<std::weak_ptr<void>, std::function<void()>>> callbacks;
};

struct SubWaitWakeups::Shared {
  /// Set by a wake; the receive gives up once it sees it. Cleared by each step.
  std::atomic<bool> woken{false};
  /// The deadline of the wait in progress (steady clock ticks), `kNoDeadline` when none is
  /// pending.
  std::atomic<std::chrono::steady_clock::rep> deadline;
  std::optional<std::chrono::nanoseconds> limit;
  std::mutex mutex;
  MessageChannel* channel = nullptr;  // guarded by `mutex`; none once stopped
  std::optional<asio::strand<asio::any_io_executor>> strand;
  // On the strand only:
  asio::steady_timer* timer = nullptr;
  bool stopped = false;
};

namespace {

asio::awaitable<void> run_listener(InterruptSource::Listener listener,
                                   std::shared_ptr<InterruptSource::Shared> shared) {
  InterruptSource::ListenerResult result = co_await listener();
  std::vector<std::pair<std::weak_ptr<void>, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(shared->mutex);
    shared->result = std::move(result);
    callbacks = std::move(shared->callbacks);
  }
  shared->done.send(true);
  for (auto& [owner, callback] : callbacks) {
    if (auto alive = owner.lock()) callback();
  }
}

thread_local int budget_left = kCooperativeBudget;

using Clock = std::chrono::steady_clock;

int draw_start() {
  thread_local std::minstd_rand generator(std::random_device{}());
  return std::uniform_int_distribution<int>(0, 2)(generator);
}

Clock::time_point deadline_after(std::chrono::nanoseconds limit) {
  const Clock::time_point now = Clock::now();
  if (limit.count() < 0) return now;
  const auto room =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
  return limit >= room ? Clock::time_point::max()
                       : now + std::chrono::duration_cast<Clock::duration>(limit);
}

constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::min();
// The shortest sleep of the alarm while no deadline is pending.
constexpr Clock::duration kShortestIdleAlarm = std::chrono::milliseconds(1);

// Ends the pending receive of the wakeups' channel, if any; the woken wait steps again.
void wake(SubWaitWakeups::Shared& shared) {
  shared.woken.store(true, std::memory_order_release);
  std::lock_guard lock(shared.mutex);
  if (shared.channel != nullptr) shared.channel->wake_receive();
}

// The time-limit alarm, on the wakeups' strand until they stop. It sleeps until the pending
// deadline, or one limit ahead when none is pending: a deadline published later is at least a
// limit ahead of its publication. A deadline found passed wakes the wait, unless a later wait
// replaced it in the meantime.
asio::awaitable<void> run_alarm(std::shared_ptr<SubWaitWakeups::Shared> shared) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  shared->timer = &timer;
  const Clock::duration idle = std::max<Clock::duration>(
      kShortestIdleAlarm,
      *shared->limit >= std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::duration::max())
          ? Clock::duration::max()
          : std::chrono::duration_cast<Clock::duration>(*shared->limit));
  while (!shared->stopped) {
    Clock::rep pending = shared->deadline.load(std::memory_order_acquire);
    const Clock::time_point now = Clock::now();
    if (pending != kNoDeadline && now.time_since_epoch().count() >= pending) {
      if (shared->deadline.compare_exchange_strong(pending, kNoDeadline)) wake(*shared);
      continue;
    }
    if (pending != kNoDeadline) {
      timer.expires_at(Clock::time_point(Clock::duration(pending)));
    } else {
      timer.expires_at(idle >= Clock::time_point::max() - now ? Clock::time_point::max()
                                                              : now + idle);
    }
    (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  shared->timer = nullptr;
}

}  // namespace

InterruptSource::InterruptSource(Listener listener)
    : listener_(std::move(listener)), shared_(std::make_shared<Shared>()) {}

InterruptSource::~InterruptSource() {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->started || shared_->result) return;
  // The listener's wait is cancelled on its own strand, where it runs.
  asio::post(*shared_->strand,
             [shared = shared_] { shared->cancel.emit(asio::cancellation_type::terminal); });
}

void InterruptSource::start(const asio::any_io_executor& executor) {
  // Every wait asks; only the first starts the listener (and makes its strand).
  std::optional<asio::strand<asio::any_io_executor>> strand;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->started) return;
    shared_->started = true;
    strand.emplace(asio::make_strand(executor));
    shared_->strand.emplace(*strand);
  }
  // The listener may run at once, on this thread: no lock is held here.
  asio::co_spawn(*strand, run_listener(listener_, shared_),
                 asio::bind_cancellation_slot(shared_->cancel.slot(), asio::detached));
}

std::optional<InterruptSource::ListenerResult> InterruptSource::result() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->result;
}

void InterruptSource::on_completed(std::weak_ptr<void> owner, std::function<void()> callback) {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->result) {
      std::erase_if(shared_->callbacks, [](const auto& entry) { return entry.first.expired(); });
      shared_->callbacks.emplace_back(std::move(owner), std::move(callback));
      return;
    }
  }
  callback();
}

SubWaitWakeups::SubWaitWakeups(InterruptSource& interrupt, MessageChannel& channel,
                               std::optional<std::chrono::nanoseconds> limit)
    : channel_(&channel), shared_(std::make_shared<Shared>()), interrupt_(&interrupt) {
  shared_->deadline.store(kNoDeadline);
  shared_->limit = limit;
  shared_->channel = &channel;
}

SubWaitWakeups::~SubWaitWakeups() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->channel = nullptr;
  }
  if (!shared_->strand) return;
  asio::post(*shared_->strand, [shared = shared_] {
    shared->stopped = true;
    if (shared->timer != nullptr) shared->timer->cancel();
  });
}

void SubWaitWakeups::start(const asio::any_io_executor& executor) {
  if (started_) return;
  started_ = true;
  std::weak_ptr<Shared> weak = shared_;
  interrupt_->on_completed(shared_, [weak] {
    if (auto shared = weak.lock()) wake(*shared);
  });
  // A limit of nothing or less never suspends a wait: its step finds it elapsed at once.
  if (!shared_->limit || shared_->limit->count() <= 0) return;
  shared_->strand.emplace(asio::make_strand(executor));
  asio::co_spawn(*shared_->strand, run_alarm(shared_), asio::detached);
}

void SubWaitWakeups::clear() {
  // A read-modify-write: it sees the wake it clears, and what came before that wake.
  (void)shared_->woken.exchange(false, std::memory_order_acq_rel);
}

void SubWaitWakeups::publish(std::optional<Clock::time_point> deadline) {
  shared_->deadline.store(deadline ? deadline->time_since_epoch().count() : kNoDeadline,
                          std::memory_order_release);
}

asio::awaitable<std::optional<Result<HubMessage, SdkError>>> SubWaitWakeups::receive() {
  return channel_->recv_message_unless(shared_->woken);
}

asio::awaitable<void> InterruptSource::completed() const {
  auto changes = shared_->done.subscribe();
  if (result()) co_return;
  (void)co_await changes.async_changed(asio::use_awaitable);
}

std::optional<UntypedSubWaitEvent> sub_wait_step_untyped(SubWaitCore& state,
                                                         const asio::any_io_executor& executor) {
  if (cooperative_budget_spent()) return std::nullopt;
  // Every source is polled below: a wake from before this step is spent.
  if (state.wakeups != nullptr) state.wakeups->clear();
  // A message that the suspended wait already took is that wait's first completed source: it
  // is delivered before anything else, since a wait that ended otherwise would lose it.
  if (state.taken && !(state.disabled & kMessageBranch)) {
    state.receive_started = true;
    state.disabled |= kMessageBranch;
    consume_cooperative_budget();
    Result<HubMessage, SdkError> message = std::move(*state.taken);
    state.taken.reset();
    return UntypedSubWaitEvent(std::move(message));
  }
  const int start = draw_start();
  bool pending = false;
  for (int i = 0; i < 3; ++i) {
    const int branch = (start + i) % 3;
    const auto bit = static_cast<std::uint8_t>(1u << branch);
    if (state.disabled & bit) continue;
    if (branch == 0) {
      state.interrupt->start(executor);
      if (auto interrupted = state.interrupt->result()) {
        state.disabled |= bit;
        consume_cooperative_budget();
        return UntypedSubWaitEvent(SubWaitInterrupted{std::move(*interrupted)});
      }
      pending = true;
    } else if (branch == 1) {
      if (!state.deadline_started) {
        state.deadline_started = true;
        if (state.limit) state.deadline = deadline_after(*state.limit);
        if (state.wakeups != nullptr) state.wakeups->publish(state.deadline);
      }
      if (state.deadline && Clock::now() >= *state.deadline) {
        state.disabled |= bit;
        consume_cooperative_budget();
        return UntypedSubWaitEvent(SubWaitDeadlineElapsed{});
      }
      pending = true;  // a wait without a limit waits forever
    } else {
      std::optional<Result<HubMessage, SdkError>> outcome;
      if (!state.receive_started) {
        state.receive_started = true;
        if (auto ended = state.channel->ended()) outcome.emplace(fail(std::move(*ended)));
      }
      if (!outcome) {
        Result<HubMessage, SdkError> next = state.channel->try_recv_message();
        if (next || next.error().kind() != SdkError::Kind::NoData) outcome.emplace(std::move(next));
      }
      if (outcome) {
        state.disabled |= bit;
        consume_cooperative_budget();
        return UntypedSubWaitEvent(std::move(*outcome));
      }
      pending = true;
    }
  }
  if (!pending) return UntypedSubWaitEvent(SubWaitAllBranchesDisabled{});
  return std::nullopt;
}

asio::awaitable<UntypedSubWaitEvent> sub_wait_resume_untyped(SubWaitCore& state) {
  if (state.disabled & kMessageBranch) {
    base::crash("internal error: a sub wait was resumed after its message source completed");
  }
  const auto executor = co_await asio::this_coro::executor;
  // A state without the command's wake-ups has wake-ups of its own for this wait.
  std::optional<SubWaitWakeups> own;
  if (state.wakeups == nullptr) {
    own.emplace(*state.interrupt, *state.channel, state.limit);
    own->publish(state.deadline);
    state.wakeups = &*own;
  }
  for (;;) {
    if (cooperative_budget_spent()) {
      co_await asio::post(executor, asio::use_awaitable);
    } else if (!state.taken) {
      state.wakeups->start(executor);
      std::optional<Result<HubMessage, SdkError>> received = co_await state.wakeups->receive();
      if (received) state.taken = std::move(*received);
    }
    refill_cooperative_budget();
    if (auto event = sub_wait_step_untyped(state, executor)) {
      if (own) state.wakeups = nullptr;
      co_return std::move(*event);
    }
  }
}

namespace {
asio::awaitable<std::variant<std::monostate, bool>> ctrl_c_or_probe(TimeoutWaitState& state) {
  using namespace asio::experimental::awaitable_operators;
  auto won = co_await (state.interrupt->completed() || state.probe());
  co_return won;
}
}  // namespace

asio::awaitable<TimeoutWaitEvent> sub_wait_after_timeout(TimeoutWaitState& state) {
  auto executor = co_await asio::this_coro::executor;
  if (cooperative_budget_spent()) {
    co_await asio::post(executor, asio::use_awaitable);
    refill_cooperative_budget();
  }
  if (state.disabled == 3) co_return TimeoutWaitEvent(SubWaitAllBranchesDisabled{});
  if ((state.disabled & 1) == 0) {
    state.interrupt->start(executor);
    if (auto interrupted = state.interrupt->result()) {
      state.disabled |= 1;
      co_return TimeoutWaitEvent(SubWaitInterrupted{std::move(*interrupted)});
    }
  }
  if ((state.disabled & 2) != 0) {
    co_await state.interrupt->completed();
    state.disabled |= 1;
    co_return TimeoutWaitEvent(SubWaitInterrupted{*state.interrupt->result()});
  }
  // The race on a strand of its own: the branch that wins cancels the other there, never from
  // another worker while that one runs (cancellation slots are not thread-safe).
  auto raced = base::run_on_own_strand(ctrl_c_or_probe(state));
  auto won = co_await std::move(raced);
  refill_cooperative_budget();
  // Ctrl+C goes first also when both completed together.
  if (auto interrupted = state.interrupt->result()) {
    state.disabled |= 1;
    co_return TimeoutWaitEvent(SubWaitInterrupted{std::move(*interrupted)});
  }
  state.disabled |= 2;
  co_return TimeoutWaitEvent(ProbeAnswered{std::get<1>(won)});
}

bool cooperative_budget_spent() { return budget_left <= 0; }
void consume_cooperative_budget() {
  if (budget_left > 0) --budget_left;
}
void refill_cooperative_budget() { budget_left = kCooperativeBudget; }

std::string sub_silence_message(std::chrono::nanoseconds limit, bool online) {
  const double seconds = std::chrono::duration<double>(limit).count();
  return fmt::format("no frame received within {}s; {}", base::text::plain(seconds),
                     online ? "device is online but silent" : "device may be offline");
}

std::string sub_stream_ended_message(std::uint64_t received, std::optional<std::uint64_t> count,
                                     std::string_view error) {
  if (count) return fmt::format("stream ended after {}/{} frames: {}", received, *count, error);
  return fmt::format("stream ended after {} frames: {}", received, error);
}

}  // namespace ovix::sdk
