/*
 * Drives `device_log_task` on a real runtime with no device behind it. `FakeLogDevice` supplies
 * the callables of `DeviceLogInputs`, the fixture spawns the task, and a test sends frames and
 * then looks at the captured log, the recorded writes and the hub's replay. The task runs on other
 * threads, so a test first waits for a line or state that follows what it checks, relying on
 * frames being handled one after another. The last test uses the hub alone.
 */
#include "sdk/device_log/device_log_loader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "client/runtime.hpp"
#include "client/testing/log_capture.hpp"
#include "support/sim/device_log.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Lines = client::testing::LogCapture;

/// A fake device for the loader: a log stream fed by the test, a log-format value, a file
/// writer that records or refuses, an ELF store that answers as told. The loader's functions
/// share it: a task may still run them while its test ends.
struct FakeLogDevice : std::enable_shared_from_this<FakeLogDevice> {
  // Guards the fields that the loader's threads and the test both touch while a task runs. Answers
  // and switches are set before the task starts, and so without it.
  std::mutex mutex;
  // Empty until the loader calls `open_stream`.
  std::optional<client::StreamSender> sender;
  // Must be set when "log_format" is advertised, since `read_log_format` dereferences it without a
  // check.
  std::optional<Result<Bytes, client::ClientError>> log_format;
  int streams_opened = 0;
  struct Written {
    std::filesystem::path path;
    std::uint64_t timestamp;
    Bytes bytes;
  };
  std::vector<Written> written;
  // Makes `write_frame` return false and record nothing, as a busy writer would.
  bool refuse_writes = false;
  // Atomic because the tests read it without taking the mutex.
  std::atomic<int> elf_fetches{0};
  // No file is expected at this path, so the default decoder loader fails on it. Tests that want
  // decoding replace the answer, the loader or the slot's decoder.
  std::optional<Result<std::filesystem::path, std::string>> elf_answer =
      Result<std::filesystem::path, std::string>(std::filesystem::path("/elf/fw.elf"));
  // Makes the lookup wait until the loader tells it to stop.
  bool elf_hangs = false;

  // The decoder loader and the ELF time limit stay at their defaults here; a test that needs
  // others changes them on the returned value.
  DeviceLogInputs inputs(std::shared_ptr<DeviceLogState> state, bool advertised) {
    DeviceLogInputs in;
    in.device_name = "glove";
    in.log_dir = "/logs";
    in.type_code = "GBRD";
    in.firmware_version = "1.2.3";
    in.state = std::move(state);
    in.log_format_advertised = advertised;
    auto self = shared_from_this();
    in.read_log_format = [self]() -> Result<Bytes, client::ClientError> {
      std::lock_guard lock(self->mutex);
      return *self->log_format;
    };
    in.open_stream =
        [self]() -> Result<std::shared_ptr<client::StreamReceiver>, client::ClientError> {
      std::lock_guard lock(self->mutex);
      ++self->streams_opened;
      // Room for 64 frames. The largest burst a test sends is 20, so no frame is lost to lag even
      // if the loader is slow.
      auto [tx, rx] = base::channel::make_broadcast<client::StreamBytes>(64);
      self->sender.emplace(std::move(tx));
      return std::make_shared<client::StreamReceiver>(std::move(rx));
    };
    in.fetch_elf = [self](const std::string& type, const std::string& version,
                          const ElfCancelled& cancelled)
        -> std::optional<Result<std::filesystem::path, std::string>> {
      bool hangs = false;
      std::optional<Result<std::filesystem::path, std::string>> answer;
      {
        // Held only for the copying, so that a hanging lookup does not block `send`, `files` or
        // the writer in the meantime.
        std::lock_guard lock(self->mutex);
        ++self->elf_fetches;
        EXPECT_EQ(type, "GBRD");
        EXPECT_EQ(version, "1.2.3");
        hangs = self->elf_hangs;
        answer = self->elf_answer;
      }
      // Only the copies are used from here on: the test may be gone once it stopped waiting.
      // Hangs until cancelled; the backstop only ends the fake when the loader never cancels.
      if (hangs) test::wait_until([&] { return cancelled(); }, 10s, 5ms);
      if (cancelled()) return std::nullopt;
      return answer;
    };
    in.write_frame = [self](std::filesystem::path path, std::uint64_t ts, Bytes bytes) {
      std::lock_guard lock(self->mutex);
      if (self->refuse_writes) return false;
      self->written.push_back({std::move(path), ts, std::move(bytes)});
      return true;
    };
    return in;
  }
  // Dereferences the sender, so a test has to see `stream_open` return true first.
  void send(Bytes frame) {
    std::lock_guard lock(mutex);
    (void)sender->send(std::make_shared<const Bytes>(std::move(frame)));
  }
  bool stream_open() {
    std::lock_guard lock(mutex);
    return sender.has_value();
  }
  // Destroys the sender, which closes the channel. The loader takes that as the device having
  // disconnected.
  void end_stream() {
    std::lock_guard lock(mutex);
    sender.reset();
  }
  // Returns a copy, so a test can go through it while the loader keeps writing.
  std::vector<Written> files() {
    std::lock_guard lock(mutex);
    return written;
  }
};

/// A decoder that renders a frame's data as text.
struct TextDecoder : DeviceLogDecoder {
  // Refuses empty data, which gives the tests a decode error on demand without a real firmware
  // image.
  Result<DeviceLogEntry, std::string> decode(std::uint64_t ts,
                                             std::span<const std::uint8_t> data) const override {
    if (data.empty()) return fail(std::string("empty frame"));
    return DeviceLogEntry{"INFO", std::string(data.begin(), data.end()), ts};
  }
};

// Builds a deferred frame: eight timestamp bytes with the lowest first, a two-byte length, then
// the text. The upper length byte is fixed at 0, so the text must stay below 256 bytes.
// `deferred(5, "abc")` is 13 bytes long: 5, seven zeros, 3, 0 and the three letters.
Bytes deferred(std::uint64_t ts, std::string_view text) {
  Bytes f;
  for (int i = 0; i < 8; ++i) f.push_back(static_cast<std::uint8_t>(ts >> (8 * i)));
  f.push_back(static_cast<std::uint8_t>(text.size()));
  f.push_back(0);
  f.insert(f.end(), text.begin(), text.end());
  return f;
}

class DeviceLogTask : public ::testing::Test {
 protected:
  // The lambda keeps its copy of the inputs and hands the coroutine another, so the caller's value
  // can go out of scope at once.
  BackgroundTask start(DeviceLogInputs in) {
    return BackgroundTask::spawn(runtime_, "glove", [in](base::channel::CancellationToken c) {
      return device_log_task(in, std::move(c));
    });
  }
  bool wait_line(const std::string& line, std::chrono::milliseconds limit = 3s) {
    return test::wait_until([&] { return logs_.has(line); }, limit);
  }
  /// The files written, once `count` are there: the loader logs a frame as parsed before it
  /// hands the frame to the writer.
  auto files_when(std::size_t count) {
    (void)test::wait_until([&] { return device_->files().size() >= count; }, 3s);
    // Returns what is there even when the wait ran out, so the caller must still check the count.
    return device_->files();
  }
  /// The messages logged under `target`.
  std::vector<std::string> under(std::string_view target) {
    // Separates the device's own entries from the loader's messages about them, which are logged
    // under a different target.
    std::vector<std::string> out;
    for (const auto& l : logs_.lines()) {
      if (l.target == target) out.push_back(l.message);
    }
    return out;
  }
  // Waits for the task to end by itself and, unlike `shutdown`, does not ask it to stop.
  bool wait_task_end(const BackgroundTask& task) {
    return test::wait_until([&] { return task.finished(); }, 3s);
  }

  // Declared first, so that it exists before the runtime whose tasks log into it and is destroyed
  // after it.
  Lines logs_;
  std::shared_ptr<client::Runtime> runtime_ = client::Runtime::create("log-test", 2);
  // Made directly and not looked up by serial number, so that replay entries and a decoder do not
  // carry over between tests.
  std::shared_ptr<DeviceLogState> state_ = std::make_shared<DeviceLogState>();
  std::shared_ptr<FakeLogDevice> device_ = std::make_shared<FakeLogDevice>();
};

TEST_F(DeviceLogTask, VersionOneFramesGoToTheFileTheLogAndTheHub) {
  device_->log_format.emplace(Bytes{1});
  auto task = start(device_->inputs(state_, true));
  ASSERT_TRUE(test::wait_until([&] { return device_->stream_open(); }, 3s));
  ASSERT_TRUE(wait_line("[glove] Device log load started (type=GBRD, version=1.2.3)"));

  // The arguments are the timestamp, the level, the source and the message; level 2 appears below
  // as "Info" and level 4 as "Error".
  const Bytes first = sim::log_frame_v1(1000, 2, "boot", "ready");
  device_->send(first);
  device_->send({1, 2, 3});  // malformed
  device_->send(sim::log_frame_v1(1001, 4, "bus", "line one\nline two\x1b[31m"));
  // Frames are handled in order, so this line of the third frame shows that the first two are done
  // with. The newline and the escape character appear in escaped form.
  ASSERT_TRUE(wait_line("[glove] [Error] [bus] line one\\nline two\\u{1b}[31m")) << logs_.all();
  EXPECT_TRUE(logs_.has("[glove] Rejected malformed version-1 UTF-8 log frame"));
  // The malformed frame takes a number as well.
  EXPECT_TRUE(logs_.has("[glove] Received raw log data: 3 bytes (frame #2)"));

  EXPECT_EQ(under(kDeviceLogEntryTarget),
            (std::vector<std::string>{"[glove] [Info] [boot] ready",
                                      "[glove] [Error] [bus] line one\\nline two\\u{1b}[31m"}));
  const auto files = device_->files();
  // Three frames were sent and two recorded: the malformed one never reaches the writer. No wait
  // is needed, as a frame is handed over before its entry is logged.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path.parent_path(), std::filesystem::path("/logs"));
  EXPECT_TRUE(files[0].path.filename().string().starts_with("device_text_"));
  EXPECT_EQ(files[0].timestamp, 1000u);
  EXPECT_EQ(files[0].bytes, Bytes(first.begin() + 11, first.end()));  // the payload only
  // The hub keeps the device's text as it came.
  EXPECT_EQ(state_->hub().replay(),
            (std::vector<DeviceLogEntry>{{"Info", "[boot] ready", 1000},
                                         {"Error", "[bus] line one\nline two\x1b[31m", 1001}}));

  // Ends the run from the device's side, without cancellation, which is why the line about a
  // disconnect is expected.
  device_->end_stream();
  ASSERT_TRUE(wait_task_end(task));
  EXPECT_TRUE(logs_.has("[glove] Device log ended (disconnected)"));
  EXPECT_TRUE(logs_.has("[glove] Log subscription task ended"));
}

TEST_F(DeviceLogTask, OnlyTheSingleByteOneIsAKnownLogFormat) {
  struct Case {
    const char* what;
    Result<Bytes, client::ClientError> value;
    std::string warning;
  };
  const std::string unsupported =
      "[glove] Unsupported device log format: unsupported log_format resource";
  const std::vector<Case> cases = {
      {"zero", Bytes{0}, unsupported},
      {"two bytes", Bytes{1, 1}, unsupported},
      {"empty", Bytes{}, unsupported},
      {"read failure",
       Result<Bytes, client::ClientError>(fail(client::ClientError::operation_timeout())),
       "[glove] Cannot read advertised log format: Operation timeout - device not responding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh device for each case, so that its count of opened streams starts at zero.
    auto device = std::make_shared<FakeLogDevice>();
    device->log_format = c.value;
    auto task = start(device->inputs(state_, true));
    // The task has to finish by itself: an unusable format ends it without a cancellation.
    ASSERT_TRUE(wait_task_end(task));
    EXPECT_TRUE(logs_.has(c.warning)) << logs_.all();
    // The format is settled before the stream is opened, so a refused format must leave the stream
    // untouched.
    EXPECT_EQ(device->streams_opened, 0);
  }
  EXPECT_FALSE(logs_.has("[glove] Log subscription task ended"));  // no stream, no end line
}

TEST_F(DeviceLogTask, RefusedFramesAreCountedAndWarnedAtPowersOfTwo) {
  device_->log_format.emplace(Bytes{1});
  device_->refuse_writes = true;
  auto task = start(device_->inputs(state_, true));
  ASSERT_TRUE(test::wait_until([&] { return device_->stream_open(); }, 3s));
  // Each of the 20 frames is refused, which takes the count of drops from 1 to 20.
  for (std::uint64_t i = 0; i < 20; ++i) device_->send(sim::log_frame_v1(i, 2, "m", "x"));
  // A refusal is warned about before the same frame's entry is logged, so with 20 entries present
  // the warnings are complete.
  ASSERT_TRUE(test::wait_until([&] { return under(kDeviceLogEntryTarget).size() == 20; }, 3s));
  std::vector<std::string> warnings;
  for (const auto& m : logs_.messages()) {
    if (m.find("Device log file writer busy") != std::string::npos) warnings.push_back(m);
  }
  // The next warning would be due at 32, beyond the 20 frames sent.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "[glove] Device log file writer busy: 1 frame(s) dropped so far",
                          "[glove] Device log file writer busy: 2 frame(s) dropped so far",
                          "[glove] Device log file writer busy: 4 frame(s) dropped so far",
                          "[glove] Device log file writer busy: 8 frame(s) dropped so far",
                          "[glove] Device log file writer busy: 16 frame(s) dropped so far"}));
  EXPECT_EQ(state_->hub().replay().size(), 20u);  // still logged and published
  EXPECT_TRUE(BackgroundTask::shutdown(std::move(task), 2s));
  // Shutting down while the loader waits for a frame ends it through the cancellation branch of
  // its loop.
  EXPECT_TRUE(logs_.has("[glove] Device log subscription cancelled (restart or disconnect)"));
}

TEST_F(DeviceLogTask, WithoutALogFormatFramesAreDeferredAndSavedUndecoded) {
  // Without an advertised format the loader does not read one, so the fake's `log_format` can stay
  // unset.
  auto task = start(device_->inputs(state_, false));
  ASSERT_TRUE(test::wait_until([&] { return device_->stream_open(); }, 3s));
  device_->send(deferred(5, "abc"));
  // Nine bytes are one short of the ten that `deferred` puts before the text.
  device_->send(Bytes(9, 0));  // malformed
  device_->send(deferred(6, "de"));
  // The loader gets to this frame only after the first one's ELF attempt has ended, so the warning
  // counted below has been logged by now.
  ASSERT_TRUE(wait_line("[glove] Parsed log frame: timestamp=6, data_len=2"));
  EXPECT_TRUE(
      logs_.has("[glove] Failed to parse log frame (9 bytes): [0, 0, 0, 0, 0, 0, 0, 0, 0]"));
  // The default decoder loader finds no file at the store's answer: saved, not decoded, once.
  int parse_warnings = 0;
  for (const auto& m : logs_.messages()) {
    if (m.starts_with("[glove] Failed to parse ELF: ") &&
        m.ends_with(". Logs saved but not decoded.")) {
      ++parse_warnings;
    }
  }
  // Two well-formed frames but a single attempt: the failed parse is not tried again for the
  // second.
  EXPECT_EQ(parse_warnings, 1) << logs_.all();
  EXPECT_EQ(device_->elf_fetches, 1);
  EXPECT_TRUE(under(kDeviceLogEntryTarget).empty());
  const auto files = files_when(2);
  ASSERT_EQ(files.size(), 2u);
  // The 2 is the first digit of the year, which tells this name from one that starts with
  // "device_text_".
  EXPECT_TRUE(files[0].path.filename().string().starts_with("device_2"));
  EXPECT_EQ(files[0].bytes, (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(files[1].timestamp, 6u);
  EXPECT_TRUE(BackgroundTask::shutdown(std::move(task), 2s));
}

TEST_F(DeviceLogTask, AFailedElfFetchIsNotRepeatedInTheRun) {
  // Here the store itself reports the failure, so the decoder loader is not called.
  device_->elf_answer =
      Result<std::filesystem::path, std::string>(fail(std::string("network error")));
  auto task = start(device_->inputs(state_, false));
  ASSERT_TRUE(test::wait_until([&] { return device_->stream_open(); }, 3s));
  for (int i = 0; i < 3; ++i) device_->send(deferred(static_cast<std::uint64_t>(i), "x"));
  // The third and last frame, reached after the failed lookup of the first.
  ASSERT_TRUE(wait_line("[glove] Parsed log frame: timestamp=2, data_len=1"));
  EXPECT_TRUE(
      logs_.has("[glove] Failed to download ELF for GBRD v1.2.3: network error. Logs saved but not "
                "decoded."));
  EXPECT_EQ(device_->elf_fetches, 1);
  // The failed lookup does not keep frames from being saved, the one that triggered it included.
  EXPECT_EQ(files_when(3).size(), 3u);
  EXPECT_TRUE(BackgroundTask::shutdown(std::move(task), 2s));
}

TEST_F(DeviceLogTask, ADecoderFromAnEarlierRunDecodesAtOnce) {
  {
    // Filled before the task starts, as an earlier run would have left it.
    std::lock_guard lock(state_->decoder_slot()->mutex);
    state_->decoder_slot()->decoder = std::make_shared<TextDecoder>();
  }
  auto task = start(device_->inputs(state_, false));
  ASSERT_TRUE(test::wait_until([&] { return device_->stream_open(); }, 3s));
  device_->send(deferred(9, "motor\tready"));
  // The frame is well formed with a length of 0, so it parses and fails only in the decoder.
  device_->send(deferred(10, ""));
  // The error belongs to the second frame, so the first has been logged and published by this
  // point.
  ASSERT_TRUE(wait_line("[glove] defmt decode error: empty frame"));
  EXPECT_EQ(under(kDeviceLogEntryTarget),
            (std::vector<std::string>{"[glove] [INFO] motor\\tready"}));
  EXPECT_TRUE(logs_.has("[glove] Stored log entry for replay (no live receivers)"));
  // The filled slot makes the loader skip the lookup altogether.
  EXPECT_EQ(device_->elf_fetches, 0);

  // Subscribed after the first entry was published: the receiver's first item is "second" and not
  // the stored one.
  auto live = state_->hub().subscribe();
  device_->send(deferred(11, "second"));
  auto got = live.recv_for(2s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (DeviceLogEntry{"INFO", "second", 11}));
  // Waited for, because the loader logs this line after publishing and the receiver may have its
  // entry earlier.
  EXPECT_TRUE(wait_line("[glove] Broadcast log entry to 1 receiver(s)"));
  EXPECT_TRUE(BackgroundTask::shutdown(std::move(task), 2s));
}

TEST_F(DeviceLogTask, AnElfThatDoesNotComeInTimeLeavesTheRunUndecoded) {
  device_->elf_hangs = true;
  DeviceLogInputs in = device_->inputs(state_, false);
  // Well below the fake's own limit of 10 s, so it is the loader's timer that ends the wait.
  in.elf_timeout = 200ms;
  // This loader would succeed if it were called, so the absence of entries below shows that no
  // decoder is loaded after a timeout.
  in.load_decoder =
      [](const std::filesystem::path&) -> Result<std::shared_ptr<DeviceLogDecoder>, std::string> {
    return std::shared_ptr<DeviceLogDecoder>(std::make_shared<TextDecoder>());
  };
  auto task = start(in);
  ASSERT_TRUE(test::wait_until([&] { return device_->stream_open(); }, 3s));
  device_->send(deferred(1, "a"));
  device_->send(deferred(2, "b"));
  // The second frame is taken only once the wait for the ELF has run out.
  ASSERT_TRUE(wait_line("[glove] Parsed log frame: timestamp=2, data_len=1"));
  EXPECT_TRUE(
      logs_.has("[glove] Failed to download ELF for GBRD v1.2.3: no answer within 200ms. Logs "
                "saved but not decoded."))
      << logs_.all();
  EXPECT_EQ(files_when(2).size(), 2u);
  EXPECT_TRUE(under(kDeviceLogEntryTarget).empty());
  EXPECT_TRUE(BackgroundTask::shutdown(std::move(task), 2s));
}

TEST_F(DeviceLogTask, CancelledWhileFetchingTheElfTheRunJustEnds) {
  device_->elf_hangs = true;
  auto task = start(device_->inputs(state_, false));
  ASSERT_TRUE(test::wait_until([&] { return device_->stream_open(); }, 3s));
  device_->send(deferred(1, "a"));
  // Makes sure that the lookup is under way, so that the shutdown meets the loader there and not
  // in its wait for the next frame.
  ASSERT_TRUE(test::wait_until([&] { return device_->elf_fetches == 1; }, 3s));
  // The ELF time limit is still the default 10 s, so ending within 2 s shows that cancellation
  // cuts the wait short.
  EXPECT_TRUE(BackgroundTask::shutdown(std::move(task), 2s));
  EXPECT_TRUE(logs_.has("[glove] Log subscription task ended"));
  // A run cancelled during the lookup leaves the loop through `on_frame` returning false, which
  // skips this message.
  EXPECT_FALSE(logs_.has("[glove] Device log subscription cancelled (restart or disconnect)"));
  // Cancellation is not a failure, so neither a download nor a parse warning may appear.
  for (const auto& m : logs_.messages()) EXPECT_EQ(m.find("ELF"), std::string::npos) << m;
}

TEST_F(DeviceLogTask, TheStoredElfDecodesTheFramesIntoLevelAndMessage) {
  test::TempDir dir;
  const auto elf = dir.path() / "gboard.elf";
  const Bytes image = sim::sim_firmware_elf();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the loader reads it.
  std::ofstream(elf, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  device_->elf_answer = Result<std::filesystem::path, std::string>(elf);
  auto task = start(device_->inputs(state_, false));  // the default decoder loader
  ASSERT_TRUE(test::wait_until([&] { return device_->stream_open(); }, 3s));
  const Bytes bad_packet = {3, 1, 0, 0};  // a zero inside the framing
  // Three packets that the image can decode, one with broken framing and one with index 99, which
  // the image does not have. Two errors in the middle show that decoding carries on after them.
  const Bytes frames[] = {sim::deferred_log_frame(100, sim::sim_log_packet(0)),
                          sim::deferred_log_frame(101, sim::sim_log_packet(2)),
                          sim::deferred_log_frame(102, bad_packet),
                          sim::deferred_log_frame(103, sim::log_packet(99, {})),
                          sim::deferred_log_frame(104, sim::sim_log_packet(3))};
  for (const Bytes& f : frames) device_->send(f);
  ASSERT_TRUE(wait_line("[glove] Parsed log frame: timestamp=104, data_len=" +
                        std::to_string(sim::sim_log_packet(3).size())));
  // The line waited for above is logged before the frame is decoded, so the third entry needs a
  // wait of its own.
  ASSERT_TRUE(test::wait_until([&] { return state_->hub().replay().size() == 3; }, 3s))
      << logs_.all();
  EXPECT_TRUE(logs_.has("[glove] ELF loaded, device log decoding enabled"));
  // The last entry has no level, which leaves the brackets empty in its log line.
  EXPECT_EQ(state_->hub().replay(),
            (std::vector<DeviceLogEntry>{{"Info", "boot 2.8.0 after reset 0", 100},
                                         {"Error", "bus can0 offline for 2 ms (true)", 101},
                                         {"", "heartbeat -3", 104}}));
  EXPECT_EQ(under(kDeviceLogEntryTarget),
            (std::vector<std::string>{"[glove] [Info] boot 2.8.0 after reset 0",
                                      "[glove] [Error] bus can0 offline for 2 ms (true)",
                                      "[glove] [] heartbeat -3"}));
  EXPECT_TRUE(logs_.has("[glove] defmt decode error: invalid packet framing"));
  EXPECT_TRUE(
      logs_.has("[glove] defmt decode error: cannot decode log frame (unknown index): index 99"));
  // Every frame is kept undecoded in the device-log file, the bad ones too.
  const auto files = device_->files();
  // Five writes against three entries. The last frame was handed over before its entry was
  // published, so no further wait is needed.
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files[2].bytes, bad_packet);
  EXPECT_EQ(files[4].timestamp, 104u);
  EXPECT_EQ(device_->elf_fetches, 1);
  EXPECT_TRUE(BackgroundTask::shutdown(std::move(task), 2s));
}

TEST(DeviceLogHub, KeepsTheLast128EntriesAndCountsLiveReceivers) {
  DeviceLogHub hub;
  // With nobody subscribed the count is zero, but the entry still goes into the replay buffer.
  EXPECT_EQ(hub.publish({"Info", "first", 0}), 0u);
  auto a = hub.subscribe();
  auto b = hub.subscribe();
  EXPECT_EQ(hub.publish({"Info", "second", 1}), 2u);
  // Together with the two entries before it this makes 200, with timestamps 0 to 199. The last 128
  // are kept, so the oldest one left is 200 - 128 = 72.
  for (std::uint64_t i = 2; i < 200; ++i) hub.publish({"Debug", "n", i});
  const auto kept = hub.replay();
  ASSERT_EQ(kept.size(), 128u);
  EXPECT_EQ(kept.front().timestamp, 72u);
  EXPECT_EQ(kept.back().timestamp, 199u);
  hub.clear_replay();
  EXPECT_TRUE(hub.replay().empty());
}

}  // namespace
}  // namespace ovix::sdk
