// Frame encode and decode with CRC, in bytes per second, beside a memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/frame.hpp"

namespace {

using ovix::core::Frame;

// Builds the frame that the encode, decode and check benchmarks share, so for a given Arg they all
// work on the same content.
Frame sample_frame(std::size_t payload_len) {
  Frame frame;
  frame.header.msg_type = ovix::core::MsgType::STREAM_DATA;
  frame.header.session_id = 7;
  std::vector<std::uint8_t> payload(payload_len);
  // The cast keeps the low byte, so i = 9 gives 279 - 256 = 23. As 31 is odd, the pattern runs
  // through all 256 byte values before it repeats.
  for (std::size_t i = 0; i < payload_len; ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
  (void)frame.set_payload(payload);
  return frame;
}

void BM_FrameEncode(benchmark::State& state) {
  Frame frame = sample_frame(static_cast<std::size_t>(state.range(0)));
  std::uint8_t out[ovix::core::kMaxFrameSize + 20];
  // Lives outside the loop because the byte count below needs it. The frame never changes, so the
  // last iteration's length holds for every one.
  std::size_t n = 0;
  for (auto _ : state) {
    n = frame.encode(out).value();
    benchmark::DoNotOptimize(out);
    // Together with DoNotOptimize(out), this makes the compiler treat the written bytes as read,
    // so the stores can't be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_FrameDecode(benchmark::State& state) {
  Frame frame = sample_frame(static_cast<std::size_t>(state.range(0)));
  std::uint8_t bytes[ovix::core::kMaxFrameSize + 20];
  // Encoded once, ahead of the timed loop, so only decoding is measured. The span passed below
  // ends at n, not at the end of the larger buffer.
  const std::size_t n = frame.encode(bytes).value();
  for (auto _ : state) {
    auto decoded = Frame::decode({bytes, n});
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_FrameDecodeInto(benchmark::State& state) {
  Frame frame = sample_frame(static_cast<std::size_t>(state.range(0)));
  std::uint8_t bytes[ovix::core::kMaxFrameSize + 20];
  const std::size_t n = frame.encode(bytes).value();
  // Declared outside the loop, so each pass decodes into the same object and constructing or
  // destroying a Frame isn't timed.
  Frame held;
  for (auto _ : state) {
    auto decoded = Frame::decode_into({bytes, n}, held);
    benchmark::DoNotOptimize(decoded);
    // The frame lands in held, not only in the return value, so both have to be kept observable.
    benchmark::DoNotOptimize(held);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_FrameDecodeView(benchmark::State& state) {
  Frame frame = sample_frame(static_cast<std::size_t>(state.range(0)));
  std::uint8_t bytes[ovix::core::kMaxFrameSize + 20];
  const std::size_t n = frame.encode(bytes).value();
  for (auto _ : state) {
    auto decoded = ovix::core::decode_frame_view({bytes, n});
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// The checks alone (header, length, CRC): the floor of any decode.
void BM_FrameCheck(benchmark::State& state) {
  Frame frame = sample_frame(static_cast<std::size_t>(state.range(0)));
  std::uint8_t bytes[ovix::core::kMaxFrameSize + 20];
  const std::size_t n = frame.encode(bytes).value();
  for (auto _ : state) {
    auto checked = ovix::core::internal::check_frame({bytes, n});
    benchmark::DoNotOptimize(checked);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_Memcpy(benchmark::State& state) {
  // The overhead is added so that the copy covers a whole frame rather than its payload; with
  // Arg(0) it still copies kFrameOverhead bytes.
  const std::size_t n = static_cast<std::size_t>(state.range(0)) + ovix::core::kFrameOverhead;
  std::vector<std::uint8_t> from(n, 0x5A), to(n);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), n);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_FrameCrc(benchmark::State& state) {
  std::vector<std::uint8_t> image(static_cast<std::size_t>(state.range(0)) + 20, 0x3C);
  for (auto _ : state) benchmark::DoNotOptimize(ovix::core::frame_crc(image));
  // The rate counts the full image, so Arg(64) is charged 84 bytes per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}

}  // namespace

// Matching Args let each rate be read against the memcpy of the same payload size.
BENCHMARK(BM_FrameEncode)->Arg(0)->Arg(64)->Arg(512)->Arg(1480);
BENCHMARK(BM_FrameDecode)->Arg(0)->Arg(64)->Arg(512)->Arg(1480);
BENCHMARK(BM_FrameDecodeInto)->Arg(0)->Arg(64)->Arg(512)->Arg(1480);
BENCHMARK(BM_FrameDecodeView)->Arg(0)->Arg(64)->Arg(512)->Arg(1480);
BENCHMARK(BM_FrameCheck)->Arg(0)->Arg(64)->Arg(512)->Arg(1480);
BENCHMARK(BM_FrameCrc)->Arg(64)->Arg(512)->Arg(1480);
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(64)->Arg(512)->Arg(1480);
