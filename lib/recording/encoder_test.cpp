#include "recording/encoder.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "mcap/format.hpp"
#include "recording/recorder_config.hpp"
#include "support/log_capture.hpp"
#include "support/mcap/check_dir.hpp"
#include "support/mcap/memory_output.hpp"
#include "support/mcap/reader.hpp"
#include "support/recording/fake_clock.hpp"
#include "support/wait.hpp"

namespace ovix::recording {
namespace {

namespace tm = ovix::test::mcap;
using test::recording::FakeClock;

constexpr std::uint64_t kMillisecond = 1'000'000;

// An encoder over a memory file with two configured channels (/a at 100 Hz, /b without a rate,
// both synchronised) and one timeline channel (/a/control_mode), on a fake clock.
struct Rig {
  explicit Rig(std::uint64_t capacity = std::numeric_limits<std::uint64_t>::max(),
               std::uint64_t chunk_size = 4096) {
    memory->capacity = capacity;
    auto writer = open_mcap_writer(std::make_unique<tm::MemoryOutput>(memory), "memory.mcap",
                                   Compression::None, chunk_size);
    EXPECT_TRUE(writer);
    a = *register_channel(*writer, "/a", "jsonschema", "{}");
    b = *register_channel(*writer, "/b", "jsonschema", "{}");
    timeline = *register_channel(*writer, "/a/control_mode", "jsonschema", "{}");
    auto [ftx, frx] = make_frame_buffer();
    frames.emplace(std::move(ftx));
    auto [ctx, crx] = base::channel::make_queue<EncoderCommand>(kEncoderCommandCapacity);
    commands.emplace(std::move(ctx));
    auto [stx, srx] = base::channel::make_watch<RecordingStatus>({});
    status.emplace(std::move(srx));
    auto [qtx, qrx] = base::channel::make_watch<QualitySnapshot>({});
    quality.emplace(std::move(qrx));
    auto [alerts, first] = new_alert_engine();
    auto [ticker, tick_tx] = test::recording::manual_ticker();
    ticks.emplace(std::move(tick_tx));
    state.emplace(new_encoder_state(
        std::move(*writer), std::move(frx), std::move(crx), std::move(stx), std::move(qtx),
        std::move(alerts), shared, clock, std::move(ticker), {{a, 100}, {b, 0}},
        {{a, "/a"}, {b, "/b"}, {timeline, "/a/control_mode"}}, {a, b}, {timeline}));
  }

  RecordedFrame frame(std::uint16_t channel, std::uint64_t receive, std::string payload = "{}",
                      std::optional<std::uint64_t> publish = std::nullopt) {
    return RecordedFrame{std::move(payload), shared.epoch->load(), receive,
                         publish.value_or(receive), channel};
  }
  tm::StreamView file(bool partial = false) {
    auto stream = tm::read_stream(memory->bytes, partial);
    EXPECT_TRUE(stream) << stream.error();
    return stream ? *stream : tm::StreamView{};
  }
  void leave(std::string_view name, bool partial = false) {
    tm::leave_for_check(name, memory->bytes, {file(partial).messages, partial});
  }

  std::shared_ptr<tm::MemoryOutput::State> memory = std::make_shared<tm::MemoryOutput::State>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  RecordingShared shared;
  std::uint16_t a = 0, b = 0, timeline = 0;
  std::optional<FrameSender> frames;
  std::optional<base::channel::QueueSender<EncoderCommand>> commands;
  std::optional<base::channel::WatchReceiver<RecordingStatus>> status;
  std::optional<base::channel::WatchReceiver<QualitySnapshot>> quality;
  std::optional<test::recording::TickControl> ticks;
  std::optional<EncoderState> state;
};

// An output that keeps none of its bytes: it counts the Chunk records they hold.
class ChunkCountingOutput final : public mcap::Output {
 public:
  std::error_code write(std::span<const std::uint8_t> bytes,
                        std::size_t& written) noexcept override {
    for (const std::uint8_t byte : bytes) take(byte);
    written = bytes.size();
    size_ += bytes.size();
    return {};
  }
  std::error_code truncate(std::uint64_t size) noexcept override {
    size_ = std::min(size_, size);
    return {};
  }
  std::error_code sync() noexcept override { return {}; }
  Result<std::uint64_t, std::error_code> size() noexcept override { return size_; }

  std::shared_ptr<std::uint64_t> chunks = std::make_shared<std::uint64_t>(0);

 private:
  // Walks the records: the magic, then opcode, length and body of each in turn.
  void take(std::uint8_t byte) {
    if (skip_ > 0) {
      --skip_;
      return;
    }
    header_[held_++] = byte;
    if (held_ < 9) return;
    held_ = 0;
    if (header_[0] == static_cast<std::uint8_t>(mcap::Opcode::Chunk)) ++*chunks;
    skip_ = 0;
    for (int i = 8; i >= 1; --i) skip_ = (skip_ << 8) | header_[i];
  }
  std::uint64_t size_ = 0;
  std::uint64_t skip_ = 8;  // the magic
  std::uint8_t header_[9] = {};
  int held_ = 0;
};

// Bytes in use on the heap, every arena and mapped block included.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Whether `heap_in_use` sees a block allocated now (not so under a sanitizer's allocator).
bool heap_is_measured() {
  constexpr std::size_t kBlock = 1 << 20;
  const std::size_t before = heap_in_use();
  const std::unique_ptr<char[]> block(new char[kBlock]);
  asm volatile("" : : "r"(block.get()) : "memory");  // the block is used: it stays
  return heap_in_use() >= before + kBlock;
}

// Eight synchronised channels at 100 Hz each, a chunk every 10 ms: past the trackers' warm-up,
// the heap the recording holds grows by what the file's summary keeps of each chunk written (a
// ChunkIndex record naming eight channels) and nothing more, from N messages to 10 N.
TEST(Encoder, ALongRecordingHoldsOnlyWhatItsSummaryKeeps) {
  if (!heap_is_measured()) GTEST_SKIP() << "the heap's figures do not follow its allocations here";
  constexpr int kChannels = 8;
  // A ChunkIndex record of a chunk of kChannels channels, without compression: opcode and
  // length, four times, the offsets' length and 10 bytes a channel, the indexes' length, the
  // empty compression name, both sizes.
  constexpr std::size_t kIndexRecord = 9 + 4 * 8 + 4 + 10 * kChannels + 8 + 4 + 2 * 8;
  auto output = std::make_unique<ChunkCountingOutput>();
  const std::shared_ptr<std::uint64_t> chunks = output->chunks;
  auto writer = open_mcap_writer(std::move(output), "counted.mcap", Compression::None,
                                 kDefaultChunkSize, 10 * kMillisecond);
  ASSERT_TRUE(writer);
  std::vector<std::uint16_t> ids;
  std::map<std::uint16_t, std::uint32_t> rates;
  std::map<std::uint16_t, std::string> topics;
  for (int c = 0; c < kChannels; ++c) {
    const std::string topic = "/c" + std::to_string(c);
    ids.push_back(*register_channel(*writer, topic, "jsonschema", "{}"));
    rates[ids.back()] = 100;
    topics[ids.back()] = topic;
  }
  auto clock = std::make_shared<FakeClock>();
  RecordingShared shared;
  auto [ftx, frx] = make_frame_buffer();
  auto [ctx, crx] = base::channel::make_queue<EncoderCommand>(kEncoderCommandCapacity);
  auto [stx, srx] = base::channel::make_watch<RecordingStatus>({});
  auto [qtx, qrx] = base::channel::make_watch<QualitySnapshot>({});
  auto [alerts, first] = new_alert_engine();
  auto [ticker, ticks] = test::recording::manual_ticker();
  EncoderState state = new_encoder_state(std::move(*writer), std::move(frx), std::move(crx),
                                         std::move(stx), std::move(qtx), std::move(alerts), shared,
                                         clock, std::move(ticker), rates, topics, ids, {});
  const std::string text(200, 'x');
  // `instants` of 10 ms, each with one message of every channel and every tenth with the tick.
  auto record = [&](int instants) {
    for (int i = 0; i < instants; ++i) {
      clock->advance(10 * kMillisecond);
      const std::uint64_t t = clock->wall_ns();
      for (const std::uint16_t id : ids) {
        std::string payload = shared.buffers->take();
        payload.assign(text);
        encode_frame(state, RecordedFrame{std::move(payload), shared.epoch->load(), t, t, id});
      }
      if (i % 10 == 0) quality_tick(state);
    }
  };
  record(800);  // 8 s: the trackers' 5 s windows are full
  const std::size_t heap_at_n = heap_in_use();
  const std::uint64_t chunks_at_n = *chunks;
  record(7200);
  const std::size_t heap_at_10n = heap_in_use();
  const std::uint64_t added = *chunks - chunks_at_n;
  ASSERT_FALSE(state.write_failure);
  EXPECT_EQ(state.writer.messages_written(), 8000u * kChannels);
  EXPECT_GE(added, 7000u);  // a chunk per instant
  const std::size_t grown = heap_at_10n > heap_at_n ? heap_at_10n - heap_at_n : 0;
  EXPECT_LE(grown, added * kIndexRecord + 16 * 1024)
      << added << " chunks, " << added * kIndexRecord << " bytes of their indexes";
}

TEST(Encoder, LogTimesNeverGoBackAndPublishTimesAreTheFrames) {
  Rig rig;
  const std::uint64_t t = rig.clock->wall_ns();
  encode_frame(*rig.state, rig.frame(rig.a, t + 100, "[1]", 7));
  encode_frame(*rig.state, rig.frame(rig.b, t + 90, "[2]"));
  encode_frame(*rig.state, rig.frame(rig.timeline, t + 120, "[3]", 5));
  // A frame of an older epoch is dropped.
  RecordedFrame old = rig.frame(rig.a, t + 130);
  old.epoch = 1;
  rig.shared.epoch->store(2);
  encode_frame(*rig.state, std::move(old));
  ASSERT_TRUE(finish_writer(std::move(rig.state->writer)));
  const auto stream = rig.file();
  ASSERT_EQ(stream.messages.size(), 3u);
  EXPECT_EQ(stream.messages[0].log_time, t + 100);
  EXPECT_EQ(stream.messages[0].publish_time, 7u);
  EXPECT_EQ(stream.messages[1].log_time, t + 100);
  EXPECT_EQ(stream.messages[1].publish_time, t + 90);
  EXPECT_EQ(stream.messages[2].log_time, t + 120);
  EXPECT_EQ(stream.messages[2].publish_time, 5u);
  // The timeline channel is neither tracked nor synchronised.
  EXPECT_EQ(rig.state->trackers.size(), 2u);
  EXPECT_FALSE(rig.state->trackers.contains(rig.timeline));
  EXPECT_EQ(rig.state->sync_stats.sets, 1u);
  EXPECT_EQ(rig.state->sync_stats.last_spread_ns, 0u);  // both at log time 100
  rig.leave("encoder_log_times");
}

// Every frame's payload buffer goes back to the recording's buffers, whether the frame was
// written or dropped (older epoch, paused, after a failed write), and the file holds the texts.
TEST(Encoder, EveryPayloadBufferGoesBackWrittenOrDropped) {
  Rig rig(/*capacity=*/600, /*chunk_size=*/64);
  const std::uint64_t t = rig.clock->wall_ns();
  const auto text = [](char c) { return std::string(40, c); };
  encode_frame(*rig.state, rig.frame(rig.a, t + 1, text('a')));
  EXPECT_EQ(rig.shared.buffers->held(), 1u);
  RecordedFrame old = rig.frame(rig.b, t + 2, text('b'));
  old.epoch = rig.shared.epoch->load() + 1;
  encode_frame(*rig.state, std::move(old));
  EXPECT_EQ(rig.shared.buffers->held(), 2u);
  rig.state->paused = true;
  encode_frame(*rig.state, rig.frame(rig.a, t + 3, text('c')));
  EXPECT_EQ(rig.shared.buffers->held(), 3u);
  rig.state->paused = false;
  // Written until the memory file refuses, then dropped after the failure.
  for (std::uint64_t i = 0; !rig.state->write_failure && i < 100; ++i)
    encode_frame(*rig.state, rig.frame(rig.b, t + 10 + i, text('d')));
  ASSERT_TRUE(rig.state->write_failure);
  const std::size_t held = rig.shared.buffers->held();
  encode_frame(*rig.state, rig.frame(rig.a, t + 200, text('e')));
  EXPECT_EQ(rig.shared.buffers->held(), held + 1);
  const std::string taken = rig.shared.buffers->take();
  EXPECT_TRUE(taken.empty());
  EXPECT_GE(taken.capacity(), 40u);
  const auto stream = rig.file(/*partial=*/true);
  ASSERT_FALSE(stream.messages.empty());
  EXPECT_EQ(stream.messages.front().data, text('a'));
}

TEST(Encoder, AStallIsPublishedAtOnceAndItsRecoveryToo) {
  Rig rig;
  EncoderState& s = *rig.state;
  std::uint64_t t = rig.clock->wall_ns();
  // 2 s of frames of /a at 100 Hz; the first frame publishes a snapshot at once.
  for (int i = 0; i < 200; ++i) {
    encode_frame(s, rig.frame(rig.a, t));
    if (i == 0) {
      EXPECT_EQ(rig.quality->borrow().channels.size(), 1u);
    }
    rig.clock->advance(10 * kMillisecond);
    t += 10 * kMillisecond;
  }
  const std::uint64_t last = t - 10 * kMillisecond;
  rig.clock->set_wall(last + 480 * kMillisecond);
  quality_tick(s);  // a second has passed: a snapshot, no stall
  auto snapshot = rig.quality->borrow();
  ASSERT_EQ(snapshot.channels.size(), 1u);
  EXPECT_FALSE(snapshot.channels[0].stalled);
  EXPECT_EQ(snapshot.channels[0].ms_since_last_frame, 480u);
  EXPECT_EQ(snapshot.channels[0].name, "/a");
  EXPECT_EQ(snapshot.channels[0].rate_hz, 100.0);
  rig.clock->set_wall(last + 481 * kMillisecond);
  quality_tick(s);  // less than a second since the last snapshot, but a stall
  snapshot = rig.quality->borrow();
  EXPECT_TRUE(snapshot.channels[0].stalled);
  EXPECT_EQ(snapshot.timestamp_ns, last + 481 * kMillisecond);
  rig.clock->set_wall(last + 731 * kMillisecond);
  encode_frame(s, rig.frame(rig.a, last + 731 * kMillisecond));
  snapshot = rig.quality->borrow();
  EXPECT_FALSE(snapshot.channels[0].stalled);
  EXPECT_EQ(snapshot.channels[0].last_stall_ms, 250u);
  EXPECT_EQ(snapshot.timestamp_ns, last + 731 * kMillisecond);
  // The gap counted one drop of 201 frames.
  EXPECT_NEAR(snapshot.frame_drop_rate, 1.0 / 201.0, 1e-12);
  // A quiet tick within the second publishes nothing new.
  rig.clock->advance(100 * kMillisecond);
  quality_tick(s);
  EXPECT_EQ(rig.quality->borrow().timestamp_ns, last + 731 * kMillisecond);
}

TEST(Encoder, TheSummaryOfTheFigures) {
  Rig rig;
  EncoderState& s = *rig.state;
  const std::uint64_t t = rig.clock->wall_ns();
  encode_frame(s, rig.frame(rig.timeline, t));  // neither tracked nor synchronised
  EXPECT_EQ(summarize(s).sync_ratio, 0.0);      // nothing tracked
  encode_frame(s, rig.frame(rig.a, t));
  EXPECT_EQ(summarize(s).sync_ratio, 1.0);                  // tracked, no set yet
  encode_frame(s, rig.frame(rig.b, t + 3 * kMillisecond));  // a set of spread 3 ms
  encode_frame(s, rig.frame(rig.a, t + 10 * kMillisecond));
  rig.clock->advance(2'500 * kMillisecond);
  encode_frame(s, rig.frame(rig.b, t + 311 * kMillisecond));  // a set of spread 301 ms
  const RecordingSummary summary = summarize(s);
  EXPECT_EQ(summary.total_frames, 4u);
  EXPECT_EQ(summary.total_drops, 0u);
  EXPECT_DOUBLE_EQ(summary.duration_s, 2.5);
  EXPECT_DOUBLE_EQ(summary.max_sync_offset_ms, 301.0);
  EXPECT_DOUBLE_EQ(summary.sync_ratio, 1.0);
  EXPECT_DOUBLE_EQ(summary.mean_sync_offset_ms, 152.0);
  EXPECT_EQ(s.sync_stats.sets, 2u);
  EXPECT_EQ(s.sync_stats.total_spread_ns, 304 * kMillisecond);
}

// The loop on a thread of its own.
struct Running {
  explicit Running(Rig& rig) {
    done = asio::co_spawn(io, run_encoder(std::move(*rig.state)), asio::use_future);
    runner = std::thread([this] { io.run(); });
  }
  ~Running() {
    if (runner.joinable()) runner.join();
  }
  asio::io_context io;
  std::future<void> done;
  std::thread runner;
};

StopReply stop(Rig& rig) {
  auto [tx, rx] = base::channel::make_oneshot<StopReply>();
  EXPECT_TRUE(rig.commands->send(EncoderCommand{EncoderCommand::Kind::Stop, std::move(tx)}));
  auto reply = rx.recv_for(std::chrono::seconds(10));
  if (!reply) return fail(RecorderError::not_recording());
  return std::move(*reply);
}

TEST(Encoder, PauseAndResumeDropOlderFramesAndStopFinishesWithTheWaitingFrames) {
  test::LogCapture logs;
  Rig rig;
  Running running(rig);
  const std::uint64_t t = rig.clock->wall_ns();
  ASSERT_TRUE(rig.frames->send(rig.frame(rig.a, t, "[1]")));
  // Its first frame publishes a snapshot at once: written.
  ASSERT_TRUE(test::wait_until([&] { return rig.quality->borrow().channels.size() == 1; }));
  ASSERT_TRUE(rig.commands->send(
      EncoderCommand{EncoderCommand::Kind::Resume, std::nullopt}));  // running: nothing
  ASSERT_TRUE(rig.commands->send(EncoderCommand{EncoderCommand::Kind::Pause, std::nullopt}));
  ASSERT_TRUE(test::wait_until([&] { return rig.shared.paused->load(); }));
  EXPECT_EQ(rig.shared.epoch->load(), 1u);
  ASSERT_TRUE(rig.commands->send(
      EncoderCommand{EncoderCommand::Kind::Pause, std::nullopt}));  // paused: nothing
  ASSERT_TRUE(rig.frames->send(rig.frame(rig.a, t + 1, "[paused]")));
  RecordedFrame stale = rig.frame(rig.a, t + 2, "[stale]");
  stale.epoch = 0;
  ASSERT_TRUE(rig.frames->send(std::move(stale)));
  ASSERT_TRUE(rig.commands->send(EncoderCommand{EncoderCommand::Kind::Resume, std::nullopt}));
  ASSERT_TRUE(test::wait_until([&] { return !rig.shared.paused->load(); }));
  EXPECT_EQ(rig.shared.epoch->load(), 2u);
  ASSERT_TRUE(rig.frames->send(rig.frame(rig.b, t + 3, "[2]")));
  const auto reply = stop(rig);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->stats.message_count, 2u);
  EXPECT_EQ(reply->total_frames, 2u);
  EXPECT_EQ(logs.count("recording paused"), 1u);
  EXPECT_EQ(logs.count("recording resumed"), 1u);
  const auto stream = rig.file();
  ASSERT_EQ(stream.messages.size(), 2u);
  EXPECT_EQ(stream.messages[0].data, "[1]");
  EXPECT_EQ(stream.messages[1].data, "[2]");
  EXPECT_TRUE(stream.complete);
  rig.leave("encoder_pause_resume");
}

TEST(Encoder, TheFirstWriteFailureGoesOnTheStatusWatchAndNothingIsWrittenAfterIt) {
  test::LogCapture logs;
  // A file that fills while the fourth chunk is written (chunks of a few messages).
  Rig rig(1200, 256);
  Running running(rig);
  const std::uint64_t t = rig.clock->wall_ns();
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(rig.frames->send(rig.frame(rig.a, t + i, std::string(40, 'x'))));
  ASSERT_TRUE(test::wait_until([&] { return rig.status->borrow().write_failure.has_value(); }));
  const auto status = rig.status->borrow();
  EXPECT_TRUE(status.write_failure->starts_with("MCAP write error: ")) << *status.write_failure;
  const auto reply = stop(rig);
  ASSERT_FALSE(reply);
  std::size_t failures = 0;
  for (const auto& m : logs.messages()) failures += m.starts_with("MCAP write error: ") ? 1 : 0;
  EXPECT_EQ(failures, 1u) << logs.all();
  const auto stream = rig.file(true);
  EXPECT_FALSE(stream.complete);
  EXPECT_GT(stream.messages.size(), 0u);
  EXPECT_LT(stream.messages.size(), 200u);
  EXPECT_LE(stream.messages.size(), status.messages_written);
  rig.leave("encoder_write_failure", true);
}

TEST(Encoder, AClosedCommandQueueFinishesTheFile) {
  Rig rig;
  Running running(rig);
  ASSERT_TRUE(rig.frames->send(rig.frame(rig.a, rig.clock->wall_ns(), "[1]")));
  rig.commands.reset();
  ASSERT_EQ(running.done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto stream = rig.file();
  EXPECT_TRUE(stream.complete);
  rig.leave("encoder_closed_control");
}

}  // namespace
}  // namespace ovix::recording
