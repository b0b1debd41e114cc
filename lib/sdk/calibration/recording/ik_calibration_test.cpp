/*
 * These tests drive the encoding of six pose recordings into one calibration record, from the
 * per-action encoder callbacks to the JSON text and the telemetry queue. Most build a map of
 * encoders with `six_actions`, pass it to `encode_ik_calibration`, and then undo or repeat the
 * packing with OpenSSL and zlib, so the expected values come from other code than the encoder's.
 * Failures are told apart by a numeric `kind` and by the text made from it. The last test goes
 * through `record_ik_calibration` instead and counts events in a queue that belongs to the
 * process, so it compares counts from before and after.
 */
#include "sdk/calibration/recording/ik_calibration.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <random>

#include "base/json/reader.hpp"
#include "base/sha256.hpp"
#include "core/compact/compact.hpp"
#include "sdk/telemetry/small_gzip.hpp"
#include "sdk/telemetry/testing/process_telemetry.hpp"
#include "sdk/telemetry/testing/queued_events.hpp"
#include "support/zlib_gzip.hpp"

namespace ovix::sdk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The callback holds its own copy of the bytes and returns a fresh copy per call, so it outlives
// the argument and may be called repeatedly.
IkSampleEncoder encoder_of(Bytes b) {
  return [b] { return Result<Bytes, std::string>(b); };
}

// The names are listed out of order on purpose of the ordering test: the map sorts them, so the
// caller sees "flat_open" first. The six encoders yield the same samples.
std::map<std::string, IkSampleEncoder> six_actions(Bytes samples = {1, 2, 3}) {
  std::map<std::string, IkSampleEncoder> out;
  for (auto name : {"pinch_ring", "flat_open", "pinch_index", "four_finger_bend_90", "pinch_pinky",
                    "pinch_middle"}) {
    out.emplace(name, encoder_of(samples));
  }
  return out;
}

// Base64 back to bytes (OpenSSL), then gunzip (zlib), independently of the encoder.
Bytes unpack(const std::string& text) {
  // Base64 text is longer than what it decodes to, so a buffer of the text's length is large
  // enough.
  Bytes gz(text.size());
  // `EVP_DecodeBlock` counts padding as zero bytes. "AQ==" gives 3, and taking off the two padding
  // characters leaves the one real byte.
  int n = EVP_DecodeBlock(gz.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  EXPECT_GE(n, 0);
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  gz.resize(static_cast<std::size_t>(n) - pad);
  // A gzip header alone takes 10 bytes. The next two checks look for its magic number, 1f 8b.
  EXPECT_GE(gz.size(), 10u);
  EXPECT_EQ(gz[0], 0x1f);
  EXPECT_EQ(gz[1], 0x8b);
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib accept a gzip wrapper only, so a bare zlib
  // stream would fail here.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  // One call inflates the whole stream, so the output must fit in 1 MiB. Larger samples would not
  // reach `Z_STREAM_END` and would fail the test.
  Bytes out(1 << 20);
  z.next_in = gz.data();
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  // What zlib left unused at the end of the buffer is cut off, which leaves exactly the decoded
  // bytes.
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

TEST(IkCalibration, ActionsInAscendingOrderAndRoundTrip) {
  Bytes samples = {9, 8, 7, 0, 0, 0, 0, 255};
  auto record = encode_ik_calibration("profile", "calib", six_actions(samples));
  ASSERT_TRUE(record) << record.error().detail;
  std::vector<std::string> names;
  for (const auto& [name, data] : record->action_data) {
    names.push_back(name);
    EXPECT_EQ(unpack(data), samples) << name;
  }
  // This is byte order of the names: "flat_open" precedes "four_finger_bend_90" because 'l' sorts
  // before 'o'.
  EXPECT_EQ(names, (std::vector<std::string>{"flat_open", "four_finger_bend_90", "pinch_index",
                                             "pinch_middle", "pinch_pinky", "pinch_ring"}));
  auto json = ik_calibration_json(*record);
  // The prefix fixes the order of the JSON members as well as their values, since the text is
  // compared and not a parsed object.
  EXPECT_TRUE(json.starts_with("{\"profile_ref\":\"" + record->profile_ref +
                               "\",\"calibration_ref\":\"" + record->calibration_ref +
                               "\",\"action_data\":{\"flat_open\":\""))
      << json;
  EXPECT_LT(json.find("\"pinch_pinky\""), json.find("\"pinch_ring\""));
}

// Each action's text is the Base64 (OpenSSL's) of the stream zlib writes at level 1, on both
// sides of the size up to which the stream is made without zlib's encoder.
TEST(IkCalibration, EachActionIsZlibsLevelOneStreamInBase64) {
  // A fixed seed gives the same samples on each run, so a mismatch can be reproduced.
  std::mt19937 rng(11);
  // Pose-like samples: little-endian floats that drift, so that both matches and literals occur.
  auto samples_of = [&](std::size_t n) {
    Bytes b(n);
    float x = 0.25f;
    // Only whole floats are written. If n is not a multiple of 4, the last one to three bytes stay
    // zero.
    for (std::size_t i = 0; i + 4 <= n; i += 4) {
      // Each step adds between 0 and 0.006, so neighbouring floats share some bytes and differ in
      // others.
      x += static_cast<float>(rng() % 7) * 0.001f;
      std::memcpy(&b[i], &x, 4);
    }
    return b;
  };
  const struct {
    const char* name;
    Bytes samples;
  } cases[] = {
      {"none", {}},
      {"a few bytes", {9, 8, 7, 0, 0, 0, 0, 255}},
      {"3 KB of poses", samples_of(3000)},
      {"at the small encoder's limit", samples_of(kSmallGzipLimit)},
      {"one byte above it", samples_of(kSmallGzipLimit + 1)},
      {"100 KB of poses", samples_of(100'000)},
  };
  for (const auto& c : cases) {
    auto record = encode_ik_calibration("p", "c", six_actions(c.samples));
    ASSERT_TRUE(record) << c.name;
    const std::string gz = test::zlib_gzip_level1(
        std::string_view(reinterpret_cast<const char*>(c.samples.data()), c.samples.size()));
    // Base64 takes 4 characters for each 3 bytes, rounded up, and `EVP_EncodeBlock` also writes a
    // final NUL. For 10 bytes that is 4 * 4 + 1 = 17. The returned length leaves the NUL out, and
    // the resize drops it.
    std::string text(4 * ((gz.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(gz.data()),
                                  static_cast<int>(gz.size()));
    text.resize(static_cast<std::size_t>(n));
    for (const auto& [action, data] : record->action_data) {
      // Comparing inside `EXPECT_TRUE` keeps a failure from printing two texts of over a hundred
      // thousand characters; the lengths are printed instead.
      EXPECT_TRUE(data == text) << c.name << ", " << action << ": " << data.size()
                                << " chars, zlib's " << text.size();
    }
  }
}

TEST(IkCalibration, References) {
  // The three records differ in one input at a time: a and b in the second, a and c in the first.
  auto a = encode_ik_calibration("abc", "one", six_actions());
  auto b = encode_ik_calibration("abc", "two", six_actions());
  auto c = encode_ik_calibration("abd", "one", six_actions());
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->profile_ref, base::sha256_hex("abc"));
  EXPECT_EQ(a->profile_ref, b->profile_ref);
  EXPECT_NE(a->calibration_ref, b->calibration_ref);
  EXPECT_NE(a->profile_ref, c->profile_ref);
  // The calibration reference hashes the raw 32-byte profile digest, not its hex text.
  std::string raw;
  for (std::size_t i = 0; i < 64; i += 2) {
    // Two hex digits make one byte, so the 64 characters become the 32 bytes of the digest.
    raw.push_back(static_cast<char>(std::stoi(a->profile_ref.substr(i, 2), nullptr, 16)));
  }
  EXPECT_EQ(a->calibration_ref, base::sha256_hex(raw + "one"));
  EXPECT_NE(a->calibration_ref, base::sha256_hex(a->profile_ref + "one"));
}

TEST(IkCalibration, ActionNamesMustBeExactlyTheSix) {
  // One name too few, one too many and none at all are refused alike, and the detail lists the
  // names given in the map's sorted order.
  auto missing = six_actions();
  missing.erase("flat_open");
  auto seventh = six_actions();
  seventh.emplace("wave", encoder_of({}));
  struct {
    std::map<std::string, IkSampleEncoder> samples;
    std::string given;
  } cases[] = {
      {missing,
       R"(["four_finger_bend_90", "pinch_index", "pinch_middle", "pinch_pinky", "pinch_ring"])"},
      {seventh,
       R"(["flat_open", "four_finger_bend_90", "pinch_index", "pinch_middle", "pinch_pinky", "pinch_ring", "wave"])"},
      {{}, "[]"},
  };
  for (const auto& c : cases) {
    auto r = encode_ik_calibration("p", "c", c.samples);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, 2);
    EXPECT_EQ(
        r.error().detail,
        R"(expected ["flat_open", "four_finger_bend_90", "pinch_index", "pinch_middle", "pinch_pinky", "pinch_ring"], got )" +
            c.given);
    EXPECT_EQ(r.error().text(), "unexpected calibration action set: " + r.error().detail);
  }
}

TEST(IkCalibration, EncoderFailureAndSizeCap) {
  auto failing = six_actions();
  // One failing encoder out of six fails the whole record, and its message comes through unchanged
  // as the detail.
  failing["pinch_index"] = [] { return Result<Bytes, std::string>(fail(std::string("too long"))); };
  auto r = encode_ik_calibration("p", "c", failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, 0);
  EXPECT_EQ(r.error().detail, "too long");
  EXPECT_EQ(r.error().text(), "postcard encode failed: too long");

  // Random bytes do not compress: 6 × 110 KB grow to about 880 KB of Base64, under the cap;
  // 6 × 120 KB give about 960 KB, over it.
  std::mt19937 rng(7);
  auto random_bytes = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  // The limit named in the error text, 900 KiB, is 921,600 bytes. The Base64 of six buffers is
  // about 8 times one buffer: 880,000 for the first size and 960,000 for the second, one on either
  // side.
  auto fits = six_actions(random_bytes(110'000));
  auto under = encode_ik_calibration("p", "c", fits);
  ASSERT_TRUE(under);
  // The length checked is that of the finished JSON, with its references and names, not just the
  // packed samples.
  EXPECT_LE(ik_calibration_json(*under).size(), kIkCalibrationMaxBytes);
  auto over = encode_ik_calibration("p", "c", six_actions(random_bytes(120'000)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, 3);
  EXPECT_EQ(over.error().text(), "algorithm data event exceeds the 900 KiB soft limit");
}

// The texts of the failures that the encoder cannot be made to give here: the compressor's
// and the blocking task's.
TEST(IkCalibration, ErrorTextsOfEachKind) {
  const struct {
    IkCalibrationError error;
    const char* text;
  } cases[] = {
      {{1, "gzip: deflate failed (-2)"}, "gzip encode failed: gzip: deflate failed (-2)"},
      {{4, "worker stopped"}, "blocking task failed: worker stopped"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text) << int(c.error.kind);
}

TEST(CalibrationStamps, NanosAndText) {
  using namespace std::chrono;
  // A time before the epoch gives 0. The result is unsigned, so a plain conversion would wrap to a
  // huge number.
  EXPECT_EQ(calibration_unix_nanos(system_clock::time_point(-1s)), 0u);
  EXPECT_EQ(calibration_unix_nanos(system_clock::time_point(1500ms)), 1'500'000'000u);
  // The seconds carry 678.9 ms, and the expected text ends in .678: the rest is cut off, not
  // rounded up to .679.
  auto t = sys_days{year{2026} / 1 / 2} + 3h + 4min + 5s + 678ms + 900us;
  EXPECT_EQ(calibration_rfc3339(time_point_cast<system_clock::duration>(t)),
            "2026-01-02T03:04:05.678Z");
}

// The hand-model calibration's poses reach the queue as "data.ik_calibration": the user's id and
// the URDF as references, each pose's frames as its sample list; a set of poses that is not
// the six, or a record over the cap, records nothing.
TEST(IkCalibration, ThePosesAreRecordedAsOneEventOrNotAtAll) {
  const auto& queue = testing::started_process_telemetry();
  const auto recorded = [&] { return testing::queued_events_named(queue, "data.ik_calibration"); };
  // The queue is shared by the process and may already hold such events, so the checks below count
  // from here.
  const std::size_t before = recorded().size();

  std::map<std::string, std::vector<core::EmfPoseArray>, std::less<>> frames;
  for (std::string_view pose : kIkCalibrationActions) {
    core::EmfPoseArray frame;
    // The name's length serves as a sequence number that varies between poses; "pinch_ring" gives
    // 10.
    frame.header.seq = static_cast<std::uint32_t>(pose.size());
    frame.poses.resize(5);
    frames[std::string(pose)] = {frame, frame};
  }
  ASSERT_TRUE(record_ik_calibration("user-7", "<robot/>", "SIM-GLOVE-0042", frames));
  auto events = recorded();
  ASSERT_EQ(events.size(), before + 1);
  const auto properties = base::json::parse(events.back().properties);
  ASSERT_TRUE(properties && properties->is_object()) << events.back().properties;
  const auto& p = properties->as_object();
  EXPECT_EQ(p.find("event_type")->as_string(), "data");
  const auto* payload = p.find("payload");
  ASSERT_NE(payload, nullptr) << events.back().properties;
  const auto& o = payload->as_object();
  EXPECT_EQ(o.find("profile_ref")->as_string(), base::sha256_hex("user-7"));
  base::Sha256 second;
  // The digest is fed in as raw bytes and the URDF text follows, the same rule as in the
  // References test.
  second.update(base::sha256("user-7"));
  second.update(std::string_view("<robot/>"));
  EXPECT_EQ(o.find("calibration_ref")->as_string(), base::hex_lower(second.finish()));
  const auto& data = o.find("action_data")->as_object();
  ASSERT_EQ(data.size(), 6u);
  Bytes list = {2};  // two frames, then each
  for (const auto& frame : frames["pinch_ring"]) core::compact_append(frame, list);
  EXPECT_EQ(unpack(data.find("pinch_ring")->as_string()), list);

  auto missing = frames;
  missing.erase("flat_open");
  const auto refused = record_ik_calibration("user-7", "<robot/>", "SIM-GLOVE-0042", missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, 2);
  auto huge = frames;
  std::mt19937 rng(3);
  for (auto& [pose, list] : huge) {
    list.resize(1);
    // A letter out of 26 carries about 4.7 bits, so 200,000 letters pack to about 117,500 bytes,
    // or 157,000 characters of Base64. Six of them make about 940,000, just over 921,600. Fewer
    // letters could slip under the cap.
    list[0].header.frame_id.resize(200'000);  // random letters: about 160 KB of Base64 each
    for (char& c : list[0].header.frame_id) c = static_cast<char>('a' + rng() % 26);
  }
  const auto capped = record_ik_calibration("user-7", "<robot/>", "SIM-GLOVE-0042", huge);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, 3);
  // Still one more than at the start: neither the refused set nor the oversized one left an event.
  EXPECT_EQ(recorded().size(), before + 1);
}

}  // namespace
}  // namespace ovix::sdk
