// MCAP writing: our writer beside the public MCAP C++ writer (the anchor), both with LZ4 or
// Zstandard chunks of 4 MiB at the same compression level and with chunk, data-section and
// summary CRCs, writing pre-encoded JSON messages to a file under TMPDIR. The limit is the same
// bytes copied into a file as cat does. At exit the ratios (ours / anchor) are printed, with
// both file sizes, and the allocations that our steady-state write_message makes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "core/codec/json_write.hpp"
#include "core/schema/types.hpp"
#include "mcap/writer.hpp"
#include "platform/temp_entry.hpp"
#include "support/recording_frames.hpp"

// The anchor's header by its full path (bench/CMakeLists.txt finds it), since "mcap/writer.hpp"
// is ours.
#ifdef OVIX_MCAP_ANCHOR_WRITER
#define MCAP_IMPLEMENTATION
#include OVIX_MCAP_ANCHOR_WRITER
// Set when the build supplies the anchor's header. Without it BM_Anchor is not compiled, and
// PrintRatios finds no "anchor" result and prints our figures alone.
#define OVIX_HAVE_ANCHOR 1
#endif

// Counting allocator: every operator new in the process is counted. It takes its memory from
// malloc, so gcc's check that inlined standard-library pairs of new and delete match sees free()
// under delete and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Constant-initialized, so allocations made by static initializers before main() are counted
// correctly too. Relaxed order is enough for a plain tally that guards no other data.
std::atomic<std::uint64_t> g_allocations{0};
}
// The default operator new[] forwards here, so arrays count as well; direct malloc calls, as C
// libraries make, do not. A request for 0 bytes asks malloc for 1, since malloc(0) may return null
// and that would be taken for exhausted memory.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace core = ovix::core;
namespace om = ovix::mcap;
namespace platform = ovix::platform;
constexpr std::uint64_t kChunkSize = 4 * 1024 * 1024;

// One kind of message stream. The name becomes the schema name, the topic (after a slash) and part
// of the key in outcomes(); PrintRatios spells the same names out, so a rename has to be made in
// both places.
struct Workload {
  const char* name;
  std::vector<std::string> payloads;  // encoded ahead, cycled
  std::size_t count;                  // messages per file
  // Step between the timestamps of neighbouring messages; it sets the recorded rate and does not
  // slow the writing down.
  std::uint64_t period_ns;
};

Workload joint_states() {
  Workload w{"joint_state", {}, 20'000, 1'000'000};  // 20 s at 1 kHz
  for (int f = 0; f < 1000; ++f)
    w.payloads.push_back(core::codec::to_json_text(ovix::bench::bench_joint_frame(f)));
  return w;
}

Workload tactile_frames() {
  // 2,000 messages 10 ms apart make 20 s at 100 Hz, with each of the 200 payloads written ten
  // times.
  Workload w{"tactile_744", {}, 2'000, 10'000'000};
  for (int f = 0; f < 200; ++f)
    w.payloads.push_back(core::codec::to_json_text(ovix::bench::bench_tactile_frame(f)));
  return w;
}

// The first call builds both workloads, whichever is asked for. The benchmarks call this ahead of
// their timed loops, so encoding the JSON stays out of the measured time.
const Workload& workload(int which) {
  static const Workload joints = joint_states();
  static const Workload tactile = tactile_frames();
  return which == 0 ? joints : tactile;
}

std::filesystem::path bench_file(const std::string& name) {
  return platform::temp_folder() / ("ovix_mcap_bench_" + name + ".mcap");
}

struct Outcome {
  double messages_per_s = 0;
  std::uint64_t file_size = 0;
};
// Never destroyed: the ratios are printed by a static object's destructor at exit.
std::map<std::string, Outcome>& outcomes() {
  static auto* all = new std::map<std::string, Outcome>;
  return *all;
}

// Walks the same cycle as the write loops, because the encoded payloads may differ in length and
// one size times the count could be wrong.
std::size_t payload_bytes(const Workload& w) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < w.count; ++i) total += w.payloads[i % w.payloads.size()].size();
  return total;
}

// Shared ending of the throughput benchmarks. The file must be complete and still in place, as its
// size is read before it is removed. `seconds` is the sum over all iterations, so 3 iterations of
// 20,000 messages in 0.5 s give 120,000 messages per second. The library may run a benchmark
// repeatedly to settle its iteration count; a later run overwrites the earlier outcome under the
// same key.
void finish_state(benchmark::State& state, const Workload& w, const std::string& key,
                  const std::filesystem::path& path, double seconds) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * w.count));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_bytes(w)));
  const auto size = std::filesystem::file_size(path);
  state.counters["file_bytes"] = static_cast<double>(size);
  // The lower bound of 1e-9 keeps the division defined if no time was measured.
  outcomes()[key] = {static_cast<double>(state.iterations() * w.count) / std::max(1e-9, seconds),
                     size};
  std::filesystem::remove(path);
}

// Writes one whole file per iteration. The first argument picks the workload, the second the
// compression (0 for LZ4, otherwise Zstandard). Creating the file, registering schema and channel,
// and finishing all fall inside the timed span, as they do for the anchor.
void BM_Ovix(benchmark::State& state) {
  const Workload& w = workload(static_cast<int>(state.range(0)));
  const auto compression = state.range(1) == 0 ? om::Compression::Lz4 : om::Compression::Zstd;
  // PrintRatios looks for keys such as "ovix joint_state/lz4", so the compression's name has to
  // match the spelling used there and in BM_Anchor.
  const std::string key =
      std::string(w.name) + "/" + std::string(om::compression_name(compression));
  const auto path = bench_file("ovix");
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The output is created with ExistingFile::Fail, so the file of the previous iteration has to
    // go first.
    std::filesystem::remove(path);
    auto output = om::FileOutput::create(path, platform::ExistingFile::Fail);
    auto writer = om::Writer::open(
        std::move(*output), {.compression = compression,
                             .chunk_size = kChunkSize,
                             .compression_level = compression == om::Compression::Lz4 ? 0 : 1});
    const std::string schema = R"({"type":"object"})";
    auto sid =
        writer->add_schema(w.name, "jsonschema",
                           {reinterpret_cast<const std::uint8_t*>(schema.data()), schema.size()});
    auto cid = writer->add_channel(*sid, std::string("/") + w.name, "json");
    for (std::size_t i = 0; i < w.count; ++i) {
      const std::string& p = w.payloads[i % w.payloads.size()];
      // Times rise by one period per message: number 1,000 of the joint workload lies 1,000 *
      // 1,000,000 ns, or one second, after number 0.
      const std::uint64_t t = 1712000000000000000ull + i * w.period_ns;
      if (!writer->write_message({*cid,
                                  static_cast<std::uint32_t>(i),
                                  t,
                                  t,
                                  {reinterpret_cast<const std::uint8_t*>(p.data()), p.size()}})) {
        state.SkipWithError("write failed");
        // Leaves before finish_state, so a failed run stores no outcome.
        return;
      }
    }
    if (!writer->finish()) state.SkipWithError("finish failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  finish_state(state, w, "ovix " + key, path, seconds);
}

#ifdef OVIX_HAVE_ANCHOR
// Mirrors BM_Ovix step by step with the same payloads, topic, sequence numbers and timestamps. A
// change to one of the two loops has to be made in the other, or the ratios compare different
// work.
void BM_Anchor(benchmark::State& state) {
  const Workload& w = workload(static_cast<int>(state.range(0)));
  const bool lz4 = state.range(1) == 0;
  const std::string key = std::string(w.name) + "/" + (lz4 ? "lz4" : "zstd");
  const auto path = bench_file("anchor");
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ::mcap::McapWriterOptions options("");
    options.compression = lz4 ? ::mcap::Compression::Lz4 : ::mcap::Compression::Zstd;
    // Fast is LZ4 level 0, Default is Zstandard level 1: the levels ours uses above.
    options.compressionLevel =
        lz4 ? ::mcap::CompressionLevel::Fast : ::mcap::CompressionLevel::Default;
    options.chunkSize = kChunkSize;
    // By default this library stores a chunk uncompressed when compression gains too little;
    // forcing it keeps the work the same for every chunk.
    options.forceCompression = true;
    // The data-section CRC is off by default in this library and has to be asked for.
    options.enableDataCRC = true;
    ::mcap::McapWriter writer;
    if (!writer.open(path.string(), options).ok()) {
      state.SkipWithError("open failed");
      return;
    }
    ::mcap::Schema schema(w.name, "jsonschema", R"({"type":"object"})");
    // addSchema fills in schema.id, which the channel below copies, and addChannel then fills in
    // channel.id for the messages. The order of these calls therefore matters.
    writer.addSchema(schema);
    ::mcap::Channel channel(std::string("/") + w.name, "json", schema.id);
    writer.addChannel(channel);
    for (std::size_t i = 0; i < w.count; ++i) {
      const std::string& p = w.payloads[i % w.payloads.size()];
      ::mcap::Message m;
      m.channelId = channel.id;
      m.sequence = static_cast<std::uint32_t>(i);
      m.logTime = 1712000000000000000ull + i * w.period_ns;
      m.publishTime = m.logTime;
      // The message only points at the payload, which lives in the static workload and so outlasts
      // the write.
      m.data = reinterpret_cast<const std::byte*>(p.data());
      m.dataSize = p.size();
      if (!writer.write(m).ok()) {
        state.SkipWithError("write failed");
        return;
      }
    }
    writer.close();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  finish_state(state, w, "anchor " + key, path, seconds);
}
BENCHMARK(BM_Anchor)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
#endif

// The limit: the messages' payload bytes copied into a file in 128 KiB writes, as cat does.
void BM_CatLimit(benchmark::State& state) {
  const Workload& w = workload(static_cast<int>(state.range(0)));
  // Joined ahead of the timed loop, so the loop measures file writes and no string building.
  std::string bytes;
  for (std::size_t i = 0; i < w.count; ++i) bytes += w.payloads[i % w.payloads.size()];
  const auto path = bench_file("cat");
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::size_t at = 0; at < bytes.size(); at += 131072) {
      // The last write takes what is left: 300,000 bytes go out as 131,072, 131,072 and 37,856. A
      // short write counts as a failure, just like -1.
      const std::size_t n = std::min<std::size_t>(131072, bytes.size() - at);
      if (::write(fd, bytes.data() + at, n) != static_cast<ssize_t>(n))
        state.SkipWithError("write");
    }
    ::close(fd);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  finish_state(state, w, std::string("cat ") + w.name, path, seconds);
}

// Allocations of write_message once the writer is warm (after its first chunks).
void BM_OvixSteadyStateAllocations(benchmark::State& state) {
  const Workload& w = workload(static_cast<int>(state.range(0)));
  const auto path = bench_file("alloc");
  std::filesystem::remove(path);
  auto output = om::FileOutput::create(path, platform::ExistingFile::Fail);
  auto writer = om::Writer::open(
      std::move(*output),
      {.compression = om::Compression::Lz4, .chunk_size = kChunkSize, .compression_level = 0});
  // Schema id 0 means "no schema" in MCAP, so no add_schema call is needed here.
  auto cid = writer->add_channel(0, "/a", "json");
  // Runs on from the warm-up into the measured loop, so sequence numbers and times keep rising.
  std::uint64_t i = 0;
  auto write_one = [&] {
    const std::string& p = w.payloads[i % w.payloads.size()];
    (void)writer->write_message({*cid,
                                 static_cast<std::uint32_t>(i),
                                 i,
                                 i,
                                 {reinterpret_cast<const std::uint8_t*>(p.data()), p.size()}});
    ++i;
  };
  while (writer->statistics().chunk_count < 2) write_one();
  const std::uint64_t before = g_allocations.load();
  std::uint64_t messages = 0;
  for (auto _ : state) {
    write_one();
    ++messages;
  }
  // Read before the counters below are set, since inserting into that map allocates and the tally
  // covers the whole process.
  const std::uint64_t allocations = g_allocations.load() - before;
  state.counters["allocations"] = static_cast<double>(allocations);
  // Leaves out the two chunks of the warm-up: a total of 5 reports 3. Zero means the measured
  // messages closed no chunk.
  state.counters["chunks_closed"] = static_cast<double>(writer->statistics().chunk_count - 2);
  std::printf("steady-state write_message (%s): %llu allocations over %llu messages\n", w.name,
              static_cast<unsigned long long>(allocations),
              static_cast<unsigned long long>(messages));
  (void)writer->finish();
  std::filesystem::remove(path);
}

BENCHMARK(BM_Ovix)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatLimit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OvixSteadyStateAllocations)->Arg(0)->Arg(1);

// Its one static object prints the comparison from its destructor, after main() has returned and
// the benchmarks have stored their outcomes.
struct PrintRatios {
  ~PrintRatios() {
    for (const char* w : {"joint_state", "tactile_744"}) {
      for (const char* c : {"lz4", "zstd"}) {
        const std::string key = std::string(w) + "/" + c;
        auto ours = outcomes().find("ovix " + key);
        auto anchor = outcomes().find("anchor " + key);
        // A combination that did not run, for instance because of a benchmark filter, is passed
        // over.
        if (ours == outcomes().end()) continue;
        if (anchor == outcomes().end()) {
          std::printf("%s: ours %.0f msg/s, %llu bytes (anchor not built)\n", key.c_str(),
                      ours->second.messages_per_s,
                      static_cast<unsigned long long>(ours->second.file_size));
          continue;
        }
        // A throughput ratio above 1 means ours is faster. The size is a relative difference:
        // 1,030,000 bytes against 1,000,000 prints +3.00 %.
        std::printf(
            "%s: throughput ours/anchor %.3f (%.0f vs %.0f msg/s); size ours %llu, anchor %llu "
            "bytes (%+.2f %%)\n",
            key.c_str(), ours->second.messages_per_s / anchor->second.messages_per_s,
            ours->second.messages_per_s, anchor->second.messages_per_s,
            static_cast<unsigned long long>(ours->second.file_size),
            static_cast<unsigned long long>(anchor->second.file_size),
            100.0 * (static_cast<double>(ours->second.file_size) /
                         static_cast<double>(anchor->second.file_size) -
                     1.0));
      }
    }
  }
} g_print_ratios;

}  // namespace
