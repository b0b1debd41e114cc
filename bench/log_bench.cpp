// Cost of logging through the facade: a disabled record (the common case of debug logging in
// hot paths) and an enabled record queued to the SDK's file logger.
#include <benchmark/benchmark.h>

#include <string>

#include "base/log/log.hpp"
#include "sdk/logs/sdk_logger.hpp"
#include "support/temp_dir.hpp"

namespace {

using ovix::base::log::Level;

void BM_DisabledDebugRecord(benchmark::State& state) {
  ovix::test::TempDir dir;
  ovix::sdk::SdkLoggerOptions options;
  options.directory = dir.path();
  options.level = Level::Info;
  ovix::sdk::SdkLogger logger(std::move(options));
  ovix::base::log::set_logger(&logger);
  ovix::base::log::set_max_level(logger.filter().max_level());
  const std::string path = "sensor.gain";
  for (auto _ : state) {
    OVIX_LOG_DEBUG("ovix_sdk::device", "GET {} -> {}", path, std::string(64, 'v'));
  }
  ovix::base::log::set_logger(nullptr);
  ovix::base::log::set_max_level(Level::Off);
}
BENCHMARK(BM_DisabledDebugRecord);

// The maximum level admits debug for one target, so every other target's debug record asks the
// filter.
void BM_DisabledDebugRecordFilterLookup(benchmark::State& state) {
  ovix::test::TempDir dir;
  ovix::sdk::SdkLoggerOptions options;
  options.directory = dir.path();
  options.filter_env = "info,ovix_sdk::device=debug";
  ovix::sdk::SdkLogger logger(std::move(options));
  ovix::base::log::set_logger(&logger);
  ovix::base::log::set_max_level(logger.filter().max_level());
  for (auto _ : state) {
    OVIX_LOG_DEBUG("ovix_client::manager::stream", "frame {}", 42);
  }
  ovix::base::log::set_logger(nullptr);
  ovix::base::log::set_max_level(Level::Off);
}
BENCHMARK(BM_DisabledDebugRecordFilterLookup);

void BM_EnabledInfoRecordQueued(benchmark::State& state) {
  ovix::test::TempDir dir;
  ovix::sdk::SdkLoggerOptions options;
  options.directory = dir.path();
  ovix::sdk::SdkLogger logger(std::move(options));
  ovix::base::log::set_logger(&logger);
  ovix::base::log::set_max_level(logger.filter().max_level());
  for (auto _ : state) {
    OVIX_LOG_INFO("ovix_sdk::device", "GET {} -> {} bytes", "sensor.gain", 128);
  }
  logger.flush();
  ovix::base::log::set_logger(nullptr);
  ovix::base::log::set_max_level(Level::Off);
}
BENCHMARK(BM_EnabledInfoRecordQueued);

}  // namespace
