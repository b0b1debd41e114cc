/*
 * Repeats an attempt for as long as it is refused because the device holds another session, pacing
 * the tries by when each began, not by when it ended. Every other outcome goes straight back to
 * the caller.
 */
#include "sdk/sharing/held_retry.hpp"

#include <algorithm>
#include <thread>

namespace ovix::sdk::sharing {

bool refused_as_held(const SdkError& error) {
  return error.kind() == SdkError::Kind::SessionAlreadyExists;
}

std::optional<HeldClock::time_point> next_held_try(HeldClock::time_point began,
                                                   const HeldRetry& retry) {
  if (retry.until == HeldClock::time_point::max()) return began + retry.heartbeat_timeout;
  // Compares what is left of the bound, so the exact bound still counts: with `until` at 10 s and
  // a time-out of 3 s, a try begun at 7 s gives 10 s, one begun at 7.001 s gives none.
  if (began > retry.until || retry.until - began < retry.heartbeat_timeout) return std::nullopt;
  return began + retry.heartbeat_timeout;
}

Result<void, SdkError> try_while_held(const std::function<Result<void, SdkError>()>& attempt,
                                      const HeldRetry& retry,
                                      const std::function<void(const HeldWait&)>& waiting,
                                      const std::function<bool()>& stopped) {
  constexpr std::chrono::milliseconds kPoll{50};
  std::size_t refusals = 0;
  for (;;) {
    // The holder's last heartbeat came before the try began: its session lapses one heartbeat
    // time-out after that at the latest, however long the try itself took.
    const auto began = HeldClock::now();
    Result<void, SdkError> outcome = attempt();
    if (outcome || !refused_as_held(outcome.error())) return outcome;
    const auto next = next_held_try(began, retry);
    if (!next) return outcome;
    ++refusals;
    if (waiting) waiting(HeldWait{refusals, *next, retry.until});
    // Not entered when the attempt outlasted the time-out, as `next` is then already past.
    while (HeldClock::now() < *next) {
      if (stopped && stopped()) return outcome;
      // The minimum keeps the last sleep from running beyond `next`; a difference that has turned
      // negative meanwhile makes `sleep_for` return at once.
      std::this_thread::sleep_for(std::min<HeldClock::duration>(kPoll, *next - HeldClock::now()));
    }
    // Asked again because the loop may not have run at all, or the stop may have come during its
    // last sleep.
    if (stopped && stopped()) return outcome;
  }
}

}  // namespace ovix::sdk::sharing
