/*
 * Tests the glove link from the session's queries down to the byte-stream reader, with a fake
 * transport in place of USB. In the fixture, a written command triggers the next scripted reply,
 * which is encoded as a real frame and fed through the reader into the state the waiting command
 * watches. Tests that need exact timing or mismatched replies call `transact` or `store_reply`
 * directly. Sequence numbers start at 0 for each new device, and many expectations rest on that.
 */
#include "hand/device/glove.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "hand/device/fake_transport.hpp"
#include "hand/device/glove_reader.hpp"
#include "hand/protocol/glove.hpp"
#include "hand/tactile/session.hpp"
#include "support/wait.hpp"

namespace ovix::hand {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using testing::FakeTransport;

// A reply frame as the glove sends it: glove framing, status byte, payload.
Bytes reply_frame(std::uint16_t command, std::uint16_t sequence, std::uint8_t status,
                  const Bytes& payload, bool corrupt_crc = false) {
  Bytes body{status};
  body.insert(body.end(), payload.begin(), payload.end());
  Bytes frame = *encode_glove_frame(command, sequence, body);
  // The CRC ends the frame, so flipping one bit of the last byte breaks only the check. Length,
  // command and sequence stay intact, and the frame still reaches the waiting command, with
  // `crc_valid` false.
  if (corrupt_crc) frame.back() ^= 0x01;
  return frame;
}

struct ScriptedReply {
  std::uint8_t status = 0;
  Bytes payload;
  bool corrupt_crc = false;
};

// A glove that answers each written command with the next scripted reply (none: silence),
// through the byte-stream reader, as the driver's reader side would.
class ScriptedGlove {
 public:
  explicit ScriptedGlove(FakeTransport& transport, std::shared_ptr<GloveShared> shared)
      : shared_(std::move(shared)) {
    // The reply is fed while the write is being handled, so a command must be registered as
    // waiting before its frame goes out. Otherwise `store_reply` would drop the answer and the
    // command would run to its deadline.
    transport.set_on_write([this](const Bytes& frame) {
      std::optional<ScriptedReply> next;
      {
        // The lock covers only the script, which the test thread fills through `then`. It is
        // released before `feed` enters the shared state.
        std::lock_guard lock(mutex_);
        if (script_.empty()) return;
        next = script_.front();
        script_.pop_front();
      }
      if (!next) return;
      // Command and sequence are echoed from the written frame, low byte first: bytes 0x03 0x01
      // give command 0x0103. Without the echo the reply would match no waiting command.
      const auto command = static_cast<std::uint16_t>(frame[4] | frame[5] << 8);
      const auto sequence = static_cast<std::uint16_t>(frame[6] | frame[7] << 8);
      reader_.feed(reply_frame(command, sequence, next->status, next->payload, next->corrupt_crc),
                   *shared_);
    });
  }
  // An empty optional uses up one script entry and leaves one command unanswered, so a silence can
  // be placed between replies.
  void then(std::optional<ScriptedReply> reply) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(reply));
  }
  const GloveReplyReader& reader() const { return reader_; }

 private:
  std::shared_ptr<GloveShared> shared_;
  std::mutex mutex_;
  std::deque<std::optional<ScriptedReply>> script_;
  GloveReplyReader reader_;
};

std::uint16_t sequence_of(const Bytes& frame) {
  return static_cast<std::uint16_t>(frame[6] | frame[7] << 8);
}

// Members are built in this order because each one uses those above it. The fixture keeps its own
// reference to the glove, so tests can reach the device beneath the session.
struct GloveTest : ::testing::Test {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<GloveDevice> glove = std::make_shared<GloveDevice>(transport);
  ScriptedGlove device{*transport, glove->reader_side()};
  TactileSession session{glove};
};

TEST_F(GloveTest, HandednessSendsTheCommandFrame) {
  device.then(ScriptedReply{0, {1}});
  auto handedness = session.get_handedness();
  ASSERT_TRUE(handedness) << to_string(handedness.error());
  EXPECT_EQ(*handedness, 1);
  ASSERT_EQ(transport->writes().size(), 1u);
  // Read in order: magic AA 56, length 0x000A, command 0x0103, sequence 0, then two CRC bytes. The
  // length counts the whole frame, ten bytes here, as the command has no payload.
  EXPECT_EQ(transport->writes()[0],
            (Bytes{0xAA, 0x56, 0x0A, 0x00, 0x03, 0x01, 0x00, 0x00, 0xFE, 0x24}));
  // The timeout is checked as a range because the time left until the deadline shrinks while the
  // command is being prepared.
  EXPECT_LE(transport->timeouts()[0], std::chrono::milliseconds(2000));
  EXPECT_GT(transport->timeouts()[0], std::chrono::milliseconds(1000));
}

// Here the glove reports that the request arrived damaged. The retry goes out under sequence 1, so
// a late answer to sequence 0 could not be taken for its reply.
TEST_F(GloveTest, BadCrcIsRetriedOnceWithANewSequence) {
  device.then(ScriptedReply{static_cast<std::uint8_t>(WireStatus::BadCrc), {}});
  device.then(ScriptedReply{0, {0}});
  auto handedness = session.get_handedness();
  ASSERT_TRUE(handedness) << to_string(handedness.error());
  EXPECT_EQ(*handedness, 0);
  const auto writes = transport->writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(sequence_of(writes[0]), 0);
  EXPECT_EQ(sequence_of(writes[1]), 1);
}

TEST_F(GloveTest, ReplyWithFailedCrcIsRetriedToo) {
  // The damaged reply carries status 0 and a plausible payload of 1. Getting 2 below shows that
  // its content was not used.
  device.then(ScriptedReply{0, {1}, /*corrupt_crc=*/true});
  device.then(ScriptedReply{0, {2}});
  auto handedness = session.get_handedness();
  ASSERT_TRUE(handedness) << to_string(handedness.error());
  EXPECT_EQ(*handedness, 2);
}

// Both forms of CRC failure draw on the same single retry: the first reply is damaged itself, the
// second reports a damaged request. The second failure is what the caller sees.
TEST_F(GloveTest, SecondBadCrcIsReturned) {
  device.then(ScriptedReply{0, {1}, true});
  device.then(ScriptedReply{static_cast<std::uint8_t>(WireStatus::BadCrc), {}});
  device.then(ScriptedReply{0, {1}});  // never asked for
  auto handedness = session.get_handedness();
  ASSERT_FALSE(handedness);
  EXPECT_EQ(to_string(handedness.error()), "tactile bad wire status: BadCrc");
  EXPECT_EQ(transport->writes().size(), 2u);
}

TEST_F(GloveTest, OtherStatusesAreNotRetried) {
  struct Case {
    std::uint8_t status;
    std::string text;
  };
  for (const Case& c : {Case{1, "tactile bad wire status: BadLength"},
                        Case{3, "tactile bad wire status: UnknownCmd"},
                        Case{4, "tactile bad wire status: BadPayload"},
                        Case{0x7F, "internal driver error: unknown tactile status byte 0x7f"},
                        Case{0x05, "internal driver error: unknown tactile status byte 0x05"}}) {
    // Writes accumulate over the loop, so each case compares with the count before its own
    // command.
    const std::size_t before = transport->writes().size();
    // A retry would find no scripted reply and wait for the deadline instead.
    device.then(ScriptedReply{c.status, {1}});
    auto handedness = session.get_handedness();
    ASSERT_FALSE(handedness);
    EXPECT_EQ(to_string(handedness.error()), c.text);
    EXPECT_EQ(transport->writes().size(), before + 1);
  }
}

TEST_F(GloveTest, WrongReplySizes) {
  struct Case {
    // The query is stored as a function because it may run only after the loop has scripted its
    // reply.
    std::function<std::string()> run;
    std::size_t size;
    std::string text;
  };
  // These replies have status 0 and a good CRC, so only the size check can refuse them. The sizes
  // sit next to the accepted ones: 0 and 2 around 1, 31 below 32, and 19 above 18.
  std::vector<Case> cases{
      {[&] { return to_string(session.get_handedness().error()); }, 2,
       "internal driver error: get_handedness: unexpected payload size 2"},
      {[&] { return to_string(session.get_handedness().error()); }, 0,
       "internal driver error: get_handedness: unexpected payload size 0"},
      {[&] { return to_string(session.get_device_info().error()); }, 31,
       "internal driver error: get_device_info: unexpected payload size 31"},
      {[&] { return to_string(session.get_diagnostics().error()); }, 19,
       "internal driver error: get_diagnostics: unexpected payload size 19"},
  };
  for (const Case& c : cases) {
    device.then(ScriptedReply{0, Bytes(c.size, 1)});
    EXPECT_EQ(c.run(), c.text);
  }
}

// Builds the 32-byte payload: the serial padded with zeros to 24 bytes, then two 32-bit values,
// low byte first, 3 and 0x01020304.
Bytes device_info_reply(const Bytes& serial24) {
  Bytes payload = serial24;
  payload.resize(24, 0);
  for (std::uint8_t b : {0x03, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01}) payload.push_back(b);
  return payload;
}

TEST_F(GloveTest, DeviceInfoSerialForms) {
  struct Case {
    Bytes serial;
    std::string text;
  };
  // This serial fills all 24 bytes and has no terminating zero. The different last letter would
  // reveal a decoder that drops the final byte.
  Bytes full(24, 'A');
  full[23] = 'Z';
  // The serial ends at its first zero, so `x` and `y` are ignored. Bytes that are not UTF-8 become
  // U+FFFD: one for 0xFF, and one for the cut-off sequence E2 82 as a whole. The expected text is
  // split into several literals because a hex escape would otherwise swallow the `b` or `c` after
  // it.
  std::vector<Case> cases{
      {{'T', 'G', '-', '0', '1', 0, 'x', 'y'}, "TG-01"},
      {full, std::string(23, 'A') + "Z"},
      {{0, 'A', 'B'}, ""},
      {{'a', 0xFF, 'b', 0xE2, 0x82, 'c'},
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c"},
  };
  for (const Case& c : cases) {
    device.then(ScriptedReply{0, device_info_reply(c.serial)});
    auto info = session.get_device_info();
    ASSERT_TRUE(info) << to_string(info.error());
    EXPECT_EQ(info->serial, c.text);
    EXPECT_EQ(info->hw_revision, 3u);
    EXPECT_EQ(info->fw_version, 0x01020304u);
  }
}

TEST_F(GloveTest, Diagnostics) {
  // Four 32-bit counters and one 16-bit counter, low byte first, make 18 bytes: 0x10 0x27 is
  // 0x2710, or 10000, and 0x01 0x01 is 257. The all-ones counter shows that the value is read as
  // unsigned.
  device.then(ScriptedReply{0,
                            {0x10, 0x27, 0, 0,        // uptime 10000
                             0xFF, 0xFF, 0xFF, 0xFF,  // frames
                             2, 0, 0, 0,              // crc errors
                             3, 0, 0, 0,              // dropouts
                             0x01, 0x01}});           // usb resets 257
  auto d = session.get_diagnostics();
  ASSERT_TRUE(d) << to_string(d.error());
  EXPECT_EQ(*d, (TactileGloveDiagnostics{10000, 0xFFFFFFFFu, 2, 3, 257}));
  EXPECT_EQ(sequence_of(transport->writes()[0]), 0);
  // Bytes 4 and 5 together are command 0x0301.
  EXPECT_EQ(transport->writes()[0][4], 0x01);
  EXPECT_EQ(transport->writes()[0][5], 0x03);
}

TEST_F(GloveTest, DisconnectedWriteLosesTheLinkForGood) {
  transport->fail_next_write({HandTransportError::Kind::Disconnected});
  auto first = session.get_handedness();
  ASSERT_FALSE(first);
  EXPECT_EQ(to_string(first.error()), "tactile USB connection lost");
  device.then(ScriptedReply{0, {1}});
  auto later = session.get_device_info();
  ASSERT_FALSE(later);
  EXPECT_EQ(to_string(later.error()), "tactile USB connection lost");
  // `timeouts()` also counts the write that failed, so a size of 1 means the second query never
  // reached the transport. `writes()` could not show this, because a failed frame is not recorded
  // there.
  EXPECT_EQ(transport->timeouts().size(), 1u);  // nothing written after the loss
}

TEST_F(GloveTest, OtherWriteErrorsFailOnlyThatCommand) {
  transport->fail_next_write(HandTransportError::io("EPIPE"));
  // The text is the same as for a real disconnect. Only the next command, which succeeds, shows
  // that the link was not marked lost.
  EXPECT_EQ(to_string(session.get_handedness().error()), "tactile USB connection lost");
  device.then(ScriptedReply{0, {1}});
  auto handedness = session.get_handedness();
  ASSERT_TRUE(handedness) << to_string(handedness.error());
  // The failed write took sequence 0; the next command uses 1.
  EXPECT_EQ(sequence_of(transport->writes()[0]), 1);
}

TEST_F(GloveTest, SilentGloveTimesOut) {
  device.then(std::nullopt);
  const auto start = Clock::now();
  // Calling `transact` directly allows a short deadline in place of the session's own.
  auto reply = glove->transact(kGloveGetHandedness, {}, start + 30ms);
  // Only the lower bound is checked, since a busy machine may wake the waiting thread late.
  EXPECT_GE(Clock::now() - start, 30ms);
  ASSERT_FALSE(reply);
  EXPECT_EQ(to_string(reply.error()), "tactile frame timeout");
  // A late reply finds no waiting command and is dropped.
  EXPECT_FALSE(glove->reader_side()->store_reply({kGloveGetHandedness, 0, 0, true, {1}}));
}

TEST_F(GloveTest, ReplyForAnotherCommandOrSequenceIsDropped) {
  // `transact` blocks the test's thread, so the answers come from a second one. The script is
  // empty, and the scripted glove stays silent.
  std::thread answer([&] {
    auto shared = glove->reader_side();
    // Wait until the command is written, then answer wrongly twice and rightly once.
    if (!test::wait_until([&] { return !transport->writes().empty(); })) {
      ADD_FAILURE() << "the command was never written";
      return;
    }
    // The first wrong reply differs only in its command and the second only in its sequence
    // number. Their payload 9 would show up in the result if either were accepted.
    EXPECT_FALSE(shared->store_reply({kGloveGetDeviceInfo, 0, 0, true, {9}}));
    EXPECT_FALSE(shared->store_reply({kGloveGetHandedness, 1, 0, true, {9}}));
    EXPECT_TRUE(shared->store_reply({kGloveGetHandedness, 0, 0, true, {1}}));
  });
  auto reply = glove->transact(kGloveGetHandedness, {}, Clock::now() + 10s);
  answer.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, Bytes{1});
}

TEST_F(GloveTest, CloseDuringWaitEndsTheCommand) {
  // The waiter thread writes `result`, and the test reads it only after `join`, so no lock is
  // needed.
  Result<Bytes, HandDriverError> result = Bytes{};
  std::thread waiter([&] { result = glove->transact_with_retry(kGloveGetHandedness, {}, 30s); });
  // Closing only after the frame was written makes sure that the command is under way, not refused
  // at its start. The 30 s timeout keeps an ordinary timeout from ending the wait first.
  EXPECT_TRUE(test::wait_until([&] { return !transport->writes().empty(); }));
  glove->close_glove();
  waiter.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(to_string(result.error()), "hand session is closed (device was disconnected)");
  // Closed: refused at once, without a sequence number or a write.
  EXPECT_EQ(to_string(glove->transact(1, {}, Clock::now() + 30s).error()),
            "hand session is closed (device was disconnected)");
  // The single write shows two things: the interrupted command was not retried, and the later one
  // never reached the transport.
  EXPECT_EQ(transport->writes().size(), 1u);
}

TEST_F(GloveTest, LostLinkDuringWaitEndsTheCommand) {
  Result<Bytes, HandDriverError> result = Bytes{};
  std::thread waiter([&] { result = glove->transact_with_retry(kGloveGetHandedness, {}, 30s); });
  EXPECT_TRUE(test::wait_until([&] { return !transport->writes().empty(); }));
  // Called from outside the waiting thread, as a reader would on losing the link. It must wake the
  // command at once, long before its 30 s are over.
  glove->reader_side()->mark_lost();
  waiter.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(to_string(result.error()), "tactile USB connection lost");
}

TEST_F(GloveTest, OversizedPayloadIsRefusedAfterTakingASequence) {
  // The payload is refused before the transport is touched, yet sequence 0 is already spent, so
  // the next command carries 1.
  auto reply = glove->transact(0x0200, Bytes(501), Clock::now() + 1s);
  ASSERT_FALSE(reply);
  EXPECT_EQ(to_string(reply.error()),
            "invalid argument: tactile command payload rejected: bad frame length field: 501");
  EXPECT_TRUE(transport->timeouts().empty());
  device.then(ScriptedReply{0, {1}});
  ASSERT_TRUE(session.get_handedness());
  EXPECT_EQ(sequence_of(transport->writes()[0]), 1);
}

TEST_F(GloveTest, SequenceWrapsAfter65535) {
  // This callback answers through `store_reply` without framing. It holds the shared state and not
  // the device: the device owns the transport, so a device reference stored there would form a
  // cycle and keep both alive.
  transport->set_on_write([shared = glove->reader_side()](const Bytes& frame) {
    shared->store_reply({kGloveGetHandedness, sequence_of(frame), 0, true, {1}});
  });
  // These 65536 commands use sequences 0 to 65535. The one after the loop, at index 65536, wraps
  // to 0 and must still be matched with its reply.
  for (int i = 0; i < 65536; ++i) {
    ASSERT_TRUE(glove->transact(kGloveGetHandedness, {}, Clock::now() + 10s)) << i;
  }
  ASSERT_TRUE(glove->transact(kGloveGetHandedness, {}, Clock::now() + 10s));
  const auto writes = transport->writes();
  EXPECT_EQ(sequence_of(writes[65535]), 65535);
  EXPECT_EQ(sequence_of(writes[65536]), 0);
}

TEST_F(GloveTest, StreamingFlagFollowsTheSession) {
  auto shared = glove->reader_side();
  EXPECT_FALSE(shared->streaming());
  ASSERT_TRUE(session.start_tactile_stream());
  // Starting twice is allowed, as is closing twice below: the stream is a flag, not a count, so
  // one close ends it.
  ASSERT_TRUE(session.start_tactile_stream());
  EXPECT_TRUE(shared->streaming());
  EXPECT_TRUE(transport->writes().empty());  // no frame is sent
  ASSERT_TRUE(session.close_tactile());
  EXPECT_FALSE(shared->streaming());
  EXPECT_TRUE(shared->closed());
  EXPECT_EQ(to_string(session.get_handedness().error()),
            "hand session is closed (device was disconnected)");
  EXPECT_TRUE(session.close_tactile());
}

// A session built without a glove answers as a closed one does, and closing it still succeeds.
TEST(TactileSession, WithoutGloveEveryQueryIsClosed) {
  TactileSession session;
  const std::string closed = "hand session is closed (device was disconnected)";
  EXPECT_EQ(to_string(session.get_handedness().error()), closed);
  EXPECT_EQ(to_string(session.get_device_info().error()), closed);
  EXPECT_EQ(to_string(session.get_diagnostics().error()), closed);
  EXPECT_EQ(to_string(session.start_tactile_stream().error()), closed);
  EXPECT_TRUE(session.close_tactile());
}

TEST(TactileSession, ReleaseClearsStreamingAndClosesTheLastReference) {
  auto transport = std::make_shared<FakeTransport>();
  auto glove = std::make_shared<GloveDevice>(transport);
  // The thread and the checks at the end hold only the shared state, which outlives the device. A
  // device reference here would keep the session's from being the last, and the link would stay
  // open.
  auto shared = glove->reader_side();
  // The reader thread ends once the link is closed.
  glove->set_reader_thread(
      std::thread([shared] { EXPECT_TRUE(test::wait_until([&] { return shared->closed(); })); }));
  {
    // Moving the pointer makes the session the sole owner, so leaving the block releases the
    // device. Its closing joins the thread, which ends once it sees `closed()`.
    TactileSession session{std::move(glove)};
    ASSERT_TRUE(session.start_tactile_stream());
    EXPECT_TRUE(shared->streaming());
  }
  EXPECT_FALSE(shared->streaming());
  EXPECT_TRUE(shared->closed());
}

// The reader turns any byte stream into replies without crashing, and keeps at most one
// partial frame.
TEST(GloveReplyReader, ResynchronisesOnJunkAndCorruptFrames) {
  // No command ever waits on this state, so whole frames are counted as dropped, which is enough
  // to see that they were recognised.
  GloveShared shared;
  GloveReplyReader reader;
  Bytes stream{0x00, 0x56, 0xAA, 0x00};                  // junk, with a false magic start
  // The length counts the whole frame, and even one without payload takes 10 bytes, so 5 cannot be
  // right.
  Bytes bad_length{0xAA, 0x56, 0x05, 0x00, 0x01, 0x02};  // impossible length 5
  Bytes good = reply_frame(1, 2, 0, {7});
  stream.insert(stream.end(), bad_length.begin(), bad_length.end());
  stream.insert(stream.end(), good.begin(), good.end());
  // The good frame is 12 bytes long: 8 of header, status, one payload byte and 2 of CRC. Five are
  // held back here, and the other seven complete it in the second `feed`.
  stream.insert(stream.end(), good.begin(), good.begin() + 5);  // partial
  reader.feed(stream, shared);
  EXPECT_EQ(reader.stats().dropped, 1u);  // no command was waiting
  EXPECT_EQ(reader.stats().bad_frames, 1u);
  EXPECT_EQ(to_string(*reader.stats().last_error), "bad frame length field: 5");
  EXPECT_EQ(reader.buffered(), 5u);
  reader.feed(Bytes(good.begin() + 5, good.end()), shared);
  EXPECT_EQ(reader.stats().dropped, 2u);
  EXPECT_EQ(reader.buffered(), 0u);
}

TEST(GloveReplyReader, DeliversAFrameSplitAtEveryOffset) {
  auto transport = std::make_shared<FakeTransport>();
  GloveDevice glove(transport);
  Bytes frame = reply_frame(kGloveGetHandedness, 0, 0, {1});
  // The bounds include 0 and the full size, where one of the two chunks is empty. For this 12-byte
  // frame that makes 13 splits.
  for (std::size_t split = 0; split <= frame.size(); ++split) {
    GloveReplyReader reader;
    // Set anew each round, because it refers to that round's reader and split. The reply is
    // rebuilt from the written frame since the device's sequence number rises with every command.
    transport->set_on_write([&](const Bytes& written) {
      Bytes reply = reply_frame(kGloveGetHandedness, sequence_of(written), 0, {1});
      reader.feed(std::span(reply).first(split), *glove.reader_side());
      reader.feed(std::span(reply).subspan(split), *glove.reader_side());
    });
    auto reply = glove.transact(kGloveGetHandedness, {}, Clock::now() + 10s);
    ASSERT_TRUE(reply) << split;
    EXPECT_EQ(reader.stats().delivered, 1u);
  }
}

TEST(GloveReplyReader, ArbitraryBytesNeverCrashOrGrowTheBuffer) {
  GloveShared shared;
  GloveReplyReader reader;
  // A fixed seed makes the same bytes on each run, so a failure can be repeated.
  std::uint32_t state = 12345;
  for (int round = 0; round < 2000; ++round) {
    Bytes chunk(1 + round % 37);
    for (auto& b : chunk) {
      state = state * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(state >> 16);
      // Magic bytes are made frequent so that the stream often gets past the magic search into the
      // length and CRC checks. When both conditions hold, 0x56 wins.
      if (state % 7 == 0) b = 0xAA;
      if (state % 11 == 0) b = 0x56;
    }
    reader.feed(chunk, shared);
    // The limit is one frame of the largest size: a false magic with a plausible length may hold
    // back that much, but no more.
    ASSERT_LE(reader.buffered(), kMaxGlovePayload + kGloveFrameOverhead);
  }
}

}  // namespace
}  // namespace ovix::hand
