/*
 * Runs `HandDevice` against a fake transport and, where replies are wanted, a fake reader that
 * answers requests through a callback. Tests that leave the reader out use the silence to keep an
 * operation pending, then let it time out, close the device or inject a failure. Such waiting
 * calls run on a second thread; the test polls the pending table before it acts and joins the
 * thread before it reads the result.
 */
#include "hand/device/core.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "hand/device/fake_transport.hpp"
#include "support/sdo_objects.hpp"

namespace ovix::hand {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeHandReader;
using testing::FakeTransport;

using test::joint_objects;

// Answers every read with its index and every write with its value.
std::optional<SdoValue> echo(const SdoRequest& request) {
  return request.write ? *request.write : SdoValue::u32(request.address.index);
}

// Waits (briefly) until `n` operations are pending.
void await_pending(const HandDevice& device, std::size_t n) {
  // Gives up after 5 s without reporting a failure, so a stuck test goes on to its own checks
  // instead of hanging here.
  const auto until = Clock::now() + 5s;
  while (device.reader_side().demux().pending().size() < n && Clock::now() < until) {
    std::this_thread::sleep_for(100us);
  }
}

// GoogleTest builds a new fixture for each test, so a failure or close recorded in one test cannot
// leak into the next.
struct HandDeviceTest : ::testing::Test {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<HandDevice> device = std::make_shared<HandDevice>(transport);
};

TEST_F(HandDeviceTest, ReadOfTwentyObjectsReturnsWhenAllArrive) {
  FakeHandReader::start(*device, echo);
  const auto addresses = joint_objects(0x0040, 0);
  const auto start = Clock::now();
  auto values = device->read_objects(addresses, 10s);
  // Half the 10 s timeout, so passing shows that the last reply ended the wait and not the
  // deadline.
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_TRUE(values) << to_string(values.error());
  ASSERT_EQ(values->size(), 20u);
  for (const SdoAddress& a : addresses) EXPECT_EQ(values->at(a.key()), SdoValue::u32(a.index));
  EXPECT_TRUE(transport->writes().empty());  // object requests are the I/O side's to send
}

TEST_F(HandDeviceTest, ConcurrentRequestsEachGetTheirOwnReplies) {
  auto reader = FakeHandReader::start(*device, echo);
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Each thread has its own index, for example 0x3003 for `t` = 3, so no two threads ask for
        // the same key and get refused as in flight.
        const std::vector<SdoAddress> mine{
            {static_cast<std::uint16_t>(0x3000 + t), 1, SdoDataType::U32},
            {static_cast<std::uint16_t>(0x3000 + t), 2, SdoDataType::U32}};
        auto values = device->read_objects(mine, 10s);
        if (!values || values->size() != 2 ||
            values->at(mine[0].key()) != SdoValue::u32(mine[0].index)) {
          // Each thread writes only its own element, and the counts are read after the joins, so
          // no lock is needed.
          ++failures[t];
        }
        const std::vector<SdoWrite> write{
            {mine[1], SdoValue::u16(static_cast<std::uint16_t>(round))}};
        if (!device->write_objects(write, 10s)) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
  // Each round answers two reads and one write, so 8 threads with 20 rounds make 480 answers.
  EXPECT_EQ(reader->answered().size(), kThreads * 20u * 3);
}

TEST_F(HandDeviceTest, SilentObjectsTimeOutAndCanBeRequestedAgain) {
  const auto addresses = joint_objects(0x0005, 0x13);
  const auto start = Clock::now();
  // No reader is running yet, so all 20 objects stay silent until the deadline.
  auto values = device->read_objects(addresses, 30ms);
  EXPECT_GE(Clock::now() - start, 30ms);
  ASSERT_FALSE(values);
  EXPECT_EQ(to_string(values.error()), "no reply from 20 object(s), first: Some((2005, 0013))");
  // Keys left in the table would make the second read below fail as in flight.
  EXPECT_TRUE(device->reader_side().demux().pending().empty());

  FakeHandReader::start(*device, echo);
  EXPECT_TRUE(device->read_objects(addresses, 10s));
}

TEST_F(HandDeviceTest, RefusedObjectIsReportedAsNoReply) {
  FakeHandReader::start(*device, [](const SdoRequest& r) -> std::optional<SdoValue> {
    // Sub-index 2 is answered with an empty value, which counts as a refusal. Sub-index 1 gets a
    // real value, yet the read as a whole still fails and names only the refused key.
    return r.address.sub_index == 2 ? SdoValue::none() : SdoValue::u8(1);
  });
  const std::vector<SdoAddress> addresses{{0x5202, 1, SdoDataType::U32},
                                          {0x5202, 2, SdoDataType::U32}};
  auto values = device->read_objects(addresses, 10s);
  ASSERT_FALSE(values);
  EXPECT_EQ(to_string(values.error()), "no reply from 1 object(s), first: Some((5202, 0002))");
}

TEST_F(HandDeviceTest, InFlightObjectIsRefusedAtOnce) {
  const std::vector<SdoAddress> one{{0x2005, 0x13, SdoDataType::F32}};
  std::thread first([&] { (void)device->read_objects(one, 10s); });
  // Without this wait the second read could register first and sit out its own timeout instead of
  // being refused.
  await_pending(*device, 1);
  auto second = device->read_objects(one, 10s);
  ASSERT_FALSE(second);
  // The message prints the sub-index in decimal, so 0x13 appears as 19.
  EXPECT_EQ(to_string(second.error()), "SDO object 0x2005.19 already has an operation in flight");
  // Wakes the first read, so the join need not wait out its 10 s.
  device->close_device();
  first.join();
}

TEST_F(HandDeviceTest, CloseWakesWaitingReadWithDisconnected) {
  // Starts as a success, so the failure checked below can only come from the waiter's assignment.
  Result<SdoResults, SdoError> result = SdoResults{};
  const auto start = Clock::now();
  std::thread waiter([&] { result = device->read_objects(joint_objects(0x0040, 0), 30s); });
  await_pending(*device, 20);
  device->close_device();
  waiter.join();
  // Well under the read's 30 s timeout, so the close must have woken it.
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_FALSE(result);
  EXPECT_EQ(to_string(result.error()), "transport failed: device disconnected");
  // Closed: every later operation fails at once.
  auto later =
      device->write_objects(std::vector<SdoWrite>{{{1, 1, SdoDataType::U8}, SdoValue::u8(1)}}, 30s);
  ASSERT_FALSE(later);
  EXPECT_EQ(to_string(later.error()), "transport failed: device disconnected");
  EXPECT_EQ(to_string(device->send_pdo_positions({}, 2).error()),
            "transport failed: device disconnected");
}

TEST_F(HandDeviceTest, ReaderFailureFailsWaitersWithIt) {
  Result<SdoResults, SdoError> result = SdoResults{};
  std::thread waiter([&] {
    result = device->read_objects(std::vector<SdoAddress>{{0x5090, 0, SdoDataType::U8}}, 30s);
  });
  // Makes sure the failure hits a read that is already waiting. Recorded earlier, it would be
  // caught by the check at the start of the read and the wake-up would go untested.
  await_pending(*device, 1);
  device->reader_side().record_failure(HandTransportError::io("endpoint stalled"));
  waiter.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(to_string(result.error()), "transport failed: transport I/O error: endpoint stalled");
}

TEST_F(HandDeviceTest, PdoWriteSendsOneFrameWithOneSecondTimeout) {
  JointAngles angles{};
  angles[2][0] = 1.0;
  ASSERT_TRUE(device->send_pdo_positions(angles, 2));
  const auto writes = transport->writes();
  ASSERT_EQ(writes.size(), 1u);
  const auto& frame = writes[0];
  // The 86-byte payload plus 10 bytes of framing.
  ASSERT_EQ(frame.size(), 96u);
  EXPECT_EQ(frame[4], 0x14);
  EXPECT_EQ(frame[5], 0xA0);
  EXPECT_EQ(frame[6], 0x11);
  EXPECT_EQ(frame[9], 2);  // mode
  // Finger 2 joint 0 (count index 8) goes out negated: -341782638.
  const std::size_t at = 8 + 2 + 4 * 8;
  // Little-endian: the four bytes read back as 0xEBA0CF92, which is -341782638 as a signed 32-bit
  // number.
  EXPECT_EQ((std::vector<std::uint8_t>(frame.begin() + at, frame.begin() + at + 4)),
            (std::vector<std::uint8_t>{0x92, 0xCF, 0xA0, 0xEB}));
  EXPECT_EQ(transport->timeouts().at(0), std::chrono::seconds(1));
}

TEST_F(HandDeviceTest, FailedPdoWriteIsRecordedAndFailsWaiters) {
  Result<SdoResults, SdoError> waiting = SdoResults{};
  std::thread waiter([&] {
    waiting = device->read_objects(std::vector<SdoAddress>{{0x5090, 0, SdoDataType::U8}}, 30s);
  });
  await_pending(*device, 1);
  // A kind other than `Disconnected` lets the checks below tell the injected error from the one a
  // close records.
  transport->fail_next_write({HandTransportError::Kind::ReadTimeout});
  auto sent = device->send_pdo_positions({}, 2);
  waiter.join();
  ASSERT_FALSE(sent);
  EXPECT_EQ(to_string(sent.error()), "transport failed: read timed out");
  // The waiting read reports the PDO write's error, since both calls take it from the same link
  // failure.
  ASSERT_FALSE(waiting);
  EXPECT_EQ(to_string(waiting.error()), "transport failed: read timed out");

  auto later = device->read_objects(std::vector<SdoAddress>{{0x4001, 1, SdoDataType::U32}}, 30s);
  ASSERT_FALSE(later);
  EXPECT_EQ(to_string(later.error()), "transport failed: read timed out");
  // The later read was turned away before it registered anything, and the failed waiter left
  // nothing behind.
  EXPECT_TRUE(device->reader_side().demux().pending().empty());
  // Close keeps the first failure.
  device->close_device();
  EXPECT_EQ(to_string(device->check_link().error()), "transport failed: read timed out");
}

TEST_F(HandDeviceTest, ReleasingTheLastReferenceClosesAndJoinsTheReader) {
  auto reader = FakeHandReader::start(*device, echo);
  // Taken before the reset, because the handle shares ownership of the stop flag and can still
  // read it once the device is gone.
  HandReaderSide side = device->reader_side();
  device.reset();  // joins the reader thread; it must have seen the stop flag
  EXPECT_TRUE(side.stop_requested());
}

}  // namespace
}  // namespace ovix::hand
