// Redaction and archive throughput beside their anchors, in one run: the whole redaction of a
// 50 MB log against one JIT pass of a single pattern over the same text (the floor that any
// redaction with this engine pays once per rule), and zip_directory over a tree against zlib
// deflating the same bytes at level 6. Each prints both rates and ours / anchor.
#include <benchmark/benchmark.h>
#include <zlib.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <chrono>
#include <string>

#include "doctor/redaction.hpp"
#include "doctor/zip_directory.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string synthetic_log(std::size_t bytes) {
  static const char* kLines[] = {
      "2026-11-20T10:00:00.123Z INFO ovix_sdk::device: connected to 192.168.1.20 port 50000\n",
      "2026-11-20T10:00:00.456Z DEBUG ovix_client::stream: frame 123456 len 744 lag 3 ms\n",
      "2026-11-20T10:00:01.000Z WARN ovix_sdk::storage: user=alice home /home/alice/.ovix ok\n",
      "2026-11-20T10:00:02.000Z INFO cli: request token=abcdefgh12345678 Authorization: Bearer abcdefghijklmnop\n",
      "2026-11-20T10:00:03.000Z INFO net: iface eth0 mac aa:bb:cc:dd:ee:ff fe80::1%eth0\n",
  };
  std::string out;
  out.reserve(bytes + 128);
  for (std::size_t i = 0; out.size() < bytes; ++i) out += kLines[i % 5];
  return out;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_RedactionVsOneJitPass(benchmark::State& state) {
  const std::string text = synthetic_log(50u << 20);
  int error = 0;
  PCRE2_SIZE offset = 0;
  const char* pattern = R"(\b(?:25[0-5]|2[0-4]\d|1?\d?\d)(?:\.(?:25[0-5]|2[0-4]\d|1?\d?\d)){3}\b)";
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  double ours = 0, anchor = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto redacted = ovix::doctor::redact_log_text(text, true);
    benchmark::DoNotOptimize(redacted);
    auto t1 = Clock::now();
    std::size_t matches = 0;
    PCRE2_SIZE at = 0;
    while (pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at,
                       PCRE2_NO_UTF_CHECK, md, nullptr) >= 0) {
      at = pcre2_get_ovector_pointer(md)[1];
      ++matches;
    }
    benchmark::DoNotOptimize(matches);
    auto t2 = Clock::now();
    ours += seconds(t1 - t0);
    anchor += seconds(t2 - t1);
  }
  const double mb = static_cast<double>(text.size()) / 1e6 * static_cast<double>(state.iterations());
  state.counters["ours_MB/s"] = mb / ours;
  state.counters["one_pass_MB/s"] = mb / anchor;
  state.counters["ours/one_pass"] = (mb / ours) / (mb / anchor);
  pcre2_match_data_free(md);
  pcre2_code_free(code);
}
BENCHMARK(BM_RedactionVsOneJitPass)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_ZipVsZlib6(benchmark::State& state) {
  ovix::test::TempDir dir;
  std::string all;
  for (int i = 0; i < 40; ++i) {
    std::string content = synthetic_log(1u << 20);
    content += std::to_string(i);
    ovix::test::write_file(dir / "in" / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i) + ".log"),
                           content);
    all += content;
  }
  std::vector<unsigned char> out(compressBound(all.size()));
  double ours = 0, anchor = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = ovix::doctor::zip_directory_default(dir / "in", dir / "out.zip");
    benchmark::DoNotOptimize(r);
    auto t1 = Clock::now();
    uLongf size = static_cast<uLongf>(out.size());
    compress2(out.data(), &size, reinterpret_cast<const Bytef*>(all.data()), all.size(), 6);
    benchmark::DoNotOptimize(size);
    auto t2 = Clock::now();
    ours += seconds(t1 - t0);
    anchor += seconds(t2 - t1);
  }
  const double mb = static_cast<double>(all.size()) / 1e6 * static_cast<double>(state.iterations());
  state.counters["ours_MB/s"] = mb / ours;
  state.counters["zlib6_MB/s"] = mb / anchor;
  state.counters["ours/zlib6"] = (mb / ours) / (mb / anchor);
}
BENCHMARK(BM_ZipVsZlib6)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
