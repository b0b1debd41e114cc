/*
 * Runs whole exports against a scripted device and checks the files, the requests and the error
 * texts that result. `ScriptedDevice` records every SET and answers each GET through a callback;
 * `serve_log` and `serve_windows` install callbacks that speak the head-and-chunk and the
 * record-window protocol, and the failure tests install their own. `Fixture` supplies a test home,
 * a fixed start time and a pause that does not wait.
 */
#include "sdk/device_log/flash_export.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "sdk/storage/storage_test_home.hpp"
#include "support/files.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;

// Lowest byte first. `bytes` may be at most 8, as a wider shift would be undefined.
void put_le(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One log frame: timestamp, payload length, payload (level, target, message).
Bytes frame(std::uint64_t ts, std::uint8_t level, const std::string& target,
            const std::string& message) {
  Bytes payload = {level, static_cast<std::uint8_t>(target.size())};
  payload.insert(payload.end(), target.begin(), target.end());
  // Lengths from 128 on take two bytes, low seven bits first with the top bit set: 241 becomes F1
  // 01. The form holds up to 16383, which is enough for these tests.
  if (message.size() >= 128) {
    payload.push_back(static_cast<std::uint8_t>(0x80 | (message.size() & 0x7f)));
    payload.push_back(static_cast<std::uint8_t>(message.size() >> 7));
  } else {
    payload.push_back(static_cast<std::uint8_t>(message.size()));
  }
  payload.insert(payload.end(), message.begin(), message.end());
  Bytes out;
  put_le(out, ts, 8);
  put_le(out, payload.size(), 2);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A device answering from scripts: `on_get(path, last SET payload of any path)`.
class ScriptedDevice : public FlashLogDevice {
 public:
  std::set<std::string> resources;
  std::function<Result<Bytes, SdkError>(std::string_view path)> on_get;
  std::vector<std::pair<std::string, Bytes>> sets;

  // The slash must not reach the file name: the tests expect "glove_left".
  std::string device_name() const override { return "glove/left"; }
  bool has_resource(std::string_view path) const override {
    return resources.count(std::string(path)) > 0;
  }
  Result<Bytes, SdkError> get_raw(std::string_view path) override { return on_get(path); }
  Result<void, SdkError> set_raw(std::string_view path, ByteView payload) override {
    sets.emplace_back(std::string(path), Bytes(payload.begin(), payload.end()));
    return {};
  }
  Bytes last_set() const { return sets.empty() ? Bytes{} : sets.back().second; }
};

// The top byte is widened to unsigned before the shift, because shifting it as an `int` could run
// into the sign bit.
std::uint32_t u32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Twenty bytes: snapshot id, total log size, and twelve bytes left at zero.
Bytes head(std::uint32_t sid, std::uint32_t total) {
  Bytes b;
  put_le(b, sid, 4);
  put_le(b, total, 4);
  put_le(b, 0, 4);
  put_le(b, 0, 8);
  return b;
}

// A head-and-chunk device serving `log` with echoed windows.
void serve_log(ScriptedDevice& d, const Bytes& log, std::uint32_t sid = 7) {
  d.resources = {"flash_log.head", "flash_log.chunk_req", "flash_log.chunk"};
  // Holds the device by reference and the log by copy, so the device must stay in place while the
  // log passed in may go.
  d.on_get = [&d, log, sid](std::string_view path) -> Result<Bytes, SdkError> {
    if (path == "flash_log.head") return head(sid, static_cast<std::uint32_t>(log.size()));
    // The request is read as id at 0, offset at 4 and length at 8. The reply is a status of 1, the
    // whole request as its echo, then the data.
    const Bytes req = d.last_set();
    const std::uint32_t offset = u32(req, 4);
    const std::uint16_t length = static_cast<std::uint16_t>(req[8] | (req[9] << 8));
    Bytes reply = {1};
    reply.insert(reply.end(), req.begin(), req.end());
    // Nothing is clipped here, so the exporter has to shorten its last request to what the log
    // still holds.
    reply.insert(reply.end(), log.begin() + offset, log.begin() + offset + length);
    return reply;
  };
}

struct Fixture {
  testing::TestHome home;
  FlashExportOptions options;
  Fixture() {
    options.directory = home.path() / "out";
    // 19:42:05 UTC, which ends the file names in "_2026-12-26_194205".
    options.now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 26} +
                  std::chrono::hours(19) + std::chrono::minutes(42) + std::chrono::seconds(5);
    options.sleep = [](std::chrono::milliseconds) {};
  }
};

TEST(FlashExport, ReadsTheLogInChunksAndWritesEachFrameOnce) {
  Fixture f;
  Bytes log;
  std::string expected;
  // Frames are 53 bytes for one-digit numbers and 54 after that, so 46 of them end at 2474. Frame
  // 19 starts at 1016 and is cut by the first chunk's end at 1024, in the middle of its header.
  for (int i = 0; log.size() < 2500 - 60; ++i) {
    const std::string message = "record " + std::to_string(i) + std::string(30, 'x');
    const Bytes fr = frame(1000 + i, static_cast<std::uint8_t>(i % 5), "fw", message);
    log.insert(log.end(), fr.begin(), fr.end());
  }
  // Pad with one last frame to exactly 2500 bytes.
  const std::size_t rest = 2500 - log.size() - 10 - 4;
  // `rest` is what remains beside ten header bytes and four payload bytes: 2500 - 2474 - 14 = 12.
  const Bytes last = frame(9, 4, "z", std::string(rest, 'q'));
  log.insert(log.end(), last.begin(), last.end());
  ASSERT_EQ(log.size(), 2500u);

  ScriptedDevice d;
  serve_log(d, log);
  const auto path = export_flash_log(d, f.options);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(path->filename(), "flash_glove_left_2026-12-26_194205.jsonl");

  std::vector<std::uint16_t> lengths;
  for (const auto& [p, req] : d.sets)
    lengths.push_back(static_cast<std::uint16_t>(req[8] | (req[9] << 8)));
  // Two full windows, then 2500 - 2048 = 452.
  EXPECT_EQ(lengths, (std::vector<std::uint16_t>{1024, 1024, 452}));

  const std::string text = test::read_file(*path);
  std::size_t lines = 0;
  // No message holds a line break, so counting them counts records; a cut frame written twice or
  // lost would show.
  for (char c : text) lines += c == '\n';
  std::size_t frames = 0;
  for (std::size_t at = 0; at < log.size(); ++frames) at += 10 + (log[at + 8] | (log[at + 9] << 8));
  EXPECT_EQ(lines, frames);
  EXPECT_TRUE(
      text.starts_with("{\"timestamp_ms\":1000,\"level\":\"Trace\",\"target\":\"fw\","
                       "\"message\":\"record 0"))
      << text.substr(0, 80);
  EXPECT_EQ(test::file_names(*f.options.directory), std::vector<std::string>{path->filename()});
}

TEST(FlashExport, AnEmptyLogGivesAnEmptyFileAndTakenNamesGetASuffix) {
  Fixture f;
  fs::create_directories(*f.options.directory);
  std::ofstream(*f.options.directory / "flash_glove_left_2026-12-26_194205.jsonl") << "old";
  std::ofstream(*f.options.directory / "flash_glove_left_2026-12-26_194205-2.jsonl") << "old";
  ScriptedDevice d;
  serve_log(d, {});
  const auto path = export_flash_log(d, f.options);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(path->filename(), "flash_glove_left_2026-12-26_194205-3.jsonl");
  EXPECT_EQ(test::read_file(*path), "");
  // With a total of 0 in the head there is nothing to ask for.
  EXPECT_TRUE(d.sets.empty());
}

TEST(FlashExport, ChunkFailures) {
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes& request)> chunk;
    std::uint32_t total;
    const char* error;
    std::size_t heads;  // how often the head was read
  };
  const auto echo = [](std::uint8_t status, const Bytes& req, Bytes data) {
    Bytes reply = {status};
    reply.insert(reply.end(), req.begin(), req.end());
    reply.insert(reply.end(), data.begin(), data.end());
    return reply;
  };
  // The replies of a single status byte carry no echo and still lead to their own errors. Status
  // 254 is met by a new head each time, so four reads mean three restarts before giving up.
  const std::vector<Case> cases = {
      {"snapshot replaced four times", [](const Bytes&) { return Bytes{254}; }, 100,
       "snapshot invalidated, exceeded retry budget", 4},
      {"foreign echo",
       [&](const Bytes& req) {
         Bytes other = req;
         // Flips a bit in the low byte of the offset, so the echo names 64 where 0 was asked.
         other[4] ^= 0x40;
         return echo(1, other, {1});
       },
       100, "another flash-log export is running on this device; retry once it finishes", 1},
      {"offset out of range", [](const Bytes&) { return Bytes{253}; }, 100,
       "device returned offset out of range", 1},
      {"device error", [](const Bytes&) { return Bytes{255}; }, 100,
       "device returned generic device error", 1},
      {"unknown status", [](const Bytes&) { return Bytes{9}; }, 100, "malformed head/chunk payload",
       1},
      {"empty data", [&](const Bytes& req) { return echo(1, req, {}); }, 100,
       "malformed head/chunk payload", 1},
      {"more data than asked", [&](const Bytes& req) { return echo(1, req, Bytes(101, 0)); }, 100,
       "malformed head/chunk payload", 1},
      {"a head beyond 16 MiB",
       [](const Bytes&) {
         return Bytes{0, 1};
       },
       16 * 1024 * 1024 + 1, "malformed head/chunk payload", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ScriptedDevice d;
    d.resources = {"flash_log.head", "flash_log.chunk_req", "flash_log.chunk"};
    std::size_t heads = 0;
    d.on_get = [&](std::string_view path) -> Result<Bytes, SdkError> {
      if (path == "flash_log.head") {
        ++heads;
        return head(1, c.total);
      }
      return c.chunk(d.last_set());
    };
    const auto result = export_flash_log(d, f.options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(heads, c.heads);
    // Neither the temporary file nor the reserved name stays behind.
    EXPECT_TRUE(test::file_names(*f.options.directory).empty());
  }
}

TEST(FlashExport, ForeignEchoesAreResentFiveTimes) {
  Fixture f;
  ScriptedDevice d;
  d.resources = {"flash_log.head", "flash_log.chunk_req", "flash_log.chunk"};
  d.on_get = [&](std::string_view path) -> Result<Bytes, SdkError> {
    if (path == "flash_log.head") return head(1, 50);
    Bytes reply = {1};
    Bytes other = d.last_set();
    other[0] ^= 1;  // another snapshot id
    reply.insert(reply.end(), other.begin(), other.end());
    reply.push_back(0);
    return reply;
  };
  ASSERT_FALSE(export_flash_log(d, f.options));
  EXPECT_EQ(d.sets.size(), 6u);
}

TEST(FlashExport, ProtocolChoiceAndMissingHead) {
  Fixture f;
  ScriptedDevice only_state;
  // One resource of the pair without the other ends the export before a folder is made.
  only_state.resources = {"log.record_state"};
  EXPECT_EQ(export_flash_log(only_state, f.options).error().message(),
            "device does not support flash log export");
  // No callback is set: the export has to fail on the resource table alone, because calling an
  // empty `std::function` throws.
  ScriptedDevice nothing;
  EXPECT_EQ(export_flash_log(nothing, f.options).error().message(),
            "device does not support flash log export");
  ScriptedDevice failing;
  failing.resources = {"flash_log.head"};
  failing.on_get = [](std::string_view) -> Result<Bytes, SdkError> {
    return fail(SdkError::operation_timeout());
  };
  EXPECT_EQ(export_flash_log(failing, f.options).error().message(),
            "sdk: Operation timeout - device not responding");
  // The folder was made by the later two exports, which had reserved a name before they failed.
  EXPECT_TRUE(test::file_names(*f.options.directory).empty());
}

// A record-window device serving `windows` (each whole frames) for snapshot 7.
void serve_windows(ScriptedDevice& d, std::function<Bytes(std::uint32_t offset)> data_at,
                   std::function<bool(std::uint32_t offset)> last_at) {
  // One slashed and one dotted name: each resource is looked up on its own, so the pair need not
  // agree in style.
  d.resources = {"log/record_state", "log.read_record_window"};
  d.on_get = [&d, data_at, last_at](std::string_view path) -> Result<Bytes, SdkError> {
    // The second byte is 0 for a ready store, against 1 in the readiness test below; the snapshot
    // id 7 follows in four bytes.
    if (path == "log/record_state") return Bytes{2, 0, 7, 0, 0, 0};
    const Bytes req = d.last_set();
    // This request has one byte before the snapshot id, so the offset stands at 5 rather than 4.
    // The echo leaves that byte out, and a flag for the last window goes between echo and data.
    const std::uint32_t offset = u32(req, 5);
    Bytes reply = {2, 0};
    reply.insert(reply.end(), req.begin() + 1, req.end());
    reply.push_back(last_at(offset) ? 1 : 0);
    const Bytes data = data_at(offset);
    reply.insert(reply.end(), data.begin(), data.end());
    return reply;
  };
}

TEST(FlashExport, RecordWindowsWriteTheirFramesAndStopAtTheLast) {
  Fixture f;
  ScriptedDevice d;
  const Bytes window = frame(5, 2, "a", "one");
  // A frame is 17 bytes, so the windows are asked at 0, 17 and 34, and the one at 34 is marked
  // last: three lines.
  serve_windows(
      d, [&](std::uint32_t) { return window; },
      [&](std::uint32_t offset) { return offset >= 2 * window.size(); });
  const auto path = export_flash_log(d, f.options);
  ASSERT_TRUE(path) << path.error().message();
  const std::string line =
      "{\"timestamp_ms\":5,\"level\":\"Info\",\"target\":\"a\",\"message\":\"one\"}\n";
  EXPECT_EQ(test::read_file(*path), line + line + line);
  EXPECT_EQ(d.sets.front().first, "log.read_record_window");
}

TEST(FlashExport, RecordWindowsStopPastTheSizeCap) {
  Fixture f;
  ScriptedDevice d;
  // Four 256-byte frames per window, forever.
  Bytes window;
  for (int i = 0; i < 4; ++i) {
    // Ten header bytes, five for level, target and the two-byte message length, and 241 of message
    // make 256.
    const Bytes fr = frame(i, 1, "t", std::string(241, 'm'));
    window.insert(window.end(), fr.begin(), fr.end());
  }
  ASSERT_EQ(window.size(), 1024u);
  serve_windows(
      d, [&](std::uint32_t) { return window; }, [](std::uint32_t) { return false; });
  const auto result = export_flash_log(d, f.options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "malformed head/chunk payload");
  // 16384 windows of 1024 bytes reach 16 MiB exactly, which is still allowed; the next one goes
  // over.
  EXPECT_EQ(d.sets.size(), 16u * 1024 + 1);
  EXPECT_TRUE(test::file_names(*f.options.directory).empty());
}

TEST(FlashExport, RecordWindowRefusesPartialFramesAndWaitsForReadiness) {
  Fixture f;
  ScriptedDevice d;
  const Bytes fr = frame(5, 2, "a", "one");
  // The window lacks its final byte. Marking it as the last does not excuse the cut frame.
  serve_windows(
      d, [&](std::uint32_t) { return Bytes(fr.begin(), fr.end() - 1); },
      [](std::uint32_t) { return true; });
  EXPECT_EQ(export_flash_log(d, f.options).error().message(), "malformed head/chunk payload");

  ScriptedDevice never_ready;
  never_ready.resources = {"log.record_state", "log.read_record_window"};
  int asked = 0;
  never_ready.on_get = [&](std::string_view) -> Result<Bytes, SdkError> {
    ++asked;
    return Bytes{2, 1, 0, 0, 0, 0};
  };
  std::vector<std::chrono::milliseconds> pauses;
  f.options.sleep = [&](std::chrono::milliseconds p) { pauses.push_back(p); };
  EXPECT_EQ(export_flash_log(never_ready, f.options).error().message(),
            "sdk: Internal error: flash log storage is not ready after the readiness retry budget");
  // 31 answers with 30 pauses between them; no pause follows the last.
  EXPECT_EQ(asked, 31);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(30, std::chrono::milliseconds(100)));
}

TEST(ReserveFlashLogFile, SuffixesAllTakenAndMissingFolder) {
  testing::TestHome home;
  const fs::path dir = home.path();
  const auto first = reserve_flash_log_file(dir, "g", "t");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filename(), "flash_g_t.jsonl");
  EXPECT_EQ(fs::file_size(*first), 0u);
  EXPECT_EQ(reserve_flash_log_file(dir, "g", "t")->filename(), "flash_g_t-2.jsonl");
  // With the two files above, this fills the names up to "-1000", the last candidate.
  for (int i = 3; i <= 1000; ++i) {
    std::ofstream(dir / ("flash_g_t-" + std::to_string(i) + ".jsonl"));
  }
  EXPECT_EQ(reserve_flash_log_file(dir, "g", "t").error(),
            "flash_g_t: all 1000 candidate file names are taken");
  // The message names the first candidate, as a failure other than a taken name ends the search.
  const auto missing = reserve_flash_log_file(dir / "none", "g", "t");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            (dir / "none" / "flash_g_t.jsonl").string() + ": No such file or directory");
}

}  // namespace
}  // namespace ovix::sdk
