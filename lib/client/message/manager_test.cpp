// The message manager and its actor over an in-memory link, on both request paths: request
// numbering, reply matching, retransmission, time-outs, duplicate replies, send failures and
// shutdown; and the STREAM_DATA frames it writes.

#include "client/stream/manager.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

#include "client/message/manager_test_support.hpp"
#include "client/testing/log_capture.hpp"
#include "core/payload.hpp"

namespace ovix::client {
namespace {

using namespace message_testing;

/// The behaviours every request shows on both paths.
class RequestPaths : public ::testing::TestWithParam<RequestPath> {};

TEST_P(RequestPaths, NumbersRequestsFromOneAndMatchesRepliesBySequence) {
  Link link(fast_config(), GetParam());
  link.device().set_responder(answer_gets);
  for (std::uint8_t resource : {7, 8, 9}) {
    auto reply = link.request(get_frame(resource));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->header.msg_type, MsgType::GET_RESP);
    EXPECT_EQ(reply->payload()[5], resource);
  }
  auto sent = link.device().sent();
  ASSERT_EQ(sent.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].header.seq, i + 1);
    EXPECT_EQ(sent[i].header.session_id, 0x1001u);
    EXPECT_EQ(sent[i].header.flags, 0);
  }
  EXPECT_EQ(link.messages().stats().requests.load(), 3u);
  EXPECT_EQ(link.messages().stats().retransmissions.load(), 0u);
}

TEST_P(RequestPaths, RepliesInAnotherOrderReachTheirOwnRequests) {
  Link link(
      [] {
        MessageConfig c = fast_config();
        c.retry_enabled = false;  // the device answers late on purpose
        return c;
      }(),
      GetParam());
  auto first = link.request_async(get_frame(1));
  ASSERT_TRUE(link.device().wait_sent(1, 1s));
  auto second = link.request_async(get_frame(2));
  ASSERT_TRUE(link.device().wait_sent(2, 1s));
  auto sent = link.device().sent();
  link.device().inject(answer_gets(sent[1])[0]);
  link.device().inject(answer_gets(sent[0])[0]);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->header.seq, sent[0].header.seq);
  EXPECT_EQ(a->payload()[5], 1);
  EXPECT_EQ(b->header.seq, sent[1].header.seq);
  EXPECT_EQ(b->payload()[5], 2);
}

TEST_P(RequestPaths, RetransmitsWithTheFlagAndTheSameNumbers) {
  Link link(fast_config(), GetParam());
  int seen = 0;
  link.device().set_responder([&](const core::Frame& f) -> std::vector<Bytes> {
    return ++seen == 1 ? std::vector<Bytes>{} : answer_gets(f);  // the first copy is lost
  });
  auto reply = link.request(get_frame(5));
  ASSERT_TRUE(reply) << reply.error().message();
  auto sent = link.device().sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header.flags & core::kFlagRetransmit, 0);
  EXPECT_EQ(sent[1].header.flags & core::kFlagRetransmit, core::kFlagRetransmit);
  EXPECT_EQ(sent[1].header.seq, sent[0].header.seq);
  EXPECT_EQ(sent[1].header.session_id, sent[0].header.session_id);
  EXPECT_TRUE(std::equal(sent[0].payload().begin(), sent[0].payload().end(),
                         sent[1].payload().begin(), sent[1].payload().end()));
  EXPECT_EQ(link.messages().stats().retransmissions.load(), 1u);
}

TEST_P(RequestPaths, ARetransmittedRequestAnsweredTwiceCompletesOnce) {
  testing::LogCapture log;
  Link link(fast_config(), GetParam());
  int seen = 0;
  link.device().set_responder([&](const core::Frame& f) -> std::vector<Bytes> {
    if (++seen == 1) return {};
    // The late answer to the first copy and the answer to the retransmission.
    auto r = answer_gets(f);
    return {r[0], r[0]};
  });
  auto reply = link.request(get_frame(5));
  ASSERT_TRUE(reply) << reply.error().message();
  // The duplicate finds nothing pending; the connection goes on.
  for (int i = 0;
       i < 100 && !log.has("No pending request for seq=1, msg_type=0x21, pending_seqs=[]"); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(log.has("No pending request for seq=1, msg_type=0x21, pending_seqs=[]"));
  link.device().set_responder(answer_gets);
  auto next = link.request(get_frame(6));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->header.seq, 2u);
  EXPECT_EQ(next->payload()[5], 6);
}

TEST_P(RequestPaths, WhichRequestsAreRetransmitted) {
  struct Row {
    const char* name;
    core::Frame frame;
    std::size_t sends;  // first send plus retransmissions
  };
  const Row rows[] = {
      {"GET", get_frame(1), 3},
      {"HELLO", build_hello_frame(0, 1000, 3).value(), 3},
      {"SET", build_request_frame(1, 1, 0, 2, Bytes{1}).value(), 3},
      {"DISCOVER", build_discover_frame(0, 0).value(), 1},
      {"HEARTBEAT", build_heartbeat_frame(1, 0, 5).value(), 1},
      {"TIME_SYNC", build_time_sync_frame(1, 0, 5).value(), 1},
  };
  for (const Row& row : rows) {
    Link link(fast_config(), GetParam());
    const auto start = std::chrono::steady_clock::now();
    auto reply = link.request(row.frame);
    ASSERT_FALSE(reply) << row.name;
    EXPECT_EQ(reply.error().message(), "Operation timeout - device not responding") << row.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << row.name;
    EXPECT_EQ(link.device().sent().size(), row.sends) << row.name;
    EXPECT_EQ(link.messages().stats().retransmissions.load(), row.sends - 1) << row.name;
  }
}

// A request the device never answers ends in `OperationTimeout` whichever end times it out
// first: the actor when its copies run out, or the requester's deadline. It is counted once
// and logged once either way; its copies are counted as ever.
TEST_P(RequestPaths, EveryTimeOutIsCountedAndLoggedOnce) {
  struct Row {
    const char* name;
    RetryPolicy retry;
    std::uint64_t timeout_ms;
    std::uint64_t copies;  // retransmissions of each request
    int requests;
  };
  const Row rows[] = {
      {"the copies run out first", RetryPolicy{RetryKind::Fixed, 0, 40, 2}, 2000, 2, 1},
      {"the deadline passes first", RetryPolicy{RetryKind::Fixed, 0, 150, 5}, 400, 2, 1},
      // As the connect options set them: the last copy's wait ends at the deadline.
      {"both at once", RetryPolicy{RetryKind::Fixed, 0, 50, 3}, 200, 3, 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::LogCapture log;
    MessageConfig c = fast_config();
    c.retry = row.retry;
    c.request_timeout_ms = row.timeout_ms;
    Link link(c, GetParam());
    for (int i = 0; i < row.requests; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto reply = link.request(get_frame(1));
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().kind(), ClientError::Kind::OperationTimeout);
      EXPECT_LT(std::chrono::steady_clock::now() - start,
                std::chrono::milliseconds(row.timeout_ms) + 500ms);
      // Counted by the time the requester has its answer.
      EXPECT_EQ(link.messages().stats().timeouts.load(), static_cast<std::uint64_t>(i + 1));
    }
    // A late end (the other one, at its next sweep) would count again.
    std::this_thread::sleep_for(std::chrono::milliseconds(row.retry.base_delay_ms) + 100ms);
    EXPECT_EQ(link.messages().stats().timeouts.load(), static_cast<std::uint64_t>(row.requests));
    // Where the last copy falls due at the deadline itself, a late timer may see the deadline
    // first and send one copy fewer; the other rows keep a wide gap and count every copy.
    const std::uint64_t copies = link.messages().stats().retransmissions.load();
    if (row.retry.base_delay_ms * (row.copies + 1) == row.timeout_ms) {
      EXPECT_LE(copies, row.copies * row.requests);
      EXPECT_GE(copies, (row.copies - 1) * row.requests);
    } else {
      EXPECT_EQ(copies, row.copies * row.requests);
    }
    for (int seq = 1; seq <= row.requests; ++seq) {
      const std::string tail = fmt::format(
          ": session_id=4097, seq={} - Please check: 1) Device is reachable (same subnet) 2) "
          "Device "
          "IP configuration is correct 3) Firewall settings",
          seq);
      int logged = 0;
      for (const auto& line : log.lines()) {
        logged +=
            line.level == base::log::Level::Error && line.target == "ovix_client::message::actor" &&
            line.message.starts_with("Request timeout after ") && line.message.ends_with(tail);
      }
      EXPECT_EQ(logged, 1) << "seq " << seq << "\n" << log.all();
    }
  }
}

TEST_P(RequestPaths, AFailedSendEndsTheRequestAtOnce) {
  Link link(fast_config(), GetParam());
  link.device().fail_sends(1);
  auto reply = link.request(get_frame(1));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "Transport error: Send failed");
  EXPECT_EQ(link.messages().stats().retransmissions.load(), 0u);
  link.device().set_responder(answer_gets);
  EXPECT_TRUE(link.request(get_frame(2)));
}

TEST_P(RequestPaths, ShutdownEndsPendingRequestsAsDisconnected) {
  Link link(patient_config(), GetParam());
  auto pending = link.request_async(get_frame(1));
  ASSERT_TRUE(link.device().wait_sent(1, 1s));
  ASSERT_TRUE(link.messages().shutdown());
  auto reply = pending.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "Disconnected");
  auto later = link.request(get_frame(2));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "Disconnected");
}

TEST_P(RequestPaths, StopEndsTheActorAndReleasesItsTransportBeforeReturning) {
  Link link(patient_config(), GetParam());
  auto pending = link.request_async(get_frame(1));
  ASSERT_TRUE(link.device().wait_sent(1, 1s));
  EXPECT_EQ(link.device_holders(), 1);
  EXPECT_FALSE(link.messages().stopped());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(link.messages().stop(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(link.messages().stopped());
  EXPECT_EQ(link.device_holders(), 0);  // the transport is gone with the actor
  auto reply = pending.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "Disconnected");
  EXPECT_TRUE(link.messages().stop(2s));  // a stopped actor counts as stopped
  auto later = link.request(get_frame(2));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "Disconnected");
}

TEST_P(RequestPaths, ACorruptReplyIsADecodeError) {
  Link link(fast_config(), GetParam());
  link.device().set_responder([](const core::Frame& f) {
    auto r = answer_gets(f);
    r[0].back() ^= 0xFF;
    return r;
  });
  auto reply = link.request(get_frame(1));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "Protocol error: Decode failed: ChecksumError");
}

TEST_P(RequestPaths, StrayDatagramsAreWarnedAboutAndDropped) {
  Bytes bad_magic(18);
  for (std::size_t i = 0; i < bad_magic.size(); ++i) bad_magic[i] = static_cast<std::uint8_t>(i);
  core::Frame request = get_frame(3);
  Bytes request_bytes(core::kMaxFrameSize);
  request_bytes.resize(request.encode(request_bytes).value());
  struct Row {
    const char* name;
    Bytes datagram;
    std::string warning;
  };
  const Row rows[] = {
      {"short", Bytes(17, 0x5A), "Received frame too short: 17 bytes"},
      {"bad header", bad_magic,
       fmt::format("Failed to decode header: {}, data[..16]=[00, 01, 02, 03, 04, 05, 06, 07, 08, "
                   "09, 0A, 0B, 0C, 0D, 0E, 0F]",
                   core::FrameError::InvalidMagic)},
      {"a request", request_bytes, "Unexpected msg_type: 0x20"},
  };
  for (const Row& row : rows) {
    testing::LogCapture log;
    Link link(fast_config(), GetParam());
    link.device().inject(row.datagram);
    link.device().set_responder(answer_gets);
    auto reply = link.request(get_frame(9));  // handled after the stray datagram
    ASSERT_TRUE(reply) << row.name;
    bool warned = false;
    for (const auto& line : log.lines()) {
      warned = warned || (line.level == base::log::Level::Warn && line.message == row.warning);
    }
    EXPECT_TRUE(warned) << row.name << "\n" << log.all();
  }
}

TEST_P(RequestPaths, WithRetransmissionOffARequestIsSentOnceAndWaitsForItsOwnTimeOut) {
  MessageConfig c = fast_config();
  c.retry_enabled = false;
  c.request_timeout_ms = 150;
  Link link(c, GetParam());
  const auto start = std::chrono::steady_clock::now();
  auto reply = link.request(get_frame(1));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), ClientError::Kind::OperationTimeout);
  EXPECT_GE(elapsed, 150ms);  // retransmissions 40 ms apart would have been sent meanwhile
  EXPECT_EQ(link.device().sent().size(), 1u);
  EXPECT_EQ(link.messages().stats().retransmissions.load(), 0u);
  EXPECT_EQ(link.messages().stats().timeouts.load(), 0u);  // the requester's own time-out
}

/// A link whose every send takes 200 ms, as on a slow serial line; the device never answers.
MessageConfig slow_link_config() {
  MessageConfig c = fast_config();
  c.retry = RetryPolicy{RetryKind::Fixed, 0, 40, 1};
  c.request_timeout_ms = 5000;
  return c;
}

TEST_P(RequestPaths, SendsNeverOverlapEvenWhenARetransmissionFallsDueDuringASend) {
  Link link(slow_link_config(), GetParam());
  link.device().set_send_delay(200ms);
  // The retransmission falls due 40 ms into the first send; it has to wait for it.
  auto reply = link.request(get_frame(1));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), ClientError::Kind::OperationTimeout);
  EXPECT_EQ(link.device().sent().size(), 2u);
  EXPECT_EQ(link.device().max_concurrent_sends(), 1);
  EXPECT_EQ(link.device().torn_sends(), 0);
}

TEST_P(RequestPaths, ShutdownDuringARetransmissionLetsItFinishAndEndsTheRequestAsDisconnected) {
  Link link(slow_link_config(), GetParam());
  link.device().set_send_delay(200ms);
  auto pending = link.request_async(get_frame(1));
  ASSERT_TRUE(link.device().wait_sends_begun(2, 2s));  // the retransmission is on the line
  ASSERT_TRUE(link.messages().shutdown());
  auto reply = pending.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "Disconnected");
  EXPECT_EQ(link.device().torn_sends(), 0);
  EXPECT_EQ(link.device().sent().size(), 2u);
}

TEST_P(RequestPaths, AnExceptionInTheLoopIsLoggedAndEndsEveryRequestAsDisconnected) {
  testing::LogCapture log;
  Link link(patient_config(), GetParam());
  auto pending = link.request_async(get_frame(1));
  ASSERT_TRUE(link.device().wait_sent(1, 1s));
  link.device().throw_on_next_frame("link exploded");
  link.device().inject(answer_gets(link.device().sent()[0])[0]);
  auto reply = pending.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "Disconnected");
  bool logged = false;
  for (const auto& line : log.lines()) {
    logged = logged || (line.level == base::log::Level::Error &&
                        line.target == "ovix_client::message::actor" &&
                        line.message == "MessageActor stopped by an error: link exploded");
  }
  EXPECT_TRUE(logged) << log.all();
  auto later = link.request(get_frame(2));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "Disconnected");
}

// An actor that takes nothing: a request that has to wait for room on the channel still ends
// at its deadline.
TEST_P(RequestPaths, AStuckActorGivesATimeoutEvenBeforeTheRequestIsQueued) {
  MessageConfig config = fast_config();
  config.channel_capacity = 1;
  config.retry_enabled = false;
  Link link(config, GetParam());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  link.device().set_responder([released](const core::Frame&) {
    released.wait();  // the actor's send never returns meanwhile
    return std::vector<Bytes>{};
  });
  auto first = link.request_async(get_frame(1));
  ASSERT_TRUE(link.device().wait_sent(1, 2s));
  auto second = link.request_async(get_frame(2));  // fills the channel
  auto third = link.request_async(get_frame(3));   // waits for room
  for (auto* f : {&first, &second, &third}) {
    ASSERT_EQ(f->wait_for(2s), std::future_status::ready);
    EXPECT_EQ(f->get().error(), ClientError::operation_timeout());
  }
  release.set_value();
}

// A host message's STREAM_DATA frame, written into a buffer or built as a vector: the header,
// the next sequence number of the link, the 10-byte prefix, the message; a frame beyond the
// buffer (a small buffer, or a message beyond one frame) is refused.
TEST(StreamDataFrames, AHostMessageInABufferOrAVector) {
  Link link;
  Bytes data(241);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  std::array<std::uint8_t, core::kStreamPrefixSize> prefix{};
  core::write_stream_prefix(core::StreamPrefix{42, 1234567890123u}, prefix);
  const auto check = [&](std::span<const std::uint8_t> bytes, std::uint32_t seq) {
    auto view = core::decode_frame_view(bytes);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->header.msg_type, MsgType::STREAM_DATA);
    EXPECT_EQ(view->header.session_id, 0x1001u);
    EXPECT_EQ(view->header.target_id, 7u);
    EXPECT_EQ(view->header.seq, seq);
    Bytes expected(prefix.begin(), prefix.end());
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(Bytes(view->payload.begin(), view->payload.end()), expected);
  };
  std::array<std::uint8_t, core::kMaxFrameSize> buffer{};
  auto written =
      write_stream_data_frame(link.messages(), 0x1001, 7, 42, 1234567890123u, data, buffer);
  ASSERT_TRUE(written) << written.error().message();
  check(std::span<const std::uint8_t>(buffer.data(), *written), 1);
  auto built = build_stream_data_frame(link.messages(), 0x1001, 7, 42, 1234567890123u, data);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->size(), *written);
  check(*built, 2);

  std::array<std::uint8_t, 64> small{};
  auto refused = write_stream_data_frame(link.messages(), 0x1001, 7, 42, 0, data, small);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Protocol error: Encode failed: BufferTooSmall");
  const Bytes too_long(core::kMaxPayload - core::kStreamPrefixSize + 1);
  auto long_refused = write_stream_data_frame(link.messages(), 0x1001, 7, 42, 0, too_long, buffer);
  ASSERT_FALSE(long_refused);
  EXPECT_EQ(long_refused.error().message(), "Protocol error: Encode failed: BufferTooSmall");
}

INSTANTIATE_TEST_SUITE_P(MessageManager, RequestPaths,
                         ::testing::Values(RequestPath::Async, RequestPath::Blocking), path_name);

}  // namespace
}  // namespace ovix::client
