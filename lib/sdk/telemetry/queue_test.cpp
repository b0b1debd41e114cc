/*
 * Tests the on-disk telemetry queue end to end. A batch of events goes through
 * serialize_event_batch and gzip into a file named after a millisecond timestamp; queue_list_files
 * finds such files, and queue_read_file turns one back into events by way of gunzip and
 * parse_event_batch. Further tests cover the two ways a finished file gets its name, the removal
 * of old files above a size bound and the fallback directory. Tests that touch the disk work below
 * a TestHome of their own, so they share no queue files, and they compare whole directory listings
 * to catch leftovers as well as missing files.
 */
#include "sdk/telemetry/queue.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "sdk/storage/storage_test_home.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/zlib_gzip.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;

TEST(EnvFlagEnabled, OneOrTrueInAnyCase) {
  // Only "1" and "true" in any mix of cases switch the flag on. The leading space in " 1" shows
  // that the value is not trimmed, and "\xff" is a negative number where char is signed, which
  // case folding has to cope with. The last entry stands for a variable that is not set.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"1", true},  {"true", true}, {"TRUE", true}, {"tRuE", true},  {"yes", false},
      {"0", false}, {"", false},    {" 1", false},  {"\xff", false}, {std::nullopt, false},
  };
  for (const auto& [value, on] : cases) {
    test::ScopedEnv env("OVIX_TELEMETRY_DISABLE", value);
    EXPECT_EQ(env_flag_enabled("OVIX_TELEMETRY_DISABLE"), on) << value.value_or("(unset)");
  }
}

TEST(TelemetryQueue, FilesAreGzipBatchesWithUniqueNames) {
  testing::TestHome home;
  const fs::path dir = telemetry_queue_dir("cli").value();
  EXPECT_EQ(dir, home.path() / ".ovix" / "telemetry" / "cli" / "queue");
  const std::vector<TelemetryEvent> events = {
      {"behavior.sdk_init", "id-1", R"({"env":"production"})", "2026-12-26T19:42:05+00:00"},
      {"e2", "id-1", "{}", "2026-12-26T19:42:06.5+00:00"}};

  std::vector<fs::path> written;
  // One timestamp is used three times to force name clashes: the first file gets the bare number,
  // the next two get _1 and _2.
  for (int i = 0; i < 3; ++i) {
    auto path = write_queue_file(dir, events, 1798314125000);
    ASSERT_TRUE(path) << path.error();
    written.push_back(*path);
  }
  EXPECT_EQ(test::file_names(dir),
            (std::vector<std::string>{"1798314125000", "1798314125000_1", "1798314125000_2"}));
  for (const fs::path& path : written) {
    const std::string bytes = test::read_file(path);
    // An ASSERT, because the next lines index the first bytes and would read past a shorter
    // string.
    ASSERT_GE(bytes.size(), 3u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x1f);  // gzip magic
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x8b);
    const auto batch = gunzip(bytes, 1 << 20);
    ASSERT_TRUE(batch);
    EXPECT_EQ(parse_event_batch(*batch), events);
  }
}

// A batch that a killed writer left under its temporary name goes with the next write once
// untouched for an hour; a younger one (a writer still at work) and every other name stay.
TEST(TelemetryQueue, AWriteRemovesTheBatchesOfKilledWritersAfterAnHour) {
  testing::TestHome home;
  const fs::path dir = home.path() / "q";
  // 32 hex digits in both cases, so the entries below show that upper and lower case are both
  // accepted as an id.
  const std::string id = "0123456789abcdef0123456789ABCDEF";
  struct Entry {
    std::string name;
    std::chrono::minutes age;
    bool stays;
  };
  using std::chrono::minutes;
  // Each entry that stays differs from a removable one in one respect: its age, 31 digits in place
  // of 32, a "g" among the digits, the missing timestamp, the ending, or no temporary form at all.
  // The second entry drops the first digit and adds a 0, which makes another valid id of 32
  // digits. The ages of 61 and 59 minutes sit a minute either side of the hour, so a slow test run
  // does not tip them over.
  const Entry entries[] = {
      {".1798314125000." + id + ".tmp", minutes(61), false},
      {".1798314125000." + id.substr(1) + "0.tmp", minutes(24 * 60), false},
      {".1798314125001." + id + ".tmp", minutes(59), true},  // its writer may still be at work
      {".1798314125002." + id.substr(1) + ".tmp", minutes(120), true},  // 31 hex digits
      {".1798314125003.0123456789abcdef0123456789abcdeg.tmp", minutes(120), true},
      {"." + id + ".tmp", minutes(120), true},  // no file name before the id
      {".1798314125004." + id + ".part", minutes(120), true},
      {"1798314125005", minutes(120), true},  // a queue file
  };
  // "5" is the file that the write below makes itself, from its timestamp 5.
  std::vector<std::string> expected = {"5"};
  for (const Entry& e : entries) {
    test::write_file(dir / e.name, "x");
    // The age is set after the content is written, since writing sets the modification time to
    // now.
    fs::last_write_time(dir / e.name, fs::file_time_type::clock::now() - e.age);
    if (e.stays) expected.push_back(e.name);
  }
  std::sort(expected.begin(), expected.end());
  const TelemetryEvent event{"e", "d", "{}", "t"};
  // A span over one event passes it as a batch of one without building a vector.
  ASSERT_TRUE(write_queue_file(dir, std::span(&event, 1), 5));
  EXPECT_EQ(test::file_names(dir), expected);
}

// Batches written one after another, large and small, each hold the bytes a fresh level-1
// encoder gives for it alone: nothing of an earlier batch is carried into the next stream.
TEST(TelemetryQueue, EachFileIsTheGzipStreamOfItsBatchAlone) {
  testing::TestHome home;
  const fs::path dir = home.path() / "q";
  std::string noise;
  std::uint32_t x = 99;
  for (int i = 0; i < 70'000; ++i) {
    // A linear congruential generator on 32 bits: the product wraps modulo 2^32, which is well
    // defined for unsigned numbers, and the fixed seed gives the same text in each run. The letter
    // comes from the upper 16 bits because the low bits of such a generator repeat after short
    // periods.
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>('a' + (x >> 16) % 26);
  }
  const TelemetryEvent small{"behavior.cli_command", "id-1", R"({"command":"device list"})", "t"};
  const TelemetryEvent repeated{"e", "id-1", R"({"command":"device list","again":"device list"})",
                                "t"};
  const TelemetryEvent large{"e", "id-1", noise, "t"};
  // The order matters: the same small batch comes first, after the large one and last, so state
  // left in the encoder by a batch of another kind would change its bytes. The large text is
  // longer than deflate's 32 KiB window, and the empty batch has to produce a valid file too.
  const std::vector<std::vector<TelemetryEvent>> batches = {
      {small}, {large}, {small}, {repeated, small}, {}, std::vector<TelemetryEvent>(50, repeated),
      {small}};
  std::uint64_t ms = 1000;
  for (const auto& batch : batches) {
    // The timestamps run from 1000 to 1006, so each batch has a name of its own and no suffix
    // comes into play.
    const auto path = write_queue_file(dir, batch, ms++);
    ASSERT_TRUE(path) << path.error();
    // Comparing compressed bytes is stricter than reading the events back: a stream that chose its
    // matches differently would still inflate to the same batch.
    EXPECT_EQ(test::read_file(*path), test::zlib_gzip_level1(serialize_event_batch(batch)))
        << path->filename();
  }
}

// Where the system has no files without a name, the batch goes under a temporary name and is
// renamed onto the first free name from the given suffix on; it leaves nothing else behind.
TEST(TelemetryQueue, ThePublicationUnderATemporaryName) {
  testing::TestHome home;
  // Two levels that do not exist yet, so the first case also needs the missing parent directories
  // to be made.
  const fs::path dir = home.path() / "q" / "deeper";
  const std::string bytes = test::zlib_gzip_level1("batch");
  struct Case {
    std::vector<std::string> present;
    int suffix;
    std::optional<std::string> name;  ///< none: "failed to create unique queue file"
  };
  std::vector<std::string> all;
  // The complete set of names for timestamp 7: "7" for suffix 0, then "7_1" to "7_99", 100 in all.
  for (int n = 0; n <= 99; ++n) all.push_back(n == 0 ? "7" : "7_" + std::to_string(n));
  // The search only goes upwards from the given suffix and ends at 99. With "7_99" present,
  // starting at 98 yields "7_98", but starting at 99 fails although "7" and the other lower names
  // are free. Starting at 5 in an empty directory gives "7_5", not "7".
  const Case cases[] = {
      {{}, 0, "7"},           {{"7"}, 0, "7_1"},      {{"7", "7_1"}, 1, "7_2"},
      {{}, 5, "7_5"},         {{"7_99"}, 98, "7_98"}, {{"7_99"}, 99, std::nullopt},
      {all, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case starts without the directory, so files of the case before cannot occupy a name.
    fs::remove_all(dir);
    for (const std::string& name : c.present) test::write_file(dir / name, "other");
    const auto result = detail::publish_queue_batch_named(dir, bytes, 7, c.suffix);
    std::vector<std::string> expected = c.present;
    if (c.name) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, dir / *c.name);
      EXPECT_EQ(test::read_file(*result), bytes);
      expected.push_back(*c.name);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "failed to create unique queue file");
    }
    // Names compare as text, where "7_10" comes before "7_2", so the counting order of the full
    // set is not the order of the listing.
    std::sort(expected.begin(), expected.end());
    // The listing is checked after failures too: a refused publication must leave the directory
    // just as it was, with no temporary file.
    EXPECT_EQ(test::file_names(dir), expected) << c.present.size() << " present, from " << c.suffix;
  }
}

// A file opened without a name gets the free name it is linked onto, whichever way; a taken
// name keeps its file and the link is refused as taken. A system that refuses links through the
// descriptor itself leaves nothing behind, and the best way then goes through /proc.
TEST(TelemetryQueue, AnUnnamedFileIsLinkedOntoAFreeNameOnly) {
  testing::TestHome home;
  const fs::path dir = home.path() / "q";
  fs::create_directories(dir);
  test::write_file(dir / "taken", "other");
  using detail::LinkWay;
  for (const LinkWay way : {LinkWay::Descriptor, LinkWay::ProcLink, LinkWay::Best}) {
    const std::string label = way == LinkWay::Descriptor ? "descriptor"
                              : way == LinkWay::ProcLink ? "proc"
                                                         : "best";
    // O_TMPFILE takes the directory, not a file name, and makes a file there that has no name. It
    // must be open for writing, and O_EXCL must stay out because it would forbid linking the file
    // later.
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // The content is written before the link, so the name shows up with its bytes already in
    // place.
    ASSERT_EQ(::write(fd, label.data(), label.size()), static_cast<ssize_t>(label.size()));
    const int linked = detail::link_unnamed_file(fd, (dir / label).c_str(), way);
    // Saved at once, because the close below may overwrite errno before it is examined.
    const int error = errno;
    // Only the link through the descriptor may be refused by the system. The target name is new in
    // each round, so the reason cannot be EEXIST, and no file may have appeared under it.
    if (linked != 0 && way == LinkWay::Descriptor) {
      ::close(fd);
      EXPECT_NE(error, EEXIST);
      EXPECT_FALSE(fs::exists(dir / label));
      continue;
    }
    ASSERT_EQ(linked, 0) << label << ": " << std::strerror(error);
    // The same descriptor, which by now has one name, is linked again onto a name in use. This
    // must fail and not replace the file, unlike a rename, which would overwrite it.
    EXPECT_EQ(detail::link_unnamed_file(fd, (dir / "taken").c_str(), way), -1) << label;
    EXPECT_EQ(errno, EEXIST) << label;
    ::close(fd);
    EXPECT_EQ(test::read_file(dir / "taken"), "other") << label;
    EXPECT_EQ(test::read_file(dir / label), label);
  }
}

// A name another writer took between two writes of one millisecond is passed over, never
// written over.
TEST(TelemetryQueue, ANameTakenByAnotherWriterStaysItsOwn) {
  testing::TestHome home;
  const fs::path dir = home.path() / "q";
  const TelemetryEvent e{"e", "d", "{}", "t"};
  ASSERT_EQ(write_queue_file(dir, std::span(&e, 1), 8).value(), dir / "8");
  // Both files appear after "8" was written, so a writer cannot rely on its own earlier names
  // alone. The next write has to step over 8_1 and 8_2 to 8_3, and the one after that gets 8_4.
  test::write_file(dir / "8_1", "other");
  test::write_file(dir / "8_2", "other");
  ASSERT_EQ(write_queue_file(dir, std::span(&e, 1), 8).value(), dir / "8_3");
  ASSERT_EQ(write_queue_file(dir, std::span(&e, 1), 8).value(), dir / "8_4");
  EXPECT_EQ(test::read_file(dir / "8_1"), "other");
  EXPECT_EQ(test::read_file(dir / "8_2"), "other");
  for (const char* name : {"8", "8_3", "8_4"}) {
    EXPECT_EQ(queue_read_file(dir / name).value(), std::vector<TelemetryEvent>{e}) << name;
  }
  EXPECT_EQ(test::file_names(dir), (std::vector<std::string>{"8", "8_1", "8_2", "8_3", "8_4"}));
}

TEST(TelemetryQueue, AllHundredNamesTaken) {
  testing::TestHome home;
  const fs::path dir = home.path() / "q";
  test::write_file(dir / "5", "");
  // With the bare "5" this takes all 100 names. The files are empty, which shows that a name
  // counts as taken because it exists, whatever it holds.
  for (int n = 1; n <= 99; ++n) test::write_file(dir / ("5_" + std::to_string(n)), "");
  const TelemetryEvent e{"e", "d", "{}", "t"};
  const auto result = write_queue_file(dir, std::span(&e, 1), 5);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "failed to create unique queue file");
  EXPECT_EQ(test::file_names(dir).size(), 100u);  // the batch's temporary file went
}

// A reader that opens each queue file the moment its name appears finds it whole: the batch
// is renamed onto its name only once it is written. The writer starts each batch while the
// reader is already waiting for its name.
TEST(TelemetryQueue, AReaderWaitingForANameFindsTheFileWhole) {
  testing::TestHome home;
  const fs::path dir = home.path() / "q";
  fs::create_directories(dir);
  // Properties that do not shrink much, so that each file takes a while to write.
  std::string noise;
  std::uint32_t x = 12345;
  for (int i = 0; i < 200'000; ++i) {
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>('a' + (x >> 16) % 26);
  }
  // The properties need not be JSON here, since the batch format carries them as plain text.
  const TelemetryEvent e{"e", "d", noise, "t"};
  constexpr int kFiles = 100;
  // Holds the index of the file the reader waits for. It starts at -1, so the writer does not
  // begin file 0 before the reader is running.
  std::atomic<int> awaited{-1};
  // Needs no lock: only the reader thread adds to it, and the main thread looks at it only after
  // join.
  std::vector<std::string> broken;
  std::thread reader([&] {
    for (int i = 0; i < kFiles; ++i) {
      const fs::path path = dir / std::to_string(1000 + i);
      // Announced before polling starts; this is what lets the writer begin file i.
      awaited.store(i);
      // A file that never appears is recorded after ten seconds and the reader moves on. Without
      // this limit a failed write would leave the reader polling forever and join would never
      // return.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (;;) {
        std::ifstream in(path, std::ios::binary);
        if (!in && std::chrono::steady_clock::now() > give_up) {
          broken.push_back(path.filename().string() + " (never written)");
          break;
        }
        if (!in) {
          std::this_thread::yield();
          continue;
        }
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        // The bound of 1 MiB leaves ample room for a batch of 200,000 letters, so a failure here
        // means a damaged or incomplete file, not a large one.
        const auto text = gunzip(bytes, 1 << 20);
        if (!text || !parse_event_batch(*text)) broken.push_back(path.filename().string());
        break;
      }
    }
  });
  for (int i = 0; i < kFiles; ++i) {
    while (awaited.load() != i) std::this_thread::yield();
    // A short pause so that the reader is most likely polling for the name when the write begins.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    auto written = write_queue_file(dir, std::span(&e, 1), 1000 + static_cast<std::uint64_t>(i));
    // EXPECT and not ASSERT: an ASSERT would return from the test with the thread still joinable,
    // and destroying such a std::thread terminates the program.
    EXPECT_TRUE(written) << written.error();
  }
  reader.join();
  // The message is only evaluated when the check fails, so front() is never called on an empty
  // vector.
  EXPECT_TRUE(broken.empty()) << broken.size() << " of " << kFiles
                              << " files were found half-written, the first " << broken.front();
  EXPECT_EQ(test::file_names(dir).size(), static_cast<std::size_t>(kFiles));  // no temporary left
}

TEST(TelemetryQueue, BatchReaderRefusesLyingCounts) {
  const TelemetryEvent e{"e", "d", "{}", "t"};
  std::string bytes = serialize_event_batch(std::span(&e, 1));
  EXPECT_TRUE(parse_event_batch(bytes));
  std::string lying = bytes;
  // Bytes 0 to 7 hold the number of events. Changing the first and the last of them announces far
  // more events than the single one that follows, which the parser has to refuse.
  lying[0] = static_cast<char>(0xff);
  lying[7] = static_cast<char>(0x7f);
  EXPECT_FALSE(parse_event_batch(lying));
  // A batch must end exactly with its last event: one byte less and one byte more are both errors.
  EXPECT_FALSE(parse_event_batch(bytes.substr(0, bytes.size() - 1)));
  EXPECT_FALSE(parse_event_batch(bytes + "x"));
  EXPECT_FALSE(gunzip("not gzip", 100));
}

// A gzip stream of `size` zero bytes, written in pieces (never held inflated).
std::string gzip_of_zeros(std::size_t size) {
  z_stream z{};
  // Window bits of 15 + 16 select the largest window, 32 KiB, and tell zlib to write a gzip header
  // and trailer in place of its own.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  std::size_t left = size;
  int flush = Z_NO_FLUSH;
  // Feeds the same 1 MiB block again and again, the last piece with Z_FINISH: 65 MiB take 65
  // rounds, 1025 bytes take one. As the test comes at the end, a size of 0 would still run once
  // and give a complete, empty stream.
  do {
    const std::size_t piece = std::min(left, zeros.size());
    // The cast is needed because next_in is by default a pointer to non-const data; deflate only
    // reads from it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(piece);
    left -= piece;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A full output buffer may mean that more is pending, so deflate is called until it leaves
    // room. By then it has taken the whole piece, and its input can be replaced.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

TEST(TelemetryQueue, ListingTakesRegularFilesInPathOrder) {
  testing::TestHome home;
  const fs::path dir = home.path() / "q";
  auto missing = queue_list_files(dir);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());  // a queue never written is empty
  const TelemetryEvent e{"e", "d", "{}", "t"};
  ASSERT_TRUE(write_queue_file(dir, std::span(&e, 1), 1798314125001));
  // Written after the later timestamp, so the order expected below can only come from sorting, not
  // from the order of creation.
  ASSERT_TRUE(write_queue_file(dir, std::span(&e, 1), 1798314125000));
  ASSERT_TRUE(write_queue_file(dir, std::span(&e, 1), 1798314125000));
  test::write_file(dir / "stray", "x");
  test::write_file(dir / ".1798314125002.0123456789abcdef0123456789abcdef.tmp", "being written");
  // The directory and the link have names that look like queue files and sort first, so only their
  // type can keep them out of the list.
  fs::create_directory(dir / "1798314124999");
  fs::create_symlink(dir / "stray", dir / "1798314124998");
  const auto files = queue_list_files(dir);
  ASSERT_TRUE(files);
  // "stray" is listed although it is no timestamp: a regular file counts whatever its name, except
  // for the temporary form. "1798314125000" comes before "1798314125000_1" because a prefix sorts
  // first.
  EXPECT_EQ(*files, (std::vector<fs::path>{dir / "1798314125000", dir / "1798314125000_1",
                                           dir / "1798314125001", dir / "stray"}));
}

TEST(TelemetryQueue, AQueueFileReadsBackAndAnythingElseIsAnError) {
  testing::TestHome home;
  const fs::path dir = home.path() / "q";
  // The second event holds broken JSON and no real time. It must come back unchanged, as the queue
  // stores these fields as text without judging them.
  const std::vector<TelemetryEvent> events = {
      {"behavior.cli_command", "id-1", R"({"seq":0})", "2026-12-26T19:42:05+00:00"},
      {"e2", "id-1", "{not json", "not a time"}};
  const auto path = write_queue_file(dir, events, 1000);
  ASSERT_TRUE(path);
  const auto back = queue_read_file(*path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, events);

  auto gz = [](std::string_view plain) {
    // A complete gzip stream around `plain`.
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the largest size the stream can reach, so the one deflate call with
    // Z_FINISH below completes it; the string is then cut to the bytes really written.
    std::string out(deflateBound(&z, static_cast<uLong>(plain.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  };
  const std::string good = serialize_event_batch(events);
  // The byte 0xff occurs nowhere in valid UTF-8. Serializing lets it through, so it is the reading
  // side that has to refuse it.
  std::string bad_utf8 =
      serialize_event_batch(std::vector<TelemetryEvent>{{"e\xff", "d", "{}", "t"}});
  std::string huge_count = good;
  huge_count[7] = static_cast<char>(0x7f);
  std::string huge_length = good;
  // Byte 15 is the last of the eight-byte length that follows the count and belongs to the first
  // string. The count itself stays right, so this case reaches the length check.
  huge_length[8 + 7] = static_cast<char>(0x7f);
  const std::string whole = gz(good);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first four cases are not complete gzip streams and fail before a batch is parsed. The
  // others inflate properly and have to be caught by the batch parser; "abc", for one, is shorter
  // than the eight bytes of the count.
  const Case cases[] = {
      {"empty", ""},
      {"not gzip", "not a queue file"},
      {"plain batch", good},
      {"truncated gzip", whole.substr(0, whole.size() / 2)},
      {"truncated batch", gz(good.substr(0, good.size() - 3))},
      {"trailing bytes", gz(good + "x")},
      {"announced count", gz(huge_count)},
      {"announced length", gz(huge_length)},
      {"bad UTF-8", gz(bad_utf8)},
      {"no count", gz("abc")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(dir / "bad", c.bytes);
    EXPECT_FALSE(queue_read_file(dir / "bad"));
  }
  EXPECT_TRUE(queue_read_file(dir / "missing").error().find("failed to open") == 0);
  fs::create_directory(dir / "sub");
  EXPECT_FALSE(queue_read_file(dir / "sub"));
  // The link points to a file that was read successfully above, so the refusal can only be due to
  // the link. The file must therefore still exist here, which is why the removal comes last.
  fs::create_symlink(*path, dir / "link");
  EXPECT_FALSE(queue_read_file(dir / "link"));  // never through a link
  queue_remove_file(*path);
  EXPECT_FALSE(fs::exists(*path));
  queue_remove_file(*path);  // gone already: nothing to do
}

TEST(TelemetryQueue, AGzipBombStopsAtTheSizeBound) {
  testing::TestHome home;
  const fs::path dir = home.path() / "q";
  fs::create_directories(dir);
  // 65 MiB of zeros compress to about 64 KiB; inflating stops once past 64 MiB.
  test::write_file(dir / "bomb", gzip_of_zeros(65u << 20));
  const auto read = queue_read_file(dir / "bomb");
  ASSERT_FALSE(read);
  // Checks the reason as well, so that a failure to open or inflate the file does not pass for the
  // bound at work.
  EXPECT_NE(read.error().find("size bound"), std::string::npos);
  EXPECT_FALSE(gunzip(gzip_of_zeros(1025), 1024));
  // The bound is inclusive: exactly 1024 bytes are accepted, one more is refused.
  EXPECT_EQ(gunzip(gzip_of_zeros(1024), 1024), std::string(1024, '\0'));
}

TEST(TelemetryQueue, SizeBoundRemovesTheOldestFiles) {
  testing::TestHome home;
  const fs::path dir = home.path() / "q";
  fs::create_directories(dir);
  const std::string mib(1 << 20, 'x');
  for (int i = 0; i < 70; ++i) {
    // The stream is a temporary that closes at the end of the statement, so the full size is on
    // disk before the limit is applied.
    std::ofstream(dir / std::to_string(1000 + i), std::ios::binary) << mib;
  }
  // 70 files of 1 MiB against a default bound of 64 MiB: the six oldest, 1000 to 1005, go and 1006
  // becomes the first. The second call finds exactly 64 MiB and removes nothing.
  EXPECT_EQ(enforce_queue_size_limit(dir), 6u);
  const auto names = test::file_names(dir);
  ASSERT_EQ(names.size(), 64u);
  EXPECT_EQ(names.front(), "1006");
  EXPECT_EQ(enforce_queue_size_limit(dir), 0u);
  EXPECT_EQ(enforce_queue_size_limit(home.path() / "missing"), 0u);
}

// Only queue files count towards the bound and only they are removed, oldest name first: not a
// link (however large what it points to), a folder, a pipe or a batch still being written.
TEST(TelemetryQueue, SizeBoundCountsAndRemovesOnlyQueueFiles) {
  // The queue files hold 1000, 500, 500 and 100 bytes, 2100 together. At a limit of 2099, dropping
  // "1000" leaves 1100 and is enough. At 1099 that is still one byte too many, so "1001" goes too
  // and 600 remain.
  const struct Case {
    const char* what;
    std::uint64_t limit;
    std::vector<std::string> left;
  } cases[] = {
      {"within the bound", 3000, {"1000", "1001", "1002_1", "\xc3\xa9"}},
      {"exactly the bound", 2100, {"1000", "1001", "1002_1", "\xc3\xa9"}},
      {"one byte over", 2099, {"1001", "1002_1", "\xc3\xa9"}},
      {"two files over", 1099, {"1002_1", "\xc3\xa9"}},
      {"only the last name stays", 100, {"\xc3\xa9"}},
      {"nothing may stay", 0, {}},
  };
  for (const Case& c : cases) {
    testing::TestHome home;
    const fs::path dir = home.path() / "q";
    // The folder, link, pipe and temporary file all have names that sort before "1000", so they
    // would be the first to go if they were taken for queue files. The sizes of the link's target
    // and the temporary file exceed every limit in the table, so counting either would change the
    // result.
    fs::create_directories(dir / "1");
    test::write_file(dir / "1" / "inner", std::string(4096, 'i'));
    test::write_file(home.path() / "outside", std::string(1 << 20, 'o'));
    fs::create_symlink(home.path() / "outside", dir / "0999");
    test::write_file(dir / ".0998.0123456789abcdef0123456789abcdef.tmp", std::string(8192, 't'));
    // Opening a pipe for reading normally blocks until a writer comes, so a size check that opened
    // it could hang here.
    ASSERT_EQ(::mkfifo((dir / "0997").c_str(), 0600), 0);
    test::write_file(dir / "1000", std::string(1000, 'a'));
    test::write_file(dir / "1001", std::string(500, 'b'));
    test::write_file(dir / "1002_1", std::string(500, 'c'));
    // Names must compare as unsigned bytes. As a signed char 0xc3 would be negative, and this file
    // would sort first and be removed first.
    test::write_file(dir / "\xc3\xa9", std::string(100, 'd'));  // a byte above ASCII sorts last
    (void)enforce_queue_size_limit(dir, c.limit);
    std::vector<std::string> left;
    const auto listed = queue_list_files(dir);
    ASSERT_TRUE(listed) << c.what;
    for (const fs::path& p : *listed) left.push_back(p.filename().string());
    EXPECT_EQ(left, c.left) << c.what;
    // What is not a queue file is all still there.
    EXPECT_TRUE(fs::is_symlink(dir / "0999")) << c.what;
    // The link's target must keep its full size, which shows that nothing was removed or cut
    // through the link.
    EXPECT_EQ(fs::file_size(home.path() / "outside"), 1u << 20) << c.what;
    EXPECT_TRUE(fs::exists(dir / ".0998.0123456789abcdef0123456789abcdef.tmp")) << c.what;
    EXPECT_TRUE(fs::exists(dir / "1" / "inner")) << c.what;
    EXPECT_TRUE(fs::is_fifo(dir / "0997")) << c.what;
  }
}

TEST(TelemetryQueue, TheTemporaryFallbackIsPrivateAndOurs) {
  testing::TestHome home;
  // The user id is part of the name, so users who share one temporary directory get separate
  // folders.
  const fs::path top = home.path() / ("ovix-telemetry-" + std::to_string(::getuid()));
  const auto dir = fallback_queue_dir(home.path(), "sdk");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, top / "sdk" / "queue");
  // Exactly 0700, with no access for group or others. The mask keeps only the nine permission
  // bits, so a set-group-ID bit inherited from the parent does not matter.
  EXPECT_EQ(fs::status(top).permissions() & fs::perms::all, fs::perms::owner_all);

  // A link planted in its place is refused.
  testing::TestHome other;
  // The link leads to a real directory made by the same user, so following it would find nothing
  // wrong. Only a check of the entry itself reveals the link.
  fs::create_directory(other.path() / "elsewhere");
  fs::create_directory_symlink(other.path() / "elsewhere",
                               other.path() / ("ovix-telemetry-" + std::to_string(::getuid())));
  const auto planted = fallback_queue_dir(other.path(), "sdk");
  ASSERT_FALSE(planted);
  EXPECT_NE(planted.error().find("not a directory of this user"), std::string::npos);
}

}  // namespace
}  // namespace ovix::sdk
