#include "base/channel/flush_request.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel/queue.hpp"

namespace ovix::base::channel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A writer thread that takes its time over each record: the answer comes once every record
// queued before the request is written, not when the request is taken from the queue.
TEST(AwaitFlush, AnswersOnceTheRecordsQueuedBeforeAreWritten) {
  using Message = std::variant<int, FlushRequest>;
  auto [tx, rx] = make_queue<Message>(64);
  std::mutex mutex;
  std::vector<int> written;
  std::thread writer([rx = std::move(rx), &mutex, &written]() mutable {
    while (auto message = rx.recv()) {
      if (auto* record = std::get_if<int>(&*message)) {
        std::this_thread::sleep_for(2ms);
        std::lock_guard lock(mutex);
        written.push_back(*record);
      } else {
        std::get<FlushRequest>(*message).done();
      }
    }
  });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(tx.try_send(Message{i}));
  const bool flushed = await_flush(30s, [&](FlushRequest request) {
    return tx.try_send(Message{std::move(request)}) ? FlushOffer::Queued : FlushOffer::Closed;
  });
  std::size_t at_answer = 0;
  {
    std::lock_guard lock(mutex);
    at_answer = written.size();
  }
  { auto gone = std::move(tx); }  // the writer ends
  writer.join();
  EXPECT_TRUE(flushed);
  EXPECT_EQ(at_answer, 20u);
}

// What becomes of the request, and how long the wait lasts. "At once" is far below the
// request's time; a wait that runs out lasts the whole of it.
TEST(AwaitFlush, EndsAsTheQueueAndTheWriterSay) {
  constexpr auto kShort = 300ms;
  struct Case {
    std::string name;
    std::chrono::milliseconds timeout;
    /// Given the number of the offer (from 1) and the request.
    std::function<FlushOffer(int offer, FlushRequest request)> queue;
    bool answered;
    bool waits_out;  ///< lasts the whole time-out (else ends well before it)
    int offers;      ///< how many requests were offered (0: more than one)
  };
  std::optional<FlushRequest> kept;
  const Case cases[] = {
      {"answered", 30s,
       [](int, FlushRequest r) {
         r.done();
         return FlushOffer::Queued;
       },
       true, false, 1},
      {"answered that the records are not written", 30s,
       [](int, FlushRequest r) {
         r.done(false);
         return FlushOffer::Queued;
       },
       false, false, 1},
      {"closed", 30s, [](int, FlushRequest) { return FlushOffer::Closed; }, false, false, 1},
      {"dropped unanswered", 30s, [](int, FlushRequest) { return FlushOffer::Queued; }, false,
       false, 1},
      {"full three times", 30s,
       [](int n, FlushRequest r) {
         if (n <= 3) return FlushOffer::Full;
         r.done();
         return FlushOffer::Queued;
       },
       true, false, 4},
      {"full throughout", kShort, [](int, FlushRequest) { return FlushOffer::Full; }, false, true,
       0},
      {"never answered", kShort,
       [&kept](int, FlushRequest r) {
         kept.emplace(std::move(r));
         return FlushOffer::Queued;
       },
       false, true, 1},
      {"the queue throws", 30s,
       [](int, FlushRequest) -> FlushOffer { throw std::runtime_error("no room"); }, false, false,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kept.reset();
    int offers = 0;
    const auto started = Clock::now();
    const bool answered = await_flush(
        c.timeout, [&](FlushRequest request) { return c.queue(++offers, std::move(request)); });
    const auto took = Clock::now() - started;
    EXPECT_EQ(answered, c.answered);
    if (c.waits_out) {
      EXPECT_GE(took, c.timeout);
    } else {
      EXPECT_LT(took, 10s);
    }
    if (c.offers != 0) {
      EXPECT_EQ(offers, c.offers);
    } else {
      EXPECT_GT(offers, 1);
    }
  }
}

}  // namespace
}  // namespace ovix::base::channel
