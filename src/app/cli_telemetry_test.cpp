/*
 * Checks the pure steps of the command event: number conversions, the JSON of a finished record
 * and the fallback command names. Records are built and serialised directly, so no telemetry is
 * started and nothing is recorded or flushed.
 */
#include "app/cli_telemetry.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"

namespace ovix::cli {
namespace {

using namespace std::chrono_literals;

TEST(CliTelemetry, DurationsAndExitCodeBytes) {
  EXPECT_EQ(duration_ms_of(1999900us), 1999u);  // 1.9999 s
  // One nanosecond short of a millisecond: the fraction is cut off, not rounded.
  EXPECT_EQ(duration_ms_of(999999ns), 0u);
  // A negative duration gives 0 instead of wrapping to a huge unsigned number.
  EXPECT_EQ(duration_ms_of(-5ms), 0u);
  // The largest count, 9223372036854775807 ns, divided by 1000000 and cut.
  EXPECT_EQ(duration_ms_of(std::chrono::nanoseconds::max()), 9223372036854u);
  // 255 and 256 are the two sides of the limit; 70000 shows that larger codes give 1 too, not
  // their low byte.
  const std::pair<unsigned, std::uint8_t> codes[] = {{0, 0},     {2, 2},   {130, 130}, {254, 254},
                                                     {255, 255}, {256, 1}, {70000, 1}};
  for (const auto& [code, byte] : codes) EXPECT_EQ(exit_code_byte(code), byte) << code;
}

TEST(CliTelemetry, TheCommandEventsPayload) {
  struct Case {
    unsigned exit_code;
    std::optional<CliErrorCode> reason;
    std::optional<std::string> invoked_as;
    std::string json;
  };
  // Whole strings are compared, so the cases also fix the order of the keys and that an absent
  // reason or alias leaves its key out instead of writing null.
  const Case cases[] = {
      {0, std::nullopt, "devices",
       R"({"command":"device list","duration_ms":1999,"exit_code":0,"invoked_as":"devices",)"
       R"("output_mode":"json","result":"success","target_kind":"none"})"},
      {130, CliErrorCode::Interrupted, std::nullopt,
       R"({"command":"device list","duration_ms":1999,"exit_code":130,"output_mode":"json",)"
       R"("reason":"interrupted","result":"fail","target_kind":"none"})"},
      // A declined confirmation ends with 0: a success that names its reason.
      {0, CliErrorCode::OperationCancelled, std::nullopt,
       R"({"command":"device list","duration_ms":1999,"exit_code":0,"output_mode":"json",)"
       R"("reason":"operation_cancelled","result":"success","target_kind":"none"})"},
      {256, CliErrorCode::SdkError, std::nullopt,
       R"({"command":"device list","duration_ms":1999,"exit_code":1,"output_mode":"json",)"
       R"("reason":"sdk_error","result":"fail","target_kind":"none"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit_code);
    const sdk::CliCommand started =
        cli_command_started("device list", OutputMode::Json, c.invoked_as, "none");
    EXPECT_EQ(started.result, "success");
    EXPECT_EQ(started.duration_ms, 0u);
    // 1999900 us is 1999.9 ms, hence the 1999 in each expected text.
    const sdk::CliCommand ended = cli_command_ended(started, c.exit_code, 1999900us, c.reason);
    EXPECT_EQ(base::json::to_compact(sdk::to_json(ended)), c.json);
  }
  EXPECT_EQ(output_mode_name(OutputMode::Human), "human");
  EXPECT_EQ(output_mode_name(OutputMode::Jsonl), "jsonl");
}

TEST(CliTelemetry, EarlyCommandNames) {
  // The reason is ignored once words were recognised; the next three have none, so there the code
  // decides.
  EXPECT_EQ(early_command_name("device list", CliErrorCode::UnknownCommand), "device list");
  EXPECT_EQ(early_command_name("", CliErrorCode::UnknownCommand), "unknown_command");
  EXPECT_EQ(early_command_name("", CliErrorCode::UnknownOption), "unresolved_command");
  EXPECT_EQ(early_command_name("", CliErrorCode::MissingAction), "unresolved_command");
}

}  // namespace
}  // namespace ovix::cli
