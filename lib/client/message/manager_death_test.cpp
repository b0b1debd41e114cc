// The message manager's behaviours of a whole process, each run in a child: a huge announced
// message under an address-space limit, and the waits of requests while the process stops.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "client/compact_fields.hpp"
#include "client/message/manager_test_support.hpp"
#include "client/stop_deadline.hpp"
#include "support/own_process.hpp"
#include "support/sanitizers.hpp"

namespace ovix::client {
namespace {

using namespace message_testing;

/// The same, for behaviours of a whole process (run in a child each).
class RequestPathsDeathTest : public ::testing::TestWithParam<RequestPath> {};

/// STREAM_FRAGMENT of one fragment announcing `total_len` bytes.
Bytes lone_fragment(std::uint32_t total_len) {
  std::uint8_t head[32];
  internal::CompactWriter w(head);
  w.write(std::uint16_t{1}).write(std::uint64_t{1}).write(total_len).write(std::uint32_t{0});
  w.write(std::uint16_t{0}).write(std::uint16_t{1});
  core::Frame f;
  f.header.msg_type = MsgType::STREAM_FRAGMENT;
  (void)f.set_payload(w.written());
  const std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  (void)f.append_payload(data);
  Bytes out(core::kMaxFrameSize);
  out.resize(f.encode(out).value());
  return out;
}

using test::kSanitized;

/// Run in a child: under a 2 GiB address-space limit, reserving the announced 4 GiB would
/// fail and end the actor; refused up front, the connection goes on. 0 when a GET still works.
int get_after_a_huge_announcement() {
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = 2ull << 30;
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 3;
  Link link;
  link.device().inject(lone_fragment(0xFFFFFFFFu));
  link.device().set_responder(answer_gets);
  auto reply = link.request(get_frame(4));
  return reply && reply->payload()[5] == 4 ? 0 : 1;
}

TEST(MessageManagerDeathTest, AFourGigabyteAnnouncementLeavesTheConnectionWorking) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
  test::in_own_process([] { EXPECT_EQ(get_after_a_huge_announcement(), 0); });
}

/// Run in a child (a process stops once, and its stop deadline is never cleared): how long a
/// request to a silent device waits once the process is stopping, on `path`. 0 when each waits
/// as it should; otherwise the number of the first that did not.
int silent_requests_while_stopping(RequestPath path) {
  using Clock = std::chrono::steady_clock;
  MessageConfig config = patient_config();
  config.request_timeout_ms = 700;  // the request's own limit
  Link link(config, path);          // no responder: nothing is ever answered
  const auto wait_taken = [&] {
    const auto start = Clock::now();
    auto reply = link.request(get_frame(1));
    const bool timed_out = !reply && reply.error() == ClientError::operation_timeout();
    return timed_out ? Clock::now() - start : Clock::duration::max();
  };
  begin_stop_deadline(150ms);
  // An ordinary wait ends at the stop's bound.
  if (wait_taken() > 450ms) return 1;
  {
    // The bound has passed; a put-back's request still waits for its own limit.
    const PutBackScope put_back;
    if (const auto took = wait_taken(); took < 650ms || took > 1500ms) return 2;
    {
      const PutBackScope nested;  // scopes nest: the inner one's end is not the put-back's
    }
    if (const auto took = wait_taken(); took < 650ms || took > 1500ms) return 3;
  }
  // What is left of the cleanup gets the stop's bound anew, counted from the put-back's end.
  const auto closed = Clock::now();
  if (stop_deadline() < closed + 100ms || stop_deadline() > closed + 300ms) return 4;
  if (wait_taken() > 450ms) return 5;
  return 0;
}

TEST_P(RequestPathsDeathTest, APutBackWaitsItsOwnTimeOutsWhileTheProcessStops) {
  const RequestPath path = GetParam();
  test::in_own_process([path] { EXPECT_EQ(silent_requests_while_stopping(path), 0); });
}

/// Run in a child: a HELLO and a GET to a device that answers neither, the process stopping
/// before their first retransmission; the HELLO is answered late, within the stop's bound. 0
/// when the GET is still sent again but the HELLO is not, and the HELLO's late answer is still
/// taken; otherwise the number of the first check that failed.
int hello_copies_while_stopping(RequestPath path) {
  using Clock = std::chrono::steady_clock;
  MessageConfig config = fast_config();
  config.retry = RetryPolicy{RetryKind::Fixed, 0, 150, 2};  // copies 150 and 300 ms after
  config.request_timeout_ms = 1000;
  Link link(config, path);
  auto hello = link.request_async(build_hello_frame(0, 1000, 3).value());
  auto get = link.request_async(get_frame(1));
  if (!link.device().wait_sent(2, 1s)) return 1;
  const auto stopped = Clock::now();
  begin_stop_deadline(400ms);
  std::this_thread::sleep_for(250ms);
  // Past the first copies' time: the grant of the HELLO already sent still comes through.
  std::optional<core::Frame> sent_hello;
  for (const core::Frame& f : link.device().sent()) {
    if (f.header.msg_type == MsgType::HELLO) sent_hello = f;
  }
  if (!sent_hello) return 2;
  link.device().inject(reply_to(*sent_hello, MsgType::HELLO_RESP, status_payload(0, {1, 0})));
  auto granted = hello.get();
  if (!granted || granted->header.msg_type != MsgType::HELLO_RESP) return 3;
  // The GET ends at the stop's bound, sent again meanwhile.
  auto got = get.get();
  if (got || got.error() != ClientError::operation_timeout()) return 4;
  if (const auto took = Clock::now() - stopped; took < 350ms || took > 900ms) return 5;
  int hellos = 0;
  int gets = 0;
  for (const core::Frame& f : link.device().sent()) {
    hellos += f.header.msg_type == MsgType::HELLO ? 1 : 0;
    gets += f.header.msg_type == MsgType::GET ? 1 : 0;
  }
  if (hellos != 1) return 6;
  if (gets != 3) return 7;
  return 0;
}

TEST_P(RequestPathsDeathTest, AHelloIsNotSentAgainOnceTheProcessStops) {
  const RequestPath path = GetParam();
  test::in_own_process([path] { EXPECT_EQ(hello_copies_while_stopping(path), 0); });
}

INSTANTIATE_TEST_SUITE_P(MessageManager, RequestPathsDeathTest,
                         ::testing::Values(RequestPath::Async, RequestPath::Blocking), path_name);

}  // namespace
}  // namespace ovix::client
