// The fingertip preparation of a hand run: the presence probe's reads, union and unknown
// presence, and which warning the run gives and whether it zeroes.
#include "commands/viz/tactile/tactile_prep.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "output/stream.hpp"

namespace ovix::cli::viz {
namespace {

using namespace std::chrono_literals;

// The mask bit of one finger, by the same formula as the probe: finger 3 gives 1 << 19, or
// 0x80000.
constexpr std::uint32_t bit(std::size_t finger) { return 1u << (5 * finger + 4); }

// Drives the probe with scripted reads and a recording sleep, so no real time passes. Each row
// checks the flags, the number of reads and pauses, and whether a reason was stored.
TEST(TactilePresence, TheProbeUnitesItsReadsAndAStoredErrorMakesPresenceUnknown) {
  const auto timeout = sdk::SdkError::operation_timeout();
  using Read = Result<std::uint32_t, sdk::SdkError>;
  struct Row {
    const char* name;
    std::vector<Read> reads;  ///< the last repeats
    std::array<bool, 5> present;
    // Reads expected before the probe ends: 11 when some finger is never seen, fewer when the
    // union fills up early.
    std::size_t reads_made;
    bool unknown;
  };
  // 0x1FFFFFF sets bits 0 to 24 and so covers all five finger bits, which ends the second row at
  // its third read. In the third row neither mask is full, but their union is, so two reads do. In
  // the last row the error is cleared by the second read, and the probe still runs to 11 because
  // only finger 3 appears.
  const std::vector<Row> rows = {
      {"thumb and index only",
       {Read(bit(0) | bit(1))},
       {true, true, false, false, false},
       11,
       false},
      {"all at the third read",
       {Read(0u), Read(bit(2)), Read(0x1FFFFFFu)},
       {true, true, true, true, true},
       3,
       false},
      {"the union of two reads",
       {Read(bit(0)), Read(bit(1) | bit(2) | bit(3) | bit(4))},
       {true, true, true, true, true},
       2,
       false},
      {"every read fails", {Read(fail(timeout))}, {true, true, true, true, true}, 11, true},
      {"a later read clears the error",
       {Read(fail(timeout)), Read(bit(3))},
       {false, false, false, true, false},
       11,
       false},
  };
  for (const Row& row : rows) {
    std::deque<Read> script(row.reads.begin(), row.reads.end());
    std::size_t reads = 0;
    std::vector<std::chrono::milliseconds> sleeps;
    auto presence = probe_tactile_presence(
        [&]() -> Read {
          ++reads;
          Read r = script.front();
          // The last entry is never popped, so a script of one read can answer all 11 attempts and
          // `front` always has an element.
          if (script.size() > 1) script.pop_front();
          return r;
        },
        [&](std::chrono::milliseconds d) { sleeps.push_back(d); });
    EXPECT_EQ(presence.present, row.present) << row.name;
    EXPECT_EQ(reads, row.reads_made) << row.name;
    // Holds for early ends too: three reads have two pauses, because the probe leaves the loop
    // before it would sleep again.
    EXPECT_EQ(sleeps.size(), row.reads_made - 1) << row.name << ": no wait after the last read";
    EXPECT_EQ(presence.unknown_reason.has_value(), row.unknown) << row.name;
  }
  // The stored error's text is kept.
  auto unknown = probe_tactile_presence([&]() -> Read { return fail(timeout); }, [](auto) {});
  EXPECT_EQ(unknown.unknown_reason, "failed to read node_online for tactile resources: " +
                                        sdk::SdkError::operation_timeout().message());
}

// Runs `prepare_tactile` on made-up presence and metadata, comparing the exact standard error
// text, the number of metadata calls and the zeroing flag.
TEST(TactilePreparation, TheWarningAndTheZeroingFollowPresenceAndMetadata) {
  // A default decoder is enough, since the preparation only counts whether a decoder exists.
  const FingertipDecoder decoder;
  const TactilePresence all{{true, true, true, true, true}, std::nullopt};
  struct Row {
    const char* name;
    bool topics;
    TactilePresence presence;
    std::size_t failing_finger;  ///< 5: none
    bool no_zero;
    std::string warnings;
    // Calls of the metadata callback, which should equal the number of fingers taken as present.
    std::size_t fetched;
    bool zero;
  };
  // The first row passes five present fingers but no topics, and expects no fetch: topics outrank
  // the mask. With `no_zero` the warnings stay empty, so a zeroing turned off by choice is silent.
  // The row with two fingers has no failing read and still warns, because fewer than five decoders
  // count as incomplete.
  const std::vector<Row> rows = {
      {"no fingertip topics", false, all, 5, false,
       "warning: tactile unavailable; starting joint-only visualization\n", 0, false},
      {"no finger present",
       true,
       {},
       5,
       false,
       "warning: tactile unavailable; starting joint-only visualization\n",
       0,
       false},
      {"fully equipped", true, all, 5, false, "", 5, true},
      {"fully equipped with --no-zero", true, all, 5, true, "", 5, false},
      {"ring's metadata unreadable", true, all, 3, false,
       "warning: ring fingertip metadata unavailable: no fingertip info chunk within 2.0 s\n"
       "warning: tactile resources detected but metadata is incomplete; tactile zeroing is "
       "skipped\n",
       5, false},
      {"two fingers present",
       true,
       {{true, true, false, false, false}, std::nullopt},
       5,
       false,
       "warning: tactile resources detected but metadata is incomplete; tactile zeroing is "
       "skipped\n",
       2,
       false},
      {"presence unknown",
       true,
       {{true, true, true, true, true}, "failed to read node_online for tactile resources: x"},
       5,
       false,
       "warning: tactile node presence is unknown; tactile zeroing is skipped: failed to read "
       "node_online for tactile "
       "resources: x\n",
       5,
       false},
  };
  for (const Row& row : rows) {
    std::string err;
    std::size_t fetched = 0;
    TactilePreparation prep;
    {
      // The inner block ends the capture before `err` is compared; `prep` is declared outside it
      // so that its fields can be checked afterwards.
      StreamCapture capture(Stream::Stderr, err);
      prep = prepare_tactile(
          row.topics, row.presence,
          [&](std::size_t finger) -> Result<FingertipDecoder, std::string> {
            // Counted before the failure is decided, so the row with the failing ring finger still
            // expects 5: one failure does not stop the remaining fingers.
            ++fetched;
            if (finger == row.failing_finger)
              return fail(std::string("no fingertip info chunk within 2.0 s"));
            return decoder;
          },
          row.no_zero);
    }
    EXPECT_EQ(err, row.warnings) << row.name;
    EXPECT_EQ(fetched, row.fetched) << row.name;
    EXPECT_EQ(prep.zero, row.zero) << row.name;
    // The value 5 stands for no failure and would index past the end of the five-element array.
    if (row.failing_finger < 5) {
      EXPECT_EQ(prep.unavailable[row.failing_finger],
                "metadata unavailable: no fingertip info chunk within 2.0 s");
    }
  }
}

}  // namespace
}  // namespace ovix::cli::viz
