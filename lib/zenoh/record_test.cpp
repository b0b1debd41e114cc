/*
 * Checks the record codec from both ends: what encode_record writes must decode to an equal
 * record, and malformed bodies must fail with the exact RecordError. byte_view turns the framed
 * strings into the byte spans the decoders take. The tests on cut and malformed bodies run each
 * input through decode_record and decode_record_into, since the latter has its own path for puts
 * and must agree.
 */
#include "zenoh/record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bytes.hpp"

namespace ovix::zenoh {
namespace {

using test::byte_view;

// Takes the two steps of a receiver, header and then body. The length check is an EXPECT, so a
// mismatch is reported and the decoding still goes on.
Result<Record, RecordError> decode_framed(const std::string& framed) {
  auto n = decode_record_length(byte_view(framed));
  if (!n) return fail(n.error());
  EXPECT_EQ(*n, framed.size() - kRecordHeaderBytes);
  return decode_record(byte_view(framed).subspan(kRecordHeaderBytes));
}

// Among the values are the edges of the format: an empty snapshot, an id with all 64 bits set, a
// payload with a zero byte (hence the explicit size 3), and queries with no payload and with an
// empty one, which must stay apart.
TEST(Record, EveryKindRoundTrips) {
  const Record records[] = {
      Hello{"a1b2", "1.0.0"},
      Snapshot{{{DeclarationKind::Token, 7, "ovix/d/@alive"},
                {DeclarationKind::Queryable, 8, "ovix/d/**"}}},
      Snapshot{},
      Declare{{DeclarationKind::LivelinessSubscriber, 1, "ovix/*/@alive"}},
      Undeclare{DeclarationKind::Subscriber, 0xffffffffffffffffull},
      Put{"ovix/d/state", std::string("\0\x01\xff", 3)},
      Query{42, "ovix/d/@capability", "kind=summary", std::nullopt},
      Query{43, "ovix/d/joint", "", std::string()},
      Reply{42, "ovix/d/@capability", "{}"},
      ErrorReply{43, "Timeout"},
      Final{43},
  };
  for (const Record& r : records) {
    auto back = decode_framed(encode_record(r));
    ASSERT_TRUE(back.has_value()) << r.index() << ": " << to_string(back.error());
    EXPECT_EQ(*back, r) << r.index();
  }
}

// A round trip would still pass if both sides changed alike; fixed bytes would not. The header 0e
// is 14 = 1 + 4 + 3 + 4 + 2, then come tag 5 and the two strings behind their lengths.
TEST(Record, GoldenBytesOfAPut) {
  const std::string framed = encode_record(Put{"a/b", "xy"});
  // The literal is split before a/b because `a` is a hex digit and would be drawn into the escape
  // in front of it.
  EXPECT_EQ(framed, std::string("\x0e\x00\x00\x00\x05\x03\x00\x00\x00"
                                "a/b\x02\x00\x00\x00xy",
                                18));
}

TEST(Record, EveryTruncationIsAnErrorNotACrash) {
  for (const Record& whole : {Record{Query{9, "ovix/d/x", "p=1", std::string("payload")}},
                              Record{Put{"ovix/d/x", "pq"}}}) {
    const std::string framed = encode_record(whole);
    const auto body = byte_view(framed).subspan(kRecordHeaderBytes);
    // Stops one short of the full body, so each prefix lacks something. Lengths are tested before
    // contents, which is why a cut key gives Truncated and not InvalidKey.
    for (std::size_t n = 0; n < body.size(); ++n) {
      auto r = decode_record(body.first(n));
      ASSERT_FALSE(r.has_value()) << n;
      EXPECT_EQ(r.error(), RecordError::Truncated) << n;
      Record kept = Put{"a/b", "c"};
      auto into = decode_record_into(body.first(n), kept);
      ASSERT_FALSE(into.has_value()) << n;
      EXPECT_EQ(into.error(), RecordError::Truncated) << n;
    }
  }
}

// One record is reused throughout: a short put after a 300-byte one must leave no old bytes, and
// the other kinds between puts force the Put to be built anew.
TEST(Record, DecodedIntoAKeptRecordAsIfFresh) {
  const Record records[] = {
      Put{"ovix/d/joint_states", std::string(300, 'x')},
      Put{"ovix/d/q", "short"},
      Hello{"a1b2", "1.0.0"},
      Put{"ovix/d/joint_states", std::string("\0\x01", 2)},
      Final{4},
      Put{"ovix/d/q", ""},
  };
  Record kept;
  for (const Record& r : records) {
    const std::string framed = encode_record(r);
    ASSERT_TRUE(decode_record_into(byte_view(framed).subspan(kRecordHeaderBytes), kept));
    EXPECT_EQ(kept, r) << r.index();
  }

  // Put after put: the strings keep their storage.
  kept = Put{};
  const std::string long_put =
      encode_record(Put{"ovix/d/joint_states/long", std::string(500, 'y')});
  // Shorter than the first in both strings, so it fits the storage already there and the data
  // pointers should stay the same.
  const std::string short_put = encode_record(Put{"ovix/d/joint_states", std::string(40, 'z')});
  ASSERT_TRUE(decode_record_into(byte_view(long_put).subspan(kRecordHeaderBytes), kept));
  const char* key = std::get<Put>(kept).key.data();
  const char* payload = std::get<Put>(kept).payload.data();
  ASSERT_TRUE(decode_record_into(byte_view(short_put).subspan(kRecordHeaderBytes), kept));
  EXPECT_EQ(std::get<Put>(kept).key.data(), key);
  EXPECT_EQ(std::get<Put>(kept).payload.data(), payload);
  EXPECT_EQ(std::get<Put>(kept).payload, std::string(40, 'z'));
}

TEST(Record, RefusesBadInput) {
  auto body = [](std::vector<std::uint8_t> b) { return b; };
  struct Case {
    std::vector<std::uint8_t> body;
    RecordError error;
  };
  const Case cases[] = {
      {body({0}), RecordError::UnknownKind},
      {body({200}), RecordError::UnknownKind},
      // A declaration of kind 9.
      {body({3, 9, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'a'}), RecordError::UnknownKind},
      // A put whose key has an empty chunk.
      {body({5, 2, 0, 0, 0, 'a', '/', 0, 0, 0, 0}), RecordError::InvalidKey},
      // A put whose key is not UTF-8.
      {body({5, 1, 0, 0, 0, 0xff, 0, 0, 0, 0}), RecordError::InvalidKey},
      // A hello whose session id is not UTF-8.
      {body({1, 1, 0, 0, 0, 0xc0, 0, 0, 0, 0}), RecordError::InvalidText},
      // A put followed by a stray byte.
      {body({5, 1, 0, 0, 0, 'a', 1, 0, 0, 0, 'p', 0}), RecordError::TrailingBytes},
      // A final followed by a stray byte.
      {body({9, 1, 0, 0, 0, 0, 0, 0, 0, 0}), RecordError::TrailingBytes},
      // A key announced at 4 GiB in a record of a few bytes.
      {body({5, 0xff, 0xff, 0xff, 0xff, 'a'}), RecordError::Truncated},
      // A snapshot announcing more declarations than its bytes can hold.
      {body({2, 0xff, 0xff, 0xff, 0x0f}), RecordError::Truncated},
      // A query with a payload flag of 2.
      {body({6, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 0, 0, 0, 2}), RecordError::UnknownKind},
  };
  for (const Case& c : cases) {
    auto r = decode_record(c.body);
    ASSERT_FALSE(r.has_value()) << int(c.body[0]);
    EXPECT_EQ(r.error(), c.error) << int(c.body[0]) << ": " << to_string(r.error());
    Record kept = Put{"a/b", "c"};
    auto into = decode_record_into(c.body, kept);
    ASSERT_FALSE(into.has_value()) << int(c.body[0]);
    EXPECT_EQ(into.error(), c.error) << int(c.body[0]);
  }
}

// The limit is inclusive: 00 00 00 01 reads as 16777216 and passes. The last two cases share an
// error for different causes: no room for a tag, and no whole length to read.
TEST(Record, LengthHeaderIsCheckedBeforeAnythingIsRead) {
  const std::uint8_t too_long[] = {0x01, 0x00, 0x00, 0x01};  // 16 MiB + 1
  const std::uint8_t at_limit[] = {0x00, 0x00, 0x00, 0x01};
  const std::uint8_t empty[] = {0, 0, 0, 0};
  EXPECT_EQ(decode_record_length(too_long).error(), RecordError::TooLong);
  EXPECT_EQ(decode_record_length(at_limit).value(), kMaxRecordBytes);
  EXPECT_EQ(decode_record_length(empty).error(), RecordError::Truncated);
  EXPECT_EQ(decode_record_length(std::span(empty).first(3)).error(), RecordError::Truncated);
}

}  // namespace
}  // namespace ovix::zenoh
