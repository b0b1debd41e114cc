// Usage telemetry per event, each beside the bare work it stands on, timed in alternating
// batches in one run (anchor_ns, ours_ns, ratio = ours / anchor): a command event recorded to
// the queue beside an O_EXCL create, write and close of the same bytes; a capture handed to
// the worker beside a bare channel send; a 50-event queue file sent (read, inflate, decode,
// convert, post to a loopback fake) beside a bare libcurl POST of the same body. The ratios are
// targets (1.3x, 1.5x, 1.3x), not gates. A bench that would time failures stops with an error.
// Then the whole program: `ovix device list --json` (the test build, device I/O off) with
// telemetry on, beside the same run with OVIX_TELEMETRY_DISABLE=1 (target 1.1x), and with an
// analytics key whose loopback endpoint never answers.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "sdk/telemetry/batch_upload.hpp"
#include "sdk/telemetry/queue.hpp"
#include "sdk/telemetry/usage_events.hpp"
#include "support/child_run.hpp"
#include "support/cpu_time.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/http/fake_ingestion.hpp"
#include "support/paired.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace ovix;
namespace fs = std::filesystem;
using bench::cpu_ns;

sdk::CliCommand command_event() {
  sdk::CliCommand c;
  c.command = "device list";
  c.result = "success";
  c.target_kind = "none";
  c.output_mode = "json";
  c.duration_ms = 12;
  return c;
}

sdk::TelemetryConfig bench_config() {
  sdk::TelemetryConfig config;
  config.plat_source = "cli";
  config.software_version = "bench";
  config.environment = "production";
  return config;
}

std::size_t files_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Ours: the command event recorded straight into the queue. The anchor: the bytes of the first
// file ours wrote, through open(O_EXCL), write and close, each under a name of its own.
void BM_RecordCliCommandBesideAnExclusiveWrite(benchmark::State& state) {
  test::TempDir home;
  test::TempDir bare;
  test::ScopedEnv env({{"HOME", home.path().string()},
                       {"USERPROFILE", std::nullopt},
                       {"OVIX_TELEMETRY_DISABLE", std::nullopt}});
  sdk::Telemetry telemetry;
  telemetry.init(bench_config(), /*with_worker=*/false);
  const fs::path queue = telemetry.identity()->queue_dir;
  const sdk::CliCommand event = command_event();
  const std::size_t before = files_in(queue);  // the start's own event
  sdk::record_cli_command(event, telemetry);
  const auto files = sdk::queue_list_files(queue);
  if (!files || files->size() != before + 1) {
    state.SkipWithError("the event was not written");
    return;
  }
  const std::string bytes = test::read_file(files->back());
  std::uint64_t n = 0;
  std::size_t recorded = before + 1;
  bool failed = false;
  auto anchor = [&] {
    const std::string path = (bare.path() / std::to_string(++n)).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      failed = true;
    ::close(fd);
  };
  auto ours = [&] {
    sdk::record_cli_command(event, telemetry);
    ++recorded;
  };
  bench::paired(state, anchor, ours);
  // Every event is a file of its own: a write that failed (no free name) would be timed as one.
  if (failed || files_in(queue) != recorded) state.SkipWithError("a write failed");
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_RecordCliCommandBesideAnExclusiveWrite)
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

bool flush_answered(sdk::Telemetry& telemetry) {
  const auto started = std::chrono::steady_clock::now();
  telemetry.flush();
  return std::chrono::steady_clock::now() - started < std::chrono::seconds(5);
}

// Ours: a capture handed to the worker (which writes its batches meanwhile). The anchor: the
// event it builds, sent on a channel drained every 4096 sends.
void BM_CaptureBesideABareChannelSend(benchmark::State& state) {
  test::TempDir home;
  test::ScopedEnv env({{"HOME", home.path().string()},
                       {"USERPROFILE", std::nullopt},
                       {"OVIX_TELEMETRY_DISABLE", std::nullopt}});
  sdk::Telemetry telemetry;
  telemetry.init(bench_config());
  const base::json::Value properties = base::json::Value::object({{"param_key", "gain.kp"}});
  const sdk::TelemetryEvent event =
      telemetry.build_event(*telemetry.identity(), "behavior.params_update", properties);
  auto [sender, receiver] =
      base::channel::make_queue<sdk::TelemetryMessage>(std::numeric_limits<std::size_t>::max());
  std::size_t n = 0;
  auto anchor = [&, &sender = sender, &receiver = receiver] {
    (void)sender.try_send(event);
    if (++n % 4096 == 0) {
      while (receiver.try_recv()) {
      }
    }
  };
  std::size_t captured = 0;
  auto ours = [&] {
    telemetry.capture("behavior.params_update", properties);
    ++captured;
  };
  const double all_threads = cpu_ns(CLOCK_PROCESS_CPUTIME_ID),
               this_thread = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
  bench::paired(state, anchor, ours);
  if (!telemetry.has_worker() || !flush_answered(telemetry))
    state.SkipWithError("the worker did not answer");
  // What the worker spent on the events (building, writing), beside the capturing thread.
  const double others = (cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - all_threads) -
                        (cpu_ns(CLOCK_THREAD_CPUTIME_ID) - this_thread);
  state.counters["worker_cpu_ns"] = captured > 0 ? others / static_cast<double>(captured) : 0;
}
BENCHMARK(BM_CaptureBesideABareChannelSend)->Iterations(2000)->Unit(benchmark::kMicrosecond);

std::vector<sdk::TelemetryEvent> fifty_events() {
  return std::vector<sdk::TelemetryEvent>(
      50, {"behavior.cli_command", "0f8fad5b-d9cb-469f-a165-70867728950e",
           R"({"payload":{"command":"device list","duration_ms":1250},"env":"production","seq":3})",
           "2026-12-26T19:42:05.120+00:00"});
}

// Ours: one queue file of 50 events read, converted and posted to the loopback fake. The
// anchor: one libcurl POST of the same document to the same fake, on a kept connection.
void BM_SendAQueueFileBesideABareCurlPost(benchmark::State& state) {
  test::TempDir dir;
  test::FakeIngestion fake;
  sdk::AnalyticsClientOptions options;
  options.api_key = "phc_" + std::string(43, 'b');
  options.host = fake.host();
  auto client = sdk::make_http_analytics_client(options);
  if (!client) {
    state.SkipWithError("no client");
    return;
  }
  const auto path = sdk::write_queue_file(dir.path(), fifty_events(), 1);
  std::vector<sdk::AnalyticsEvent> events;
  for (const auto& e : fifty_events()) events.push_back(sdk::to_analytics_event(e));
  const std::string body = sdk::serialize_batch_request(options.api_key, false, events);
  const std::string url = fake.host() + "/batch/";
  CURL* c = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
  bool failed = false;
  auto anchor = [&] {
    if (curl_easy_perform(c) != CURLE_OK) failed = true;
  };
  auto ours = [&] {
    auto read = sdk::queue_read_file(*path);
    if (!read) {
      failed = true;
      return;
    }
    std::vector<sdk::AnalyticsEvent> batch;
    batch.reserve(read->size());
    for (const auto& e : *read) batch.push_back(sdk::to_analytics_event(e));
    if (!(*client)->send_batch(batch)) failed = true;
  };
  bench::paired(state, anchor, ours, 5);
  if (failed) state.SkipWithError("a send failed");
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
}
BENCHMARK(BM_SendAQueueFileBesideABareCurlPost)->Iterations(20)->Unit(benchmark::kMicrosecond);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// `ovix device list --json` (the test build with device I/O off: no device is looked for) as a
// user runs it, three ways in turn each round, each with a HOME of its own: telemetry on (the
// event queued, nothing sent without a key), OVIX_TELEMETRY_DISABLE=1 (the anchor), and with an
// analytics key towards a loopback endpoint that never answers (the queued files are posted and
// abandoned at exit). Medians of wall and CPU milliseconds and the ratios to the anchor.
void BM_DeviceListWithTelemetryBesideDisabled(benchmark::State& state) {
  test::FakeIngestion fake;
  fake.hang = true;
  test::TempDir on_home, off_home, key_home;
  const std::string program = (test::bin_dir() / "ovix-test-hooks").string();
  const std::vector<std::string> args{program, "--json", "device", "list"};
  const auto env_of = [](const test::TempDir& home, std::vector<std::string> extra) {
    std::vector<std::string> env{"HOME=" + home.path().string(),
                                 "OVIX_CLI_TEST_DISABLE_DEVICE_IO=1", "OVIX_NO_UPDATE_CHECK=1",
                                 "NO_COLOR=1"};
    for (auto& [name, value] : test::zenoh_namespace_env()) {
      if (value) env.push_back(name + "=" + *value);
    }
    for (std::string& e : extra) env.push_back(std::move(e));
    return env;
  };
  const auto on = env_of(on_home, {});
  const auto off = env_of(off_home, {"OVIX_TELEMETRY_DISABLE=1"});
  const auto keyed = env_of(key_home, {"OVIX_ANALYTICS_KEY=phc_" + std::string(43, 'b'),
                                       "OVIX_ANALYTICS_HOST=" + fake.host()});
  std::vector<double> on_ms, off_ms, key_ms, on_cpu, off_cpu, key_cpu;
  bool failed = false;
  const auto once = [&](const std::vector<std::string>& env, std::vector<double>& wall,
                        std::vector<double>& cpu) {
    double cpu_s = 0;
    const double ms = bench::run_ms(args, env, "", &cpu_s);
    if (ms < 0) failed = true;
    wall.push_back(ms);
    cpu.push_back(cpu_s * 1e3);
  };
  // A first run of each: the privacy notice and the installation's id are made once per HOME.
  for (const auto* env : {&on, &off, &keyed}) (void)bench::run_ms(args, *env);
  for (auto _ : state) {
    once(on, on_ms, on_cpu);
    once(off, off_ms, off_cpu);
    once(keyed, key_ms, key_cpu);
  }
  if (failed) {
    state.SkipWithError("ovix device list failed");
    return;
  }
  double load[3] = {0, 0, 0};
  (void)getloadavg(load, 3);
  std::printf("device list, telemetry on:      wall %.2f ms, CPU %.2f ms\n", median(on_ms),
              median(on_cpu));
  std::printf("device list, telemetry off:     wall %.2f ms, CPU %.2f ms\n", median(off_ms),
              median(off_cpu));
  std::printf("device list, key, hanging post: wall %.2f ms, CPU %.2f ms\n", median(key_ms),
              median(key_cpu));
  std::printf(
      "ratios to off: on %.2fx wall, %.2fx CPU; key %.2fx wall, %.2fx CPU; posts held %zu; load "
      "%.1f %.1f %.1f\n",
      median(on_ms) / median(off_ms), median(on_cpu) / median(off_cpu),
      median(key_ms) / median(off_ms), median(key_cpu) / median(off_cpu), fake.posts().size(),
      load[0], load[1], load[2]);
  state.counters["on_ms"] = median(on_ms);
  state.counters["off_ms"] = median(off_ms);
  state.counters["key_ms"] = median(key_ms);
  state.counters["on_per_off"] = median(on_ms) / median(off_ms);
  state.counters["key_per_off"] = median(key_ms) / median(off_ms);
  fake.release();
}
BENCHMARK(BM_DeviceListWithTelemetryBesideDisabled)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
