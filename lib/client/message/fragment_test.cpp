/*
 * Tests cutting messages into fragments and joining them again, each side also on its own. The
 * fragmenter tests decode the produced frames with `read_header`; most reassembler tests feed
 * frames made by `fragment`, which can carry headers the fragmenter would not write. Results are
 * judged by the returned message, by `group_count` for what stays open, and by captured log lines
 * for what was refused. A `LogCapture` has to exist before the call whose log it checks.
 */
#include "client/message/fragment.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>

#include "client/compact_fields.hpp"
#include "client/testing/log_capture.hpp"
#include "core/frame.hpp"

namespace ovix::client {
namespace {

// Repeatable bytes starting 7, 38, 69. A shorter pattern is a prefix of a longer one, which the
// test of cut messages relies on.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return v;
}

FragmentHeader read_header(const std::vector<std::uint8_t>& frame, std::size_t* data_len) {
  auto decoded = core::Frame::decode(frame);
  // Does not stop the test, and the reads below are not checked, so the helper is meant for
  // well-formed fragment frames.
  EXPECT_TRUE(decoded.has_value());
  internal::CompactReader r(decoded->payload());
  FragmentHeader h;
  // The reads follow the order in which the fields are written; what is left after the sixth is
  // the fragment's data.
  h.stream_id = *r.read<std::uint16_t>();
  h.timestamp = *r.read<std::uint64_t>();
  h.total_len = *r.read<std::uint32_t>();
  h.offset = *r.read<std::uint32_t>();
  h.fragment_index = *r.read<std::uint16_t>();
  h.total_fragments = *r.read<std::uint16_t>();
  *data_len = r.rest().size();
  return h;
}

/// A STREAM_FRAGMENT frame with the given header fields and data.
std::vector<std::uint8_t> fragment(FragmentHeader h, std::span<const std::uint8_t> data) {
  // Nothing here checks the header against the data, so a test can announce lengths, offsets and
  // totals that do not fit.
  std::uint8_t head[32];
  internal::CompactWriter w(head);
  w.write(h.stream_id).write(h.timestamp).write(h.total_len).write(h.offset);
  w.write(h.fragment_index).write(h.total_fragments);
  core::Frame f;
  f.header.msg_type = core::MsgType::STREAM_FRAGMENT;
  EXPECT_TRUE(f.set_payload(w.written()));
  EXPECT_TRUE(f.append_payload(data));
  std::vector<std::uint8_t> out(1500);
  // Trimmed to the encoded length, so that the datagram ends where the frame does.
  out.resize(*f.encode(out));
  return out;
}

// 1401 = 1024 + 377, so the second fragment is the short one and starts at offset 1024.
TEST(Fragmenter, CutsA1401ByteMessageIntoTwoFragments) {
  auto message = pattern(1401);
  auto frames = fragment_message(1024, 7, 100, 3, 9, 123456, message);
  ASSERT_TRUE(frames.has_value());
  ASSERT_EQ(frames->size(), 2u);
  std::size_t len0 = 0, len1 = 0;
  FragmentHeader h0 = read_header((*frames)[0], &len0);
  FragmentHeader h1 = read_header((*frames)[1], &len1);
  EXPECT_EQ(h0.fragment_index, 0);
  EXPECT_EQ(h0.offset, 0u);
  EXPECT_EQ(len0, 1024u);
  EXPECT_EQ(h1.fragment_index, 1);
  EXPECT_EQ(h1.offset, 1024u);
  EXPECT_EQ(len1, 377u);
  for (const auto& h : {h0, h1}) {
    EXPECT_EQ(h.total_fragments, 2);
    EXPECT_EQ(h.total_len, 1401u);
    EXPECT_EQ(h.stream_id, 9);
    EXPECT_EQ(h.timestamp, 123456u);
  }
  // The frame header is checked apart from the fragment header: sequence numbers count up from the
  // base of 100, while session and node stay as passed.
  auto f0 = core::Header::decode((*frames)[0]);
  auto f1 = core::Header::decode((*frames)[1]);
  EXPECT_EQ(f0->seq, 100u);
  EXPECT_EQ(f1->seq, 101u);
  EXPECT_EQ(f0->session_id, 7u);
  EXPECT_EQ(f0->target_id, 3);
  EXPECT_EQ(f0->msg_type, core::MsgType::STREAM_FRAGMENT);
  EXPECT_EQ(f0->flags, 0);
}

TEST(Fragmenter, LimitsMessagesTo64Fragments) {
  struct Case {
    std::size_t length;
    // None means that the fragmenter must refuse the length.
    std::optional<std::size_t> fragments;
  };
  // Tries both sides of each limit: 1025 bytes need a second fragment, 65536 = 64 x 1024 fill the
  // last one allowed, and one byte more would need 65. The empty message still gives one frame.
  for (const Case c :
       {Case{0, 1}, Case{1024, 1}, Case{1025, 2}, Case{65536, 64}, Case{65537, std::nullopt}}) {
    auto frames = fragment_message(1024, 1, 0xFFFFFFFF, 0, 1, 1, pattern(c.length));
    if (c.fragments) {
      ASSERT_TRUE(frames.has_value()) << c.length;
      EXPECT_EQ(frames->size(), *c.fragments) << c.length;
    } else {
      ASSERT_FALSE(frames.has_value());
      EXPECT_EQ(to_string(frames.error()), "TooManyFragments");
    }
  }
}

// 2000 bytes give two frames, the least needed to step past the largest 32-bit number: 0xFFFFFFFF
// + 1 wraps to 0.
TEST(Fragmenter, SequenceNumbersWrap) {
  auto frames = fragment_message(1024, 1, 0xFFFFFFFF, 0, 1, 1, pattern(2000));
  ASSERT_TRUE(frames);
  EXPECT_EQ(core::Header::decode((*frames)[0])->seq, 0xFFFFFFFFu);
  EXPECT_EQ(core::Header::decode((*frames)[1])->seq, 0u);
}

TEST(Reassembler, AssemblesFragmentsInAnyOrderWithDuplicates) {
  auto message = pattern(5000);
  // 5000 = 4 x 1024 + 904, hence five fragments with a short last one.
  auto frames = *fragment_message(1024, 1, 1, 0, 4, 77, message);
  ASSERT_EQ(frames.size(), 5u);
  // Every order given by rotating, reversed and with duplicates of each fragment.
  for (std::size_t rot = 0; rot < frames.size(); ++rot) {
    std::vector<std::vector<std::uint8_t>> order(frames);
    // Rotation 0 reversed gives 4, 3, 2, 1, 0 and rotation 1 gives 0, 4, 3, 2, 1, so each fragment
    // is the last to arrive in one of the five orders.
    std::rotate(order.begin(), order.begin() + static_cast<long>(rot), order.end());
    std::reverse(order.begin(), order.end());
    Reassembler r;
    std::optional<StreamMessage> out;
    for (std::size_t i = 0; i < order.size(); ++i) {
      // The message must not appear before the last fragment is in.
      EXPECT_FALSE(out.has_value());
      out = r.process_frame(order[i]);
      // Each fragment but the completing one is sent twice. A repeat of the last would find its
      // group gone and open a new one, which would upset the count of 0 below.
      if (!out && i + 1 < order.size()) {
        EXPECT_FALSE(r.process_frame(order[i]).has_value());
      }
    }
    ASSERT_TRUE(out.has_value()) << rot;
    EXPECT_EQ(out->data, message);
    EXPECT_EQ(out->stream_id, 4);
    EXPECT_EQ(out->timestamp, 77u);
    EXPECT_EQ(r.group_count(), 0u);
  }
}

TEST(Reassembler, DeliversStreamDataWithItsCompactPrefix) {
  std::uint8_t payload[64];
  internal::CompactWriter w(payload);
  // The stream id and timestamp need more than one byte each, so the data is found only if the
  // prefix is read at its true length.
  w.write(std::uint16_t{300}).write(std::uint64_t{1'700'000'000'000'000ull});
  w.write(std::uint8_t{0xAB}).write(std::uint8_t{0xCD});
  core::Frame f;
  f.header.msg_type = core::MsgType::STREAM_DATA;
  ASSERT_TRUE(f.set_payload(w.written()));
  std::vector<std::uint8_t> bytes(1500);
  bytes.resize(*f.encode(bytes));
  Reassembler r;
  auto out = r.process_frame(bytes);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stream_id, 300);
  EXPECT_EQ(out->timestamp, 1'700'000'000'000'000ull);
  EXPECT_EQ(out->data, (std::vector<std::uint8_t>{0xAB, 0xCD}));
}

TEST(Reassembler, TakesThePayloadFromTheHeaderNotFromTheDatagramLength) {
  std::uint8_t payload[64];
  internal::CompactWriter w(payload);
  w.write(std::uint16_t{3}).write(std::uint64_t{11});
  w.write(std::uint8_t{0x10}).write(std::uint8_t{0x20});
  core::Frame data;
  data.header.msg_type = core::MsgType::STREAM_DATA;
  ASSERT_TRUE(data.set_payload(w.written()));
  std::vector<std::uint8_t> stream_data(1500);
  stream_data.resize(*data.encode(stream_data));
  // A single-fragment message of 4 bytes, complete on arrival, so both rows can expect their data
  // from one call.
  const auto fragment_frame = fragment({3, 12, 4, 0, 0, 1}, pattern(4));

  struct Row {
    const char* name;
    std::vector<std::uint8_t> frame;
    std::vector<std::uint8_t> expected;
  };
  const Row rows[] = {
      {"STREAM_DATA", stream_data, {0x10, 0x20}},
      {"STREAM_FRAGMENT", fragment_frame, pattern(4)},
  };
  for (const Row& row : rows) {
    // No stray byte is the control case; the others must change nothing, as the data ends where
    // the header says. A fresh reassembler each time keeps the cases apart.
    for (std::size_t stray : {0, 1, 3, 40}) {
      auto bytes = row.frame;
      bytes.insert(bytes.end(), stray, 0xEE);
      Reassembler r;
      auto out = r.process_frame(bytes);
      ASSERT_TRUE(out) << row.name << " +" << stray;
      EXPECT_EQ(out->data, row.expected) << row.name << " +" << stray;
    }
    // A header that announces more than the datagram holds gives nothing.
    auto cut = row.frame;
    // One byte short, the header announces one byte more than the datagram has room for.
    cut.pop_back();
    Reassembler r;
    EXPECT_FALSE(r.process_frame(cut)) << row.name;
  }
}

TEST(Reassembler, RefusesAnnouncementsLongerThanTheirFragmentsCanCarry) {
  struct Row {
    std::uint32_t total_len;
    std::uint16_t total_fragments;
    bool accepted;
  };
  // Pairs the largest length that fits with the next one up, such as 2048 and 2049 for two
  // fragments. With no fragments the capacity is 0, so even one byte is too long.
  const Row rows[] = {
      {1024, 1, true},         {1025, 1, false},         {2048, 2, true},
      {2049, 2, false},        {65536, 64, true},        {65537, 64, false},
      {0xFFFFFFFFu, 1, false}, {0xFFFFFFFFu, 64, false}, {1, 0, false},
  };
  for (const Row& row : rows) {
    testing::LogCapture log;
    Reassembler r;
    (void)r.process_frame(fragment({7, 1, row.total_len, 0, 0, row.total_fragments}, pattern(8)));
    const std::string refusal = fmt::format(
        "Fragment group rejected: total_len={} exceeds total_fragments={} x 1024 for "
        "stream_id=7, timestamp=1",
        row.total_len, row.total_fragments);
    EXPECT_EQ(log.has(refusal), !row.accepted) << row.total_len << "/" << row.total_fragments;
    // Accepted rows are not counted because they end differently: 1024 in one fragment completes
    // and is dropped as short, while 2048 in two stays open.
    if (!row.accepted) {
      EXPECT_EQ(r.group_count(), 0u) << row.total_len;
    }
  }
}

TEST(Reassembler, JoinReservesOnlyWhatTheSlotsHold) {
  // Two short fragments under an honest-looking announcement: the message is what they hold.
  Reassembler r;
  // The second fragment comes first and has the right offset, so the only thing amiss is how
  // little data it holds.
  EXPECT_FALSE(r.process_frame(fragment({1, 5, 2048, 1024, 1, 2}, pattern(8))));
  auto out = r.process_frame(fragment({1, 5, 2048, 0, 0, 2}, pattern(8)));
  // 16 of 2048 bytes arrived: delivered neither cut nor padded, so dropped as incomplete.
  EXPECT_FALSE(out);
  auto whole = r.process_frame(fragment({1, 6, 12, 0, 0, 1}, pattern(12)));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data, pattern(12));
  // Shows the size reserved: the lesser of 12 held and 12 announced. It counts on `reserve`
  // allocating exactly what is asked, though the standard lets it allocate more.
  EXPECT_EQ(whole->data.capacity(), 12u);
}

TEST(Reassembler, RejectsGroupsOfMoreThan64Fragments) {
  testing::LogCapture log;
  Reassembler r;
  auto data = pattern(10);
  // Ten bytes are far below 65 x 1024, so the number of fragments is the one reason to refuse.
  EXPECT_FALSE(r.process_frame(fragment({5, 9, 10, 0, 0, 65}, data)));
  EXPECT_EQ(r.group_count(), 0u);
  EXPECT_TRUE(
      log.has("Fragment group rejected: total_fragments=65 exceeds MAX_FRAGMENTS=64 "
              "for stream_id=5, timestamp=9"));
}

TEST(Reassembler, ZeroFragmentsCompleteAtOnceWithAnEmptyMessage) {
  Reassembler r;
  // Length 0 does not exceed the capacity of 0, so the group is accepted, and with nothing to wait
  // for it completes in the same call.
  auto out = r.process_frame(fragment({5, 9, 0, 0, 0, 0}, {}));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->data.empty());
}

TEST(Reassembler, MismatchingFragmentLeavesTheGroupAlone) {
  testing::LogCapture log;
  Reassembler r;
  auto data = pattern(1024);
  EXPECT_FALSE(r.process_frame(fragment({5, 9, 2000, 0, 0, 2}, data)));
  // Announces 2001 bytes where the group has 2000. It must not use up index 1, or the matching
  // fragment sent next would be taken for a duplicate and the message would not complete.
  EXPECT_FALSE(r.process_frame(fragment({5, 9, 2001, 1024, 1, 2}, pattern(976))));
  EXPECT_TRUE(log.has("Fragment group mismatch for stream_id=5, timestamp=9"));
  auto out = r.process_frame(fragment({5, 9, 2000, 1024, 1, 2}, pattern(976)));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data.size(), 2000u);
}

TEST(Reassembler, WrongOffsetIsLoggedAndTheFragmentKeptAtItsIndex) {
  testing::LogCapture log;
  Reassembler r;
  auto a = pattern(1024);
  std::vector<std::uint8_t> b(10, 0xEE);
  // Index 1 belongs at offset 1024 but claims 5. Its ten bytes must still end up after the first
  // 1024, giving 1034 in all.
  EXPECT_FALSE(r.process_frame(fragment({1, 2, 1034, 5, 1, 2}, b)));
  auto out = r.process_frame(fragment({1, 2, 1034, 0, 0, 2}, a));
  ASSERT_TRUE(out);
  EXPECT_TRUE(log.has("Fragment offset mismatch: expected 1024, got 5"));
  EXPECT_TRUE(std::equal(a.begin(), a.end(), out->data.begin()));
  EXPECT_EQ(out->data.back(), 0xEE);
}

TEST(Reassembler, CutsTooLongMessagesAndDropsTooShortOnes) {
  testing::LogCapture log;
  Reassembler r;
  // Eight bytes arrive under an announcement of five: the first five are delivered and the rest
  // cut off.
  auto longer = r.process_frame(fragment({1, 2, 5, 0, 0, 1}, pattern(8)));
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->data, pattern(5));
  EXPECT_FALSE(r.process_frame(fragment({1, 3, 50, 0, 0, 1}, pattern(8))));
  EXPECT_TRUE(
      log.has("Fragment group incomplete: stream_id=1, timestamp=3, got 8 of 50 bytes; "
              "message dropped"));
  // The short message has left no group behind, so it does not wait for the time-out.
  EXPECT_EQ(r.group_count(), 0u);
}

TEST(Reassembler, ExpiresGroupsOnlyOnceOlderThanTheTimeOut) {
  using std::chrono::milliseconds;
  // The group's age is measured from when its first fragment arrived, which lies between
  // `before` and `after`: "kept" is asked as of `before + at` (the age is at most `at`),
  // "dropped" as of `after + at` (the age is at least `at`).
  struct Row {
    const char* name;
    std::optional<milliseconds> timeout;  // none: the default-constructed reassembler
    milliseconds at;
    bool kept;
  };
  // Apart from the first row, each stays 100 ms to one side of its limit. The first asks as of a
  // time before the group existed, which gives a negative age and must keep it.
  const Row rows[] = {
      {"default, a second before the group", std::nullopt, milliseconds(-1000), true},
      {"default, at 4.9 s", std::nullopt, milliseconds(4900), true},
      {"default, at 5.1 s", std::nullopt, milliseconds(5100), false},
      {"5 s, at 4.9 s", milliseconds(5000), milliseconds(4900), true},
      {"5 s, at 5.1 s", milliseconds(5000), milliseconds(5100), false},
      {"1 s, at 0.9 s", milliseconds(1000), milliseconds(900), true},
      {"1 s, at 1.1 s", milliseconds(1000), milliseconds(1100), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<Reassembler> made;
    if (row.timeout) {
      made.emplace(*row.timeout);
    } else {
      made.emplace();
    }
    Reassembler& r = *made;
    const auto before = Reassembler::Clock::now();
    // One fragment of two, so the group stays open and can age.
    EXPECT_FALSE(r.process_frame(fragment({1, 2, 2000, 0, 0, 2}, pattern(1024))));
    const auto after = Reassembler::Clock::now();
    r.expire_groups((row.kept ? before : after) + row.at);
    EXPECT_EQ(r.group_count(), row.kept ? 1u : 0u);
  }
}

TEST(Reassembler, IgnoresShortDatagramsAndOtherTypes) {
  Reassembler r;
  // Uncut, this frame would complete at once as a message of zero fragments, so an empty result
  // comes from the cutting alone.
  std::vector<std::uint8_t> tiny = fragment({1, 2, 0, 0, 0, 0}, {});
  EXPECT_FALSE(r.process_frame(std::span(tiny).first(18)));
  EXPECT_FALSE(r.process_frame(std::span(tiny).first(19)));
  // A whole frame of a type that is neither stream data nor a fragment must yield nothing.
  core::Frame f;
  f.header.msg_type = core::MsgType::GET_RESP;
  std::vector<std::uint8_t> other(64);
  other.resize(*f.encode(other));
  EXPECT_FALSE(r.process_frame(other));
}

}  // namespace
}  // namespace ovix::client
