// Redaction and archive throughput beside their anchors, in one run: the whole redaction of a
// 50 MB log against one JIT pass of a single pattern over the same text (the floor that any
// redaction with this engine pays once per rule), and zip_directory over a tree against zlib
// deflating the same bytes at level 6. Each prints both rates and ours / anchor.
// Then the program as a user runs it: `ovix doctor --list` beside `ovix --version` (target
// 1.5x), and `ovix --json doctor --address` a simulated glove beside `ovix --json sub` of the
// slower of the two topics the checkup collects 100 frames of, against the same glove: what the
// checkup takes beyond its frame collection (target under 0.5 s). The checkup's PATH holds no
// `ovix` and no Python, and its version lookups ask a loopback port nothing listens on.
#include <benchmark/benchmark.h>
#include <zlib.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "doctor/redaction.hpp"
#include "doctor/zip_directory.hpp"
#include "support/child_run.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/sim/launch.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string synthetic_log(std::size_t bytes) {
  static const char* kLines[] = {
      "2026-11-20T10:00:00.123Z INFO ovix_sdk::device: connected to 192.168.1.20 port 50000\n",
      "2026-11-20T10:00:00.456Z DEBUG ovix_client::stream: frame 123456 len 744 lag 3 ms\n",
      "2026-11-20T10:00:01.000Z WARN ovix_sdk::storage: user=alice home /home/alice/.ovix ok\n",
      "2026-11-20T10:00:02.000Z INFO cli: request token=abcdefgh12345678 Authorization: Bearer "
      "abcdefghijklmnop\n",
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
  const double mb =
      static_cast<double>(text.size()) / 1e6 * static_cast<double>(state.iterations());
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
    ovix::test::write_file(
        dir / "in" / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i) + ".log"), content);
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void print_load() {
  double load[3] = {0, 0, 0};
  (void)getloadavg(load, 3);
  std::printf("load average %.1f %.1f %.1f\n", load[0], load[1], load[2]);
}

/// A run's environment: a HOME of its own, an empty folder as PATH, the lookups towards a
/// loopback port nothing listens on, no upload, no update check, the bench's sharing namespace.
std::vector<std::string> doctor_env(const ovix::test::TempDir& home,
                                    const ovix::test::TempDir& path) {
  std::vector<std::string> env = ovix::bench::bench_env(home);
  env.push_back("PATH=" + path.path().string());
  env.push_back("TERM=dumb");
  env.push_back("OVIX_RELEASES_API_URL=http://127.0.0.1:9");
  env.push_back("OVIX_PACKAGE_INDEX_URL=http://127.0.0.1:9");
  for (auto& [name, value] : ovix::test::zenoh_namespace_env()) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

void BM_DoctorListBesideVersion(benchmark::State& state) {
  ovix::test::TempDir home, path;
  const auto env = doctor_env(home, path);
  const std::string ovix = (ovix::test::bin_dir() / "ovix").string();
  std::vector<double> lists, versions;
  for (auto _ : state) {
    lists.push_back(ovix::bench::run_ms({ovix, "doctor", "--list"}, env));
    versions.push_back(ovix::bench::run_ms({ovix, "--version"}, env));
  }
  if (std::find(lists.begin(), lists.end(), -1.0) != lists.end())
    state.SkipWithError("ovix doctor --list failed");
  std::printf("doctor --list %.2f ms, --version %.2f ms: %.2fx\n", median(lists), median(versions),
              median(lists) / median(versions));
  print_load();
  state.counters["list_ms"] = median(lists);
  state.counters["version_ms"] = median(versions);
  state.counters["list_per_version"] = median(lists) / median(versions);
}
BENCHMARK(BM_DoctorListBesideVersion)->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_DoctorCheckupBeyondItsFrameCollection(benchmark::State& state) {
  ovix::test::SimDevice glove =
      ovix::test::start_sim("glove", {"--sn", "ZG1K000000000043", "--device-layer"});
  if (glove.address.empty()) {
    state.SkipWithError("ovix-sim did not start");
    return;
  }
  ovix::test::TempDir home, path;
  const auto env = doctor_env(home, path);
  const std::string ovix = (ovix::test::bin_dir() / "ovix").string();
  std::vector<double> checkups, collections, emf_runs, tactile_runs;
  bool failed = false;
  for (auto _ : state) {
    const double checkup =
        ovix::bench::run_ms({ovix, "--json", "doctor", "--address", glove.address}, env);
    const double emf = ovix::bench::run_ms(
        {ovix, "--json", "sub", "emf_raw_data", "--count", "100", "--address", glove.address}, env);
    const double tactile = ovix::bench::run_ms(
        {ovix, "--json", "sub", "tactile", "--count", "100", "--address", glove.address}, env);
    if (checkup < 0 || emf < 0 || tactile < 0) failed = true;
    checkups.push_back(checkup);
    emf_runs.push_back(emf);
    tactile_runs.push_back(tactile);
    collections.push_back(std::max(emf, tactile));
  }
  if (failed) {
    state.SkipWithError("a run failed");
    return;
  }
  std::printf(
      "doctor --json %.0f ms; sub of 100 frames: emf_raw_data %.0f ms, tactile %.0f ms; beyond the "
      "collection %.0f ms (%.2fx)\n",
      median(checkups), median(emf_runs), median(tactile_runs),
      median(checkups) - median(collections), median(checkups) / median(collections));
  print_load();
  state.counters["checkup_ms"] = median(checkups);
  state.counters["collection_ms"] = median(collections);
  state.counters["beyond_ms"] = median(checkups) - median(collections);
}
BENCHMARK(BM_DoctorCheckupBeyondItsFrameCollection)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
