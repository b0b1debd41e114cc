// Usage telemetry per event, each beside the bare work it stands on: a command event recorded
// to the queue beside an O_EXCL create, write and close of the same bytes; a capture handed to
// the worker beside a bare channel send; a 50-event queue file sent (read, inflate, decode,
// convert, post to a loopback fake) beside a bare libcurl POST of the same body. Ratios are
// printed as counters; they are targets (1.3x, 1.5x, 1.3x), not gates.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "sdk/telemetry/batch_upload.hpp"
#include "sdk/telemetry/queue.hpp"
#include "sdk/telemetry/usage_events.hpp"
#include "support/env.hpp"
#include "support/http/fake_ingestion.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace ovix;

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

void BM_RecordCliCommandToDisk(benchmark::State& state) {
  test::TempDir home;
  test::ScopedEnv env({{"HOME", home.path().string()}, {"USERPROFILE", std::nullopt},
                       {"OVIX_TELEMETRY_DISABLE", std::nullopt}});
  sdk::Telemetry telemetry;
  telemetry.init(bench_config(), /*with_worker=*/false);
  const sdk::CliCommand event = command_event();
  for (auto _ : state) sdk::record_cli_command(event, telemetry);
}
BENCHMARK(BM_RecordCliCommandToDisk)->Unit(benchmark::kMicrosecond);

// The limit: the same bytes (a queue file of one such event) through open(O_EXCL), write, close.
void BM_BareExclusiveWrite(benchmark::State& state) {
  test::TempDir dir;
  const sdk::TelemetryEvent event{"behavior.cli_command", "0f8fad5b-d9cb-469f-a165-70867728950e",
                                  R"({"env":"production","event_type":"behavior","payload":{"command":"device list","duration_ms":12,"exit_code":0,"output_mode":"json","result":"success","target_kind":"none"},"plat_source":"cli","seq":0,"session_id":"6e008eee-9f93-451e-92dc-b6dc7ee7bc58","software_version":"bench","system":"Linux"})",
                                  "2026-12-28T16:07:32.218+00:00"};
  const auto written = sdk::write_queue_file(dir.path() / "once", std::span(&event, 1), 1);
  const std::string bytes = written ? std::string(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(*written)), {}) : "";
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::string path = (dir.path() / std::to_string(++n)).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      state.SkipWithError("write failed");
    }
    ::close(fd);
  }
}
BENCHMARK(BM_BareExclusiveWrite)->Unit(benchmark::kMicrosecond);

void BM_CaptureThroughTheWorker(benchmark::State& state) {
  test::TempDir home;
  test::ScopedEnv env({{"HOME", home.path().string()}, {"USERPROFILE", std::nullopt},
                       {"OVIX_TELEMETRY_DISABLE", std::nullopt}});
  sdk::Telemetry telemetry;
  telemetry.init(bench_config());
  const base::json::Value properties = base::json::Value::object({{"param_key", "gain.kp"}});
  for (auto _ : state) telemetry.capture("behavior.params_update", properties);
  telemetry.flush();
}
BENCHMARK(BM_CaptureThroughTheWorker)->Unit(benchmark::kMicrosecond);

// The limit: the built event sent on a channel nobody drains quickly.
void BM_BareChannelSend(benchmark::State& state) {
  auto [sender, receiver] =
      base::channel::make_queue<sdk::TelemetryMessage>(std::numeric_limits<std::size_t>::max());
  const sdk::TelemetryEvent event{"behavior.params_update", "0f8fad5b-d9cb-469f-a165-70867728950e",
                                  R"({"payload":{"param_key":"gain.kp"},"seq":1})", "2026-12-28T16:07:32.218+00:00"};
  std::size_t n = 0;
  for (auto _ : state) {
    (void)sender.try_send(event);
    if (++n % 4096 == 0) {
      while (receiver.try_recv()) {
      }
    }
  }
}
BENCHMARK(BM_BareChannelSend)->Unit(benchmark::kMicrosecond);

std::vector<sdk::TelemetryEvent> fifty_events() {
  return std::vector<sdk::TelemetryEvent>(
      50, {"behavior.cli_command", "0f8fad5b-d9cb-469f-a165-70867728950e",
           R"({"payload":{"command":"device list","duration_ms":1250},"env":"production","seq":3})",
           "2026-12-26T19:42:05.120+00:00"});
}

void BM_SendAQueueFileOf50Events(benchmark::State& state) {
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
  for (auto _ : state) {
    auto events = sdk::queue_read_file(*path);
    std::vector<sdk::AnalyticsEvent> batch;
    for (const auto& e : *events) batch.push_back(sdk::to_analytics_event(e));
    if (!(*client)->send_batch(batch)) state.SkipWithError("send failed");
  }
}
BENCHMARK(BM_SendAQueueFileOf50Events)->Unit(benchmark::kMicrosecond);

// The limit: one libcurl POST of the same document to the same fake, on a kept connection.
void BM_BareCurlPost(benchmark::State& state) {
  test::FakeIngestion fake;
  std::vector<sdk::AnalyticsEvent> batch;
  for (const auto& e : fifty_events()) batch.push_back(sdk::to_analytics_event(e));
  const std::string body = sdk::serialize_batch_request("phc_" + std::string(43, 'b'), false, batch);
  const std::string url = fake.host() + "/batch/";
  CURL* c = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
  for (auto _ : state) {
    if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("post failed");
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
}
BENCHMARK(BM_BareCurlPost)->Unit(benchmark::kMicrosecond);

}  // namespace
