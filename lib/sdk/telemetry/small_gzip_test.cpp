#include "sdk/telemetry/small_gzip.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sdk/telemetry/queue.hpp"
#include "support/zlib_gzip.hpp"

namespace ovix::sdk {
namespace {

using test::zlib_gzip_level1;

std::string repeat(std::string_view piece, std::size_t size) {
  std::string out;
  while (out.size() < size) out += piece;
  out.resize(size);
  return out;
}

// Symbol i appears about fib(i) times, scattered: code lengths past 15 bits (and past 7 for
// the code-length code) that the tree construction has to cut back.
std::string skewed(std::size_t symbols, std::uint32_t seed) {
  std::vector<char> pool;
  std::uint32_t a = 1, b = 1;
  for (std::size_t i = 0; i < symbols && pool.size() < kSmallGzipLimit; ++i) {
    for (std::uint32_t k = 0; k < a && pool.size() < kSmallGzipLimit; ++k)
      pool.push_back(static_cast<char>(i * 7));
    const std::uint32_t next = a + b;
    a = b;
    b = next;
  }
  std::mt19937 rng(seed);
  std::shuffle(pool.begin(), pool.end(), rng);
  return {pool.begin(), pool.end()};
}

// The bytes zlib writes, for the inputs the queue gives (an event batch) and for every shape
// that takes another path: nothing, too short to hash, runs longer than a match, short matches
// whose strings are hashed, position 0 (which zlib never matches), text that compresses with
// fixed codes, with dynamic ones, or not at all (a stored block), trees that need cutting.
TEST(SmallGzip, WritesTheStreamZlibWritesAtLevelOne) {
  const TelemetryEvent event{
      "behavior.cli_command", "0f8fad5b-d9cb-469f-a165-70867728950e",
      R"({"payload":{"command":"device list","result":"success","exit_code":0,"target_kind":"none",)"
      R"("output_mode":"json","duration_ms":12},"event_type":"behavior","seq":1,"plat_source":"cli",)"
      R"("software_version":"2026.11.23","env":"production","system":"Linux","session_id":"3f1c2a9e"})",
      "2026-12-29T01:05:01.123+00:00"};
  std::mt19937 rng(7);
  std::string noise(kSmallGzipLimit, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"one byte", "a"},
      {"two bytes", "ab"},
      {"three equal", "aaa"},
      {"a run", std::string(1000, 'x')},
      {"a run longer than the limit of a match", std::string(kSmallGzipLimit, 'x')},
      {"short matches, hashed inside", repeat("abcd", 600)},
      {"matches of five", repeat("abcdeXabcdeY", 900)},
      {"a match of the first bytes", "abcabc"},
      {"fixed codes", "device list device list"},
      {"an event batch", serialize_event_batch(std::vector<TelemetryEvent>{event})},
      {"fifteen events", serialize_event_batch(std::vector<TelemetryEvent>(15, event))},
      {"noise: stored", noise},
      {"noise and text", noise.substr(0, 3000) + repeat("device list ", 3000)},
      {"skewed symbols", skewed(40, 1)},
      {"skewed, few", skewed(12, 2)},
      {"all bytes",
       [] {
         std::string s;
         for (int i = 0; i < 256 * 3; ++i) s.push_back(static_cast<char>(i * 31 + i / 256));
         return s;
       }()},
  };
  for (const auto& [name, data] : cases) {
    const auto ours = gzip_level1_small(data);
    ASSERT_TRUE(ours) << name;
    EXPECT_EQ(*ours, zlib_gzip_level1(data)) << name;
  }
}

// Inputs drawn at random, of every size up to the limit, from alphabets of 1 to 256 symbols
// and from pieces of earlier input, so that matches of every length and distance occur.
TEST(SmallGzip, RandomInputsGiveZlibsBytes) {
  std::mt19937 rng(20261229);
  for (int round = 0; round < 1500; ++round) {
    const std::size_t size = rng() % (kSmallGzipLimit + 1);
    const unsigned alphabet = 1 + rng() % 256;
    std::string data;
    while (data.size() < size) {
      if (!data.empty() && rng() % 3 == 0) {
        const std::size_t from = rng() % data.size();
        const std::size_t len = std::min<std::size_t>(1 + rng() % 300, data.size() - from);
        data += data.substr(from, len);
      } else {
        data.push_back(static_cast<char>('A' + rng() % alphabet));
      }
    }
    data.resize(size);
    const auto ours = gzip_level1_small(data);
    ASSERT_TRUE(ours);
    ASSERT_EQ(*ours, zlib_gzip_level1(data))
        << "round " << round << ", " << size << " bytes of " << alphabet << " symbols";
  }
}

// Short noise, where a stored block and coded ones come within a few bytes of each other:
// zlib stores the block once the codes would take at least 4 bytes more than the data.
TEST(SmallGzip, ShortNoiseIsStoredExactlyWhenZlibStoresIt) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    const std::size_t size = 16 + rng() % 200;
    const unsigned alphabet = 64 + rng() % 193;
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(rng() % alphabet);
    const auto ours = gzip_level1_small(data);
    ASSERT_TRUE(ours);
    ASSERT_EQ(*ours, zlib_gzip_level1(data)) << "seed " << seed;
  }
}

// The chain heads of one stream are not seen by the next: a thread's encoder keeps its heads
// between streams and tells them apart by a stream count, which wraps after 65,535 streams. A
// head left from a stream 65,536 streams earlier would point past the end of a shorter input.
TEST(SmallGzip, StreamsAfterManyOthersInOneThreadAreZlibs) {
  const std::string first = repeat("telemetry queue batch, ", kSmallGzipLimit);
  const std::string later = first.substr(0, 300);
  const std::string none;
  std::vector<std::size_t> mismatches;
  std::thread([&] {
    for (std::size_t stream = 1; stream <= 3 * 65536 + 1; ++stream) {
      // Only empty streams between: nothing sets a head again before the count comes round.
      const bool compared = stream == 1 || (stream >= 65536 && stream % 65536 <= 1);
      const std::string& data = stream == 1 ? first : compared ? later : none;
      const auto ours = gzip_level1_small(data);
      if (compared && (!ours || *ours != zlib_gzip_level1(data))) mismatches.push_back(stream);
    }
  }).join();
  EXPECT_TRUE(mismatches.empty()) << "first mismatch at stream " << mismatches.front();
}

TEST(SmallGzip, TakesNothingAboveItsLimit) {
  EXPECT_TRUE(gzip_level1_small(std::string(kSmallGzipLimit, 'a')));
  EXPECT_FALSE(gzip_level1_small(std::string(kSmallGzipLimit + 1, 'a')));
}

}  // namespace
}  // namespace ovix::sdk
