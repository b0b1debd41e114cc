/*
 * Exercises validation order, the encoded byte layout, writing, reading and listing of bags.
 * make_bag supplies a valid bag that the tests store, or damage in one chosen way, and the file
 * tests each work in their own TempDir. Many expectations compare complete error texts, so a
 * change of wording in the messages has to be repeated here.
 */
#include "tactile_calibrator/bag.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "support/temp_dir.hpp"
#include "tactile_calibrator/test_support.hpp"

namespace ovix::tactile {
namespace {

namespace fs = std::filesystem;

// Gives a bag that passes validation for small counts, zero included. For 3 frames the times are
// 0, 0.01 and 0.02, with 60 positions and 2232 pressures; 0.5 and 0.25 are exact in binary, so
// round trips can be compared with ==.
TrainingBag make_bag(std::uint32_t frames) {
  TrainingBag bag = test::bag_header(frames, "fist", "right");
  for (std::uint32_t f = 0; f < frames; ++f) bag.t.push_back(0.01 * f);
  bag.qpos.assign(frames * 20, 0.5);
  bag.pressure.assign(frames * 744, 0.25f);
  return bag;
}

// Cases that break two rules at once pin down which check comes first, because only the first
// failure is reported.
TEST(ValidateBag, ChecksInOrder) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    // Takes the bag by reference, so a case can change one element or, like the zero-frame case,
    // replace the whole bag.
    std::function<void(TrainingBag&)> edit;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"valid", [](TrainingBag&) {}, ""},
      {"zero frames", [](TrainingBag& b) { b = make_bag(0); }, ""},
      {"NaN pressure passes", [](TrainingBag& b) { b.pressure[5] = std::nanf(""); }, ""},
      {"schema",
       [](TrainingBag& b) {
         b.schema = "other";
         // The row count is wrong too, yet the schema text is expected: schema is checked before
         // dimensions.
         b.rows = 1;
       },
       "bag schema other != ovixhand_nc"},
      {"24x32 before lengths",
       [](TrainingBag& b) {
         b.cols = 32;
         // An empty time list would also fail the length check; the expected text shows that
         // dimensions come first.
         b.t.clear();
       },
       "bag tactile dims 24x32 != expected 24x31; re-record with current firmware/SDK"},
      {"t length", [](TrainingBag& b) { b.t.pop_back(); }, "t len 2 != frames 3"},
      {"qpos length", [](TrainingBag& b) { b.qpos.pop_back(); }, "qpos len 59 != frames*20 = 60"},
      {"pressure length", [](TrainingBag& b) { b.pressure.push_back(0); },
       "pressure len 2233 != frames*744 = 2232"},
      {"NaN time before order",
       [](TrainingBag& b) {
         // The times become 0, 5 and NaN. The order check would refuse index 2 as well, so the
         // expected text proves that finiteness is tested earlier.
         b.t[2] = std::nan("");
         b.t[1] = 5.0;
       },
       "timestamp contains NaN or infinity"},
      {"equal times", [](TrainingBag& b) { b.t[1] = b.t[0]; },
       "timestamps must be strictly increasing (no duplicates or reversal)"},
      {"reversed times", [](TrainingBag& b) { b.t[2] = -1.0; },
       "timestamps must be strictly increasing (no duplicates or reversal)"},
      {"infinite qpos", [](TrainingBag& b) { b.qpos[7] = kInf; }, "qpos contains NaN or infinity"},
      {"negative infinite pressure",
       [](TrainingBag& b) { b.pressure[9] = -std::numeric_limits<float>::infinity(); },
       "pressure contains infinity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that no edit carries over into the next.
    TrainingBag bag = make_bag(3);
    c.edit(bag);
    auto v = validate_bag(bag);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << v.error().to_string();
    } else {
      // Must be fatal, because the next line reads the error, which exists only on failure.
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error(), CalibratorError::invalid_bag(c.error));
    }
  }
}

TEST(DecodeBag, WorkedBytesAndANonMinimalRowCount) {
  const TrainingBag bag = [] {
    TrainingBag b = make_bag(1);
    // Each empty string is encoded as a single zero length byte, which keeps the offsets below
    // easy to count.
    b.pose_name = b.hand_side = b.created_at = "";
    return b;
  }();
  const std::vector<std::uint8_t> bytes = encode_bag(bag);
  // 0x0B is 11, the length of the schema text that follows.
  std::vector<std::uint8_t> head{0x0B};
  for (char c : std::string_view("ovixhand_nc")) head.push_back(static_cast<std::uint8_t>(c));
  // Three empty strings, 1 frame, 24 rows (0x18), 31 columns (0x1F) and the time list's length of
  // 1. With the 12 schema bytes the head is 19 bytes long.
  for (std::uint8_t b : {0x00, 0x00, 0x00, 0x01, 0x18, 0x1F, 0x01}) head.push_back(b);
  ASSERT_GE(bytes.size(), head.size());
  EXPECT_EQ(
      std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(head.size())),
      head);
  // One time takes 8 bytes, so the length of the position list, 20 or 0x14, stands at offset 27.
  const std::size_t after_t = head.size() + 8;
  EXPECT_EQ(bytes[after_t], 0x14);
  // Skips that length byte and 20 doubles of 8 bytes: 27 + 1 + 160 = 188.
  const std::size_t after_q = after_t + 1 + 160;
  // 744 needs two varint bytes, low seven bits first: 744 = 5 * 128 + 104, and 104 with the
  // continuation bit set is 0xE8, followed by 0x05.
  EXPECT_EQ(bytes[after_q], 0xE8);
  EXPECT_EQ(bytes[after_q + 1], 0x05);
  EXPECT_EQ(bytes.size(), after_q + 2 + 744 * 4);

  auto back = decode_bag(bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->pressure, bag.pressure);

  // Rows 24 as 98 00.
  std::vector<std::uint8_t> wide = bytes;
  // 12 schema bytes, three empty strings and the one-byte frame count come before the rows.
  const std::size_t rows_at = 12 + 3 + 1;
  ASSERT_EQ(wide[rows_at], 0x18);
  // 0x98 is 0x18 with the continuation bit set, and the inserted zero byte adds nothing to the
  // value. The decoder has to accept this longer form.
  wide[rows_at] = 0x98;
  wide.insert(wide.begin() + static_cast<long>(rows_at) + 1, 0x00);
  auto widened = decode_bag(wide);
  ASSERT_TRUE(widened) << widened.error().to_string();
  EXPECT_EQ(widened->rows, 24);

  // One byte less leaves the last pressure value with three of its four bytes.
  auto truncated = decode_bag(std::span(bytes).first(bytes.size() - 1));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(
      truncated.error().to_string(),
      "invalid calibration bag: bag postcard decode: Hit the end of buffer, expected more data");
}

TEST(WriteBag, WritesThroughATmpSiblingAndReadsBack) {
  ovix::test::TempDir tmp;
  const TrainingBag bag = make_bag(4);
  // Directory a does not exist yet, so this also covers the creation of the parent.
  ASSERT_TRUE(write_bag(bag, tmp / "a" / "run1.bag"));
  EXPECT_FALSE(fs::exists(tmp / "a" / "run1.bag.tmp"));
  auto back = read_bag(tmp / "a" / "run1.bag");
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->t, bag.t);
  EXPECT_EQ(back->pose_name, "fist");

  // x (no extension) is written through x.bag.tmp: a directory there makes the write fail.
  fs::create_directory(tmp / "x.bag.tmp");
  auto w = write_bag(bag, tmp / "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "write " + (tmp / "x.bag.tmp").string());
  // A link at the temporary name is not followed.
  fs::create_symlink(tmp / "victim", tmp / "y.bag.tmp");
  // Opening the temporary file fails on the link, and the check after it shows that nothing was
  // created at the link's target.
  EXPECT_FALSE(write_bag(bag, tmp / "y.bag"));
  EXPECT_FALSE(fs::exists(tmp / "victim"));
}

TEST(ReadBag, RefusesLinksDirectoriesAndOversizedFiles) {
  ovix::test::TempDir tmp;
  ASSERT_TRUE(write_bag(make_bag(1), tmp / "good.bag"));
  fs::create_symlink(tmp / "good.bag", tmp / "link.bag");
  fs::create_directory(tmp / "dir.bag");
  const auto message = [](const CalibratorError& e) { return e.to_string(); };
  const std::string rule = " must be a regular file (symlinks and special files are rejected)";
  // The link points to a valid bag, so the refusal is due to the link alone.
  EXPECT_EQ(message(read_bag(tmp / "link.bag").error()),
            "invalid calibration bag: bag path " + (tmp / "link.bag").string() + rule);
  EXPECT_EQ(message(read_bag(tmp / "dir.bag").error()),
            "invalid calibration bag: bag path " + (tmp / "dir.bag").string() + rule);
  // A missing file fails at the first inspection, and is reported as an I/O error, not as an
  // invalid bag.
  EXPECT_EQ(message(read_bag(tmp / "none.bag").error()),
            "inspect " + (tmp / "none.bag").string() + ": No such file or directory");
}

TEST(ReadBag, SizeLimitOnSparseFiles) {
  ovix::test::TempDir tmp;
  // Exactly 256 MiB is read (and then fails to decode: all zeros); one byte more is refused.
  const fs::path at_limit = tmp / "limit.bag";
  const fs::path above = tmp / "above.bag";
  test::write_file(at_limit, "");
  test::write_file(above, "");
  // Extending with truncate leaves a hole that reads as zeros, so neither file needs its full size
  // on disk.
  ASSERT_EQ(::truncate(at_limit.c_str(), 268'435'456), 0);
  ASSERT_EQ(::truncate(above.c_str(), 268'435'457), 0);
  auto read = read_bag(at_limit);
  ASSERT_FALSE(read);
  // The text has no decode prefix: the zeros decode to an empty schema, and the refusal comes from
  // validate_bag. That also proves the size check let the file through.
  EXPECT_EQ(read.error().to_string(), "invalid calibration bag: bag schema  != ovixhand_nc");
  auto refused = read_bag(above);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid calibration bag: bag path " + above.string() +
                                             " exceeds 268435456-byte limit");
}

TEST(ListBags, OnlyDotBagEntriesOldestFirst) {
  ovix::test::TempDir tmp;
  // Sets the write time explicitly, so the expected order does not depend on how fast or in which
  // order the files are made. The content is no valid bag, which listing does not notice.
  const auto touch = [&](const char* name, int age_seconds) {
    test::write_file(tmp / name, "x");
    const auto t = fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds);
    fs::last_write_time(tmp / name, t);
  };
  touch("b.bag", 10);
  touch("a.BAG", 20);
  touch("c.bag.tmp", 30);
  touch("old.bag", 40);
  fs::create_directory(tmp / "x.bag");  // listed; read_bag refuses it later
  fs::last_write_time(tmp / "x.bag", fs::file_time_type::clock::now() - std::chrono::seconds(5));
  fs::create_symlink(tmp / "missing", tmp / "dangling.bag");  // listed by its own time
  auto list = list_bags(tmp.path());
  ASSERT_TRUE(list) << list.error().to_string();
  // a.BAG and c.bag.tmp are left out; the directory and the dangling link count.
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0], tmp / "old.bag");
  EXPECT_EQ((*list)[1], tmp / "b.bag");
  EXPECT_EQ((*list)[2], tmp / "x.bag");
  // The link was made last and keeps its creation time, which makes it the newest entry.
  EXPECT_EQ((*list)[3], tmp / "dangling.bag");
  EXPECT_FALSE(read_bag(tmp / "dangling.bag"));

  auto not_dir = list_bags(tmp / "b.bag");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().to_string(),
            "invalid calibration bag: not a directory: " + (tmp / "b.bag").string());
}

}  // namespace
}  // namespace ovix::tactile
