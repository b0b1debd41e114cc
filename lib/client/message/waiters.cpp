#include "client/message/waiters.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "base/futex.hpp"
#include "client/retry.hpp"
#include "client/stop_deadline.hpp"

namespace ovix::client {
namespace {

using base::futex_wait;
using base::futex_wake;

using Clock = std::chrono::steady_clock;

/// `state` while the waiter's thread sleeps on it (the completer then has to wake it).
constexpr std::uint32_t kSleeping = 2;

std::chrono::milliseconds millis(std::uint64_t ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMax)));
}

/// Whether `w` gets further copies while unanswered; `stopping`: the process has begun to stop.
bool resent(const RequestWaiter& w, bool stopping) noexcept {
  return w.retransmitted && (!stopping || w.retransmitted_while_stopping);
}

}  // namespace

bool is_retransmitted_type(core::MsgType t) noexcept {
  using core::MsgType;
  switch (t) {
    case MsgType::HELLO:
    case MsgType::CLOSE:
    case MsgType::NODE_TYPES:
    case MsgType::NODE_LIST:
    case MsgType::GET:
    case MsgType::SET:
    case MsgType::PUB:
    case MsgType::SUB:
    case MsgType::CANCEL:
      return true;
    default:
      return false;
  }
}

bool is_retransmitted_while_stopping(core::MsgType t) noexcept {
  return t != core::MsgType::HELLO && is_retransmitted_type(t);
}

bool is_reply_type(core::MsgType t) noexcept {
  using core::MsgType;
  switch (t) {
    case MsgType::DISCOVER_RESP:
    case MsgType::HELLO_RESP:
    case MsgType::HEARTBEAT_RESP:
    case MsgType::CLOSE_RESP:
    case MsgType::NODE_TYPES_RESP:
    case MsgType::NODE_LIST_RESP:
    case MsgType::TIME_SYNC_A_RESP:
    case MsgType::TIME_SYNC_B_RESP:
    case MsgType::GET_RESP:
    case MsgType::SET_RESP:
    case MsgType::PUB_RESP:
    case MsgType::SUB_RESP:
    case MsgType::CANCEL_RESP:
      return true;
    default:
      return false;
  }
}

bool RequestWaiter::wait_until(Clock::time_point until) {
  // `lead` and `state` are written by different threads and each read after the other's
  // write (see `hand_read_on`): both sides in one total order, so that the role is never
  // handed to a thread that goes to sleep unwoken.
  for (;;) {
    std::uint32_t s = state.load(std::memory_order_acquire);
    if (s == kDone) return true;
    if (lead.load(std::memory_order_seq_cst)) {
      // Awake: a completer need not wake it (a failed exchange means it is done meanwhile).
      if (s == kSleeping) state.compare_exchange_strong(s, kPending, std::memory_order_acquire);
      return state.load(std::memory_order_acquire) == kDone;
    }
    const auto now = Clock::now();
    if (now >= until) return false;
    if (s == kPending && !state.compare_exchange_strong(s, kSleeping, std::memory_order_seq_cst)) {
      continue;  // completed meanwhile
    }
    if (lead.load(std::memory_order_seq_cst)) continue;
    futex_wait(&state, kSleeping, until - now);
  }
}

RequestWaiters::RequestWaiters(const MessageConfig& config)
    : config_(config), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  spares_.reserve(kSpares);
}

RequestWaiters::~RequestWaiters() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool RequestWaiters::add(RequestWaiter& w, Clock::time_point now, Clock::time_point until) {
  w.state.store(RequestWaiter::kPending, std::memory_order_relaxed);
  w.error.reset();
  w.reply_size = 0;
  w.retries = 0;
  w.expiring = false;
  w.reading = false;
  w.wake = nullptr;
  w.lead.store(false, std::memory_order_relaxed);
  w.first_sent = now;
  w.deadline = std::min(until, deadline_after(now, millis(config_.request_timeout_ms)));
  w.next_retry = deadline_after(now, retry_delay(config_.retry, 0));
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  w.prev = nullptr;
  w.next = head_;
  if (head_ != nullptr) head_->prev = &w;
  head_ = &w;
  w.linked = true;
  ++count_;
  return true;
}

bool RequestWaiters::remove(RequestWaiter& w) {
  std::lock_guard lock(mutex_);
  if (!w.linked) return false;
  unlink(w);
  return true;
}

bool RequestWaiters::remove_unless_expiring(RequestWaiter& w) {
  std::lock_guard lock(mutex_);
  if (!w.linked || w.expiring) return false;
  unlink(w);
  return true;
}

bool RequestWaiters::set_wake(RequestWaiter& w, WaiterWake* wake) {
  std::lock_guard lock(mutex_);
  if (!w.linked) return false;
  w.wake = wake;
  return true;
}

std::unique_ptr<RequestWaiter> RequestWaiters::take_spare() {
  {
    std::lock_guard lock(mutex_);
    if (!spares_.empty()) {
      std::unique_ptr<RequestWaiter> w = std::move(spares_.back());
      spares_.pop_back();
      return w;
    }
  }
  return std::make_unique<RequestWaiter>();
}

void RequestWaiters::give_back(std::unique_ptr<RequestWaiter> w) noexcept {
  if (!w) return;
  std::unique_lock lock(mutex_);
  if (w->linked || spares_.size() >= kSpares) {
    lock.unlock();
    w.reset();  // a registered waiter is never reused
    return;
  }
  spares_.push_back(std::move(w));  // within the room reserved: no allocation
}

void RequestWaiters::unlink(RequestWaiter& w) {
  if (w.prev != nullptr)
    w.prev->next = w.next;
  else
    head_ = w.next;
  if (w.next != nullptr) w.next->prev = w.prev;
  w.next = w.prev = nullptr;
  w.linked = false;
  --count_;
}

RequestWaiter* RequestWaiters::find(std::uint32_t seq) const {
  for (RequestWaiter* w = head_; w != nullptr; w = w->next) {
    if (w->seq == seq) return w;
  }
  return nullptr;
}

std::atomic<std::uint32_t>* RequestWaiters::finish(RequestWaiter& w, WaiterWake*& async) {
  async = w.wake;
  std::atomic<std::uint32_t>* word = &w.state;
  return word->exchange(RequestWaiter::kDone, std::memory_order_release) == kSleeping ? word
                                                                                      : nullptr;
}

void RequestWaiters::wake(std::atomic<std::uint32_t>* word, WaiterWake* async, bool here) {
  if (word != nullptr) futex_wake(word);
  if (async != nullptr) async->waiter_done(here);
}

bool RequestWaiters::complete(std::uint32_t seq, std::span<const std::uint8_t> datagram,
                              const RequestWaiter* reader) {
  std::atomic<std::uint32_t>* sleeper = nullptr;
  WaiterWake* async = nullptr;
  bool signal = false;
  {
    std::lock_guard lock(mutex_);
    RequestWaiter* w = find(seq);
    if (w == nullptr || datagram.size() > w->reply.size()) return false;
    unlink(*w);
    std::memcpy(w->reply.data(), datagram.data(), datagram.size());
    w->reply_size = datagram.size();
    signal = w->reading && w != reader;
    sleeper = finish(*w, async);
  }
  // Woken outside the lock: the waiter's next request would otherwise wait for it.
  wake(sleeper, async, reader == nullptr);
  if (signal) signal_reader();
  return true;
}

bool RequestWaiters::fail(std::uint32_t seq, const ClientError& error) {
  std::atomic<std::uint32_t>* sleeper = nullptr;
  WaiterWake* async = nullptr;
  bool signal = false;
  {
    std::lock_guard lock(mutex_);
    RequestWaiter* w = find(seq);
    if (w == nullptr) return false;
    unlink(*w);
    w->error = error;
    signal = w->reading;
    sleeper = finish(*w, async);
  }
  wake(sleeper, async, true);
  if (signal) signal_reader();
  return true;
}

bool RequestWaiters::hand_read_on(const RequestWaiter* self) noexcept {
  std::atomic<std::uint32_t>* sleeper = nullptr;
  {
    std::lock_guard lock(mutex_);
    // The list runs from the newest: the last match is the oldest, whose reply is due first.
    // A thread that is not asleep yet takes the role without being woken (its wait sees
    // `lead` first): the oldest such comes before the oldest of all.
    RequestWaiter* oldest = nullptr;
    RequestWaiter* oldest_awake = nullptr;
    for (RequestWaiter* w = head_; w != nullptr; w = w->next) {
      if (w == self || !w->thread_waits || w->lead.load(std::memory_order_relaxed)) continue;
      oldest = w;
      if (w->state.load(std::memory_order_relaxed) != kSleeping) oldest_awake = w;
    }
    RequestWaiter* next = oldest_awake != nullptr ? oldest_awake : oldest;
    if (next == nullptr) return false;
    next->lead.store(true, std::memory_order_seq_cst);
    // The futex word itself changes before the wake, as it does when a waiter is ended: a
    // thread that had looked at `lead` before it was set and is on its way into the wait then
    // finds the word changed and does not sleep.
    std::uint32_t asleep = kSleeping;
    if (next->state.compare_exchange_strong(asleep, RequestWaiter::kPending,
                                            std::memory_order_seq_cst)) {
      sleeper = &next->state;
    }
  }
  if (sleeper != nullptr) futex_wake(sleeper);
  return true;
}

bool RequestWaiters::set_reading(RequestWaiter& w, bool on) {
  std::lock_guard lock(mutex_);
  if (!w.linked) return false;
  w.reading = on;
  return true;
}

void RequestWaiters::signal_reader() noexcept {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void RequestWaiters::clear_wake() noexcept {
  std::uint64_t value = 0;
  (void)!::read(wake_fd_, &value, sizeof value);
}

bool RequestWaiters::waiting(std::uint32_t seq) const {
  std::lock_guard lock(mutex_);
  return find(seq) != nullptr;
}

std::optional<std::size_t> RequestWaiters::copy_request(std::uint32_t seq,
                                                        std::span<std::uint8_t> out) {
  std::lock_guard lock(mutex_);
  const RequestWaiter* w = find(seq);
  if (w == nullptr || w->request_size > out.size()) return std::nullopt;
  std::memcpy(out.data(), w->request.data(), w->request_size);
  return w->request_size;
}

std::optional<WaiterDue> RequestWaiters::take_due(Clock::time_point now,
                                                  std::span<std::uint8_t> out) {
  // Once the process is stopping, no request outlives the bound of its cleanup.
  const Clock::time_point stop = stop_deadline();
  const bool stopping = stop != Clock::time_point::max();
  std::lock_guard lock(mutex_);
  for (RequestWaiter* w = head_; w != nullptr; w = w->next) {
    if (w->expiring) continue;
    const bool retry_due = resent(*w, stopping) && now >= w->next_retry;
    const Clock::time_point deadline = std::min(w->deadline, stop);
    if (!retry_due && now < deadline) continue;
    WaiterDue due;
    due.session_id = w->session_id;
    due.seq = w->seq;
    if (retry_due && now < deadline && w->retries < config_.retry.max_retries &&
        w->request_size <= out.size()) {
      ++w->retries;
      w->next_retry = deadline_after(now, retry_delay(config_.retry, w->retries));
      std::memcpy(out.data(), w->request.data(), w->request_size);
      due.kind = WaiterDue::Kind::Retransmit;
      due.count = w->retries;
      due.size = w->request_size;
      return due;
    }
    due.kind = WaiterDue::Kind::Expire;
    due.elapsed = now - w->first_sent;
    due.counted = w->retransmitted;
    w->expiring = true;
    return due;
  }
  return std::nullopt;
}

std::optional<Clock::time_point> RequestWaiters::next_due() const {
  const Clock::time_point stop = stop_deadline();
  const bool stopping = stop != Clock::time_point::max();
  std::lock_guard lock(mutex_);
  std::optional<Clock::time_point> earliest;
  for (const RequestWaiter* w = head_; w != nullptr; w = w->next) {
    if (w->expiring) continue;
    Clock::time_point t = std::min(w->deadline, stop);
    if (resent(*w, stopping)) t = std::min(t, w->next_retry);
    if (!earliest || t < *earliest) earliest = t;
  }
  return earliest;
}

void RequestWaiters::close(const ClientError& error) {
  std::lock_guard lock(mutex_);
  closed_ = true;
  bool signal = false;
  while (head_ != nullptr) {
    RequestWaiter& w = *head_;
    unlink(w);
    w.error = error;
    signal = signal || w.reading;
    WaiterWake* async = nullptr;
    std::atomic<std::uint32_t>* sleeper = finish(w, async);
    wake(sleeper, async, false);  // under the lock: every requester goes on elsewhere
  }
  if (signal) signal_reader();
}

std::size_t RequestWaiters::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::vector<std::uint32_t> RequestWaiters::seqs() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> out;
  out.reserve(count_);
  for (const RequestWaiter* w = head_; w != nullptr; w = w->next) out.push_back(w->seq);
  return out;
}

Clock::duration RequestWaiters::watch_time() noexcept {
  using std::chrono::nanoseconds;
  const nanoseconds watched(watched_ns_.load(std::memory_order_relaxed));
  const nanoseconds slept(slept_ns_.load(std::memory_order_relaxed));
  const Clock::duration cap = kMaxWatch;
  const Clock::duration watch =
      watched.count() == 0 ? cap : std::min<Clock::duration>(watched * 3 / 2, cap);
  // Both averages are the round trip plus what the waiting added: the lower one is the
  // better guess of the link.
  nanoseconds link = watched.count() == 0 ? slept : watched;
  if (slept.count() != 0) link = std::min(link, slept);
  if (link.count() == 0) return cap;
  if (link > cap) return Clock::duration::zero();
  // Sleeping is worth a watch once it takes a fifth longer than watching (and 2 us).
  const bool watching = watched.count() == 0 || slept.count() == 0 ||
                        slept > watched * 6 / 5 + std::chrono::microseconds(2);
  const bool trial = watch_decisions_.fetch_add(1, std::memory_order_relaxed) % 16 == 15;
  return watching != trial ? watch : Clock::duration::zero();
}

void RequestWaiters::note_round_trip(Clock::duration taken, bool watched) noexcept {
  // One reply that was long in coming (the device busy for a moment) counts as no more than a
  // slow link would, so that the average is back within a few quick replies.
  constexpr std::int64_t kLongest = std::chrono::nanoseconds(std::chrono::milliseconds(1)).count();
  const std::int64_t sample =
      std::clamp<std::int64_t>(std::chrono::nanoseconds(taken).count(), 1, kLongest);
  std::atomic<std::int64_t>& average = watched ? watched_ns_ : slept_ns_;
  // Requesters of one connection may note at once: one of two racing updates is lost, which
  // an average can afford.
  const std::int64_t old = average.load(std::memory_order_relaxed);
  const std::int64_t next = old == 0 ? sample : std::max<std::int64_t>(1, old + (sample - old) / 8);
  average.store(next, std::memory_order_relaxed);
}

bool RequestWaiters::try_begin_shared_send() noexcept {
  std::uint32_t now = sending_.load(std::memory_order_relaxed);
  while ((now & kSendingAlone) == 0) {
    if (sending_.compare_exchange_weak(now, now + 1, std::memory_order_acquire)) return true;
  }
  return false;
}

bool RequestWaiters::try_begin_shared_send_briefly() noexcept {
  constexpr int kYields = 16;
  for (int i = 0;; ++i) {
    if (try_begin_shared_send()) return true;
    if (i == kYields) return false;
    std::this_thread::yield();
  }
}

void RequestWaiters::begin_send() noexcept {
  while ((sending_.fetch_or(kSendingAlone, std::memory_order_acquire) & kSendingAlone) != 0) {
    std::this_thread::yield();
  }
  while ((sending_.load(std::memory_order_acquire) & ~kSendingAlone) != 0)
    std::this_thread::yield();
}

}  // namespace ovix::client
