// The stream manager over an in-memory link: cancels of a command's streams go out together,
// and a cleanup's wait for them ends at its deadline whatever the device does.

#include "client/stream/manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "client/compact_fields.hpp"
#include "client/runtime.hpp"
#include "client/testing/fake_link.hpp"

namespace ovix::client {
namespace {

using namespace std::chrono_literals;
using core::MsgType;
using testing::Bytes;
using testing::FakeDevice;
using testing::reply_to;
using testing::status_payload;
using Clock = std::chrono::steady_clock;

/// No retransmission; each request waits `timeout` for its reply.
MessageConfig config_with_timeout(std::chrono::milliseconds timeout) {
  MessageConfig c;
  c.retry_enabled = false;
  c.request_timeout_ms = static_cast<std::uint32_t>(timeout.count());
  c.retry_check_interval_ms = 10;
  return c;
}

/// A device that opens stream `resource + 4` for a SUB of `resource` and answers CANCEL only
/// while `answer_cancels` is set.
class Streams {
 public:
  explicit Streams(std::chrono::milliseconds request_timeout)
      : runtime_(Runtime::create("stream-test", 2)), device_(std::make_shared<FakeDevice>()) {
    messages_.emplace(MessageManager::create(runtime_->executor(),
                                             std::make_unique<testing::FakeLink>(device_),
                                             config_with_timeout(request_timeout)));
    manager_ = StreamManager::create(runtime_->executor(), 0x1001, *messages_);
    device_->set_responder([this](const core::Frame& request) -> std::vector<Bytes> {
      const auto payload = request.payload();
      if (request.header.msg_type == MsgType::SUB) {
        // {1, sequence, resource, rate}: the resource id is the third field.
        internal::CompactReader r(payload);
        (void)r.read<std::uint8_t>();
        (void)r.read<std::uint16_t>();
        const std::uint16_t resource = r.read<std::uint16_t>().value();
        std::array<std::uint8_t, 16> body{};
        internal::CompactWriter w(body);
        w.write(std::uint16_t{1})
            .write(static_cast<std::uint16_t>(resource + 4))
            .write(std::uint16_t{0});
        const Bytes bytes(w.written().begin(), w.written().end());
        return {reply_to(request, MsgType::SUB_RESP, status_payload(0, bytes))};
      }
      if (request.header.msg_type == MsgType::CANCEL && answer_cancels) {
        return {reply_to(request, MsgType::CANCEL_RESP, status_payload(0))};
      }
      return {};
    });
  }
  ~Streams() {
    // The actor first, so that a request still in flight fails at once.
    manager_->stop_cancel_task();
    EXPECT_TRUE(messages_->stop(2s));
    EXPECT_TRUE(manager_->cancel_task().wait_for(2s));
    manager_.reset();
    messages_.reset();
    runtime_->shutdown();
  }

  /// Opens the streams of `resources`; returns their ids.
  std::vector<std::uint16_t> open(std::vector<std::uint16_t> resources) {
    std::vector<std::uint16_t> ids;
    for (const std::uint16_t resource : resources) {
      auto opened = block_on(*runtime_, manager_->subscribe("/r", resource, 0));
      EXPECT_TRUE(opened) << opened.error().message();
      if (!opened) continue;
      ids.push_back(opened->first);
      receivers_.push_back(std::move(opened->second));
    }
    return ids;
  }
  std::size_t cancels_sent() const {
    std::size_t n = 0;
    for (const core::Frame& f : device_->sent()) n += f.header.msg_type == MsgType::CANCEL;
    return n;
  }
  /// Waits until `n` CANCEL frames have reached the device; false after `limit`.
  bool wait_cancels(std::size_t n, std::chrono::milliseconds limit) const {
    const auto end = Clock::now() + limit;
    while (cancels_sent() < n) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  bool active(std::uint16_t id) {
    return block_on(
        *runtime_,
        [](std::shared_ptr<StreamState> state, std::uint16_t id) -> asio::awaitable<bool> {
          co_await state->lock.lock();
          AsyncLockGuard guard(state->lock);
          auto it = state->table.find(id);
          co_return it != state->table.end() && !it->second.inactive;
        }(manager_->state(), id));
  }

  std::atomic<bool> answer_cancels{true};
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<FakeDevice> device_;
  std::optional<MessageManager> messages_;
  std::shared_ptr<StreamManager> manager_;
  std::vector<StreamReceiver> receivers_;
};

// Three streams of a device that answers no CANCEL: their requests go out at once, and the
// cancel of all of them takes one request time-out, not three.
TEST(StreamManagerCancels, TheCancelsOfAllStreamsGoOutTogether) {
  Streams s(400ms);
  const auto ids = s.open({1, 2, 3});
  ASSERT_EQ(ids.size(), 3u);
  s.answer_cancels = false;
  const auto start = Clock::now();
  auto done = block_on(*s.runtime_, s.manager_->cancel_all());
  const auto took = Clock::now() - start;
  EXPECT_TRUE(done);
  EXPECT_EQ(s.cancels_sent(), 3u);
  EXPECT_GE(took, 380ms);
  EXPECT_LT(took, 700ms);
  for (const std::uint16_t id : ids) EXPECT_TRUE(s.active(id)) << id;  // unconfirmed: kept

  // Released handles queued together are cancelled together by the cancel task too.
  auto sender = s.manager_->cancel_sender();
  for (const std::uint16_t id : ids) ASSERT_TRUE(sender.send(id));
  EXPECT_TRUE(s.wait_cancels(6, 200ms)) << s.cancels_sent();

  // Answered, each is cancelled once and for good.
  ASSERT_TRUE(s.wait_cancels(6, 1s));
  std::this_thread::sleep_for(450ms);  // the unanswered batch has timed out
  s.answer_cancels = true;
  EXPECT_TRUE(block_on(*s.runtime_, s.manager_->cancel_all()));
  EXPECT_EQ(s.cancels_sent(), 9u);
  for (const std::uint16_t id : ids) EXPECT_FALSE(s.active(id)) << id;
  EXPECT_TRUE(block_on(*s.runtime_, s.manager_->cancel_all()));
  EXPECT_EQ(s.cancels_sent(), 9u);
}

// A joined stream only loses a holder; a batch that releases both of its holders sends its
// CANCEL once.
TEST(StreamManagerCancels, AJoinedStreamIsCancelledWithItsLastHolder) {
  Streams s(400ms);
  const auto ids = s.open({1, 1, 2});
  ASSERT_EQ(ids, (std::vector<std::uint16_t>{5, 5, 6}));
  auto sender = s.manager_->cancel_sender();
  ASSERT_TRUE(sender.send(5));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.cancels_sent(), 0u);
  EXPECT_TRUE(s.active(5));
  ASSERT_TRUE(sender.send(6));
  ASSERT_TRUE(sender.send(5));
  ASSERT_TRUE(s.wait_cancels(2, 1s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.cancels_sent(), 2u);
  EXPECT_FALSE(s.active(5));
  EXPECT_FALSE(s.active(6));
}

// A cleanup with a deadline stops waiting then, whatever the device does: for the replies of
// its own cancels, and for the stream lock held by a cancel in flight.
TEST(StreamManagerCancels, ACancelWithADeadlineEndsThere) {
  Streams s(5000ms);
  const auto ids = s.open({1, 2});
  s.answer_cancels = false;
  auto start = Clock::now();
  EXPECT_TRUE(block_on(*s.runtime_, s.manager_->cancel_all(Clock::now() + 150ms)));
  auto took = Clock::now() - start;
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 400ms);
  EXPECT_EQ(s.cancels_sent(), 2u);

  // The cancel task waits out its 5 s for the device, holding the lock.
  auto sender = s.manager_->cancel_sender();
  ASSERT_TRUE(sender.send(ids[0]));
  ASSERT_TRUE(s.wait_cancels(3, 1s));
  start = Clock::now();
  auto held = block_on(*s.runtime_, s.manager_->cancel_all(Clock::now() + 150ms));
  took = Clock::now() - start;
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), ClientError::operation_timeout().message());
  EXPECT_LT(took, 400ms);
}

}  // namespace
}  // namespace ovix::client
