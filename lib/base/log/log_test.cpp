/*
 * Drives the log macros through the global logger and maximum level and checks which records come
 * out, with what text. A CapturingLogger installs itself on construction and clears both globals
 * on destruction, so a test sees its own records only while its logger is in scope. The level
 * names and number conversions are checked separately, with no logger.
 */
#include "base/log/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/filter.hpp"

namespace ovix::base::log {
namespace {

struct Captured {
  Level level;
  std::string target;
  std::string message;
  friend bool operator==(const Captured&, const Captured&) = default;
};

// A logger that records what reaches it, filtered like the SDK's.
class CapturingLogger final : public Logger {
 public:
  explicit CapturingLogger(Filter filter) : filter_(std::move(filter)) {
    set_logger(this);
    // The maximum comes from the filter, so a target rule such as "ovix_sdk::device=debug" is not
    // cut off by the "info" default.
    set_max_level(filter_.max_level());
  }
  ~CapturingLogger() override {
    // Detaches before the members are destroyed, so the global pointer does not outlive records
    // and filter_.
    set_logger(nullptr);
    set_max_level(Level::Off);
  }
  bool enabled(const Metadata& metadata) const noexcept override {
    return filter_.enabled(metadata.level, metadata.target);
  }
  void log(const Record& record) noexcept override {
    // Copies both texts into owned strings, since the tests read them after the log call has
    // returned.
    records.push_back({record.level, std::string(record.target), std::string(record.message)});
  }
  std::vector<Captured> records;

 private:
  Filter filter_;
};

TEST(LogFacade, DropsEverythingWithoutALogger) {
  int evaluated = 0;
  auto touch = [&] { return ++evaluated; };
  OVIX_LOG_ERROR("ovix_sdk::device", "value {}", touch());
  // The counter shows that the macro's arguments are not even evaluated when nobody listens.
  EXPECT_EQ(evaluated, 0);
  EXPECT_FALSE(enabled(Level::Error, "ovix_sdk::device"));
}

TEST(LogFacade, FormatsEnabledRecordsAndSkipsDisabledOnesUnevaluated) {
  CapturingLogger logger(*Filter::parse("info,ovix_sdk::device=debug"));
  int evaluated = 0;
  auto touch = [&] { return ++evaluated; };

  OVIX_LOG_INFO("ovix_client::manager", "connected to {} on port {}", "10.0.0.2", 50000);
  OVIX_LOG_DEBUG("ovix_client::manager", "hidden {}", touch());
  OVIX_LOG_DEBUG("ovix_sdk::device", "GET {} -> {}", "sensor.gain", touch());
  OVIX_LOG_TRACE("ovix_sdk::device", "hidden {}", touch());
  OVIX_LOG(Level::Warn, "ovix_sdk::error_codes::file_only", "code {:#06x}", 0x1234);

  // Only the debug record of ovix_sdk::device reaches touch(), so its message ends in 1. The
  // client's debug record falls under "info", and the trace record is below "debug".
  EXPECT_EQ(evaluated, 1);
  const std::vector<Captured> expected{
      {Level::Info, "ovix_client::manager", "connected to 10.0.0.2 on port 50000"},
      {Level::Debug, "ovix_sdk::device", "GET sensor.gain -> 1"},
      {Level::Warn, "ovix_sdk::error_codes::file_only", "code 0x1234"},
  };
  EXPECT_EQ(logger.records, expected);
}

TEST(LogFacade, MaxLevelRejectsBeforeAskingTheLogger) {
  CapturingLogger logger(*Filter::parse("trace"));
  // Must follow the constructor, which sets the maximum from the filter. The filter accepts info
  // here, so only the maximum can hold that record back.
  set_max_level(Level::Warn);
  OVIX_LOG_INFO("ovix_sdk", "not written");
  OVIX_LOG_WARN("ovix_sdk", "written");
  ASSERT_EQ(logger.records.size(), 1u);
  EXPECT_EQ(logger.records[0].message, "written");
}

TEST(LogFacade, LongMessagesAreKeptWhole) {
  CapturingLogger logger(*Filter::parse("info"));
  const std::string long_text(5000, 'x');
  OVIX_LOG_INFO("ovix_sdk", "{}|{}", long_text, long_text);
  ASSERT_EQ(logger.records.size(), 1u);
  // The expected text has 5000 + 1 + 5000 characters.
  EXPECT_EQ(logger.records[0].message, long_text + "|" + long_text);
}

TEST(LogLevel, NamesAndLabels) {
  struct Row {
    Level level;
    std::string_view name;
    std::string_view label;
  };
  for (const Row& row :
       {Row{Level::Off, "off", "OFF"}, Row{Level::Error, "error", "ERROR"},
        Row{Level::Warn, "warn", "WARN"}, Row{Level::Info, "info", "INFO"},
        Row{Level::Debug, "debug", "DEBUG"}, Row{Level::Trace, "trace", "TRACE"}}) {
    EXPECT_EQ(level_name(row.level), row.name);
    EXPECT_EQ(level_label(row.level), row.label);
    EXPECT_EQ(parse_level(row.label), row.level);
    EXPECT_EQ(parse_level(row.name), row.level);
  }
  EXPECT_EQ(parse_level("Debug"), Level::Debug);
  // Only the exact names are read, in either case: no synonyms and no trimming.
  EXPECT_EQ(parse_level("warning"), std::nullopt);
  EXPECT_EQ(parse_level(" info"), std::nullopt);
  EXPECT_EQ(parse_level(""), std::nullopt);
  EXPECT_EQ(level_from_number(3), Level::Info);
  // Numbers above the last level give Trace.
  EXPECT_EQ(level_from_number(9), Level::Trace);
}

}  // namespace
}  // namespace ovix::base::log
