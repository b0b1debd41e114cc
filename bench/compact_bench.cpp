// Compact encoding and decoding of a Pose and a FrameTransform, beside a memcpy of the bytes;
// and of a tactile frame of 744 floats beside protobuf's packed floats and msgpack-cxx, each
// pair timed in alternating batches in one run and printed with its ratio (ours / anchor).
// The anchors are built only where their packages are installed (bench/anchors).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/compact/compact.hpp"
#include "core/schema/geometry.hpp"
#include "core/schema/types.hpp"
#include "support/paired.hpp"

#ifdef OVIX_ANCHOR_PROTOBUF
#include "tactile_frame.pb.h"
#endif
#ifdef OVIX_ANCHOR_MSGPACK
#include <msgpack.hpp>
#endif

namespace {

using namespace ovix::core;

// The last four components have squares summing to 0.5 + 0.5 = 1, so the rotation part has unit
// length.
const Pose kPose{{0.1f, 0.2f, 0.3f}, {0.0f, 0.0f, 0.70710677f, 0.70710677f}};
// Two strings sit between the timestamp and the floats, so this value covers variable-length
// fields, which kPose lacks.
const FrameTransform kTransform{1700000000000000,
                                "waist",
                                "l_wrist",
                                {0.1f, -0.2f, 0.3f},
                                {0.0f, 0.0f, 0.70710677f, 0.70710677f}};

// Times encoding into a stack buffer, so the harness adds no heap work to the loop. A value passed
// here has to encode within 256 bytes.
template <class T>
void encode(benchmark::State& state, const T& value) {
  std::uint8_t out[256];
  std::size_t n = 0;
  for (auto _ : state) {
    // The same value is encoded on each pass, so the last n stands for all passes in the byte
    // total below.
    n = compact_encode(value, out).value();
    // Exposes the buffer's address to the compiler; together with the clobber after it, the stores
    // count as observed. Without the pair the encoding could be dropped as dead work.
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// The bytes are produced once before the loop, so only decoding is timed. Throughput counts
// encoded bytes, not sizeof(T).
template <class T>
void decode(benchmark::State& state, const T& value) {
  const std::vector<std::uint8_t> bytes = compact_to_bytes(value);
  for (auto _ : state) {
    auto decoded = compact_decode<T>(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Copies the encoded form of the value rather than the struct itself, so the byte count equals
// that of encode and decode and the rates compare directly. The encoding must fit the 256-byte
// buffer.
template <class T>
void copy(benchmark::State& state, const T& value) {
  const std::vector<std::uint8_t> bytes = compact_to_bytes(value);
  std::uint8_t out[256];
  for (auto _ : state) {
    std::memcpy(out, bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_PoseEncode(benchmark::State& s) { encode(s, kPose); }
void BM_PoseDecode(benchmark::State& s) { decode(s, kPose); }
void BM_PoseMemcpy(benchmark::State& s) { copy(s, kPose); }
void BM_FrameTransformEncode(benchmark::State& s) { encode(s, kTransform); }
void BM_FrameTransformDecode(benchmark::State& s) { decode(s, kTransform); }
void BM_FrameTransformMemcpy(benchmark::State& s) { copy(s, kTransform); }

TactileFrame tactile_frame() {
  TactileFrame frame;
  frame.header = FrameHeader{42, 1712000123456, "l_hand"};
  frame.data.resize(744);
  // The samples rise from 0 to 0.0031 * 743, about 2.303, so neighbouring floats differ.
  for (std::size_t i = 0; i < frame.data.size(); ++i)
    frame.data[i] = 0.0031f * static_cast<float>(i);
  return frame;
}

// Built during static initialization and const afterwards. Every tactile benchmark takes its
// payload from this one frame, so both sides of a pair carry the same values.
const TactileFrame kTactile = tactile_frame();

// The floats alone take 744 * 4 = 2976 bytes; callers pass a vector already sized to 4096, which
// leaves 1120 bytes for the header and lengths. A longer frame needs a larger vector at each
// caller.
void ours_encode_tactile(std::vector<std::uint8_t>& out) {
  benchmark::DoNotOptimize(compact_encode(kTactile, out).value());
  benchmark::ClobberMemory();
}

// The decoded frame is created and destroyed inside the call, so allocating and releasing its
// storage is part of the measured time.
void ours_decode_tactile(const std::vector<std::uint8_t>& bytes) {
  auto decoded = compact_decode<TactileFrame>(bytes);
  benchmark::DoNotOptimize(decoded->data.data());
}

void BM_TactileEncode(benchmark::State& state) {
  std::vector<std::uint8_t> out(4096);
  for (auto _ : state) ours_encode_tactile(out);
}

void BM_TactileDecode(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = compact_to_bytes(kTactile);
  for (auto _ : state) ours_decode_tactile(bytes);
}

BENCHMARK(BM_TactileEncode);
BENCHMARK(BM_TactileDecode);

#ifdef OVIX_ANCHOR_PROTOBUF
// Copies the header and floats field by field from kTactile. A field added to the frame has to be
// copied here too, or the two encodings no longer carry the same content.
ovix_bench::TactileFrame protobuf_frame() {
  ovix_bench::TactileFrame m;
  m.mutable_header()->set_seq(kTactile.header.seq);
  m.mutable_header()->set_timestamp_us(kTactile.header.timestamp_us);
  m.mutable_header()->set_frame_id(kTactile.header.frame_id);
  m.mutable_data()->Add(kTactile.data.begin(), kTactile.data.end());
  return m;
}

void BM_TactileEncodeVsProtobuf(benchmark::State& state) {
  const ovix_bench::TactileFrame m = protobuf_frame();
  // Sized from the message itself, since SerializeToArray returns false when the array is too
  // small. It is allocated once, outside the timed callables.
  std::vector<std::uint8_t> anchor_out(m.ByteSizeLong());
  std::vector<std::uint8_t> ours_out(4096);
  // The anchor is passed first and our codec second, as in the other paired calls. Only position
  // tells the two callables apart, so swapping them would invert the meaning of the ratio.
  ovix::bench::paired(
      state,
      [&] {
        benchmark::DoNotOptimize(
            m.SerializeToArray(anchor_out.data(), static_cast<int>(anchor_out.size())));
        benchmark::ClobberMemory();
      },
      [&] { ours_encode_tactile(ours_out); });
}

void BM_TactileDecodeVsProtobuf(benchmark::State& state) {
  const std::string anchor_bytes = protobuf_frame().SerializeAsString();
  const std::vector<std::uint8_t> ours_bytes = compact_to_bytes(kTactile);
  ovix::bench::paired(
      state,
      [&] {
        // A fresh message per call matches our side, which also builds a new frame each time.
        // Reusing one message would let protobuf keep its storage and skip allocations.
        ovix_bench::TactileFrame m;
        benchmark::DoNotOptimize(
            m.ParseFromArray(anchor_bytes.data(), static_cast<int>(anchor_bytes.size())));
        benchmark::DoNotOptimize(m.data().data());
      },
      [&] { ours_decode_tactile(ours_bytes); });
}

// A fixed count replaces the library's own choice of iterations from a time target.
BENCHMARK(BM_TactileEncodeVsProtobuf)->Iterations(400);
BENCHMARK(BM_TactileDecodeVsProtobuf)->Iterations(400);
#endif

#ifdef OVIX_ANCHOR_MSGPACK
// MSGPACK_DEFINE packs the fields as an array in the listed order, without names. Packing and
// converting both follow that list, so its order is part of the encoding.
struct MsgpackHeader {
  std::uint32_t seq = 0;
  std::uint64_t timestamp_us = 0;
  std::string frame_id;
  MSGPACK_DEFINE(seq, timestamp_us, frame_id);
};

struct MsgpackFrame {
  MsgpackHeader header;
  std::vector<float> data;
  MSGPACK_DEFINE(header, data);
};

MsgpackFrame msgpack_frame() {
  return {{kTactile.header.seq, kTactile.header.timestamp_us, kTactile.header.frame_id},
          kTactile.data};
}

void BM_TactileEncodeVsMsgpack(benchmark::State& state) {
  const MsgpackFrame frame = msgpack_frame();
  msgpack::sbuffer buffer(4096);
  std::vector<std::uint8_t> ours_out(4096);
  ovix::bench::paired(
      state,
      [&] {
        // Resets the length but keeps the storage. Without it each pack would append to the
        // previous output and the buffer would keep growing.
        buffer.clear();
        msgpack::pack(buffer, frame);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
      },
      [&] { ours_encode_tactile(ours_out); });
}

void BM_TactileDecodeVsMsgpack(benchmark::State& state) {
  msgpack::sbuffer anchor_bytes;
  // Packed once up front, so the anchor callable times only unpacking and conversion.
  msgpack::pack(anchor_bytes, msgpack_frame());
  const std::vector<std::uint8_t> ours_bytes = compact_to_bytes(kTactile);
  ovix::bench::paired(
      state,
      [&] {
        // The handle owns the memory that the unpacked object refers to, so it must stay alive
        // until convert has filled the frame.
        const msgpack::object_handle handle =
            msgpack::unpack(anchor_bytes.data(), anchor_bytes.size());
        MsgpackFrame frame;
        handle.get().convert(frame);
        benchmark::DoNotOptimize(frame.data.data());
      },
      [&] { ours_decode_tactile(ours_bytes); });
}

BENCHMARK(BM_TactileEncodeVsMsgpack)->Iterations(400);
BENCHMARK(BM_TactileDecodeVsMsgpack)->Iterations(400);
#endif

}  // namespace

BENCHMARK(BM_PoseEncode);
BENCHMARK(BM_PoseDecode);
BENCHMARK(BM_PoseMemcpy);
BENCHMARK(BM_FrameTransformEncode);
BENCHMARK(BM_FrameTransformDecode);
BENCHMARK(BM_FrameTransformMemcpy);
