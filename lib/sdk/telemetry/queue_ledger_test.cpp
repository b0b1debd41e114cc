#include "sdk/telemetry/queue_ledger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sdk/telemetry/queue.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;
using detail::QueueLedger;
using detail::QueueLedgerState;

// The bytes of the queue files in `dir`, as the folder itself says.
std::uint64_t folder_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  const auto files = queue_list_files(dir);
  for (const fs::path& file : files.value()) total += fs::file_size(file);
  return total;
}

std::optional<QueueLedgerState> ledger_of(const fs::path& dir) {
  return QueueLedger(dir, /*create_dir=*/false).read();
}

// Files of `size` bytes under the names first, first + 1, ...: put there directly, as a writer
// that knows nothing of the ledger would.
void put_files(const fs::path& dir, std::uint64_t first, int count, std::size_t size) {
  for (int i = 0; i < count; ++i)
    test::write_file(dir / std::to_string(first + static_cast<std::uint64_t>(i)),
                     std::string(size, 'q'));
}

// A batch of `size` bytes published as the queue's writers publish theirs.
void publish(const fs::path& dir, std::uint64_t ms, std::size_t size) {
  const auto path = detail::publish_queue_batch(dir, std::string(size, 'b'), ms);
  ASSERT_TRUE(path) << path.error();
}

// The folder reads that the queue's own code makes while `f` runs.
template <class F>
std::uint64_t folder_reads_of(F&& f) {
  const std::uint64_t before = detail::queue_folder_reads();
  f();
  return detail::queue_folder_reads() - before;
}

std::int64_t seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The 64-byte header an earlier ovix wrote ("OVIXQLG1", six numbers, CRC-32): counted `bytes`
// at `at`, no entries.
std::string earlier_form_header(std::uint64_t bytes, std::int64_t at) {
  std::string out = "OVIXQLG1";
  const auto put = [&out](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  for (const std::uint64_t v :
       {bytes, bytes, static_cast<std::uint64_t>(at), static_cast<std::uint64_t>(at),
        std::uint64_t{64}, std::uint64_t{64}})
    put(v);
  put(::crc32(0L, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())));
  return out;
}

TEST(TelemetryQueueLedger, TheHeaderReadsBackAndAnythingElseIsNone) {
  const QueueLedgerState state{123456789,
                               987654321,
                               1798314125,
                               1798314000,
                               96,
                               4000,
                               {2049, 7340033, 1798314125, 999999999}};
  const std::string bytes = detail::encode_queue_ledger(state);
  ASSERT_EQ(bytes.size(), 96u);
  EXPECT_EQ(bytes.substr(0, 8), "OVIXQLG2");
  EXPECT_EQ(detail::decode_queue_ledger(bytes), state);
  std::string flipped = bytes;
  flipped[9] ^= 1;
  std::string flipped_stamp = bytes;
  flipped_stamp[80] ^= 1;
  std::string bad_magic = bytes;
  bad_magic[0] = 'X';
  for (const std::string& bad : {std::string(), bytes.substr(0, 95), bytes + "x", flipped,
                                 flipped_stamp, bad_magic, std::string(96, '\0')})
    EXPECT_FALSE(detail::decode_queue_ledger(bad)) << bad.size();
  // Entry offsets that point nowhere, or at more entries than a ledger holds, are no entries.
  const std::uint64_t most = 96 + detail::kQueueLedgerPlanText;
  for (const auto& [next, end] : {std::pair<std::uint64_t, std::uint64_t>{5000, 4000},
                                  {10, 4000},
                                  {96, most + 1},
                                  {most, most + 1},
                                  {96, std::uint64_t{1} << 63}}) {
    SCOPED_TRACE(end);
    const auto pointless = detail::decode_queue_ledger(
        detail::encode_queue_ledger(QueueLedgerState{1, 1, 1, 1, next, end, {}}));
    ASSERT_TRUE(pointless);
    EXPECT_EQ(pointless->plan_next, 96u);
    EXPECT_EQ(pointless->plan_end, 96u);
  }
  const auto longest = detail::decode_queue_ledger(
      detail::encode_queue_ledger(QueueLedgerState{1, 1, 1, 1, 100, most, {}}));
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->plan_end, most);
}

// Whatever the queue holds, ten files or thousands, a write and a bound check within the bound
// read no folder: the ledger alone answers. Only the first check, without a ledger, counts.
TEST(TelemetryQueueLedger, WritesAndBoundChecksDoNotReadTheFolderWhateverItHolds) {
  for (const int queued : {10, 5000}) {
    SCOPED_TRACE(queued);
    test::TempDir home;
    const fs::path dir = home.path() / "queue";
    put_files(dir, 1000, queued, 300);
    // The first check counts.
    EXPECT_EQ(folder_reads_of([&] { EXPECT_EQ(enforce_queue_size_limit(dir), 0u); }), 1u);
    const TelemetryEvent e{"behavior.cli_command", "id", R"({"command":"get"})", "t"};
    EXPECT_EQ(folder_reads_of([&] {
                for (int run = 0; run < 20; ++run) {
                  for (int i = 0; i < 4; ++i) EXPECT_TRUE(write_queue_file(dir, std::span(&e, 1)));
                  EXPECT_EQ(enforce_queue_size_limit(dir), 0u);
                }
              }),
              0u);
    ASSERT_EQ(queue_list_files(dir)->size(), static_cast<std::size_t>(queued) + 80);
    EXPECT_EQ(ledger_of(dir)->bytes, folder_bytes(dir));
  }
}

// Past the bound the oldest files go, exactly as a count of the folder would remove them, from
// the ledger's list of the oldest files: no folder read until that list is used up, and then one
// count, after which the list serves again.
TEST(TelemetryQueueLedger, PastTheBoundTheOldestGoWithoutReadingTheFolder) {
  test::TempDir home;
  const fs::path dir = home.path() / "queue";
  constexpr std::uint64_t kLimit = 100'000;
  put_files(dir, 1000, 100, 1000);  // exactly the bound
  std::uint64_t reads = folder_reads_of([&] {
    EXPECT_EQ(enforce_queue_size_limit(dir, kLimit), 0u);
    EXPECT_EQ(enforce_queue_size_limit(dir, kLimit), 0u);
  });
  EXPECT_EQ(reads, 1u);  // the first check counts
  struct Step {
    std::size_t size;      ///< of the batch written
    std::size_t removed;   ///< by the check after it
    std::uint64_t oldest;  ///< the oldest file left
  };
  const Step steps[] = {
      {1000, 1, 1001},  // one byte over is a file removed
      {1, 1, 1002},     // a file's worth goes for a byte
      {999, 0, 1002},   // the last file's removal made room for it
      {2500, 3, 1005},  // removed until the bytes removed reach the excess: three files
      {0, 0, 1005},
  };
  std::uint64_t ms = 5000;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.size);
    reads += folder_reads_of([&] {
      publish(dir, ms++, s.size);
      EXPECT_EQ(enforce_queue_size_limit(dir, kLimit), s.removed);
    });
    EXPECT_EQ(queue_list_files(dir)->front(), dir / std::to_string(s.oldest));
    EXPECT_LE(folder_bytes(dir), kLimit);
    EXPECT_EQ(ledger_of(dir)->bytes, folder_bytes(dir));
  }
  EXPECT_EQ(reads, 1u);
  // The 95 files left of the first hundred are the ledger's list; each new file of 1000 bytes
  // takes one of them away. The 96th removal is a count of the folder, which removes the oldest of
  // those written since.
  reads += folder_reads_of([&] {
    for (int i = 0; i < 95; ++i) {
      publish(dir, ms++, 1000);
      EXPECT_EQ(enforce_queue_size_limit(dir, kLimit), 1u);
    }
  });
  EXPECT_EQ(reads, 1u);
  EXPECT_EQ(queue_list_files(dir)->front(), dir / "5000");
  reads += folder_reads_of([&] {
    publish(dir, ms++, 1000);
    EXPECT_EQ(enforce_queue_size_limit(dir, kLimit), 1u);
  });
  EXPECT_EQ(reads, 2u);
  EXPECT_EQ(queue_list_files(dir)->front(), dir / "5001");
  EXPECT_EQ(ledger_of(dir)->bytes, folder_bytes(dir));
  EXPECT_LE(folder_bytes(dir), kLimit);
}

// At the queue's own bound of 64 MiB: a file more removes the oldest, the folder not read.
TEST(TelemetryQueueLedger, AtSixtyFourMebibytesAFileMoreRemovesTheOldest) {
  test::TempDir home;
  const fs::path dir = home.path() / "queue";
  put_files(dir, 1000, 64, 1 << 20);
  EXPECT_EQ(enforce_queue_size_limit(dir), 0u);
  EXPECT_EQ(folder_reads_of([&] {
              publish(dir, 2000, 10);
              EXPECT_EQ(enforce_queue_size_limit(dir), 1u);
            }),
            0u);
  EXPECT_EQ(queue_list_files(dir)->front(), dir / "1001");
  EXPECT_EQ(folder_bytes(dir), 63u * (1 << 20) + 10);
}

// A ledger that cannot be trusted is counted afresh from the folder at the next check, which
// then removes what the folder's own bytes say; a sender's removal takes its file off the ledger.
TEST(TelemetryQueueLedger, ALedgerThatCannotBeTrustedIsCountedAfresh) {
  const std::int64_t now = seconds_now();
  const struct Case {
    const char* what;
    std::optional<std::string> header;  ///< none: the state below, encoded
    QueueLedgerState state;
  } cases[] = {
      {"does not check", std::string(96, 'x'), {}},
      {"cut short", std::string("OVIXQLG2"), {}},
      {"of the earlier form", earlier_form_header(50'000, now), {}},
      {"counted over an hour ago", std::nullopt, {50'000, 50'000, now - 3601, now, 64, 64}},
      {"counted in the future", std::nullopt, {50'000, 50'000, now + 600, now, 64, 64}},
      {"never counted", std::nullopt, {50'000, 50'000, 0, now, 64, 64}},
      {"entries that no longer match", std::nullopt, {90'000, 90'000, now, now, 64, 64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir home;
    const fs::path dir = home.path() / "queue";
    put_files(dir, 1000, 90, 1000);  // 90,000 bytes the ledger may not know of
    {
      const QueueLedger ledger(dir, false);
      ASSERT_TRUE(ledger.held());
      QueueLedgerState state = c.state;
      state.folder = detail::queue_folder_stamp(dir);  // the folder as the ledger left it
      if (std::string(c.what) == "entries that no longer match") {
        // Entries of files that were since replaced by others of another size.
        ASSERT_TRUE(ledger.write_plan({{"1000", 7}, {"1001", 7}}, state));
      }
      if (c.header) {
        test::write_file(detail::queue_ledger_path(dir), *c.header);
      } else {
        ASSERT_TRUE(ledger.write(state));
      }
    }
    EXPECT_EQ(folder_reads_of([&] { EXPECT_EQ(enforce_queue_size_limit(dir, 80'000), 10u); }), 1u);
    EXPECT_EQ(queue_list_files(dir)->front(), dir / "1010");
    EXPECT_EQ(ledger_of(dir)->bytes, 80'000u);
    EXPECT_GE(ledger_of(dir)->counted_at, now);
    EXPECT_EQ(folder_reads_of([&] {
                queue_remove_file(dir / "1010");
                EXPECT_EQ(ledger_of(dir)->bytes, 79'000u);
                EXPECT_EQ(enforce_queue_size_limit(dir, 80'000), 0u);
              }),
              0u);
  }
}

// The stamp a change under the ledger leaves is one that no later change of the folder gives
// it: its modification time is set before the folder's own, which a change never goes back
// behind, also where the clock has whole seconds only. Settling a folder that has its settled
// stamp still leaves it as it is (no drift at every count); a folder that is not there has none.
TEST(TelemetryQueueLedger, TheFolderStampIsOneThatNoLaterChangeGives) {
  test::TempDir home;
  const fs::path dir = home.path() / "queue";
  put_files(dir, 1000, 3, 10);
  const auto later = [](const detail::QueueFolderStamp& a, const detail::QueueFolderStamp& b) {
    return a.sec > b.sec || (a.sec == b.sec && a.nsec > b.nsec);
  };
  for (const bool whole_seconds : {false, true}) {
    SCOPED_TRACE(whole_seconds);
    if (whole_seconds) {  // the folder stamped as a file system of whole seconds stamps it
      const timespec times[2] = {{0, UTIME_OMIT}, {seconds_now(), 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
    }
    const detail::QueueFolderStamp own = detail::queue_folder_stamp(dir);
    const detail::QueueFolderStamp settled = detail::queue_folder_settle(dir);
    ASSERT_TRUE(settled.known());
    EXPECT_TRUE(later(own, settled));
    EXPECT_EQ(settled.ino, own.ino);
    EXPECT_EQ(detail::queue_folder_stamp(dir), settled);
    EXPECT_EQ(detail::queue_folder_settle(dir, settled), settled);
    EXPECT_EQ(detail::queue_folder_stamp(dir), settled);
    put_files(dir, whole_seconds ? 2001 : 2000, 1, 10);  // a new file: the folder changes
    EXPECT_NE(detail::queue_folder_stamp(dir), settled);
  }
  EXPECT_FALSE(detail::queue_folder_settle(home.path() / "none").known());
  EXPECT_FALSE(detail::queue_folder_settle(dir / "1000").known());
  EXPECT_FALSE(detail::queue_folder_stamp(dir / "1000").known());
}

// Queue files that someone put into the folder or took out of it without the ledger (a person,
// another program, an ovix without the ledger) are counted at the next check, however fresh the
// ledger's count: the bound holds for them, and the bytes of those taken out are not counted on
// (which would make the bound remove files the queue has room for). Once counted, checks are
// the ledger's again. One case at the queue's own bound: a full queue and 10 MiB by hand.
TEST(TelemetryQueueLedger, FilesPutInOrTakenOutWithoutTheLedgerAreCounted) {
  constexpr std::size_t kMiB = 1 << 20;
  const struct Case {
    const char* what;
    std::size_t unit;  ///< bytes of each file; the queue's bound is 100 of them
    void (*change)(const fs::path& dir, std::size_t unit);
    std::size_t removed;   ///< by the check after the change
    std::uint64_t left;    ///< bytes in the folder after it
    std::uint64_t oldest;  ///< the oldest file left
  } cases[] = {
      {"ten files put in", 1000,
       [](const fs::path& d, std::size_t u) { put_files(d, 5000, 10, u); }, 10, 100'000, 1010},
      {"ten files put in right after a ledgered write", 1000,
       [](const fs::path& d, std::size_t u) {
         publish(d, 4000, u);
         put_files(d, 5000, 10, u);  // at once: within the same tick, where the clock is coarse
       },
       11, 100'000, 1011},
      {"a file put in under a name that sorts first", 1000,
       [](const fs::path& d, std::size_t u) { put_files(d, 1, 1, 3 * u); }, 1, 100'000, 1000},
      {"a file taken out, then a ledgered write", 1000,
       [](const fs::path& d, std::size_t u) {
         fs::remove(d / "1050");
         publish(d, 4000, u / 2);
       },
       0, 99'500, 1000},
      {"a file moved in from elsewhere", 1000,
       [](const fs::path& d, std::size_t u) {
         put_files(d.parent_path(), 7000, 1, 2 * u);
         fs::rename(d.parent_path() / "7000", d / "7000");
       },
       2, 100'000, 1002},
      {"10 MiB put into a full queue of 64 MiB", kMiB,
       [](const fs::path& d, std::size_t u) { put_files(d, 5000, 10, u); }, 10, 64 * kMiB, 1010},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir home;
    const fs::path dir = home.path() / "queue";
    const std::uint64_t limit = c.unit == kMiB ? kQueueSizeLimit : 100 * c.unit;
    put_files(dir, 1000, static_cast<int>(limit / c.unit), c.unit);  // exactly the bound
    EXPECT_EQ(enforce_queue_size_limit(dir, limit), 0u);             // counted: the ledger is fresh
    c.change(dir, c.unit);
    EXPECT_EQ(folder_reads_of([&] { EXPECT_EQ(enforce_queue_size_limit(dir, limit), c.removed); }),
              1u);
    EXPECT_EQ(folder_bytes(dir), c.left);
    EXPECT_EQ(queue_list_files(dir)->front(), dir / std::to_string(c.oldest));
    EXPECT_EQ(ledger_of(dir)->bytes, c.left);
    // The count is the ledger's new start: the next checks read no folder.
    EXPECT_EQ(folder_reads_of([&] {
                publish(dir, 9000, static_cast<std::size_t>(limit - c.left + 1));
                EXPECT_EQ(enforce_queue_size_limit(dir, limit), 1u);
              }),
              0u);
    EXPECT_EQ(ledger_of(dir)->bytes, folder_bytes(dir));
  }
}

// Writes, removals and bound checks of other processes, each under the ledger, are no changes
// made without it: a check after them is the ledger's (its count stays the one it was), however
// many of them there were and however close together.
TEST(TelemetryQueueLedger, OtherProcessesChangesUnderTheLedgerAreNoCauseToCount) {
  test::TempDir home;
  const fs::path dir = home.path() / "queue";
  constexpr std::uint64_t kLimit = 100'000;
  put_files(dir, 1000, 100, 1000);
  EXPECT_EQ(enforce_queue_size_limit(dir, kLimit), 0u);
  const std::int64_t counted_at = seconds_now() - 60;  // a recount would move it
  {
    const QueueLedger ledger(dir, false);
    QueueLedgerState state = *ledger.read();
    state.counted_at = counted_at;
    ASSERT_TRUE(ledger.write(state));
  }
  std::vector<pid_t> children;
  for (int child = 0; child < 4; ++child) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::uint64_t reads = detail::queue_folder_reads();
      for (int i = 0; i < 10; ++i) {
        const std::uint64_t ms = 10'000 + static_cast<std::uint64_t>(i) * 10 + child;
        if (!detail::publish_queue_batch(dir, std::string(900 + child, 'c'), ms)) ::_exit(1);
        (void)enforce_queue_size_limit(dir, kLimit);  // past the bound: the oldest go
        if (i % 3 == 0) queue_remove_file(dir / std::to_string(ms));  // as a sender does
      }
      ::_exit(detail::queue_folder_reads() == reads ? 0 : 2);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;  // 2: a folder read
  }
  EXPECT_EQ(folder_reads_of([&] {
              publish(dir, 20'000, 1000);
              (void)enforce_queue_size_limit(dir, kLimit);
            }),
            0u);
  EXPECT_EQ(ledger_of(dir)->counted_at, counted_at);
  EXPECT_EQ(ledger_of(dir)->bytes, folder_bytes(dir));
  EXPECT_LE(folder_bytes(dir), kLimit);
}

// A ledger with a longer list of oldest files than any the program writes (one made by hand) is
// counted afresh, not walked: quickly, and with the folder's own bytes afterwards. Its list is
// of files that are not there, which a walk would look up one by one.
TEST(TelemetryQueueLedger, ALedgerWithAListLongerThanAnyWrittenIsCountedNotWalked) {
  const struct Case {
    const char* what;
    std::size_t entries;
    std::string line;
  } cases[] = {
      {"two million entries", 2'000'000, "1000 gone\n"},
      {"within the list's bytes, more entries than the list holds",
       detail::kQueueLedgerPlanText / 4, "1 g\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir home;
    const fs::path dir = home.path() / "queue";
    put_files(dir, 1000, 100, 1000);
    std::string list;
    list.reserve(c.entries * c.line.size());
    for (std::size_t i = 0; i < c.entries; ++i) list += c.line;
    const QueueLedgerState state{150'000,
                                 150'000,
                                 seconds_now(),
                                 seconds_now(),
                                 96,
                                 96 + list.size(),
                                 detail::queue_folder_stamp(dir)};
    test::write_file(detail::queue_ledger_path(dir), detail::encode_queue_ledger(state) + list);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(enforce_queue_size_limit(dir, 100'000), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(ledger_of(dir)->bytes, 100'000u);
    EXPECT_EQ(queue_list_files(dir)->size(), 100u);
  }
}

// A write sweeps the batches that killed writers left at most once an hour by the ledger (a
// count sweeps too), not at every process's first write: a sweep reads the whole folder.
TEST(TelemetryQueueLedger, AWriteSweepsLeftoversOnceAnHour) {
  test::TempDir home;
  const fs::path dir = home.path() / "queue";
  const std::string leftover = ".1798314125000.0123456789abcdef0123456789abcdef.tmp";
  const std::int64_t now = seconds_now();
  const struct Case {
    std::int64_t swept_at;
    bool sweeps;
  } cases[] = {{now - 60, false}, {now - 3601, true}, {0, true}};
  std::uint64_t ms = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(now - c.swept_at);
    test::write_file(dir / leftover, "x");
    fs::last_write_time(dir / leftover, fs::file_time_type::clock::now() - std::chrono::hours(2));
    {
      const QueueLedger ledger(dir, false);
      QueueLedgerState state = ledger.read().value_or(QueueLedgerState{});
      state.swept_at = c.swept_at;
      ASSERT_TRUE(ledger.write(state));
    }
    EXPECT_EQ(folder_reads_of([&] { publish(dir, ms++, 10); }), c.sweeps ? 1u : 0u);
    EXPECT_EQ(fs::exists(dir / leftover), !c.sweeps);
    if (c.sweeps) {
      EXPECT_GE(ledger_of(dir)->swept_at, now);
    }
  }
}

// Processes writing, trimming and removing in one queue at once keep the ledger at the folder's
// bytes, and the folder within the bound.
TEST(TelemetryQueueLedger, ConcurrentProcessesKeepTheLedgerExact) {
  test::TempDir home;
  const fs::path dir = home.path() / "queue";
  constexpr std::uint64_t kLimit = 60'000;
  put_files(dir, 100, 40, 1000);
  std::vector<pid_t> children;
  for (int child = 0; child < 4; ++child) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < 150; ++i) {
        const std::uint64_t ms = 10'000 + static_cast<std::uint64_t>(i) * 10 + child;
        if (!detail::publish_queue_batch(dir, std::string(300 + 7 * child, 'c'), ms)) ::_exit(1);
        (void)enforce_queue_size_limit(dir, kLimit);
        if (i % 10 == child) {
          const auto files = queue_list_files(dir);
          if (files && !files->empty()) queue_remove_file(files->back());  // as a sender does
        }
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(ledger_of(dir)->bytes, folder_bytes(dir));
  EXPECT_LE(folder_bytes(dir), kLimit);
}

// A writer killed at any moment, its ledger lock held or not, leaves the ledger at or above the
// folder's bytes (never below, which would let the queue pass its bound) and blocks no other
// writer; the next count makes it exact.
TEST(TelemetryQueueLedger, AWriterKilledAnywhereLeavesTheLedgerAtOrAboveTheFolder) {
  for (const auto after : {std::chrono::milliseconds(3), std::chrono::milliseconds(20)}) {
    test::TempDir home;
    const fs::path dir = home.path() / "queue";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const TelemetryEvent e{"e", "d", std::string(200, 'p'), "t"};
      for (std::uint64_t ms = 1;; ++ms) {
        (void)write_queue_file(dir, std::span(&e, 1), ms);
        (void)enforce_queue_size_limit(dir, 20'000);
      }
    }
    std::this_thread::sleep_for(after);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    const auto start = std::chrono::steady_clock::now();
    publish(dir, 1'000'000'000, 100);  // not held up by the dead writer's lock
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    const auto state = ledger_of(dir);
    ASSERT_TRUE(state);
    EXPECT_GE(state->bytes, folder_bytes(dir));
    // What the dead writer left unfinished shows in the folder's stamp: the next check counts
    // the folder without waiting for the hour.
    (void)enforce_queue_size_limit(dir, 20'000);
    EXPECT_EQ(ledger_of(dir)->bytes, folder_bytes(dir));
    {
      const QueueLedger ledger(dir, false);
      QueueLedgerState aged = *ledger.read();
      aged.counted_at = seconds_now() - 2 * 3600;
      ASSERT_TRUE(ledger.write(aged));
    }
    (void)enforce_queue_size_limit(dir, 20'000);
    EXPECT_EQ(ledger_of(dir)->bytes, folder_bytes(dir));
    EXPECT_LE(folder_bytes(dir), 20'000u);
  }
}

}  // namespace
}  // namespace ovix::sdk
