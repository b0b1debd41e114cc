#include "client/typed/stream.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "base/channel/broadcast.hpp"
#include "base/channel/queue.hpp"
#include "client/runtime.hpp"
#include "client/testing/log_capture.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types.hpp"
#include "support/wait.hpp"

namespace ovix::client {
namespace {

using namespace std::chrono_literals;
using base::channel::make_broadcast;
using base::channel::make_queue;

StreamBytes bytes(std::vector<std::uint8_t> b) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(b));
}

TEST(TypedStream, ReceivesDecodesAndReportsEachOutcome) {
  testing::LogCapture logs;
  auto [sender, rx] = make_broadcast<StreamBytes>(4);
  std::optional tx{std::move(sender)};
  auto [cancel_tx, cancel_rx] = make_queue<std::uint16_t>(8);
  {
    TypedStream<std::int32_t> s(std::move(rx), cancel_tx, 5, 0);
    EXPECT_EQ(s.try_recv().error(), ClientError::no_data());
    ASSERT_TRUE(tx->send(bytes(core::compact_to_bytes(std::int32_t{-3}))));
    ASSERT_TRUE(tx->send(bytes({})));  // does not decode: consumed, the stream goes on
    ASSERT_TRUE(tx->send(bytes(core::compact_to_bytes(std::int32_t{9}))));
    EXPECT_EQ(*s.try_recv(), -3);
    EXPECT_EQ(s.try_recv().error(), ClientError::deserialize_error());
    EXPECT_EQ(*s.try_recv(), 9);

    // Six more into four places: two are lost, then the oldest kept one comes.
    for (std::int32_t i = 0; i < 6; ++i) ASSERT_TRUE(tx->send(bytes(core::compact_to_bytes(i))));
    EXPECT_EQ(s.try_recv().error(), ClientError::lagged(2));
    EXPECT_TRUE(logs.has("Stream receiver lagged by 2 messages")) << logs.all();
    EXPECT_EQ(*s.try_recv(), 2);
    tx.reset();  // the sender goes: what is left comes first, then the end
    for (std::int32_t i = 3; i < 6; ++i) EXPECT_EQ(*s.try_recv(), i);
    EXPECT_EQ(s.try_recv().error(), ClientError::disconnected());
  }
  // Released outside any runtime: the id is queued at once.
  EXPECT_EQ(*cancel_rx.try_recv(), 5);
}

TEST(TypedStream, JsonStreamsDecodeByTheirEncoding) {
  auto [tx, rx] = make_broadcast<StreamBytes>(4);
  auto [cancel_tx, cancel_rx] = make_queue<std::uint16_t>(8);
  TypedStream<core::TorqueCmd> s(std::move(rx), cancel_tx, 1, 1);
  const std::string text = R"({"iq_a_sv":-0.5})";
  ASSERT_TRUE(tx.send(bytes({text.begin(), text.end()})));
  EXPECT_EQ(s.try_recv()->iq_a_sv, -0.5f);
}

// Outside a runtime the release waits while the channel is full: the id is never dropped, and
// the wait ends when the reader makes room or goes.
TEST(TypedStream, ReleaseOutsideARuntimeWaitsForRoomAndItsIdArrives) {
  testing::LogCapture logs;
  const auto release_on_a_plain_thread = [](base::channel::QueueSender<std::uint16_t> tx) {
    return std::async(std::launch::async, [tx = std::move(tx)] {
      auto [btx, brx] = make_broadcast<StreamBytes>(1);
      TypedStream<bool> s(std::move(brx), tx, 7, 0);
    });
  };
  {
    auto [cancel_tx, cancel_rx] = make_queue<std::uint16_t>(1);
    ASSERT_TRUE(cancel_tx.try_send(1));
    auto released = release_on_a_plain_thread(cancel_tx);
    EXPECT_EQ(released.wait_for(200ms), std::future_status::timeout)
        << "returned on a full channel";
    EXPECT_EQ(*cancel_rx.try_recv(), 1);  // room for one
    ASSERT_EQ(released.wait_for(2s), std::future_status::ready);
    auto arrived = cancel_rx.try_recv();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(*arrived, 7);
    EXPECT_FALSE(logs.has("Failed to send cancel")) << logs.all();
  }
  {
    // The reader goes while the release waits: the release ends with the failure line.
    auto [cancel_tx, cancel_rx] = make_queue<std::uint16_t>(1);
    ASSERT_TRUE(cancel_tx.try_send(1));
    std::optional reader{std::move(cancel_rx)};
    auto released = release_on_a_plain_thread(cancel_tx);
    EXPECT_EQ(released.wait_for(200ms), std::future_status::timeout);
    reader.reset();
    ASSERT_EQ(released.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(logs.has("Failed to send cancel for stream 7 (no async context): channel closed"))
        << logs.all();
  }
  {
    auto cancel_tx = make_queue<std::uint16_t>(4).first;  // nobody reads: closed
    auto [tx, rx] = make_broadcast<StreamBytes>(1);
    { TypedStream<bool> s(std::move(rx), cancel_tx, 65535, 0); }
    EXPECT_TRUE(
        logs.has("Failed to send cancel for stream 65535 (no async context): channel closed"))
        << logs.all();
  }
}

TEST(TypedStream, ReleaseInsideARuntimeQueuesFromATask) {
  testing::LogCapture logs;
  auto runtime = Runtime::create("typed-test", 2);
  auto [cancel_tx, cancel_rx] = make_queue<std::uint16_t>(1);
  ASSERT_TRUE(cancel_tx.try_send(1));  // full: the task waits for room without a thread
  std::promise<void> released;
  asio::post(runtime->executor(), [&, tx = cancel_tx]() mutable {
    auto [btx, brx] = make_broadcast<StreamBytes>(1);
    { TypedStream<bool> s(std::move(brx), tx, 0, 0); }
    released.set_value();
  });
  ASSERT_EQ(released.get_future().wait_for(2s), std::future_status::ready);
  EXPECT_EQ(*cancel_rx.try_recv(), 1);
  std::optional<std::uint16_t> second;
  EXPECT_TRUE(test::wait_until(
      [&] {
        if (auto r = cancel_rx.try_recv()) second = *r;
        return second.has_value();
      },
      2s));
  EXPECT_EQ(second, 0);

  // A closed channel: the task logs at warn.
  auto closed_tx = make_queue<std::uint16_t>(1).first;
  asio::post(runtime->executor(), [tx = closed_tx]() mutable {
    auto [btx, brx] = make_broadcast<StreamBytes>(1);
    TypedStream<bool> s(std::move(brx), tx, 7, 0);
  });
  EXPECT_TRUE(test::wait_until(
      [&] { return logs.has("Failed to send cancel for stream 7: channel closed"); }, 2s))
      << logs.all();
  runtime->shutdown();
}

TEST(TypedStream, RecvWaitsForTheNextMessage) {
  auto runtime = Runtime::create("typed-recv", 2);
  auto [tx, rx] = make_broadcast<StreamBytes>(4);
  auto [cancel_tx, cancel_rx] = make_queue<std::uint16_t>(4);
  auto stream = std::make_shared<TypedStream<std::int32_t>>(std::move(rx), cancel_tx, 3, 0);
  auto result = asio::co_spawn(
      runtime->executor(),
      [stream]() -> asio::awaitable<Result<std::int32_t, ClientError>> {
        co_return co_await stream->recv();
      },
      asio::use_future);
  EXPECT_EQ(result.wait_for(20ms), std::future_status::timeout);
  ASSERT_TRUE(tx.send(bytes(core::compact_to_bytes(std::int32_t{42}))));
  ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(result.get(), 42);
  // The release's cancel is sent by a task of the runtime: it has ended before the runtime
  // stops (a task left in a stopped runtime keeps the channel it waits on, and the channel it).
  stream.reset();
  EXPECT_TRUE(test::wait_until([&] { return cancel_rx.try_recv().has_value(); }, 2s));
  runtime->shutdown();
}

}  // namespace
}  // namespace ovix::client
