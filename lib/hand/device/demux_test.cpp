/*
 * Exercises the pending table from both sides: tests register reads or writes, play the reader by
 * calling `complete` or `fail_all`, and check what `wait_batch` returns. Only the first test uses
 * a second thread; the others complete or abandon entries before waiting, so their results don't
 * depend on thread timing. Several also check that `pending` is empty afterwards, since a leftover
 * entry would block its key for later requests.
 */
#include "hand/device/demux.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/sdo_objects.hpp"

namespace ovix::hand {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::joint_objects;

TEST(SdoDemux, BatchFinishesWhenLastEntryArrives) {
  SdoDemux demux;
  const auto addresses = joint_objects(0x0005, 0x13);
  auto batch = demux.register_reads(addresses);
  ASSERT_TRUE(batch);
  std::thread reader([&] {
    for (const SdoAddress& a : addresses) {
      ASSERT_TRUE(demux.complete(a.key(), SdoValue::u32(a.index)));
    }
  });
  const auto start = Clock::now();
  SdoDemux::Outcome outcome = demux.wait_batch(**batch, start + 10s);
  reader.join();
  // The limit is half the 10 s deadline, so the test passes only if the last completion woke the
  // waiter, not the time-out.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(outcome.missing.empty());
  ASSERT_EQ(outcome.results.size(), 20u);
  for (const SdoAddress& a : addresses)
    EXPECT_EQ(outcome.results.at(a.key()), SdoValue::u32(a.index));
  EXPECT_TRUE(demux.pending().empty());
}

TEST(SdoDemux, SecondOperationOnPendingObjectIsRefusedAndRegistersNothing) {
  SdoDemux demux;
  const std::vector<SdoAddress> first{{0x2005, 0x13, SdoDataType::F32}};
  ASSERT_TRUE(demux.register_reads(first));
  // The free key 0x6000 comes before the busy one, so inserting entries while still checking would
  // leave it in the table and the size below would be 2.
  const std::vector<SdoWrite> second{{{0x6000, 1, SdoDataType::U8}, SdoValue::u8(1)},
                                     {{0x2005, 0x13, SdoDataType::F32}, SdoValue::u32(0)}};
  auto refused = demux.register_writes(second);
  ASSERT_FALSE(refused);
  // The index is printed in hex but the sub-index in decimal: 0x13 appears as 19.
  EXPECT_EQ(to_string(refused.error()), "SDO object 0x2005.19 already has an operation in flight");
  ASSERT_EQ(demux.pending().size(), 1u);
  EXPECT_EQ(demux.pending()[0].address.index, 0x2005);
  EXPECT_FALSE(demux.pending()[0].write);
}

TEST(SdoDemux, KeyRepeatedWithinOneRequestIsRefused) {
  SdoDemux demux;
  // The two equal keys are separated by another, so comparing neighbours alone would not find the
  // repeat.
  const std::vector<SdoAddress> twice{
      {0x5090, 0, SdoDataType::U8}, {0x4001, 1, SdoDataType::U32}, {0x5090, 0, SdoDataType::U8}};
  auto refused = demux.register_reads(twice);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "SDO object 0x5090.0 already has an operation in flight");
  EXPECT_TRUE(demux.pending().empty());
}

TEST(SdoDemux, DeadlineWithdrawsSilentKeysInRequestOrder) {
  SdoDemux demux;
  const auto addresses = joint_objects(0x0005, 0x13);
  auto batch = demux.register_reads(addresses);
  ASSERT_TRUE(batch);
  // One of the 20 objects answers, which leaves 19 to be withdrawn at the deadline and one result.
  ASSERT_TRUE(demux.complete(addresses[3].key(), SdoValue::u32(7)));
  SdoDemux::Outcome outcome = demux.wait_batch(**batch, Clock::now() + 20ms);
  ASSERT_EQ(outcome.missing.size(), 19u);
  EXPECT_EQ(outcome.missing.front(), (SdoKey{0x2005, 0x13}));
  for (std::size_t i = 1; i < outcome.missing.size(); ++i) {
    EXPECT_LT(outcome.missing[i - 1], outcome.missing[i]);
  }
  EXPECT_EQ(outcome.results.size(), 1u);
  EXPECT_TRUE(demux.pending().empty());
  // A reply after the deadline finds no entry and is dropped.
  EXPECT_FALSE(demux.complete(addresses[0].key(), SdoValue::u32(1)));
  // The keys can register again.
  EXPECT_TRUE(demux.register_reads(addresses));
}

TEST(SdoDemux, PassedDeadlineReturnsAtOnce) {
  SdoDemux demux;
  const std::vector<SdoAddress> one{{0x5090, 0, SdoDataType::U8}};
  auto batch = demux.register_reads(one);
  ASSERT_TRUE(batch);
  // The deadline is already past, so the loop in `wait_batch` ends before it sleeps and the entry
  // is withdrawn straight away.
  SdoDemux::Outcome outcome = demux.wait_batch(**batch, Clock::now() - 1s);
  EXPECT_EQ(outcome.missing, (std::vector<SdoKey>{{0x5090, 0}}));
}

TEST(SdoDemux, RefusedObjectAndFailAllLandInMissing) {
  SdoDemux demux;
  const std::vector<SdoAddress> a{{0x1000, 1, SdoDataType::U8}, {0x1000, 2, SdoDataType::U8}};
  const std::vector<SdoAddress> b{{0x2000, 1, SdoDataType::U16}};
  auto batch_a = demux.register_reads(a);
  auto batch_b = demux.register_reads(b);
  ASSERT_TRUE(batch_a && batch_b);
  // The refused object is completed first and `fail_all` then finishes the other, so the missing
  // list, kept in completion order, reads 1, 2.
  ASSERT_TRUE(demux.complete({0x1000, 1}, SdoValue::none()));
  demux.fail_all();
  EXPECT_TRUE(demux.pending().empty());
  // Both batches are already at zero, so the 10 s are not spent.
  SdoDemux::Outcome oa = demux.wait_batch(**batch_a, Clock::now() + 10s);
  SdoDemux::Outcome ob = demux.wait_batch(**batch_b, Clock::now() + 10s);
  EXPECT_EQ(oa.missing, (std::vector<SdoKey>{{0x1000, 1}, {0x1000, 2}}));
  EXPECT_EQ(ob.missing, (std::vector<SdoKey>{{0x2000, 1}}));
}

TEST(SdoDemux, ReplyForNoPendingObjectIsDropped) {
  SdoDemux demux;
  EXPECT_FALSE(demux.complete({0x5090, 0}, SdoValue::u8(1)));
  EXPECT_TRUE(demux.pending().empty());
}

TEST(SdoDemux, EmptyRequestFinishesAtOnce) {
  SdoDemux demux;
  // No keys means a count of 0 from the start, with no entry that would ever have to wake the
  // waiter.
  auto batch = demux.register_reads({});
  ASSERT_TRUE(batch);
  SdoDemux::Outcome outcome = demux.wait_batch(**batch, Clock::now() + 10s);
  EXPECT_TRUE(outcome.results.empty());
  EXPECT_TRUE(outcome.missing.empty());
}

TEST(SdoDemux, ExtraCompletionNeverUnderflows) {
  // `complete_entry` is static and touches only the batch, so no table is needed. The count goes
  // from 1 to 0 and stays there on the second call.
  auto batch = std::make_shared<SdoBatch>(std::vector<SdoKey>{{1, 1}});
  SdoDemux::complete_entry(*batch, {1, 1}, SdoValue::u8(1));
  SdoDemux::complete_entry(*batch, {1, 1}, SdoValue::u8(2));
  EXPECT_EQ(batch->remaining, 0u);
}

}  // namespace
}  // namespace ovix::hand
