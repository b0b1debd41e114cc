// The waiting receive of a raw device stream: lags are reported and warned, then the oldest kept
// payload follows; the end is reported once everything was read.

#include "sdk/typed/raw_stream_recv.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "base/channel/broadcast.hpp"
#include "client/testing/log_capture.hpp"

namespace ovix::sdk {
namespace {

Result<client::StreamBytes, client::ClientError> next(client::RawStream& stream) {
  asio::io_context io;
  std::optional<Result<client::StreamBytes, client::ClientError>> out;
  asio::co_spawn(io, raw_stream_recv(stream), [&](std::exception_ptr e, auto r) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(r));
  });
  io.run();
  return std::move(*out);
}

client::StreamBytes bytes(std::uint8_t b) {
  return std::make_shared<const std::vector<std::uint8_t>>(1, b);
}

TEST(RawStreamRecv, ALagIsReportedOnceAndTheOldestKeptPayloadFollows) {
  client::testing::LogCapture logs;
  auto [tx, rx] = base::channel::make_broadcast<client::StreamBytes>(4);
  client::RawStream stream(nullptr, "t", std::move(rx), nullptr);
  for (std::uint8_t i = 0; i < 9; ++i) ASSERT_TRUE(tx.send(bytes(i)));
  auto lagged = next(stream);
  ASSERT_FALSE(lagged);
  EXPECT_EQ(lagged.error().kind(), client::ClientError::Kind::Lagged);
  EXPECT_EQ(lagged.error().message(), "Subscription lagged by 5 messages");
  EXPECT_EQ(logs.count("Stream receiver lagged by 5 messages"), 1u);
  auto oldest = next(stream);
  ASSERT_TRUE(oldest);
  EXPECT_EQ((**oldest)[0], 5);
  for (std::uint8_t i = 6; i < 9; ++i) EXPECT_EQ((**next(stream))[0], i);
  tx = base::channel::make_broadcast<client::StreamBytes>(1).first;  // the last sender goes
  EXPECT_EQ(next(stream).error().kind(), client::ClientError::Kind::Disconnected);
}

}  // namespace
}  // namespace ovix::sdk
